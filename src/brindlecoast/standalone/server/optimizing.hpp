#pragma once
// The optimizing branch of planning's prepare: for a request
// in "optimize" or "shadow" mode, the blocked encodings, the fidelity
// contract and durable sinks, the tuning and pattern tables, the opt-in
// rewrites, the prompt-cache freeze and the inbound fingerprint, the recovery
// probe, compaction, the engine (directly, or inside the durable session with
// context references), the expansion-tool advertisement, output shaping, the
// prefix trace and the statistics.
//
// Threads. The branch is one blocking call on a worker thread while the
// planner task waits, so no step of it stalls the event loop whatever the
// body's size; only the statistics counters are changed on the loop, after
// it. The call's state is owned through shared pointers (the Planning and
// the branch's own locals), and what the durable session calls back (the
// delta optimizer, the reference postprocessor) and the compactor's keep
// run synchronously on that same thread: a nested store call joins the
// tenant's transaction only on the thread that holds it, so no per-text work
// may move elsewhere while a session call is inside one.
//
// Compaction and context references belong to other subsystems; they reach
// the branch through OptimizingServices and are off while absent.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/standalone/server/optimizing_rules.hpp"
#include "brindlecoast/standalone/server/planning.hpp"

namespace brindlecoast::standalone::server {

struct OptimizingServices {
  // Stores the exact texts compaction drops ({handle: text}) and gives the
  // handles now recoverable.
  using Keep = std::function<std::vector<std::string>(const service::engine::Elisions& table)>;
  // Compactor.apply: (body, scope, limits, keep) -> (body, change records);
  // no body when the client's goes out unchanged.
  using Compact = std::function<std::pair<std::optional<core::Json>, core::JsonArray>(
      const core::Json& body, std::string_view scope, const optimizing::CompactionLimits& limits, const Keep& keep)>;
  // context_references.apply: (body, protected tools, start_index,
  // budget_ms) -> (body, change records).
  using References = std::function<std::pair<core::Json, core::JsonArray>(
      const core::Json& body, const std::vector<std::string>& protected_tools, std::size_t start_index,
      double budget_ms)>;

  Compact compact;
  References references;
};

// The branch for Application::set_optimizing_branch.
OptimizingBranch optimizing_branch(OptimizingServices services = {});

}  // namespace brindlecoast::standalone::server
