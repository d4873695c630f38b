#include "support/fake_account/fake_account.hpp"

#include <deque>
#include <mutex>
#include <utility>


namespace test_support {

namespace core = brindlecoast::core;

struct FakeAccount::State {
  std::mutex mutex;
  std::map<std::string, std::deque<FakeReply>> queued;
  std::map<std::string, std::size_t> seen;
  std::map<std::string, std::map<std::size_t, FakeReply>> at;
  std::map<std::string, BookedEvent> booked;
};

namespace {

FakeReply answer(int status, const core::Json& body) {
  FakeReply reply = FakeReply::json(status, body);
  reply.headers.emplace_back("cache-control", "no-store");
  return reply;
}

core::Json error(const char* type) {
  core::JsonObject inner;
  inner.set("type", core::Json(type));
  core::JsonObject outer;
  outer.set("error", core::Json(std::move(inner)));
  return core::Json(std::move(outer));
}

std::string path_of(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

bool id_well_formed(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::int64_t positive(const core::Json* value) {
  if (value == nullptr || value->kind() != core::Json::Kind::Int) return 0;
  return value->as_int() > 0 ? value->as_int() : 0;
}

std::string device_key(const RecordedRequest& request) {
  std::string key = request.header("x-pelmora-key");
  return key.empty() ? request.header("x-morrowgather-key") : key;
}

// The meter route: the batch checked as the service checks it, each new id
// booked once; an id booked with another payload is a collision.
FakeReply meter(FakeAccount::State& state, const RecordedRequest& request) {
  const std::string key = device_key(request);
  if (key.empty() || key.size() > 512) return answer(401, error("invalid_api_key"));
  auto body = core::try_strict_loads(request.body);
  const core::Json* events = body && body->is_object() ? body->find("events") : nullptr;
  if (events == nullptr || !events->is_array() || events->size() < 1 || events->size() > 48) {
    return answer(400, error("invalid_meter_batch"));
  }
  for (const auto& event : events->as_array()) {
    const core::Json* id = event.is_object() ? event.find("id") : nullptr;
    const core::Json* payload = event.is_object() ? event.find("payload") : nullptr;
    if (id == nullptr || !id->is_string() || payload == nullptr || !payload->is_object()) {
      return answer(400, error("invalid_meter_batch"));
    }
  }
  core::DumpOptions sorted;
  sorted.sort_keys = true;
  core::JsonArray accepted;
  for (const auto& event : events->as_array()) {
    const std::string& id = event.at("id").as_string();
    if (!id_well_formed(id)) return answer(400, error("invalid_meter_event"));
    core::JsonObject payload;
    for (const auto& [name, value] : event.at("payload").as_object()) {
      if (name != "_key") payload.set(name, value);
    }
    core::Json clean(std::move(payload));
    std::string state_text = "queued";
    auto found = state.booked.find(id);
    if (found != state.booked.end()) {
      if (core::dumps(found->second.payload, sorted) != core::dumps(clean, sorted)) {
        return answer(409, error("meter_id_collision"));
      }
      state_text = "duplicate";
    } else {
      const std::int64_t input = positive(clean.find("input_tokens"));
      const std::int64_t cached = positive(clean.find("cached_tokens"));
      BookedEvent booked{clean, input > cached ? input - cached : 0, key};
      state.booked.emplace(id, std::move(booked));
    }
    core::JsonObject record;
    record.set("id", core::Json(id));
    record.set("state", core::Json(state_text));
    accepted.emplace_back(std::move(record));
  }
  core::JsonObject out;
  out.set("accepted", core::Json(std::move(accepted)));
  return answer(200, core::Json(std::move(out)));
}

FakeReply default_answer(FakeAccount::State& state, const RecordedRequest& request, const std::string& base) {
  const std::string path = path_of(request.target);
  if (request.method != "POST") return answer(405, error("method_not_allowed"));
  if (path == "/device/start") {
    core::JsonObject out;
    out.set("device_code", core::Json(std::string(43, 'D')));
    out.set("user_code", core::Json("ABCDEF-123456"));
    out.set("verification_url", core::Json(base + "/link"));
    out.set("interval", core::Json(std::int64_t{3}));
    out.set("expires_in", core::Json(std::int64_t{600}));
    return answer(200, core::Json(std::move(out)));
  }
  if (path == "/device/poll") {
    core::JsonObject out;
    out.set("status", core::Json("pending"));
    return answer(200, core::Json(std::move(out)));
  }
  if (path == "/auth/key/revoke") {
    const std::string key = device_key(request);
    if (key.empty() || key.size() > 512) return answer(401, error("invalid_api_key"));
    core::JsonObject out;
    out.set("revoked", core::Json(true));
    return answer(200, core::Json(std::move(out)));
  }
  if (path == "/meter") return meter(state, request);
  return answer(404, error("not_found"));
}

FakeProviderOptions server_options(const FakeAccountOptions& options) {
  FakeProviderOptions out;
  out.cert_file = options.cert_file;
  out.key_file = options.key_file;
  out.log_path = options.log_path;
  out.port = options.port;
  return out;
}

}  // namespace

FakeAccount::FakeAccount(FakeAccountOptions options)
    : state_(std::make_shared<State>()), server_(server_options(options)) {
  const std::string base = server_.url();
  server_.respond([state = state_, base](const RecordedRequest& request) -> std::optional<FakeReply> {
    std::lock_guard lock(state->mutex);
    const std::string path = path_of(request.target);
    const std::size_t index = state->seen[path]++;
    if (auto routed = state->at.find(path); routed != state->at.end()) {
      if (auto placed = routed->second.find(index); placed != routed->second.end()) return placed->second;
    }
    auto queue = state->queued.find(path);
    if (queue != state->queued.end() && !queue->second.empty()) {
      FakeReply reply = std::move(queue->second.front());
      queue->second.pop_front();
      return reply;
    }
    return default_answer(*state, request, base);
  });
}

FakeAccount::~FakeAccount() = default;

std::uint16_t FakeAccount::port() const { return server_.port(); }

std::string FakeAccount::url() const { return server_.url(); }

void FakeAccount::script(const std::string& route, FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queued[route].push_back(std::move(reply));
}

void FakeAccount::script_at(const std::string& route, std::size_t index, FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->at[route][index] = std::move(reply);
}

void FakeAccount::script_json(const core::Json& routes) {
  for (const auto& [route, replies] : routes.as_object()) {
    for (const auto& reply : replies.as_array()) script(route, FakeReply::from_json(reply));
  }
}

std::vector<RecordedRequest> FakeAccount::requests() const { return server_.requests(); }

std::vector<RecordedRequest> FakeAccount::requests_to(const std::string& route) const {
  std::vector<RecordedRequest> out;
  for (auto& request : server_.requests()) {
    if (path_of(request.target) == route) out.push_back(std::move(request));
  }
  return out;
}

bool FakeAccount::wait_for_requests(std::size_t count, int timeout_ms) const {
  return server_.wait_for_requests(count, timeout_ms);
}

std::map<std::string, BookedEvent> FakeAccount::booked() const {
  std::lock_guard lock(state_->mutex);
  return state_->booked;
}

}  // namespace test_support
