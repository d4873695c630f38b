#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "packaging/pelmora_app/modes.hpp"
#include "packaging/pelmora_app/self_test.hpp"

namespace packaging::pelmora_app::modes {

namespace {

namespace code_elision = brindlecoast::service::optimizer::code_elision;

// The self-test over this build's code elision.
class BuiltinCodeElision final : public CodeElision {
 public:
  Elision elide(std::string_view source, std::string_view language) const override {
    code_elision::Elided elided = code_elision::elide(source, {}, language);
    Elision out{std::move(elided.skeleton), {}};
    for (code_elision::Elision& body : elided.table) out.bodies.emplace(body.handle, std::move(body.original));
    return out;
  }

  std::string recover(std::string_view skeleton, const ElidedBodies& bodies) const override {
    code_elision::Table table;
    for (const auto& [handle, original] : bodies) table.push_back({handle, original, 0});
    return code_elision::recover(skeleton, table);
  }
};

}  // namespace

int check_code(std::ostream& out) { return run_self_test(BuiltinCodeElision(), out); }

}  // namespace packaging::pelmora_app::modes
