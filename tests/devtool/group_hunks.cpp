// devtool group-hunks: the symbol groups of a diff. Standard input holds
// {"patch": "...", "hunks": [...], "sources": [...]} as group_hunks takes
// them ("patch" may be left out).

#include "brindlecoast/service/optimizer/diff_symbols.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace diff_symbols = brindlecoast::service::optimizer::diff_symbols;

Json run_group_hunks(const devtool::Args& args, std::string_view input) {
  if (!args.empty()) throw devtool::UsageError("group-hunks: takes no arguments");
  const Json request = brindlecoast::core::strict_loads(devtool::utf8_input(input));
  const Json* patch = request.find("patch");
  return diff_symbols::group_hunks(patch != nullptr && patch->is_string() ? patch->as_string() : "",
                                   request.at("hunks"), request.at("sources"));
}

}  // namespace

DEVTOOL_COMMAND("group-hunks", "group-hunks < {\"hunks\": [...], \"sources\": [...]}", run_group_hunks);
