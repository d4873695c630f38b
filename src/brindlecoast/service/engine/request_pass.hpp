#pragma once
// One call of Engine::apply: every value fixed for the request, the per-call
// counters, and the per-text routines that share them. Nothing here outlives
// the call; what does lives in the engine's caches and in durable storage.
//
// Store before replace: a lossy form (a stale-read marker, an elided
// skeleton, a wire text with hidden chunks) goes out only when the durable
// store reported every handle it names as stored. Whatever carries such a
// form beyond the call (a sticky decision, a remembered sent form) expires
// before the originals it names, and a sticky hit does not extend it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brindlecoast/service/engine.hpp"

namespace brindlecoast::service::engine::detail {

// Whether an elided skeleton of `lean` tokens with `markers` marker lines
// (0 counts as 1) saves enough on a text of `full` tokens: with the economic
// rule, twice the skeleton plus one mean body plus the fixed overhead must
// stay below the full text (the model may fetch a body back); otherwise the
// skeleton must be at most `gain` of the text.
bool elision_saves(std::size_t full, std::size_t lean, std::size_t markers, bool economics, double overhead,
                   double gain);

class RequestPass {
 public:
  RequestPass(Engine& engine, const Json& body, std::string_view scope, const ApplyOptions& options);
  RequestPass(const RequestPass&) = delete;
  RequestPass& operator=(const RequestPass&) = delete;

  // The driver, from the verbatim-turn test on (the contract check and the
  // untouched request are Engine::apply's).
  ApplyResult run();

 private:
  std::string sent_scope() const;
  void settle_request_values(const Json& body);
  // The effective tuning as [name, value] pairs sorted by name.
  Json tuning_pairs() const;
  // The effective tables' "row_shape" member (null when absent).
  Json row_shape() const;
  std::string sticky_scope() const;
  // dumps of the decision key's first seven items, without the closing
  // bracket: each text's key appends its digest.
  std::string decision_prefix() const;
  double gate(std::string_view name) const;

  // Stale reads and cold history, before the per-text work; their records
  // come first, with the message position of each in `positions`.
  // Absent: the body is unchanged.
  std::optional<Json> body_passes(const Json& body, std::vector<Json>& changes, std::vector<std::size_t>& positions,
                                  const std::set<std::size_t>& replayed);

  // The sticky encoder: the conversation's earlier decision for the text
  // (kind "text", or "source" with the file's path), else `encode` or
  // `encode_source` under the deadline, remembered. Null: unchanged.
  DecisionValue sticky(std::string_view text, const std::optional<std::string_view>& path);
  // The per-text transform of one tool output whose SHA-256 is `digest`.
  DecisionValue encode(std::string_view text, const std::string& digest);
  // A source-file tool output: code elision is its only channel.
  DecisionValue encode_source(std::string_view text, std::string_view path);
  // The decision of the optimizer for the text: the decision cache, else the
  // tenant-shared cache, else one optimizer call. Throws
  // OptimizationDeferred for a transient miss (nothing stored anywhere).
  DecisionValue decide(std::string_view text, const std::string& digest);
  // One optimizer call within what is left of the budget. Throws
  // OptimizationDeferred for a transient miss.
  DecisionValue compute(std::string_view text);
  // Hidden chunks instead of `value`, when they beat it and are stored.
  DecisionValue offload(std::string_view text, DecisionValue value);
  // The skeleton of `text` with its function bodies elided and stored, or
  // null.
  DecisionValue elide_code(std::string_view text, std::optional<std::string_view> path);
  // The chunk decision contexts of the request, built on first use.
  const std::unordered_map<std::string, Json>& chunk_contexts();
  // Whether the packed text decodes back to exactly `text`.
  static bool decodes_exactly(const Decided& value, std::string_view text);

  bool is_blocked(std::string_view kind) const;
  // Notes that the outgoing body names originals stored at `stored_at`.
  void note_lossy(double stored_at);
  // What is left of the lifetime of originals stored at `stored_at`, less
  // the margin; at most zero when they may be gone.
  double remaining(double stored_at) const;

  Engine& engine_;
  const Json& incoming_;
  const std::string scope_;
  const ApplyOptions& options_;

  std::size_t start_index_ = 0;
  std::vector<std::string> blocked_;
  std::string effective_;
  core::JsonObject tuning_;
  core::JsonObject tables_;
  std::vector<std::string> protected_values_;
  double deadline_ = 0;
  // The elision store and the shared cache of this request (the elision
  // store only under "lossy_code").
  std::optional<DurablePair> elision_;
  std::optional<DurablePair> shared_;
  // Each switch counts only when its pass is installed.
  bool elide_code_on_ = false;
  bool offload_on_ = false;
  bool cold_on_ = false;
  bool code_active_ = false;
  std::set<std::string> keep_names_;
  const Json* client_body_ = nullptr;
  std::optional<std::unordered_map<std::string, Json>> chunk_contexts_;
  std::string sticky_scope_;
  // dumps of the decision key without its last item and closing bracket.
  std::string decision_prefix_;
  optimizer::router::Options optimizer_options_;
  // The earliest store of originals that the outgoing body names.
  std::optional<double> lossy_since_;

  std::int64_t cache_hits_ = 0;
  std::int64_t shared_hits_ = 0;
  std::int64_t sticky_hits_ = 0;
};

}  // namespace brindlecoast::service::engine::detail
