// devtool use-cases: standard input holds a list of request rows; prints
//   their savings by use case.
// devtool output-savings: the same rows; prints the measured output savings
//   of shaping against the holdout arm, or null.

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/use_cases.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace use_cases = brindlecoast::service::use_cases;

std::vector<Json> rows_of(const devtool::Args& args, std::string_view command, std::string_view input) {
  if (!args.empty()) throw devtool::UsageError(std::string(command) + ": no arguments");
  const Json rows = brindlecoast::core::strict_loads(devtool::utf8_input(input));
  return rows.as_array();
}

Json run_use_cases(const devtool::Args& args, std::string_view input) {
  return Json(use_cases::breakdown(rows_of(args, "use-cases", input)));
}

Json run_output_savings(const devtool::Args& args, std::string_view input) {
  std::optional<Json> measured = use_cases::output_savings(rows_of(args, "output-savings", input));
  return measured ? std::move(*measured) : Json();
}

}  // namespace

DEVTOOL_COMMAND("use-cases", "use-cases < [row, ...]", run_use_cases);
DEVTOOL_COMMAND("output-savings", "output-savings < [row, ...]", run_output_savings);
