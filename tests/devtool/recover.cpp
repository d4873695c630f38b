// devtool recover: standard input holds {"skeleton": ..., "table": ...} as
// elide prints it, optionally with "handles" (a list: only those bodies);
// prints the recovered text.

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "devtool/devtool.hpp"
#include "devtool/elision_json.hpp"

namespace {

using brindlecoast::core::Json;
namespace code_elision = brindlecoast::service::optimizer::code_elision;

Json run_recover(const devtool::Args& args, std::string_view input) {
  if (!args.empty()) throw devtool::UsageError("recover: no arguments");
  const Json request = brindlecoast::core::strict_loads(input);
  const std::string& skeleton = request.at("skeleton").as_string();
  const code_elision::Table table = devtool::table_from_json(request.at("table"));
  const Json* handles = request.find("handles");
  if (handles == nullptr || handles->is_null()) return Json(code_elision::recover(skeleton, table));
  std::vector<std::string> only;
  for (const Json& h : handles->as_array()) only.push_back(h.as_string());
  return Json(code_elision::recover(skeleton, table, only));
}

}  // namespace

DEVTOOL_COMMAND("recover", "recover  (stdin: {\"skeleton\", \"table\"[, \"handles\"]})", run_recover);
