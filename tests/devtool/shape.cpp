// devtool shape --provider NAME [--level N] [--effort] [--tables JSON]:
//   standard input holds a request body; prints {"body", "applied"}: the body
//   output shaping forwards and its applied record.

#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/dialect.hpp"
#include "brindlecoast/service/output_shaping.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace dialect = brindlecoast::service::dialect;
namespace output_shaping = brindlecoast::service::output_shaping;

Json run_shape(const devtool::Args& args, std::string_view input) {
  std::optional<dialect::Provider> provider;
  std::int64_t level = 0;
  bool effort = false;
  Json tables;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Tested before the value check below because it is the one option without a value; otherwise
    // a final --effort would be refused.
    if (name == "--effort") {
      effort = true;
      continue;
    }
    // This check comes before the name is known to be valid, so a lone "--bogus" is reported as
    // needing a value, while "--bogus x" is reported as an unknown option.
    if (i + 1 == args.size()) throw devtool::UsageError("shape: " + name + " needs a value");
    const std::string& value = args[++i];
    if (name == "--provider") {
      provider = dialect::parse(value);
      if (!provider) throw devtool::UsageError("shape: unknown provider " + value);
    } else if (name == "--level") {
      try {
        level = std::stoll(value);
      } catch (const std::logic_error&) {
        throw devtool::UsageError("shape: --level needs a number");
      }
    } else if (name == "--tables") {
      tables = brindlecoast::core::strict_loads(value);
    } else {
      throw devtool::UsageError("shape: unknown option " + name);
    }
  }
  if (!provider) throw devtool::UsageError("shape: --provider is required");
  Json body = brindlecoast::core::strict_loads(devtool::utf8_input(input));
  // Shaping changes `body` itself, so the body may be moved into the result only after this call.
  // Without --tables, `tables` is still the default-constructed Json.
  const output_shaping::Applied applied = output_shaping::shape_in_place(body, *provider, level, effort, tables);
  return Json::object({{"body", std::move(body)}, {"applied", applied.json()}});
}

}  // namespace

DEVTOOL_COMMAND("shape", "shape --provider NAME [--level N] [--effort] [--tables JSON] < body", run_shape);
