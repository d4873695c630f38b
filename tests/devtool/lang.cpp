// devtool lang PATH [TABLE]: the elision language of a path under a suffix
// table (JSON; the shipped one when left out), or null.
// devtool infer [TABLE]: the language inferred for the text on standard
// input under a suffix table (the shipped one when left out), or null.

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace code_elision = brindlecoast::service::optimizer::code_elision;

Json language_json(const std::optional<std::string>& language) { return language ? Json(*language) : Json(); }

Json run_lang(const devtool::Args& args, std::string_view) {
  if (args.empty() || args.size() > 2) throw devtool::UsageError("lang: give a path and optionally a table");
  if (args.size() == 1) return language_json(code_elision::language_for_path(args[0]));
  const Json table = brindlecoast::core::strict_loads(args[1]);
  return language_json(code_elision::language_for_path(args[0], &table));
}

Json run_infer(const devtool::Args& args, std::string_view input) {
  if (args.size() > 1) throw devtool::UsageError("infer: at most a table");
  const Json table = args.empty() ? brindlecoast::service::patterns::conservative().at("elision_languages")
                                  : brindlecoast::core::strict_loads(args[0]);
  return language_json(code_elision::infer_language(devtool::utf8_input(input), table));
}

}  // namespace

DEVTOOL_COMMAND("lang", "lang PATH [TABLE]", run_lang);
DEVTOOL_COMMAND("infer", "infer [TABLE]", run_infer);
