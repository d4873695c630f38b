/*
 * Plays a payment provider's REST API out of in-memory maps, on top of a FakeProvider that carries
 * the HTTP. The handler installed by the constructor takes the state's mutex, logs the request,
 * then answers from the path's scripted queue or, when that is empty, through answer(), which
 * picks the control, session, meter or object route. Tests reach the same maps from their own
 * threads through put(), remove(), script() and meter(), which take the same mutex. sign() stands
 * apart and touches no state.
 */
#include "support/fake_payments/fake_payments.hpp"
#include "support/fake_provider/rest_fake.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <deque>
#include <mutex>
#include <utility>

namespace test_support {

namespace core = brindlecoast::core;
using core::Json;
using core::JsonObject;

// Shared by the FakePayments object and the handler. The mutex guards the maps and the counter;
// error(), session(), meter(), control() and answer() don't lock, and those that take the state
// expect the caller to hold the mutex.
struct FakePayments::State {
  std::mutex mutex;
  std::string log_path;
  // Keyed by request path, whatever the HTTP method. A drained queue stays in the map as an empty
  // deque, so finding the path doesn't mean a reply is left.
  std::map<std::string, std::deque<FakeReply>> queued;
  std::map<std::string, Json> objects;  // "<resource>/<id>"
  std::map<std::string, Json> sessions;  // idempotency key of a session post -> its answer
  std::map<std::string, MeterReceipt> meter;
  // Counts checkout and portal sessions together: a first checkout is cs_test_1, a portal session
  // after it bps_2.
  int next_session = 0;
};

namespace {

constexpr std::string_view RESOURCES[] = {"subscriptions", "invoices", "refunds", "charges"};

FakeReply error(int status, const std::string& type, const std::string& code = "") {
  JsonObject inner{{"type", type}};
  if (!code.empty()) inner.set("code", Json(code));
  return FakeReply::json(status, Json(JsonObject{{"error", Json(std::move(inner))}}));
}

// Checks credentials first, then looks for a replay, then validates. Only a successful answer is
// stored under its idempotency key, so a post refused with 400 or 401 can be retried with the same
// key. Without a key, each accepted post makes a new session.
FakeReply session(FakePayments::State& state, const RecordedRequest& request, bool portal) {
  // The provider takes its secret key either way.
  const std::string credential = request.header("authorization");
  if (!credential.starts_with("Basic ") && !credential.starts_with("Bearer ")) {
    return error(401, "invalid_request_error");
  }
  const std::string key = request.header("idempotency-key");
  if (!key.empty()) {
    // A replay returns before the counter moves, so it carries the first answer's id and url.
    if (auto found = state.sessions.find(key); found != state.sessions.end()) {
      return FakeReply::json(200, found->second);
    }
  }
  const auto fields = form_fields(request.body);
  const std::string id = (portal ? "bps_" : "cs_test_") + std::to_string(++state.next_session);
  JsonObject out{{"id", id}};
  if (portal) {
    auto customer = fields.find("customer");
    if (customer == fields.end()) return error(400, "invalid_request_error", "parameter_missing");
    out.set("object", Json("billing_portal.session"));
    out.set("customer", Json(customer->second));
    out.set("url", Json("https://billing.payments.test/p/session/" + id));
  } else {
    out.set("object", Json("checkout.session"));
    out.set("url", Json("https://checkout.payments.test/c/pay/" + id));
  }
  Json answer(std::move(out));
  if (!key.empty()) state.sessions.emplace(key, answer);
  return FakeReply::json(200, answer);
}

FakeReply meter(FakePayments::State& state, const RecordedRequest& request) {
  if (request.header("authorization").empty()) return error(401, "invalid_request_error");
  const std::string key = request.header("idempotency-key");
  if (key.empty()) return error(400, "invalid_request_error", "idempotency_key_required");
  // Inserts an empty receipt only for a new key. Three posts with one key leave receipts at 3 and
  // the body of the first, and the second and third replies carry the idempotent-replayed header.
  auto [entry, fresh] = state.meter.try_emplace(key);
  if (fresh) entry->second.body = request.body;
  ++entry->second.receipts;
  FakeReply reply = FakeReply::json(200, Json::object({{"object", "billing.meter_event"}, {"identifier", key}}));
  if (!fresh) reply.headers.emplace_back("idempotent-replayed", "true");
  return reply;
}

// Needs no authorization header. Under the objects prefix, any method but DELETE stores the body.
FakeReply control(FakePayments::State& state, const RecordedRequest& request, const std::string& path) {
  static constexpr std::string_view OBJECTS = "/_fake/objects/";
  if (path.starts_with(OBJECTS)) {
    // "/_fake/objects/invoices/in_1" leaves "invoices/in_1", the key form that put() and the GET
    // route use.
    const std::string key = path.substr(OBJECTS.size());
    if (request.method == "DELETE") {
      state.objects.erase(key);
      return FakeReply::json(200, Json::object({{"deleted", true}}));
    }
    auto object = core::try_strict_loads(request.body);
    if (!object || !object->is_object()) return error(400, "invalid_request_error");
    // For "invoices/in_1" the slash is at 8, so the id is "in_1". With no slash, npos + 1 wraps to
    // 0 and the whole key becomes the id.
    if (object->find("id") == nullptr) (*object)["id"] = Json(key.substr(key.find('/') + 1));
    state.objects[key] = std::move(*object);
    return FakeReply::json(200, Json::object({{"stored", true}}));
  }
  if (path == "/_fake/script" && request.method == "POST") {
    auto routes = core::try_strict_loads(request.body);
    if (!routes || !routes->is_object()) return error(400, "invalid_request_error");
    for (const auto& [route, replies] : routes->as_object()) {
      // Appends behind replies already waiting for the route, so scripting twice extends the
      // queue.
      for (const auto& reply : replies.as_array()) state.queued[route].push_back(FakeReply::from_json(reply));
    }
    return FakeReply::json(200, Json::object({{"scripted", true}}));
  }
  if (path == "/_fake/meter") {
    JsonObject out;
    for (const auto& [key, receipt] : state.meter) {
      out.set(key, Json::object({{"body", receipt.body}, {"receipts", static_cast<std::int64_t>(receipt.receipts)}}));
    }
    return FakeReply::json(200, Json(std::move(out)));
  }
  return error(404, "invalid_request_error", "resource_missing");
}

FakeReply answer(FakePayments::State& state, const RecordedRequest& request) {
  const std::string path = path_of(request.target);
  if (path.starts_with("/_fake/")) return control(state, request, path);
  if (request.method == "POST" && path == "/v1/checkout/sessions") return session(state, request, false);
  if (request.method == "POST" && path == "/v1/billing_portal/sessions") return session(state, request, true);
  if (request.method == "POST" && path == "/v1/billing/meter_events") return meter(state, request);
  if (request.method == "GET" && path.starts_with("/v1/")) {
    // "/v1/invoices/in_1" becomes "invoices/in_1", and the part before the slash must be one of
    // RESOURCES. "/v1/invoices" has no slash left and gets 404. An unknown resource is refused
    // before the key is checked, a missing object after.
    const std::string key = path.substr(4);
    const auto slash = key.find('/');
    bool known = false;
    for (std::string_view name : RESOURCES) known = known || (slash != std::string::npos && key.substr(0, slash) == name);
    if (!known) return error(404, "invalid_request_error", "resource_missing");
    if (!request.header("authorization").starts_with("Bearer ")) return error(401, "invalid_request_error");
    auto found = state.objects.find(key);
    if (found == state.objects.end()) return error(404, "invalid_request_error", "resource_missing");
    return FakeReply::json(200, found->second);
  }
  return error(404, "invalid_request_error", "resource_missing");
}

FakeProviderOptions server_options(const FakePaymentsOptions& options) {
  FakeProviderOptions out;
  out.cert_file = options.cert_file;
  out.key_file = options.key_file;
  out.port = options.port;
  return out;
}

}  // namespace

FakePayments::FakePayments(FakePaymentsOptions options)
    : state_(std::make_shared<State>()), server_(server_options(options)) {
  // Set before the handler is installed, since the handler reads it on each request.
  state_->log_path = options.log_path;
  // Logs before choosing a reply, so scripted answers are logged too. A scripted reply bypasses
  // answer(): no credentials are checked and no session or meter entry changes.
  server_.respond([state = state_](const RecordedRequest& request) -> std::optional<FakeReply> {
    std::lock_guard lock(state->mutex);
    append_request_line(state->log_path, request);
    const std::string path = path_of(request.target);
    auto queue = state->queued.find(path);
    if (queue != state->queued.end() && !queue->second.empty()) {
      FakeReply reply = std::move(queue->second.front());
      queue->second.pop_front();
      return reply;
    }
    return answer(*state, request);
  });
}

FakePayments::~FakePayments() = default;

std::uint16_t FakePayments::port() const { return server_.port(); }

std::string FakePayments::url() const { return server_.url(); }

// An "id" already in the object is kept, even if it differs from the key. A second put() replaces
// the whole object.
void FakePayments::put(const std::string& resource, const std::string& id, Json object) {
  if (object.is_object() && object.find("id") == nullptr) object["id"] = Json(id);
  std::lock_guard lock(state_->mutex);
  state_->objects[resource + "/" + id] = std::move(object);
}

void FakePayments::remove(const std::string& resource, const std::string& id) {
  std::lock_guard lock(state_->mutex);
  state_->objects.erase(resource + "/" + id);
}

void FakePayments::script(const std::string& path, FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queued[path].push_back(std::move(reply));
}

// Must be called without the mutex held, as script() locks it for each reply.
void FakePayments::script_json(const Json& paths) {
  for (const auto& [path, replies] : paths.as_object()) {
    for (const auto& reply : replies.as_array()) script(path, FakeReply::from_json(reply));
  }
}

FakeReply FakePayments::oversized(std::size_t bytes) {
  // {"id":"x","pad":"aaa..."} is 19 bytes around the padding.
  static constexpr std::size_t FRAME = 19;
  FakeReply reply;
  reply.headers = {{"content-type", "application/json"}};
  // 100 bytes gives 81 of padding; 19 or fewer gives an empty pad and a 19-byte body.
  reply.chunks = {{"{\"id\":\"x\",\"pad\":\"" + std::string(bytes > FRAME ? bytes - FRAME : 0, 'a') + "\"}", 0}};
  return reply;
}

FakeReply FakePayments::redirect(int status, const std::string& location) {
  FakeReply reply;
  reply.status = status;
  reply.headers = {{"location", location}};
  return reply;
}

std::vector<RecordedRequest> FakePayments::requests() const { return server_.requests(); }

// Compares paths in the form the handler uses to look up queues, so a path given to script() works
// here too.
std::vector<RecordedRequest> FakePayments::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : server_.requests()) {
    if (path_of(request.target) == path) out.push_back(std::move(request));
  }
  return out;
}

bool FakePayments::wait_for_requests(std::size_t count, int timeout_ms) const {
  return server_.wait_for_requests(count, timeout_ms);
}

std::size_t FakePayments::connections() const { return server_.connections(); }

// Returns a copy made under the lock, which later requests don't change.
std::map<std::string, MeterReceipt> FakePayments::meter() const {
  std::lock_guard lock(state_->mutex);
  return state_->meter;
}

std::string sign(const std::string& secret, const std::string& payload, std::int64_t timestamp) {
  // The timestamp is part of the signed text: 5 and "{}" sign "5.{}", so changing the time alone
  // changes the signature.
  const std::string signed_text = std::to_string(timestamp) + "." + payload;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &size);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex_mac;
  for (unsigned int i = 0; i < size; ++i) {
    // High four bits first: 0x3f becomes "3", then "f". SHA-256's 32 bytes give 64 digits.
    hex_mac += HEX[mac[i] >> 4];
    hex_mac += HEX[mac[i] & 15];
  }
  return "t=" + std::to_string(timestamp) + ",v1=" + hex_mac;
}

}  // namespace test_support
