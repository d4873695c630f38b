// devtool gutter [--lenient]: the line-numbered rendering on standard input
// read back, {"source", "first", "width"}, or null.
// devtool gutter --apply FIRST WIDTH: the skeleton on standard input
// numbered (every marker counted).

#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace code_elision = brindlecoast::service::optimizer::code_elision;

Json run_gutter(const devtool::Args& args, std::string_view input) {
  const std::string text = devtool::utf8_input(input);
  if (!args.empty() && args[0] == "--apply") {
    if (args.size() != 3) throw devtool::UsageError("gutter --apply: give FIRST and WIDTH");
    try {
      return Json(code_elision::apply_gutter(text, std::stoll(args[1]), nullptr, std::stoul(args[2])));
    } catch (const std::logic_error&) {
      throw devtool::UsageError("gutter --apply: FIRST and WIDTH are numbers");
    }
  }
  if (args.size() > 1 || (args.size() == 1 && args[0] != "--lenient")) {
    throw devtool::UsageError("gutter: unknown arguments");
  }
  const std::optional<code_elision::Gutter> gutter = code_elision::split_gutter(text, args.empty());
  if (!gutter) return Json();
  return Json::object({{"source", gutter->source}, {"first", gutter->first}, {"width", gutter->width}});
}

}  // namespace

DEVTOOL_COMMAND("gutter", "gutter [--lenient] | gutter --apply FIRST WIDTH", run_gutter);
