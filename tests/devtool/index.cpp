// devtool index LANG: the symbol outline (index record) of the source on
// standard input.

#include "brindlecoast/service/optimizer/code.hpp"
#include "devtool/devtool.hpp"

namespace {

namespace code = brindlecoast::service::optimizer::code;

brindlecoast::core::Json run_index(const devtool::Args& args, std::string_view input) {
  if (args.size() != 1) throw devtool::UsageError("index: give one language");
  return code::to_json(code::index(input, args[0]));
}

}  // namespace

DEVTOOL_COMMAND("index", "index LANG", run_index);
