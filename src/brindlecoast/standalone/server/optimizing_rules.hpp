#pragma once
// The decisions of planning's optimizing branch, as functions of the request
// and its policy: the fidelity contract and the durable sinks, the opt-in
// rewrites of the tool and instruction blocks, the prompt-cache freeze, the
// engine options, the durable session's revision and version digest,
// context references, the expansion-tool advertisement and output shaping,
// and the per-change statistics. The branch (optimizing.hpp) calls them in
// its stage order; none of them blocks or touches shared state.
//
// Switch headers are read as planning reads them: a boolean switch is on
// only for the exact value "1"; header octets are taken as Latin-1 text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/headers.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/config/policy_fields.hpp"
#include "brindlecoast/service/dialect.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/output_shaping.hpp"

namespace brindlecoast::service::host {
struct Stats;
}

namespace brindlecoast::standalone::server {

using Stats = service::host::Stats;

namespace optimizing {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// Names the tenant's feedback has blocked (Store::blocked_encodings).
using Blocked = std::set<std::string>;

// ---- Reading headers and the policy -----------------------------------------

// True when `name` is present with exactly the value "1".
bool switch_on(const net::Headers& headers, std::string_view name);
// True when `name` is present and not empty.
bool given(const net::Headers& headers, std::string_view name);
// The header's value as text (octets read as Latin-1), or nothing.
std::optional<std::string> header_value(const net::Headers& headers, std::string_view name);
// A policy's list of names as a set.
std::set<std::string> names(const service::config::Names& list);

// ---- Fidelity, sinks and rewrites -------------------------------------------

struct Fidelity {
  // x-pelmora-fidelity as sent ("value_preserving" when absent); the engine
  // refuses anything but the four contracts.
  std::string fidelity;
  // Lossy passes may keep their originals in durable state.
  bool elision = false;
  // Compaction may keep the messages it drops in durable state.
  bool compaction_sink = false;
  // Compaction is the only rewrite (a compaction profile, or a passthrough
  // tenant's conversation carried into compaction).
  bool compaction_only = false;
  // The shape the expansion tool would take (codex on Responses paths).
  service::dialect::Provider recovery_provider = service::dialect::Provider::openai;
  // The expansion tool fits this request.
  bool recovery_available = false;
  // The engine may hide tool output behind recovery handles.
  bool offload_tools = false;
};

// The contract, the elision sink and the compaction-only profile; the
// recovery decisions follow once the rewrites have run (settle_recovery).
Fidelity settle_fidelity(const net::Headers& headers, const service::config::Policy& policy, std::string_view mode,
                         bool lapse_carry, bool durable_state_enabled);

// Which of the three rewrites run, in their order.
struct Rewrites {
  bool tool_schemas = false;
  bool deferral = false;
  bool dictionary = false;
};
Rewrites rewrites(const net::Headers& headers, const service::config::Policy& policy, std::string_view mode,
                  const Fidelity& fidelity, const Blocked& blocked);
// Runs them on `body` in place and gives their change records in order.
JsonArray apply_rewrites(Json& body, const Rewrites& chosen, service::dialect::Provider provider,
                         const service::config::Policy& policy);

// The recovery probe, the compaction sink, the expand-loop guard and tool
// offloading, over the body as the rewrites left it.
void settle_recovery(Fidelity& fidelity, const Json& body, std::string_view path, service::dialect::Provider provider,
                     const net::Headers& headers, const service::config::Policy& policy, bool lapse_carry,
                     bool durable_state_enabled, bool mcp_enabled);

// The client can fetch handles back: the server-side loop, or the recovery
// MCP server where one is mounted.
bool can_fetch_handles(const net::Headers& headers, bool mcp_enabled);

// ---- Prompt-cache freeze ------------------------------------------------------

// x-pelmora-mode-cache "1", else the policy's cache_mode_default.
bool cache_mode(const net::Headers& headers, const service::config::Policy& policy);
// Estimated tokens of the blocks a provider caches beside the messages.
std::int64_t prefix_tokens(const Json& body);
// The leading messages to freeze for a learned cached-token count: 0 without
// a message list ("input", "messages" or "contents") or a positive count.
std::size_t freeze_before(const Json& body, std::int64_t cached_tokens);

// ---- Compaction ---------------------------------------------------------------

// The compactor's keyword arguments, in their order.
struct CompactionLimits {
  std::int64_t soft = 250'000;
  std::int64_t hard = 600'000;
  std::int64_t pause = 300;
  std::int64_t keep_recent = 0;  // the compaction module's KEEP_RECENT
  std::int64_t min_drop = 0;     // its MIN_DROP
  // Nothing: the cold trigger is off.
  std::optional<std::int64_t> cold_gap = 300;
  std::optional<std::int64_t> cold_floor = 60'000;
  double cold_payback = 0.5;
  // Nothing: the compactor's own default.
  std::optional<double> cache_write;
  std::int64_t client_window = 0;
  // x-pelmora-expand-loop: the conversation fetches handles through the
  // expansion loop, so its summaries name that loop's tool.
  bool expand_loop = false;
};

// Compaction is planned for this request (the header given, "optimize", a
// compaction sink, a shape that carries the tool, a way to fetch handles,
// "compaction_v1" not blocked, history not asked for verbatim, and a
// compactor in this build).
bool compaction_gate(const net::Headers& headers, std::string_view mode, const Fidelity& fidelity,
                     const Blocked& blocked, bool mcp_enabled, const Json& body, bool compactor);
// The defaults, the header's parts, the Codex write price, the client's
// window, its cap under a carried-over conversation and the cold switch.
CompactionLimits compaction_limits(std::string_view path, const net::Headers& headers,
                                   service::dialect::Provider recovery_provider, bool lapse_carry);
// The compactor's arguments for `limits`, with where the compacted-away
// texts are kept and the time the request is decided at: what the proxy
// compacts every request with (the savings replay compacts with it too).
service::compaction::ApplyOptions compaction_options(const CompactionLimits& limits, service::compaction::Store store,
                                                     double now);

// ---- Engine and durable sessions ---------------------------------------------

// The cold-history switch of the engine options.
bool cold_history(const net::Headers& headers, const service::config::Policy& policy, bool recovery_available);
// The durable-session road is taken.
bool use_session(const net::Headers& headers, const service::config::Policy& policy, std::string_view mode,
                 bool durable_state_enabled);
// x-pelmora-session-revision: nothing when absent; 1 to 10 decimal digits
// read as an integer; anything else Denied "invalid_session_revision" 400.
std::optional<std::int64_t> session_revision(const net::Headers& headers);
// The session version digest: SHA-256 (lower-case hexadecimal) of the wire
// JSON of the sixteen representation-relevant switches. The policy's are
// taken from the stored policy as it stands: a member a row lacks and one
// that holds its default give different versions, as they always have.
std::string session_version(const Blocked& blocked, const JsonObject& policy, const Fidelity& fidelity,
                            const net::Headers& headers, bool references_enabled);

// Context references run in this request's durable session. `available`:
// the references pass is part of this build.
bool references_enabled(bool use_session, const Fidelity& fidelity, const net::Headers& headers, const Json& body,
                        const service::config::Policy& policy, bool available);
// The milliseconds of the optimizer budget left `spent_seconds` after
// optimizing began, at least 0.
double remaining_budget_ms(double budget_ms, double spent_seconds);

// ---- Passes over earlier messages ---------------------------------------------

// Stale reads and cold history rewrite messages that went out on earlier
// turns, which the provider may still hold in its prompt cache; rewriting one
// there makes the whole cached prefix from it on pay the cache-write price
// again, so such a pass may run only where the earlier messages are held:
// on the durable session road (the stored prefix is replayed as it went
// out), or in cache mode with durable state and sessions on (the freeze
// boundary, learned from the provider's reports, keeps the cached messages
// untouched). Nothing when they may run; otherwise why not:
// "durable_state_off", "cache_mode_off", or "cache_not_learned" (cache mode
// without the sessions switch, under which the provider's reports are never
// recorded and so no boundary is ever known).
std::optional<std::string_view> history_hold(bool cache_mode, bool durable_state_enabled,
                                             const service::config::Policy& policy, bool use_session);
// The record of a pass held back for `reason` on a request where it would
// have rewritten `held` texts: it changed nothing, so it claims no tokens
// (0 before and after) and carries "held" with the reason.
Json held_record(std::string_view encoding, std::string_view reason, std::size_t held);
// The record was made by history_hold's gate and changed nothing.
bool is_held(const Json& record);

// ---- Advertisement and shaping -------------------------------------------------

// The expansion tool is to be advertised, before the engine has run.
bool inject_expand(const Fidelity& fidelity, std::string_view mode, const net::Headers& headers);
// The output-shaping level: the header when it is decimal digits from 0 to 5,
// else the policy's.
std::int64_t shaping_level(const net::Headers& headers, const service::config::Policy& policy);
// The request continues a response the provider keeps (a non-empty text
// "previous_response_id"): it carries only its newest items, which the
// provider appends to the conversation it holds.
bool continues_stored_response(const Json& body);
// The conversation a request names itself by (its "prompt_cache_key", a
// non-empty text), as a key of the same form conversation_key gives; nothing
// when it names none.
std::optional<std::string> named_conversation(const Json& body);
// The change records of output shaping.
Json shaping_control_record();
Json shaping_record(std::int64_t level, const service::output_shaping::Applied& applied);

// ---- What the proxy and the launcher add --------------------------------------

// The name the session launcher registers the recovery server under with
// the agents it starts; the clients name its tools "mcp__" + this + "__"
// and the tool's name (Codex: a namespace of this name).
inline constexpr std::string_view RECOVERY_SERVER_PREFIX = "mcp__pelmora_recovery";
// The tools of the body's tool list that registering the recovery server
// put there: the server's own, and on the Responses route the MCP resource
// tools Codex lists as soon as it was given any server (the recovery server
// has no resources).
std::vector<const Json*> registered_recovery_tools(const Json& body, bool responses);
// The names of the recovery server's tools or namespace that the body's
// texts mention (not the tool list, nor a call's name): what the client
// writes of the server it was given, in the order met.
std::vector<std::string_view> recovery_mentions(const Json& body);
// The record of what this proxy or the session's launcher added to the
// request: `added` tokens the client's own request would not have carried
// (tools, instruction text), as a change that grew the prompt by that much.
// `what` names the additions.
Json additions_record(std::int64_t added, const std::vector<std::string_view>& what);

// ---- Statistics ------------------------------------------------------------------

// A held record counts nothing; every other adds its token counts to
// "local_input_tokens" and "local_output_tokens" and, but for the additions
// record, 1 to "transformed_blocks".
void count_changes(Stats& stats, const JsonArray& changes);

}  // namespace optimizing
}  // namespace brindlecoast::standalone::server
