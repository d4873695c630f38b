// devtool parse [--no-positions] [--recognise] [--lines]: the syntax tree
// of the Python source on standard input, as pyast::dump writes it; with
// --recognise only {"ok": true}. With --lines the input holds one JSON
// string (a source) a line, and the output an array of results, a failure
// as {"error": {"kind": ..., "message": ...}}.

#include <algorithm>
#include <optional>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"
#include "brindlecoast/service/optimizer/pyast/dump.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace pyast = brindlecoast::service::optimizer::pyast;

Json parse_one(const std::string& text, bool positions, bool recognise) {
  if (recognise) {
    pyast::recognise(text);
    return Json::object({{"ok", true}});
  }
  const pyast::Tree tree = pyast::parse(text);
  return pyast::dump(tree.module(), positions);
}

Json run_parse(const devtool::Args& args, std::string_view input) {
  bool positions = true;
  bool recognise = false;
  bool lines = false;
  for (const std::string& a : args) {
    if (a == "--no-positions") {
      positions = false;
    } else if (a == "--recognise") {
      recognise = true;
    } else if (a == "--lines") {
      lines = true;
    } else {
      throw devtool::UsageError("parse: unknown option " + a);
    }
  }
  if (!lines) return parse_one(devtool::utf8_input(input), positions, recognise);
  brindlecoast::core::JsonArray results;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // A source may hold lone surrogates (written as their three bytes),
    // which the parser must refuse itself.
    const std::optional<std::string> text = brindlecoast::core::text::decode_utf8(line, true);
    if (!text) throw brindlecoast::core::InvalidValue("input line is not UTF-8");
    const Json source = brindlecoast::core::strict_loads(*text);
    try {
      results.push_back(parse_one(source.as_string(), positions, recognise));
    } catch (const std::exception& e) {
      results.push_back(devtool::error_json(e));
    }
  }
  return Json(std::move(results));
}

}  // namespace

DEVTOOL_COMMAND("parse", "parse [--no-positions] [--recognise]", run_parse);
