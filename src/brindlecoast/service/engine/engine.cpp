// Construction, contracts, the conversation scope and the response key.

#include <algorithm>
#include <map>
#include <string>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/engine.hpp"

namespace brindlecoast::service::engine {

namespace {

// Headers that change on every request or describe the transport.
// Codex's x-codex-turn-metadata names the turn (its turn id changes with
// every new prompt of the person) beside the session and thread ids that
// its session-id and thread-id headers carry too; counting it would make
// each turn a conversation of its own, with nothing replayed, recovered or
// learned from the turns before.
constexpr std::string_view kIgnoredHeaders[] = {"x-request-id",    "traceparent", "tracestate",           "content-length",
                                                "accept-encoding", "user-agent",  "x-codex-turn-metadata"};
// Our own headers: settings of this proxy, never part of the conversation.
constexpr std::string_view kOwnPrefixes[] = {"x-pelmora-", "x-morrowgather-", "x-brindlecoast-"};

constexpr std::string_view kMountHeader = "x-pelmora-internal-mount";

}  // namespace

const core::Regex& ident() {
  static const core::Regex pattern("[A-Za-z_][A-Za-z0-9_]*");
  return pattern;
}

bool is_fidelity_contract(std::string_view fidelity) noexcept {
  return fidelity == VALUE_PRESERVING || fidelity == BYTE_EXACT || fidelity == VERBATIM || fidelity == LOSSY_CODE;
}

bool is_lossy(std::string_view encoding) noexcept {
  return encoding == CODE_ELISION || encoding == STALE_READ || encoding == TOOL_OFFLOAD || encoding == COLD_HISTORY;
}

std::string_view fidelity_label(std::string_view encoding) noexcept {
  if (is_lossy(encoding)) return LOSSY_CODE;
  if (encoding.starts_with("json_")) return "json_value_preserving";
  return BYTE_EXACT;
}

Engine::Engine(std::int64_t max_bytes, double ttl, const core::Clock& clock)
    : optimizer([](std::string_view text, const optimizer::router::Options& options) {
        return optimizer::router::optimize(text, options);
      }),
      results_(max_bytes, ttl, clock),
      decisions_(max_bytes * 2, 86'400, clock),
      sent_(max_bytes * 4, 86'400, clock),
      responses_(max_bytes / 4, std::min(ttl, 300.0), clock),
      recovered_(max_bytes / 16, 86'400, clock),
      clock_(clock) {}

namespace {

template <class V>
CacheFigures figures_of(const ByteCache<V>& cache) {
  return {.bytes = cache.size(), .max_bytes = cache.max_bytes(), .entries = cache.count(), .ttl = cache.ttl()};
}

}  // namespace

CacheStats Engine::cache_stats() const {
  return {.results = figures_of(results_),
          .decisions = figures_of(decisions_),
          .sent = figures_of(sent_),
          .responses = figures_of(responses_),
          .recovered = figures_of(recovered_)};
}

std::string Engine::scope(const Json& tenant, const Json& provider, const Json& model, const Headers& headers,
                          const Json& session) {
  // A later header whose lower-cased name repeats an earlier one replaces
  // it; the map keeps names in code point order.
  std::map<std::string, std::string> relevant;
  for (const auto& [name, value] : headers) {
    std::string lowered = core::ascii::lower(name);
    const bool ignored = std::find(std::begin(kIgnoredHeaders), std::end(kIgnoredHeaders), lowered) !=
                         std::end(kIgnoredHeaders);
    const bool own = std::any_of(std::begin(kOwnPrefixes), std::end(kOwnPrefixes),
                                 [&](std::string_view prefix) { return lowered.starts_with(prefix); });
    if (ignored || own) continue;
    relevant[std::move(lowered)] = value;
  }
  core::JsonObject sorted;
  sorted.reserve(relevant.size());
  for (auto& [name, value] : relevant) sorted.set(name, Json(value));
  std::string mount;
  for (const auto& [name, value] : headers) {
    if (core::ascii::iequals(name, kMountHeader)) {
      mount = value;
      break;
    }
  }
  return digest_of(Json::array({tenant, provider, model, Json(std::move(sorted)), session, Json(mount)}));
}

namespace {

// The wire form of [version, scope, path, context, ...] up to the body's
// place, written piece by piece so that the body is not copied.
std::string response_key_head(std::string_view scope, std::string_view path, const Json& context) {
  const bool empty = context.is_null() || (context.is_object() && context.as_object().empty());
  std::string text = "[";
  core::dumps_to(text, Json(OPTIMIZER_VERSION));
  text += ',';
  core::dumps_to(text, Json(scope));
  text += ',';
  core::dumps_to(text, Json(path));
  text += ',';
  core::dumps_to(text, empty ? Json(core::JsonObject()) : context);
  text += ',';
  return text;
}

}  // namespace

std::string Engine::response_key(std::string_view scope, const Json& body, std::string_view path,
                                 const Json& context) {
  std::string text = response_key_head(scope, path, context);
  core::dumps_to(text, body);
  text += ']';
  return core::sha256_hex(text);
}

std::string Engine::response_key_of_wire(std::string_view scope, std::string_view wire, std::string_view path,
                                         const Json& context) {
  std::string text = response_key_head(scope, path, context);
  text.reserve(text.size() + wire.size() + 1);
  text += wire;
  text += ']';
  return core::sha256_hex(text);
}

}  // namespace brindlecoast::service::engine
