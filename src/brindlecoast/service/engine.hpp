#pragma once
// The compression engine: one per process, shared by every request thread.
//
// `Engine::apply` rewrites one provider request body under a fidelity
// contract: it puts back the forms in which earlier messages were sent, runs
// every tool-output text through the optimizer hook under one deadline,
// remembers each decision for the conversation so that later turns go out
// byte for byte the same, and returns the body to send with one change record
// per change and the number of answers that came from memory.
//
// Around it: five byte-bounded caches (per-text decisions, sticky decisions,
// sent forms, complete responses, recovered evidence), the conversation scope
// key, the recovered-evidence state, the response key, model routing and the
// input estimate.
//
// The caches are the engine's own: callers find and store through the
// operations below, which say which cache they touch, and read the caches'
// figures through `cache_stats`.
//
// Threads: per-request state lives in one object per call; shared state is
// only the five caches (each with its own mutex), the recovered-evidence lock
// (taken before a cache's mutex, held only for in-memory work), the
// compactor's lock and the optimizer hook, which is set before serving and
// then only read. No engine lock is held while a pass or the optimizer runs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/degraded.hpp"
#include "brindlecoast/service/engine/byte_cache.hpp"
#include "brindlecoast/service/engine/durable_store.hpp"
#include "brindlecoast/service/engine/pass_hooks.hpp"
#include "brindlecoast/service/engine/pass_result.hpp"
#include "brindlecoast/service/optimizer/router.hpp"

namespace brindlecoast::service::engine {

using core::Json;

// The router's version tag. It enters every cache key of the engine, so a new
// router version starts fresh decisions, sent forms and per-text results.
inline constexpr std::string_view OPTIMIZER_VERSION = optimizer::router::VERSION;

// _IDENT: "[A-Za-z_][A-Za-z0-9_]*", compiled on first use without flags.
const core::Regex& ident();

// A transient optimizer miss (deadline, busy or failed worker, serialization
// expansion): says nothing about the text, so it is never stored as a result.
class OptimizationDeferred : public core::RuntimeFailure {
 public:
  explicit OptimizationDeferred(const std::string& message = "") : core::RuntimeFailure(message) {}
};

// ---- Fidelity contracts ----------------------------------------------------

inline constexpr std::string_view VALUE_PRESERVING = "value_preserving";
inline constexpr std::string_view BYTE_EXACT = "byte_exact";
inline constexpr std::string_view VERBATIM = "verbatim";
inline constexpr std::string_view LOSSY_CODE = "lossy_code";

// One of the four contracts, exactly (case matters).
bool is_fidelity_contract(std::string_view fidelity) noexcept;

// The `fidelity` label of a change record with this `encoding`: "lossy_code"
// for the recoverable lossy kinds, "json_value_preserving" for kinds that
// begin with "json_", "byte_exact" for every other kind.
std::string_view fidelity_label(std::string_view encoding) noexcept;

// Kinds whose originals live in the elision store.
inline constexpr std::string_view CODE_ELISION = "code_elision_v1";
inline constexpr std::string_view STALE_READ = "stale_read_v1";
inline constexpr std::string_view TOOL_OFFLOAD = "tool_offload_v1";
inline constexpr std::string_view COLD_HISTORY = "cold_history_v1";
bool is_lossy(std::string_view encoding) noexcept;

// How long before its stored originals a sticky decision or a sent form that
// names them expires: the engine's clock and the store's clock may drift
// apart a little, and a marker must never outlive its original.
inline constexpr double ORIGINALS_MARGIN = 60.0;

// The line that opens re-inserted evidence (followed by one line feed).
inline constexpr std::string_view RECOVERED_MARKER =
    "[pelmora:recovered \u2014 exact text you fetched earlier with pelmora_expand_code]";

// ---- Cache values ----------------------------------------------------------

// One text's decision: the text to send and its kind, with the token counts
// of the text and of `packed` once known, so that a decision answered from
// memory is not counted again.
struct Decided {
  std::string packed;
  std::optional<std::string> kind;
  std::optional<std::size_t> before_tokens;
  std::optional<std::size_t> after_tokens;
  // For a form that names stored originals (code elision, tool offload): the
  // engine clock just before they were stored. Nothing that carries the form
  // may outlive them.
  std::optional<double> stored_at;
};
// As a per-text result, a null pointer is "the optimizer kept the text"; as
// a sticky decision, "the text went out unchanged".
using DecisionValue = std::shared_ptr<const Decided>;

// A message as it went out, without breakpoints, with the labelled change
// records of the texts in it that went out changed; null: it went out as
// received. A later request that sends the remembered form again is spared
// the same tokens, and carries these records.
struct SentMessage {
  Json message;
  std::vector<Json> records;
};
using SentForm = std::shared_ptr<const SentMessage>;

// The member that marks a change record carried from an earlier request: the
// text went out in the form an earlier request chose, and this request is
// spared its tokens again.
inline constexpr std::string_view CARRIED = "carried";

// Change records by the position of the message they changed.
using RecordsAt = std::map<std::size_t, std::vector<Json>>;

// The content handles a conversation's model fetched, ascending, and the
// anchor pairs (anchor key, handle), oldest first.
struct RecoveredState {
  std::vector<std::string> handles;
  std::vector<std::pair<std::string, std::string>> anchors;
};
using RecoveredValue = std::shared_ptr<const RecoveredState>;

// A complete provider reply, as forwarding caches it.
struct StoredResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using ResponseValue = std::shared_ptr<const StoredResponse>;

// SHA-256 of dumps(value): how every cache key is made.
CacheKey key_of(const Json& value);
// Lower-case hexadecimal SHA-256 of dumps(value).
std::string digest_of(const Json& value);

// ---- Messages and breakpoints ----------------------------------------------

// The conversation of a body: the first of "input", "messages" and
// "contents" whose value is an array, with its member name; nothing when the
// body is not an object or has none.
struct MessageList {
  std::string_view member;
  const core::JsonArray* items = nullptr;
};
std::optional<MessageList> message_list(const Json& body);

// A copy of `value` without any "cache_control" member, at every depth.
Json without_breakpoints(const Json& value);
// True when "cache_control" appears as a member name anywhere in `value`.
bool has_breakpoints(const Json& value);
// _message_key: SHA-256 (hexadecimal) of dumps of the message without
// breakpoints.
std::string message_key(const Json& message);
// `sent` (breakpoint-free) carrying the breakpoints of `incoming`: its
// message-level "cache_control", and those of its "content" blocks when both
// content arrays have the same length.
Json with_breakpoints(const Json& sent, const Json& incoming);

// ---- Requests --------------------------------------------------------------

// Header name and value pairs of a request, in arrival order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The options of Engine::apply.
struct ApplyOptions {
  // Encodings that must not be used; sorted with duplicates for keys.
  std::vector<std::string> blocked;
  // Tools whose outputs are never transformed.
  std::vector<std::string> protected_tools;
  // First message position that passes may change.
  std::size_t start_index = 0;
  std::string fidelity = std::string(VALUE_PRESERVING);
  // Time budget of all per-text work of the call, in milliseconds.
  double budget_ms = 100.0;
  // Texts longer than this, in UTF-8 bytes, are not optimized.
  std::int64_t max_text_bytes = 262'144;
  // The prompt-cache freeze boundary; passes start at the larger of this and
  // `start_index`.
  std::size_t freeze_before = 0;
  bool elide_code = true;
  bool stale_reads = false;
  bool elision_economics = true;
  // Tuning gates and pattern tables: null or an empty object means the
  // shipped defaults. Anything else must be an object.
  Json tuning;
  Json tables;
  bool offload_tools = false;
  bool cold_history = false;
  bool insert_recovered = true;
  // Every message that went out before goes out again as it went, changed
  // or not: no pass revisits one that was sent unchanged (stale reads and
  // cold history otherwise may, once a later turn makes it stale or cold).
  // Set while a conversation's history is kept for the provider's cache
  // between compactions.
  bool settle_sent = false;
  // The body whose latest words of the person the passes read (what the
  // person asked, the identifiers and values they named), when it is not
  // the one given: a compacted body carries the person's earlier prompts in
  // a summary that is no words of theirs. Must outlive the call.
  const Json* words = nullptr;
  // The elision store in which the recoverable lossy passes keep the exact
  // originals (dropped under every contract but "lossy_code"; absent: no
  // lossy pass runs), and the tenant-shared compression cache.
  std::optional<DurablePair> elision;
  std::optional<DurablePair> shared;
};

struct ApplyResult {
  // The body to send; absent when it is the caller's body itself.
  std::optional<Json> body;
  // One record per change: "encoding", "before_tokens", "after_tokens",
  // "fidelity", "optimizer_version".
  std::vector<Json> changes;
  // Answers from memory in this call: per-text cache hits, sticky decisions
  // found and messages whose sent form was replayed.
  std::int64_t hits = 0;
  // The records of `changes` carried from earlier requests with the forms
  // replay put back come last, in message order; this holds the message
  // position of each, in the same order.
  std::vector<std::size_t> carried_at;
};

// The records of `result` less those carried for messages before `first`:
// for a caller that sends its own stored forms of those messages (a durable
// session's emitted prefix) and accounts for their savings itself.
std::vector<Json> changes_from(ApplyResult&& result, std::size_t first);

// The result of replaying sent forms: a new body when a remembered object
// form was put back (absent: the body given), the settled positions, the
// message key of every object message of the list (empty elsewhere), and the
// records the forms put back carry (each with "carried": true), in message
// order, with the position of each.
struct Replay {
  std::optional<Json> body;
  std::set<std::size_t> replayed;
  std::vector<std::string> keys;
  std::vector<Json> carried;
  std::vector<std::size_t> carried_at;
};

// _referenced_identifiers: the identifiers (runs of [A-Za-z_][A-Za-z0-9_]*)
// among the first `limit` of the person's own words in the newest user
// message that has any (codec::latest_own_words). Their function bodies stay
// whole under code elision.
std::set<std::string> referenced_identifiers(const Json& body, std::size_t limit = 400);

// A pass of the request pipeline that another module provides (passes.hpp).
class BodyPass;

// The figures of one of the engine's caches.
struct CacheFigures {
  // The sum of the declared sizes of the entries present, and its bound.
  std::int64_t bytes = 0;
  std::int64_t max_bytes = 0;
  // Entries present, dead ones not yet found included.
  std::size_t entries = 0;
  // The lifetime of an entry stored without one of its own, in seconds.
  double ttl = 0;
};

// The figures of all five caches.
struct CacheStats {
  CacheFigures results;
  CacheFigures decisions;
  CacheFigures sent;
  CacheFigures responses;
  CacheFigures recovered;
};

class Engine {
 public:
  // Cache budgets follow `max_bytes`: per-text results × 1, sticky
  // decisions × 2, sent forms × 4, responses ÷ 4, recovered evidence ÷ 16
  // (rounded down). `clock`'s monotonic reading drives every cache and the
  // request deadlines; the clock outlives the engine.
  explicit Engine(std::int64_t max_bytes = DEFAULT_CACHE_BYTES, double ttl = DEFAULT_CACHE_TTL,
                  const core::Clock& clock = core::system_clock());
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The per-text optimizer hook: the router's optimize, or the worker pool's
  // entry. Set before serving, then only read; called from many threads.
  optimizer::router::Optimizer optimizer;
  // The conversation compactor; request planning uses it, the engine never.
  compaction::Compactor compactor;
  // Passes other modules provide; absent: off. Set before serving, then only
  // read. Code elision and chunk selection serve the per-text work
  // (pass_hooks.hpp); history compaction and cold history are slots of the
  // pass pipeline (passes.hpp).
  std::shared_ptr<const CodeElision> code_elision;
  std::shared_ptr<const ChunkSelection> chunk_selection;
  std::shared_ptr<const BodyPass> history_compaction;
  std::shared_ptr<const BodyPass> cold_history;
  // Where the passes count the failures they absorb (originals not stored or
  // not read, a shared cache that failed, an optimizer that did not finish);
  // absent: not counted. Set before serving, then only read.
  degraded::Counters* degraded_counts = nullptr;

  // ---- Per-text results, sticky decisions and responses --------------------

  // The optimizer's remembered result for a text under the settings `key`
  // names (live entries only; counts a hit or a miss), and storing one with
  // its declared size.
  std::optional<DecisionValue> find_result(const CacheKey& key) { return results_.get(key); }
  void store_result(const CacheKey& key, DecisionValue value, std::int64_t size) {
    results_.put(key, std::move(value), size);
  }
  // A conversation's sticky decision for a text, and storing one; a `ttl`
  // given and non-zero replaces the cache's lifetime for this entry.
  std::optional<DecisionValue> find_decision(const CacheKey& key) { return decisions_.get(key); }
  void store_decision(const CacheKey& key, DecisionValue value, std::int64_t size,
                      std::optional<double> ttl = std::nullopt) {
    decisions_.put(key, std::move(value), size, ttl);
  }
  // A complete provider response under key_of(response_key), and storing one
  // for `ttl` seconds (zero: the cache's lifetime).
  std::optional<ResponseValue> find_response(const CacheKey& key) { return responses_.get(key); }
  void store_response(const CacheKey& key, ResponseValue value, std::int64_t size, double ttl) {
    responses_.put(key, std::move(value), size, ttl);
  }

  // The figures of every cache, each read under its own mutex.
  CacheStats cache_stats() const;

  // ---- Recovered evidence and conversation scope ---------------------------

  // The scope's recovered state (null or absent: none), read under the
  // recovered-evidence lock.
  RecoveredValue recovered_state(std::string_view scope);

  // Records the texts the model fetched (handle -> exact text); only handles
  // equal to the first 24 hexadecimal digits of their text's SHA-256 count.
  // A non-empty `anchor` places each newly anchored handle after it.
  void mark_recovered(std::string_view scope, const std::vector<std::pair<std::string, std::string>>& bodies,
                      std::optional<std::string_view> anchor = std::nullopt);
  // Empties a scope's state after a compaction (nothing when it has none).
  void forget_recovered(std::string_view scope);
  // Merges handles that durable state kept for the scope; no anchors.
  void restore_recovered(std::string_view scope, const std::vector<std::string>& handles);
  // "<position of the last message>:<its message key>", or nothing.
  static std::optional<std::string> anchor_key(const Json& body);
  // SHA-256 (hexadecimal) of dumps of the scope's handle list.
  std::string recovery_version(std::string_view scope);
  // The conversation scope: SHA-256 (hexadecimal) over the tenant, provider,
  // model, the request's headers (names lower-cased, own and per-request
  // headers left out, sorted), the session and the internal mount header.
  static std::string scope(const Json& tenant, const Json& provider, const Json& model, const Headers& headers,
                           const Json& session = Json(""));

  // ---- The request pass ----------------------------------------------------

  // Optimizes one request body. Never modifies `body`. Refuses an unknown
  // contract (core::Refusal "invalid_fidelity_contract", 400).
  ApplyResult apply(const Json& body, std::string_view scope, const ApplyOptions& options = {});

  // ---- Sent forms ----------------------------------------------------------

  // Puts back the remembered forms of the body's messages under `sent_scope`.
  // With `revisit_raw`, messages that went out unchanged are not settled.
  Replay replay_sent(const Json& body, std::string_view sent_scope, bool revisit_raw = false);
  // Remembers how each unsettled message of `inbound` went out in
  // `outbound`. `keys` are the message keys replay computed, if any; `ttl`
  // (seconds) replaces the cache's lifetime when given; `records` are the
  // labelled change records of the changed messages by position, kept with
  // their forms.
  void remember_sent(const Json& inbound, const Json& outbound, std::string_view sent_scope,
                     const std::set<std::size_t>& replayed, const std::vector<std::string>* keys = nullptr,
                     std::optional<double> ttl = std::nullopt, const RecordsAt* records = nullptr);

  // ---- Recoverable body passes --------------------------------------------

  // Replaces every obsolete read (read again or edited later) from message
  // `start` on, outside `skip_indices`, by a one-line marker, once its exact
  // text is reported stored in `elision`. A refusal or database failure of
  // the store, or a message list the planner cannot read, changes nothing.
  PassResult elide_stale_reads(const Json& body, const DurablePair& elision, std::size_t start,
                               const std::set<std::size_t>& skip_indices = {});

  // Puts the texts the model fetched in this conversation back right after
  // the client message that ended the request which fetched them (matched by
  // position and content in `client_body`), read from `elision`. Never
  // between a tool call and its result. Absent: nothing inserted (`rewritten`
  // stands).
  std::optional<Json> insert_recovered(const Json& rewritten, const Json& client_body, std::string_view scope,
                                       const DurablePair& elision);

  // The key of a complete provider response: SHA-256 (hexadecimal) of dumps
  // of [version, scope, path, context (null counts as {}), body].
  static std::string response_key(std::string_view scope, const Json& body, std::string_view path,
                                  const Json& context = Json());
  // The same key from the body's dumps text, which the caller has already
  // written to send.
  static std::string response_key_of_wire(std::string_view scope, std::string_view wire, std::string_view path,
                                          const Json& context = Json());

  // The clock of the caches and deadlines.
  double now() const { return clock_.monotonic(); }

 private:
  // Per-text optimizer results, keyed by text and settings.
  ByteCache<DecisionValue> results_;
  // Sticky per-text decisions of a conversation.
  ByteCache<DecisionValue> decisions_;
  // The forms in which messages were sent before.
  ByteCache<SentForm> sent_;
  // Complete provider responses under response_key.
  ByteCache<ResponseValue> responses_;
  // Recovered evidence per conversation scope.
  ByteCache<RecoveredValue> recovered_;
  // Guards every read-modify-write of `recovered_`; never held during a pass.
  std::mutex recovery_lock_;
  const core::Clock& clock_;
};

// ---- Model routing and input estimate ----------------------------------------

// tokens(dumps(body)).
std::int64_t request_input_estimate(const Json& body);
// The same estimate from the body's dumps text, for a caller that keeps the
// text to send it.
std::int64_t input_estimate_of_wire(std::string_view wire);

struct Routed {
  // The routed copy; absent when no rule applied (the body given stands).
  std::optional<Json> body;
  // The model named before routing ("" when absent); absent when not routed.
  std::optional<Json> previous_model;
};
// Applies the first rule of settings["route_rules"] whose `from_model`,
// `max_input_tokens` and `tools` conditions hold. Throws MissingKey when the
// settings lack "route_rules" or a rule lacks a model name.
Routed route_model(const Json& body, const Json& settings, std::int64_t estimated_input);

}  // namespace brindlecoast::service::engine
