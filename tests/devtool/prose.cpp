// devtool relevance QUERY [DOCUMENT...]: prints the BM25 scores of the
//   documents against the query.
// devtool prose-select QUERY [--max-chars N] [--recoverable]: prints the
//   selection record of standard input for the query.
// devtool prose-units: prints the line units of standard input as
//   [start, end] code-point offsets.
// devtool opaque: prints whether the JSON value on standard input holds
//   opaque reasoning state.
// devtool protected: prints whether the authority wording finds a match in
//   standard input.

#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/history_view.hpp"
#include "brindlecoast/service/optimizer/prose.hpp"
#include "brindlecoast/service/relevance.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
namespace service = brindlecoast::service;

// Bytes that do not decode end in a UsageError, so no malformed query or document reaches the
// scorer or the selector. The text is moved out of the optional, a local about to be destroyed.
std::string argument_text(const std::string& arg) {
  std::optional<std::string> text = brindlecoast::core::text::decode_utf8(arg);
  if (!text) throw devtool::UsageError("arguments must be UTF-8");
  return *std::move(text);
}

Json run_relevance(const devtool::Args& args, std::string_view) {
  if (args.empty()) throw devtool::UsageError("relevance: a query is required");
  JsonArray documents;
  // args[0] is the query, so documents start at index 1. With a query alone the array stays empty
  // and is still passed on.
  for (std::size_t i = 1; i < args.size(); ++i) documents.emplace_back(argument_text(args[i]));
  const std::vector<double> scores = service::relevance::scores(Json(argument_text(args[0])), Json(std::move(documents)));
  JsonArray out;
  for (const double score : scores) out.emplace_back(score);
  return Json(std::move(out));
}

Json run_prose_select(const devtool::Args& args, std::string_view input) {
  std::optional<std::string> query;
  std::int64_t max_chars = service::optimizer::prose::DEFAULT_MAX_CHARS;
  bool recoverable = false;
  // Options and query may come in any order. The option names are tested first, so neither can be
  // taken as the query, and a second query is refused instead of replacing the first.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--recoverable") {
      recoverable = true;
    } else if (args[i] == "--max-chars") {
      if (i + 1 >= args.size()) throw devtool::UsageError("prose-select: --max-chars needs a value");
      try {
        // The increment consumes the value, so the loop does not take it for the query: in
        // "--max-chars 500 cats" the query is cats. A value out of range makes std::stoll throw as
        // well and ends in the same UsageError.
        max_chars = std::stoll(args[++i]);
      } catch (const std::exception&) {
        throw devtool::UsageError("prose-select: --max-chars needs an integer");
      }
    } else if (!query) {
      query = argument_text(args[i]);
    } else {
      throw devtool::UsageError("prose-select: one query");
    }
  }
  if (!query) throw devtool::UsageError("prose-select: a query is required");
  return Json(service::optimizer::prose::select(devtool::utf8_input(input), *query, max_chars, recoverable));
}

Json run_prose_units(const devtool::Args& args, std::string_view input) {
  if (!args.empty()) throw devtool::UsageError("prose-units: no arguments");
  const std::string text = devtool::utf8_input(input);
  JsonArray out;
  std::int64_t start = 0;
  for (const auto& unit : service::optimizer::prose::units(text)) {
    // Units carry byte positions but the output counts code points, so each slice is measured by
    // itself. A unit of bytes 0 to 3 holding é and a newline has length 2 and prints as [0, 2].
    const auto length =
        static_cast<std::int64_t>(brindlecoast::core::text::length(std::string_view(text).substr(unit.begin, unit.end - unit.begin)));
    out.push_back(Json::array({Json(start), Json(start + length)}));
    // The running sum is right only while units follow one another without gaps from the start of
    // the text; a skipped stretch would shift every later offset.
    start += length;
  }
  return Json(std::move(out));
}

Json run_opaque(const devtool::Args& args, std::string_view input) {
  if (!args.empty()) throw devtool::UsageError("opaque: no arguments");
  // The input goes to the strict parser directly, without the utf8_input step the text commands
  // take.
  return Json(service::optimizer::history_view::opaque(brindlecoast::core::strict_loads(input)));
}

Json run_protected(const devtool::Args& args, std::string_view input) {
  if (!args.empty()) throw devtool::UsageError("protected: no arguments");
  return Json(service::optimizer::history_view::PROTECTED.search(devtool::utf8_input(input)));
}

}  // namespace

DEVTOOL_COMMAND("relevance", "relevance QUERY [DOCUMENT...]", run_relevance);
DEVTOOL_COMMAND("prose-select", "prose-select QUERY [--max-chars N] [--recoverable] < text", run_prose_select);
DEVTOOL_COMMAND("prose-units", "prose-units < text", run_prose_units);
DEVTOOL_COMMAND("opaque", "opaque < json", run_opaque);
DEVTOOL_COMMAND("protected", "protected < text", run_protected);
