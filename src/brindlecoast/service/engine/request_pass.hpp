#pragma once
// One call of Engine::apply: every value fixed for the request, the per-call
// counters, and the per-text routines that share them. Nothing here outlives
// the call; what does lives in the engine's caches.
//
// The pass runs without an elision store or a tenant-shared cache, so the
// lossy passes (code elision, stale reads, cold history, tool offload), the
// re-insertion of recovered evidence and the shared lookup never run; each
// has its place in run() and encode() below.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/engine.hpp"

namespace brindlecoast::service::engine::detail {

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

  // The sticky encoder for ordinary tool outputs: the conversation's earlier
  // decision for the text, else encode() under the deadline, remembered.
  // Null: the text goes out unchanged.
  DecisionValue sticky_text(std::string_view text);
  // The per-text transform of one tool output whose SHA-256 is `digest`.
  DecisionValue encode(std::string_view text, const std::string& digest);
  // One optimizer call within what is left of the budget. Throws
  // OptimizationDeferred for a transient miss.
  DecisionValue compute(std::string_view text);
  // Whether the packed text decodes back to exactly `text`.
  static bool decodes_exactly(const Decided& value, std::string_view text);

  bool is_blocked(std::string_view kind) const;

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
  // The durable elision store is not part of the engine's options yet; every
  // pass that needs one stays off.
  const bool elision_ = false;
  bool code_active_ = false;
  std::string sticky_scope_;
  // dumps of the decision key without its last item and closing bracket.
  std::string decision_prefix_;
  optimizer::router::Options optimizer_options_;

  std::int64_t cache_hits_ = 0;
  std::int64_t shared_hits_ = 0;
  std::int64_t sticky_hits_ = 0;
};

}  // namespace brindlecoast::service::engine::detail
