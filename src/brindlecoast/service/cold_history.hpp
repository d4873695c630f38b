#pragma once
// Cold history: a few large tool outputs from before the recent human turns
// go out as an excerpt chosen for the user's latest request, headed by one
// marker line whose handle brings the exact output back through the
// expansion tool (pelmora_expand_code).
//
// `plan` only reads: the outputs it would replace, with their excerpts.
// `apply` stores the originals first and replaces, on a copy, only the texts
// whose handles the store returned; nothing else changes (no message, role,
// call or id). A store that refuses or fails leaves the body as it came.
//
// Planning stops for the whole request when there are fewer than three human
// turns, when the latest is blank or over 4,000 characters, or when it asks
// about history ("compare", "diff", "earlier", "previous", "history",
// "historical", "rollback", "original" as whole words in any case). Only
// results in messages before the second-to-last human turn, from `start`
// on, are candidates, and at most eight are excerpted. The cheap tests come
// first (tool name known and not protected, message not opaque, 4,096
// characters to 262,144 bytes, no "pelmora:" marker, no authority wording,
// handle not fetched already); then the selection must leave text out, the
// excerpt must cost fewer tokens than the original, and the router's packed
// form of the excerpt fewer than the router's packed form of the original.
//
// Bounded in time: no candidate's costly tests start once `expired` says the
// time is up; those left stay in full (a later turn may excerpt them). A
// failure of core's kinds in a candidate's costly tests (selection, token
// counts, router) leaves that candidate in full and the walk goes on.
//
// Pure apart from the store call: any number of threads may call it.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/engine/durable_store.hpp"

namespace brindlecoast::service::cold_history {

inline constexpr std::string_view MARK = "pelmora:cold-history";
inline constexpr std::string_view ENCODING = "cold_history_v1";
inline constexpr std::size_t MIN_HUMAN_TURNS = 3;
inline constexpr std::size_t MAX_QUERY_CHARS = 4000;
inline constexpr std::size_t MAX_EXCERPTS = 8;
inline constexpr std::size_t MIN_ORIGINAL_CHARS = 4096;
inline constexpr std::size_t MAX_ORIGINAL_BYTES = 262144;
inline constexpr std::int64_t EXCERPT_CHARS = 2000;
inline constexpr double ROUTER_BUDGET_MS = 50;

// One tool-result text to replace: member `key` of `obj` (an object inside
// the planned body's message list) holds `original`; `wire` replaces it.
// `index` is the message's position in the list.
template <class Object>
struct BasicEntry {
  Object* obj = nullptr;
  std::string key;
  std::string original;
  std::string handle;  // 24 lower-case hexadecimal digits of the original's SHA-256
  std::string wire;
  std::size_t index = 0;
};
using Entry = BasicEntry<core::JsonObject>;
using ConstEntry = BasicEntry<const core::JsonObject>;

struct Options {
  // Messages before it give no candidates (human turns there still count).
  std::size_t start = 0;
  std::set<std::string> protected_tools;
  // Handles the model fetched already: their outputs stay in full.
  std::set<std::string> recovered;
  // Messages that stay as they are (replayed byte for byte).
  std::set<std::size_t> skip_indices;
  // Whether the time for costly tests is up; absent: never.
  std::function<bool()> expired;
};

// "[pelmora:cold-history h=<handle>; selected historical tool evidence; call
// pelmora_expand_code with this handle for the exact complete output]\n".
std::string marker_line(std::string_view handle);

// The entries, in slot order, at most eight; none when the pass does
// nothing. Never changes `body`. Throws InvalidValue for a call or result
// identifier that is an array or an object.
std::vector<ConstEntry> plan(const core::Json& body, const Options& options = {});
std::vector<Entry> plan(core::Json& body, const Options& options = {});

// A replaced text's change record: "encoding", "before_tokens",
// "after_tokens", "fidelity" ("selective_recoverable"),
// "model_quality_verified" (false), and the message it is in.
struct Change {
  std::size_t index = 0;
  core::JsonObject record;
};

struct Applied {
  // The revised copy; absent when nothing was replaced (the caller's body
  // stands).
  std::optional<core::Json> body;
  std::vector<Change> changes;
  // The store refused or failed, so nothing was replaced.
  bool store_failed = false;
};

// Plans on a deep copy of `body`, stores every planned original in one call
// (`elision.state`, for `elision.tenant`, with the engine's lifetime) and
// replaces the entries whose handles came back. A refusal or a failure of
// the store gives no body and no changes.
Applied apply(const core::Json& body, const engine::DurablePair& elision, const Options& options = {});

}  // namespace brindlecoast::service::cold_history
