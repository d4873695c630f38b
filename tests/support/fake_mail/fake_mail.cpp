/*
 * Plays a mail provider for tests: a FakeProvider server hands each request to one handler, which
 * locks the state and sends targets under /_fake/ to control() and the rest to answer_mail(). A
 * mail request goes through refusal() first, then gets a queued or the standing MailAnswer, and is
 * logged, recorded and announced to waiters. Test code reaches the same State through FakeMail's
 * methods under the same mutex, so it may script and read while requests come in. A mail picks its
 * answer on arrival, so an answer has to be scripted before the mail it is meant for.
 */
#include "support/fake_mail/fake_mail.hpp"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "support/fake_provider/rest_fake.hpp"

namespace test_support {

namespace core = brindlecoast::core;
using core::Json;
using core::JsonObject;

// Owned jointly by FakeMail and the server's handler. The helpers below that take a State& do not
// lock; their caller must hold the mutex.
struct FakeMail::State {
  std::string log_path;
  std::string api_key;
  mutable std::mutex mutex;
  // Notified after each mail request, taken or not; both wait functions share it and recheck their
  // own count.
  mutable std::condition_variable arrived;
  std::deque<MailAnswer> queued;
  // Copied for each mail that no queued answer fits, so it is never used up.
  MailAnswer standing = MailAnswer::accept();
  std::vector<JsonObject> mails;
  std::vector<RecordedRequest> requests;
  // Incremented before use, so the first generated id is fake-mail-1.
  int next_id = 0;
};

namespace {

// The status goes out twice, as the HTTP status and as statusCode in the body.
FakeReply error_reply(int status, const std::string& name, const std::string& message) {
  return FakeReply::json(status, Json::object({{"statusCode", static_cast<std::int64_t>(status)},
                                               {"name", name},
                                               {"message", message}}));
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, so bytes above 127 must pass through unsigned
    // char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The mail as the provider reads it, or the refusal it answers whatever the
// script says.
std::optional<FakeReply> refusal(const FakeMail::State& state, const RecordedRequest& request,
                                 std::optional<JsonObject>& mail) {
  // The checks run from route to key to body and the first failure wins: a GET without a key gets
  // 404, not 401.
  if (request.method != "POST" || path_of(request.target) != "/emails") {
    return error_reply(404, "not_found", "The requested endpoint does not exist.");
  }
  const std::string authorization = request.header("authorization");
  // "Bearer " is seven characters, so a header with the scheme and nothing after it also counts as
  // having no key. The scheme must match in case.
  if (authorization.size() <= 7 || authorization.compare(0, 7, "Bearer ") != 0) {
    return error_reply(401, "missing_api_key", "Missing API key in the authorization header.");
  }
  // With no expected key configured, whatever follows the scheme is accepted.
  if (!state.api_key.empty() && authorization.substr(7) != state.api_key) {
    return error_reply(403, "invalid_api_key", "API key is invalid.");
  }
  Json body;
  try {
    body = core::loads(request.body);
  } catch (const core::Error&) {
    return error_reply(422, "validation_error", "The body is not JSON.");
  }
  if (!body.is_object()) return error_reply(422, "validation_error", "The body is not an object.");
  const JsonObject& object = body.as_object();
  const Json* from = object.find("from");
  const Json* to = object.find("to");
  const Json* subject = object.find("subject");
  const Json* text = object.find("text");
  if (!from || !from->is_string() || from->as_string().empty()) {
    return error_reply(422, "validation_error", "The `from` field is missing.");
  }
  // One address may come bare; the service always sends a list, which the
  // tests read from the recorded body.
  bool addresses = to && to->is_array() && !to->as_array().empty() && to->as_array().size() <= 50;
  if (addresses) {
    for (const Json& address : to->as_array()) addresses = addresses && address.is_string() && !address.as_string().empty();
  }
  // Reached with addresses false for an empty list, for 51 entries or for one entry that is not a
  // non-empty string; only a non-empty bare string still passes.
  if (!addresses && !(to && to->is_string() && !to->as_string().empty())) {
    return error_reply(422, "validation_error", "The `to` field is missing.");
  }
  if (!subject || !subject->is_string()) return error_reply(422, "validation_error", "The `subject` field is missing.");
  if (!text || !text->is_string()) return error_reply(422, "validation_error", "The `text` field is missing.");
  const Json* reply_to = object.find("reply_to");
  if (reply_to && !reply_to->is_string() && !reply_to->is_array()) {
    return error_reply(422, "validation_error", "The `reply_to` field is invalid.");
  }
  // Set only on success, so the caller may dereference mail exactly when no refusal is returned.
  mail = object;
  return std::nullopt;
}

// Relies on refusal() having passed the mail: "to" is then a non-empty string or a list with at
// least one, so neither the pointer nor front() needs a check.
std::string first_recipient(const JsonObject& mail) {
  const Json* to = mail.find("to");
  if (to->is_string()) return to->as_string();
  return to->as_array().front().as_string();
}

void append_log(const std::string& path, const RecordedRequest& request, const FakeReply& reply, bool silent,
                bool taken) {
  if (path.empty()) return;
  core::JsonArray headers;
  for (const auto& [name, value] : request.headers) {
    if (iequal(name, "authorization")) continue;
    headers.push_back(Json::array({name, value}));
  }
  Json line = Json::object({{"method", request.method},
                            {"target", request.target},
                            {"headers", Json(std::move(headers))},
                            {"body", request.body},
                            {"status", silent ? Json() : Json(static_cast<std::int64_t>(reply.status))},
                            {"taken", taken}});
  // The temporary stream is closed at the end of this statement, so the line is in the file before
  // the request is announced to waiters.
  std::ofstream(path, std::ios::app) << core::dumps(line) << "\n";
}

// Parse errors and bad answers thrown below end as a 400 carrying the exception's text. Nothing
// here is logged, recorded or announced.
FakeReply control(FakeMail::State& state, const RecordedRequest& request) {
  const std::string path = path_of(request.target);
  try {
    if (path == "/_fake/script" && request.method == "POST") {
      const Json script = core::loads(request.body);
      if (script.is_array()) {
        for (const Json& item : script.as_array()) state.queued.push_back(MailAnswer::from_json(item));
      } else {
        state.queued.push_back(MailAnswer::from_json(script));
      }
      // The count is of all answers still pending, including those queued by earlier calls.
      return FakeReply::json(200, Json::object({{"queued", static_cast<std::int64_t>(state.queued.size())}}));
    }
    if (path == "/_fake/answer" && request.method == "PUT") {
      state.standing = MailAnswer::from_json(core::loads(request.body));
      return FakeReply::json(200, Json::object({{"ok", true}}));
    }
    if (path == "/_fake/mails" && request.method == "GET") {
      core::JsonArray mails;
      for (const JsonObject& mail : state.mails) mails.push_back(Json(mail));
      return FakeReply::json(200, Json(std::move(mails)));
    }
  } catch (const std::exception& failure) {
    return FakeReply::json(400, Json::object({{"error", failure.what()}}));
  }
  return FakeReply::json(404, Json::object({{"error", "no such control route"}}));
}

FakeReply answer_mail(FakeMail::State& state, const RecordedRequest& request) {
  std::optional<JsonObject> mail;
  std::optional<FakeReply> refused = refusal(state, request, mail);
  bool taken = false;
  FakeReply reply;
  if (refused) {
    reply = std::move(*refused);
  } else {
    const std::string to = first_recipient(*mail);
    // Starts from a copy of the standing answer, which a fitting queued answer then replaces.
    MailAnswer chosen = state.standing;
    for (auto it = state.queued.begin(); it != state.queued.end(); ++it) {
      // The first fitting answer wins, not the first in the queue: with answers for B and then for
      // anyone, a mail to A takes the second and leaves B's in place. The loop must stop after
      // erase, which invalidates the iterator.
      if (it->to.empty() || it->to == to) {
        chosen = std::move(*it);
        state.queued.erase(it);
        break;
      }
    }
    reply = std::move(chosen.reply);
    taken = chosen.takes;
    // A successful answer without a body gets a fresh id here; one scripted with its own chunks is
    // sent as it stands.
    if (reply.status >= 200 && reply.status < 300 && reply.chunks.empty()) {
      reply.headers = {{"content-type", "application/json"}};
      reply.chunks = {{core::dumps(Json::object({{"id", "fake-mail-" + std::to_string(++state.next_id)}})), 0}};
    }
    if (taken) state.mails.push_back(std::move(*mail));
  }
  append_log(state.log_path, request, reply, reply.silence, taken);
  state.requests.push_back(request);
  // Waiters are told before the reply is handed back, so a test can see the mail while the client
  // still waits for its answer.
  state.arrived.notify_all();
  return reply;
}

}  // namespace

// Leaves the body empty on purpose: answer_mail() fills in the id, so one standing accept gives
// every mail a different id.
MailAnswer MailAnswer::accept(int delay_ms) {
  MailAnswer answer;
  answer.reply.status = 202;
  answer.reply.head_delay_ms = delay_ms;
  return answer;
}

// The mail stays out of mails(), though its request is still recorded. 503 is named
// internal_server_error, 429 application_error.
MailAnswer MailAnswer::refuse(int status) {
  MailAnswer answer;
  answer.takes = false;
  answer.reply = status == 422 ? error_reply(422, "validation_error", "Invalid `to` field.")
                               : error_reply(status, status >= 500 ? "internal_server_error" : "application_error",
                                             "The mail was not sent.");
  return answer;
}

MailAnswer MailAnswer::wait(int delay_ms) { return accept(delay_ms); }

// takes keeps its default of true, so the mail shows up in mails() although the client never hears
// back.
MailAnswer MailAnswer::stall() {
  MailAnswer answer;
  answer.reply.silence = true;
  return answer;
}

// The lambda reads the short forms; an object may wrap one of them or carry a full reply, and
// "reply" wins over "answer". Unknown forms throw InvalidValue.
MailAnswer MailAnswer::from_json(const Json& script) {
  const auto named = [](const Json& value) -> MailAnswer {
    if (value.is_int64()) {
      const int status = static_cast<int>(value.as_int());
      // 201 becomes an accept that answers 201 with an id; 429 becomes a refusal.
      if (status < 200 || status > 299) return refuse(status);
      MailAnswer answer = accept();
      answer.reply.status = status;
      return answer;
    }
    if (!value.is_string()) throw core::InvalidValue("a mail answer is a name, a status or an object");
    const std::string& name = value.as_string();
    if (name == "accept") return accept();
    if (name == "wait") return wait();
    if (name == "stall") return stall();
    // The limit of three digits keeps std::stoi in range. "503" goes round once more as the number
    // 503.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() <= 3) {
      return from_json(Json(static_cast<std::int64_t>(std::stoi(name))));
    }
    throw core::InvalidValue("unknown mail answer " + name);
  };
  if (!script.is_object()) return named(script);
  const JsonObject& object = script.as_object();
  MailAnswer answer;
  if (const Json* reply = object.find("reply")) {
    answer.reply = FakeReply::from_json(*reply);
    const Json* takes = object.find("takes");
    // Without an explicit boolean the status decides: 200 is taken, 500 is not.
    answer.takes = takes && takes->is_bool() ? takes->as_bool() : answer.reply.status >= 200 && answer.reply.status < 300;
  } else {
    const Json* name = object.find("answer");
    // An object without "answer", such as one with only "to", means accept.
    answer = named(name ? *name : Json("accept"));
    // Applied after the name, so it overrides that answer's own delay: "wait" with delay_ms 200
    // answers after 200 ms, not 30 s.
    if (const Json* delay = object.find("delay_ms"); delay && delay->is_int64()) {
      answer.reply.head_delay_ms = static_cast<int>(delay->as_int());
    }
  }
  if (const Json* to = object.find("to"); to && to->is_string()) answer.to = to->as_string();
  return answer;
}

// state_ is declared before server_, so it exists before the server starts and is released after
// the server is gone.
FakeMail::FakeMail(FakeMailOptions options)
    : state_(std::make_shared<State>()),
      server_([&] {
        FakeProviderOptions provider;
        provider.cert_file = options.cert_file;
        provider.key_file = options.key_file;
        provider.port = options.port;
        return provider;
      }()) {
  state_->log_path = options.log_path;
  state_->api_key = options.api_key;
  // The handler shares ownership of the state instead of capturing this. One lock covers the whole
  // choice of an answer; delays travel inside the reply and are not slept here.
  server_.respond([state = state_](const RecordedRequest& request) -> std::optional<FakeReply> {
    std::lock_guard guard(state->mutex);
    if (path_of(request.target).starts_with("/_fake/")) return control(*state, request);
    return answer_mail(*state, request);
  });
}

FakeMail::~FakeMail() = default;

std::uint16_t FakeMail::port() const { return server_.port(); }

std::string FakeMail::url() const { return server_.url(); }

void FakeMail::script(MailAnswer answer) {
  std::lock_guard guard(state_->mutex);
  state_->queued.push_back(std::move(answer));
}

void FakeMail::answer(MailAnswer answer) {
  std::lock_guard guard(state_->mutex);
  state_->standing = std::move(answer);
}

std::vector<JsonObject> FakeMail::mails() const {
  std::lock_guard guard(state_->mutex);
  return state_->mails;
}

// The count is the total since construction, so waiting for one more mail means passing the
// current size plus one. Returns at once if it is already reached, false on timeout.
bool FakeMail::wait_for_mails(std::size_t count, int timeout_ms) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return state_->mails.size() >= count; });
}

std::vector<RecordedRequest> FakeMail::requests() const {
  std::lock_guard guard(state_->mutex);
  return state_->requests;
}

// Unlike wait_for_mails(), this also counts requests that were refused.
bool FakeMail::wait_for_requests(std::size_t count, int timeout_ms) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return state_->requests.size() >= count; });
}

}  // namespace test_support
