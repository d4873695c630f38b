// The engine's code elision hook served by optimizer::code_elision.

#include "brindlecoast/service/engine/pass_hooks.hpp"

namespace brindlecoast::service::engine {

namespace {

// Forwards both calls of the code elision hook to the free functions in optimizer::code_elision,
// arguments and results unchanged, so an exception thrown there reaches the engine's pass as it
// is. The object holds no state, so concurrent calls share nothing through it.
class BuiltinCodeElision final : public CodeElision {
 public:
  std::optional<std::string> infer_language(std::string_view text, const core::Json& languages) const override {
    return optimizer::code_elision::infer_language(text, languages);
  }

  Elided elide(std::string_view source, const std::set<std::string>& keep, std::string_view language,
               std::int64_t min_body_lines, std::optional<double> max_body_share) const override {
    return optimizer::code_elision::elide(source, keep, language, min_body_lines, max_body_share);
  }
};

}  // namespace

std::shared_ptr<const CodeElision> builtin_code_elision() { return std::make_shared<const BuiltinCodeElision>(); }

}  // namespace brindlecoast::service::engine
