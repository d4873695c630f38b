// devtool elide [--language L] [--min N] [--max-share X] [--keep NAME]...:
// the skeleton and table of the source on standard input.

#include <string>

#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "devtool/devtool.hpp"
#include "devtool/elision_json.hpp"

namespace {

using brindlecoast::core::Json;
namespace code_elision = brindlecoast::service::optimizer::code_elision;

// Options come in name and value pairs. A repeated --language, --min or --max-share overwrites the
// earlier value, while --keep adds up in a set, so naming the same thing twice has no further
// effect.
Json run_elide(const devtool::Args& args, std::string_view input) {
  std::string language = "python";
  std::int64_t min_body_lines = code_elision::MIN_BODY_LINES;
  std::optional<double> max_body_share;
  std::set<std::string> keep;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Checked before the option's name is looked at, so args[i + 1] below stays in range.
    if (i + 1 == args.size()) throw devtool::UsageError("elide: " + args[i] + " needs a value");
    const std::string& value = args[i + 1];
    try {
      if (args[i] == "--language") {
        language = value;
      } else if (args[i] == "--min") {
        min_body_lines = std::stoll(value);
      } else if (args[i] == "--max-share") {
        max_body_share = std::stod(value);
      } else if (args[i] == "--keep") {
        keep.insert(value);
      } else {
        throw devtool::UsageError("elide: unknown option " + args[i]);
      }
    } catch (const std::logic_error&) {
      // std::stoll and std::stod report text that is no number, or one too large for the type,
      // with exceptions derived from std::logic_error.
      throw devtool::UsageError("elide: " + args[i] + " needs a number");
    }
    // Steps over the value just used: for "--min 5 --keep f", i goes from 0 to 2.
    ++i;
  }
  const code_elision::Elided elided =
      code_elision::elide(devtool::utf8_input(input), keep, language, min_body_lines, max_body_share);
  return Json::object({{"skeleton", elided.skeleton}, {"table", devtool::table_json(elided.table)}});
}

}  // namespace

DEVTOOL_COMMAND("elide", "elide [--language L] [--min N] [--max-share X] [--keep NAME]...", run_elide);
