#pragma once
// Request planning: for one model request that the provider route has read
// and parsed, what the proxy forwards and how the request is accounted. The
// planner resolves the provider and the tenant's provider mount, applies the
// model policy (routing, generation defaults, the model check, output-token
// limits), derives the conversation scope, settles the optimization mode,
// hands an optimized or measured request to the optimizing branch, and
// prices a cost reservation.
//
// plan_request (planning.cpp; Application::prepare and the request
// context's prepare call it) runs the stages in order on the event loop,
// each stage and the optimizing branch reaching the application only
// through the request's RequestContext (request_context.hpp); blocking steps (the input estimate, durable reads) run on a worker
// thread, which shares the call's Planning through a shared_ptr. Steps on a
// small body run on the loop itself, where they cost less than the hop.
//
// The optimizing branch (the rewrites, compaction, the engine, durable
// sessions, the recovery tool, output shaping, the prefix trace and the
// change statistics) is optimizing.hpp's, which create_app installs through
// Application::set_optimizing_branch. Without one, a request that would
// take it is refused with a RuntimeFailure rather than forwarded
// unoptimized.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/headers.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/dialect.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::standalone::server {

class RequestContext;
namespace storage = service::storage;

// The planning result, in the order callers take its nine values.
struct Plan {
  core::Json body;
  service::dialect::Provider provider = service::dialect::Provider::openai;
  std::string model;
  // The change records; empty unless the mode is "optimize".
  core::JsonArray changes;
  // Optimizer seconds; 0 when the optimizing branch did not run.
  double elapsed = 0;
  // Input estimate plus output allowance.
  std::int64_t estimated = 0;
  // Micro-USD reserved for every attempt; nothing without prices.
  std::optional<std::int64_t> reserved;
  std::string scope;
  // The model's price vector as configured; nothing without one.
  std::optional<core::Json> prices;
  // dumps of `body` when planning wrote it already and the body has not
  // changed since (the input estimate's text of a body no stage rewrote, or
  // the optimizing branch's text of the body it left); nothing otherwise.
  std::optional<std::string> wire;
  // `wire` holds a lone surrogate (core::text::has_surrogate).
  bool wire_surrogate = false;
};

// A body's wire form (dumps) and its input estimate, written by a caller in
// the same worker call that parsed the body, so that planning needs no call
// of its own for them.
struct Prewritten {
  std::string wire;
  std::int64_t estimate = 0;
  // `wire` holds a lone surrogate (core::text::has_surrogate).
  bool surrogate = false;
};

// What planning learns about a request that only the provider route acts
// on, beside the plan itself.
struct RequestFacts {
  // The expansion tool was offered: the expansion loop answers its calls,
  // in the message shapes of `expand_protocol` (none named: the request's
  // provider's).
  bool expand_loop = false;
  std::optional<service::dialect::Provider> expand_protocol;
  // The body as it was before the engine rewrote it, kept when the client
  // asked for the loop: the loop's recovery anchor, and what the request
  // falls back to when the loop declines.
  std::optional<core::Json> expand_original;
  // The loop declined and the original request went upstream (set by the
  // route; the reply says so).
  bool recovery_fallback = false;
};

// The planner's state for one call. Stages read and replace `body`; the
// optimizing branch adds what it needs of its own.
struct Planning {
  core::Json body;
  std::string path;
  net::Headers headers;
  const storage::TenantRecord* tenant = nullptr;
  // The route's map for session facts and routing entries; null for callers
  // that want none.
  core::JsonObject* session_result = nullptr;
  // The route's facts of the request; null for callers that want none.
  RequestFacts* facts = nullptr;
  // Bytes of the body's text when known: below the inline limit blocking
  // steps run on the loop.
  std::optional<std::size_t> body_bytes;

  service::dialect::Provider provider = service::dialect::Provider::openai;
  const core::JsonObject* policy = nullptr;  // the tenant's, as stored
  std::shared_ptr<const service::config::TenantPolicy> typed;  // the same, typed (storage::policy_of)
  const core::Json* mount = nullptr;         // in the configuration's provider_mounts
  core::JsonArray changes;
  double elapsed = 0;
  std::int64_t estimate = 0;
  // dumps of `body` as the input estimate read it; a stage that rewrites the
  // body drops it. The optimizing branch writes it again for the body it
  // leaves.
  std::optional<std::string> wire;
  // `wire` holds a lone surrogate.
  bool wire_surrogate = false;
  std::string model;
  std::string field;  // hosted mode: the body member of the output limit
  std::int64_t given = 0;
  std::string scope;
  std::vector<std::string> recovered;
  std::string mode;
  bool lapse_carry = false;
};

// The optimizing branch, for a request in "optimize" or "shadow" mode, over
// the request's context (a handle: it is copied into the branch). Leaves the
// body to forward in `planning.body`, the change list in `changes` and the
// optimizer seconds in `elapsed`.
using OptimizingBranch = std::function<net::Task<void>(RequestContext context, std::shared_ptr<Planning> planning)>;

// Bodies of at most this many bytes are parsed, estimated and written on the
// event loop: well under a millisecond, and cheaper than a thread hop.
inline constexpr std::size_t INLINE_BODY_BYTES = 16 * 1024;

// ---- Reading JSON members and switch headers ----------------------------------

// The truth of a JSON member (absent is false).
using core::truthy;

// A header value as text: each octet the code point of the same number.
std::string header_text(std::string_view value);

// The request headers as the conversation scope reads them, values as text.
std::vector<std::pair<std::string, std::string>> scope_headers(const net::Headers& headers);

// `text` without Python's white space at both ends, its octets read as
// code points (Latin-1).
std::string_view strip_octets(std::string_view text) noexcept;

// The value of a run of ASCII digits (after stripping), saturating at
// INT64_MAX; nothing for anything else, the empty value included.
std::optional<std::int64_t> decimal_digits(std::string_view text) noexcept;

// The parts of an x-pelmora-compaction value: each comma-separated part,
// stripped and split at its first "=", whose value is decimal digits, as
// (key, value) in order. Keys are taken as written; a later part of a key
// wins when the caller applies them in order.
std::vector<std::pair<std::string, std::int64_t>> compaction_parts(std::string_view header);

// The client's context window in provider tokens: 258,400 on a Responses
// path, 1,000,000 when anthropic-beta mentions "context-1m", else 200,000;
// a "window" part of x-pelmora-compaction replaces it.
std::int64_t _client_window(std::string_view path, const net::Headers& headers);

// True when the body's estimate is past the client's own window, less the
// share a client keeps free.
bool _past_client_limit(const core::Json& body, std::string_view path, const net::Headers& headers);

}  // namespace brindlecoast::standalone::server
