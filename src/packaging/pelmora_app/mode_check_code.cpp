/*
 * Runs the self-test against the engine's own code elision and returns its result as the exit
 * status. An adapter turns the hook's table into handle-to-original pairs on the way out, and back
 * into a table for recovery.
 */
#include <memory>
#include <optional>
#include <string>

#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "packaging/pelmora_app/modes.hpp"
#include "packaging/pelmora_app/self_test.hpp"

namespace packaging::pelmora_app::modes {

namespace {

namespace code_elision = brindlecoast::service::optimizer::code_elision;
namespace engine = brindlecoast::service::engine;

// The self-test over the code elision this build's engine runs (its hook),
// recovered by the code elision's own recover().
class BuiltinCodeElision final : public CodeElision {
 public:
  Elision elide(std::string_view source, std::string_view language) const override {
    engine::Elided elided = hook_->elide(source, {}, language, code_elision::MIN_BODY_LINES, std::nullopt);
    // Only the skeleton is moved out here, so the table is still intact for the loop below.
    Elision out{std::move(elided.skeleton), {}};
    for (engine::Elision& body : elided.table) out.bodies.emplace(body.handle, std::move(body.original));
    return out;
  }

  std::string recover(std::string_view skeleton, const ElidedBodies& bodies) const override {
    code_elision::Table table;
    // The pairs carry just handle and original, so each row's third member is filled with 0.
    for (const auto& [handle, original] : bodies) table.push_back({handle, original, 0});
    return code_elision::recover(skeleton, table);
  }

 private:
  // Fetched once per instance and co-owned, so one self-test run keeps the same hook throughout.
  std::shared_ptr<const engine::CodeElision> hook_ = brindlecoast::service::engine_hooks::code_elision();
};

}  // namespace

int check_code(std::ostream& out) { return run_self_test(BuiltinCodeElision(), out); }

}  // namespace packaging::pelmora_app::modes
