// devtool ctxref-decode [--protected NAME]... [--max-chars JSON]: standard
//   input holds a request body; prints it with every context reference
//   envelope replaced by its exact text.
// devtool ctxref-apply [--protected NAME]... [--start-index N]
//   [--budget-ms X]: prints {"body", "changes"}, "body" null when the pass
//   left the body as it came.

#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/context_references.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace refs = brindlecoast::service::context_references;

// Settings for both commands. Each reads its own share: decoding uses max_chars, applying uses
// start_index and budget_ms, and both use protected_tools.
struct Options {
  std::vector<std::string> protected_tools;
  // Kept as JSON because the option's value is parsed as JSON and reaches decode unchanged, with
  // no type or range check here.
  Json max_chars = Json(static_cast<std::int64_t>(refs::MAX_TOTAL));
  std::size_t start_index = 0;
  double budget_ms = 50;
};

// Reads name and value pairs two at a time. The decoding flag decides which names exist, so
// --start-index given to ctxref-decode ends as an unknown option.
Options options_of(std::string_view command, const devtool::Args& args, bool decoding) {
  Options o;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    // An odd count of arguments is caught here, before args[i + 1] is read.
    if (i + 1 == args.size()) throw devtool::UsageError(std::string(command) + ": " + name + " needs a value");
    const std::string& value = args[i + 1];
    try {
      if (name == "--protected") {
        o.protected_tools.push_back(value);
      } else if (decoding && name == "--max-chars") {
        o.max_chars = brindlecoast::core::strict_loads(value);
      } else if (!decoding && name == "--start-index") {
        o.start_index = std::stoul(value);
      } else if (!decoding && name == "--budget-ms") {
        o.budget_ms = std::stod(value);
      } else {
        throw devtool::UsageError(std::string(command) + ": unknown option " + name);
      }
    } catch (const std::logic_error&) {
      // std::stoul and std::stod throw std::invalid_argument for text without a number and
      // std::out_of_range for one too large. Both derive from std::logic_error, so one handler
      // covers them.
      throw devtool::UsageError(std::string(command) + ": " + name + " needs a number");
    }
  }
  return o;
}

// The decoded body is itself the output, with no wrapping object.
Json run_decode(const devtool::Args& args, std::string_view input) {
  const Options o = options_of("ctxref-decode", args, true);
  return refs::decode(brindlecoast::core::strict_loads(devtool::utf8_input(input)), o.protected_tools, o.max_chars);
}

// Copies the parsed settings into the pass's own options; max_chars is left out because this
// command doesn't accept it.
Json run_apply(const devtool::Args& args, std::string_view input) {
  const Options o = options_of("ctxref-apply", args, false);
  refs::ApplyOptions apply;
  apply.protected_tools = o.protected_tools;
  apply.start_index = o.start_index;
  apply.budget_ms = o.budget_ms;
  refs::ApplyResult result = refs::apply(brindlecoast::core::strict_loads(devtool::utf8_input(input)), apply);
  // A missing body is printed as null instead of repeating the input, so a reader can tell an
  // untouched body from a rewritten one.
  return Json::object({{"body", result.body ? std::move(*result.body) : Json()},
                       {"changes", Json(std::move(result.changes))}});
}

}  // namespace

DEVTOOL_COMMAND("ctxref-decode", "ctxref-decode [--protected NAME]... [--max-chars N] < body", run_decode);
DEVTOOL_COMMAND("ctxref-apply", "ctxref-apply [--protected NAME]... [--start-index N] [--budget-ms X] < body",
                run_apply);
