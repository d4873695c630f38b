// Cold history in the engine's slot: the request's start, protected tools,
// fetched handles and replayed messages go in; the excerpts come back as the
// engine's change records.

#include "brindlecoast/service/cold_history.hpp"

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/degraded.hpp"
#include "brindlecoast/service/engine/passes.hpp"
#include "brindlecoast/service/engine_hooks.hpp"

namespace brindlecoast::service::engine_hooks {

namespace {

class BuiltinColdHistory final : public engine::BodyPass {
 public:
  engine::PassResult run(const core::Json& body, engine::PassContext& context) const override {
    cold_history::Options options;
    options.start = context.start_index;
    options.protected_tools.insert(context.options.protected_tools.begin(), context.options.protected_tools.end());
    options.recovered = context.recovered;
    options.skip_indices = context.replay.replayed;
    const engine::Engine& owner = context.engine;
    const double deadline = context.cold_deadline;
    options.expired = [&owner, deadline] { return owner.now() >= deadline; };
    cold_history::Applied applied;
    try {
      applied = cold_history::apply(body, *context.elision, options);
    } catch (const core::Rejected&) {
      // A body whose calls it cannot read (an identifier that is a list or
      // an object) goes on without the pass.
      return {};
    }
    if (applied.store_failed) degraded::count(context.engine.degraded_counts, degraded::Kind::elision_store_failures);
    engine::PassResult out;
    out.body = std::move(applied.body);
    out.changes.reserve(applied.changes.size());
    for (cold_history::Change& change : applied.changes) {
      out.changes.push_back(engine::ChangeRecord::from_json(core::Json(std::move(change.record)), change.index));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<const engine::BodyPass> cold_history() { return std::make_shared<const BuiltinColdHistory>(); }

}  // namespace brindlecoast::service::engine_hooks
