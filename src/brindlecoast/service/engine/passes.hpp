#pragma once
// The request pass as a pipeline: every pass over a request body has one
// signature, (body, pass context) -> PassResult, and Engine::apply runs them
// from one declared list, in this order:
//
//   history_compaction  the engine's slot, filled by a later module (absent: off)
//   stale_reads         obsolete file reads go out as marker lines
//   cold_history        the engine's slot, filled by a later module (absent: off)
//   per_text            every tool-output text through the sticky encoder
//                       (code elision, the optimizer, chunk hiding inside it)
//   remember_sent       how each message went out, for later turns
//   reinsert            evidence the model fetched, back after its anchors
//
// A turn that adds no transform (it asks for its evidence verbatim, or replay
// settled every message) runs only `reinsert`. A pass that gives up on the
// request (the per-text work meeting a text the codec cannot read) ends the
// pipeline: the body stands as the passes before left it, with their
// records, and nothing is remembered or re-inserted.
//
// The context holds what is fixed for the request before the first pass
// runs, and the little that passes hand on: the records made so far, the
// earliest store of originals the outgoing body names, and the answers from
// memory. It lives for one call and one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine/pass_result.hpp"

namespace brindlecoast::service::engine {

struct PassContext {
  PassContext(Engine& engine, const Json& incoming, std::string_view scope, const ApplyOptions& options);
  PassContext(const PassContext&) = delete;
  PassContext& operator=(const PassContext&) = delete;

  Engine& engine;
  const ApplyOptions& options;
  // The body exactly as the caller gave it.
  const Json& incoming;
  const std::string scope;

  // ---- Fixed before replay -------------------------------------------------
  // The elision store (only under "lossy_code") and the shared cache.
  std::optional<DurablePair> elision;
  std::optional<DurablePair> shared;
  // Each switch counts only when its pass is installed.
  bool elide_code_on = false;
  bool offload_on = false;
  bool cold_on = false;
  // The larger of the caller's start index and the freeze boundary.
  std::size_t start_index = 0;
  std::string sent_scope;
  // The forms put back: `replay.replayed` are the positions every pass
  // leaves alone.
  Replay replay;
  // The body after replay and before any pass.
  const Json* client_body = nullptr;

  // ---- Fixed before the first pass (not on a verbatim turn) ----------------
  // The contract the optimizer keeps.
  std::string effective;
  // The caller's blocked encodings, with the reshaping encodings when the
  // answer must keep the shape of records.
  std::vector<std::string> blocked;
  core::JsonObject tuning;
  core::JsonObject tables;
  std::vector<std::string> protected_values;
  // The end of the per-text budget, on the engine's clock.
  double deadline = 0;
  // The time cold history may take ends here: half the budget, so that the
  // per-text work keeps the rest.
  double cold_deadline = 0;

  // ---- Handed on between passes ---------------------------------------------
  // The records of the passes so far, in order.
  std::vector<ChangeRecord> changes;
  // The earliest store of originals that the outgoing body names.
  std::optional<double> lossy_since;
  // Answers from memory of the per-text work (replayed messages not
  // included).
  std::int64_t hits = 0;
  // The handles the model fetched in this conversation, read just before
  // cold history runs.
  std::set<std::string> recovered;

  bool is_blocked(std::string_view kind) const;
  double gate(std::string_view name) const;
  // Notes that the outgoing body names originals stored at `stored_at`.
  void note_lossy(double stored_at);
  // What is left of the lifetime of originals stored at `stored_at`, less
  // the margin; at most zero when they may be gone.
  double remaining(double stored_at) const;
};

// A pass another module provides for one of the engine's slots
// (`Engine::history_compaction`, `Engine::cold_history`). Shared by every
// request thread: `run` may be called from several threads at once. It never
// modifies `body`, and stores the exact original of every lossy change in
// `context.elision` before it replaces it. It may throw the store's refusal.
class BodyPass {
 public:
  virtual ~BodyPass() = default;
  virtual PassResult run(const Json& body, PassContext& context) const = 0;
};

}  // namespace brindlecoast::service::engine
