#pragma once
// One call of Engine::apply: the driver that runs the pass pipeline, and the
// per-text pass with the routines that share its values. Nothing here
// outlives the call; what does lives in the engine's caches and in durable
// storage.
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
#include "brindlecoast/service/engine/passes.hpp"

namespace brindlecoast::service::engine::detail {

// Whether an elided skeleton of `lean` tokens with `markers` marker lines
// (0 counts as 1) saves enough on a text of `full` tokens: with the economic
// rule, twice the skeleton plus one mean body plus the fixed overhead must
// stay below the full text (the model may fetch a body back); otherwise the
// skeleton must be at most `gain` of the text.
bool elision_saves(std::size_t full, std::size_t lean, std::size_t markers, bool economics, double overhead,
                   double gain);

// The driver: the contract's switches, replay, the request's fixed values,
// the pipeline of passes (passes.hpp) and the result.
class RequestPass {
 public:
  RequestPass(Engine& engine, const Json& body, std::string_view scope, const ApplyOptions& options);
  RequestPass(const RequestPass&) = delete;
  RequestPass& operator=(const RequestPass&) = delete;

  // From the verbatim-turn test on (the contract check and the untouched
  // request are Engine::apply's, and so is the test itself: whether the
  // body asks for its evidence as it arrived, codec::requires_verbatim).
  ApplyResult run(bool verbatim_turn);

 private:
  std::string sent_scope() const;
  // The request's tuning, tables and contract; with `passes_run` (the turn
  // goes through the passes that read them) also the values and blocked
  // encodings its latest user text gives.
  void settle_request_values(const Json& body, bool passes_run);

  PassContext context_;
};

// The names sorted, as a JSON array.
Json sorted_array(std::vector<std::string> names);
// The effective tuning of a request as [name, value] pairs sorted by name.
Json tuning_pairs(const core::JsonObject& tuning);
// The "row_shape" member of a request's tables (null when absent).
Json row_shape(const core::JsonObject& tables);

// The per-text pass of one request: every tool-output text of the body
// through the sticky encoder, under the request's deadline.
class TextPass {
 public:
  explicit TextPass(PassContext& context);
  TextPass(const TextPass&) = delete;
  TextPass& operator=(const TextPass&) = delete;

  // The rewritten copy of `body` with the records of its changed texts;
  // abandoned when the codec cannot read a text.
  PassResult run(const Json& body);

 private:
  std::string sticky_scope() const;
  // dumps of the decision key's first seven items, without the closing
  // bracket: each text's key appends its digest.
  std::string decision_prefix() const;
  double gate(std::string_view name) const { return context_.gate(name); }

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
  const ChunkContexts& chunk_contexts();
  // Whether the packed text decodes back to exactly `text`.
  static bool decodes_exactly(const Decided& value, std::string_view text);

  bool is_blocked(std::string_view kind) const { return context_.is_blocked(kind); }
  void note_lossy(double stored_at) { context_.note_lossy(stored_at); }
  double remaining(double stored_at) const { return context_.remaining(stored_at); }

  PassContext& context_;
  // The request's values the per-text routines read, by their names there.
  Engine& engine_;
  const ApplyOptions& options_;
  const std::string& scope_;
  const std::optional<DurablePair>& elision_;
  const std::optional<DurablePair>& shared_;
  const std::string& effective_;
  const std::vector<std::string>& blocked_;
  const core::JsonObject& tuning_;
  const core::JsonObject& tables_;
  const double& deadline_;
  const bool offload_on_;

  bool code_active_ = false;
  std::set<std::string> keep_names_;
  std::unique_ptr<const ChunkContexts> chunk_contexts_;
  std::string sticky_scope_;
  // dumps of the decision key without its last item and closing bracket.
  std::string decision_prefix_;
  optimizer::router::Options optimizer_options_;

  std::int64_t cache_hits_ = 0;
  std::int64_t shared_hits_ = 0;
  std::int64_t sticky_hits_ = 0;
};

}  // namespace brindlecoast::service::engine::detail
