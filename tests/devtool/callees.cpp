// devtool callees [LIMIT]: the names that the first definition of the
// Python source calls (breadth-first, built-ins left out), at most LIMIT
// (default 4).

#include <string>

#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace code_elision = brindlecoast::service::optimizer::code_elision;
namespace pyast = brindlecoast::service::optimizer::pyast;

Json run_callees(const devtool::Args& args, std::string_view input) {
  if (args.size() > 1) throw devtool::UsageError("callees: too many arguments");
  std::size_t limit = 4;
  if (!args.empty()) {
    try {
      limit = std::stoul(args[0]);
    } catch (const std::exception&) {
      throw devtool::UsageError("callees: LIMIT must be a number");
    }
  }
  const pyast::Tree tree = pyast::parse(devtool::utf8_input(input));
  const auto found = code_elision::defs(tree.module());
  if (found.empty()) throw brindlecoast::core::InvalidValue("no function definition");
  brindlecoast::core::JsonArray names;
  for (std::string_view n : code_elision::callees(*found.front(), limit)) names.push_back(Json(std::string(n)));
  return Json(std::move(names));
}

}  // namespace

DEVTOOL_COMMAND("callees", "callees [LIMIT]", run_callees);
