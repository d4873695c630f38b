// The engine's hooks served by this program's modules.

#include "brindlecoast/service/engine_hooks.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/service/optimizer/code_elision.hpp"

namespace brindlecoast::service::engine_hooks {

namespace {

class BuiltinCodeElision final : public engine::CodeElision {
 public:
  std::optional<std::string> infer_language(std::string_view text, const core::Json& languages) const override {
    return optimizer::code_elision::infer_language(text, languages);
  }

  engine::Elided elide(std::string_view source, const std::set<std::string>& keep, std::string_view language,
                       std::int64_t min_body_lines, std::optional<double> max_body_share) const override {
    optimizer::code_elision::Elided elided =
        optimizer::code_elision::elide(source, keep, language, min_body_lines, max_body_share);
    engine::Elided out{std::move(elided.skeleton), {}};
    out.table.reserve(elided.table.size());
    for (optimizer::code_elision::Elision& body : elided.table) {
      out.table.push_back({std::move(body.handle), std::move(body.original), body.lines});
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<const engine::CodeElision> code_elision() { return std::make_shared<const BuiltinCodeElision>(); }

void install(engine::Engine& engine) { engine.code_elision = code_elision(); }

}  // namespace brindlecoast::service::engine_hooks
