// devtool chunk-split: prints {"units", "spans", "header"} of standard input.
// devtool chunk-select [--tau X] [--min-hidden N] [--keep-errors]
//   [--context JSON]: prints {"wire", "table"} or null; the model is chosen
//   as the proxy chooses it (PELMORA_CHUNK_MODEL, then the home directory).
// devtool chunk-restore: standard input holds what chunk-select printed;
//   writes the restored text as it is.
// devtool contexts: standard input holds a request body; prints each output
//   key with its record.

#include <algorithm>
#include <memory>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
namespace chunk_select = brindlecoast::service::optimizer::chunk_select;

Json ranges(const std::vector<chunk_select::Range>& list) {
  JsonArray out;
  for (const auto& [a, b] : list) out.push_back(Json::array({Json(static_cast<std::int64_t>(a)), Json(static_cast<std::int64_t>(b))}));
  return Json(std::move(out));
}

Json run_split(const devtool::Args& args, std::string_view input) {
  if (!args.empty()) throw devtool::UsageError("chunk-split: no arguments");
  const std::u32string text = brindlecoast::core::text::to_code_points(devtool::utf8_input(input));
  const chunk_select::Split cut = chunk_select::split(text);
  JsonObject out;
  out.set("units", ranges(cut.units));
  out.set("spans", ranges(cut.spans));
  out.set("header", Json(cut.header));
  return Json(std::move(out));
}

std::shared_ptr<const chunk_select::Vocabulary> set_of(const Json& record, std::string_view field) {
  chunk_select::Vocabulary out;
  if (const Json* list = record.find(field)) {
    for (const Json& item : list->as_array()) out.insert(item.as_string());
  }
  return std::make_shared<const chunk_select::Vocabulary>(std::move(out));
}

chunk_select::Context context_from(const Json& record) {
  chunk_select::Context ctx;
  auto index = std::make_shared<chunk_select::TermIndex>();
  if (const Json* seen = record.find("seen")) {
    for (const Json& term : seen->as_array()) ctx.seen_bound = index->add(term.as_string());
  }
  ctx.index = std::move(index);
  ctx.q_terms = set_of(record, "q_terms");
  ctx.q_words = set_of(record, "q_words");
  ctx.arg_terms = set_of(record, "arg_terms");
  ctx.arg_words = set_of(record, "arg_words");
  auto recent = std::make_shared<chunk_select::RecentLog>();
  recent->push_back({set_of(record, "recent_terms"), set_of(record, "recent_words")});
  ctx.recent = std::move(recent);
  ctx.recent_end = 1;
  if (const Json* tool = record.find("tool"); tool != nullptr && tool->is_string()) ctx.tool = tool->as_string();
  return ctx;
}

double number_argument(const devtool::Args& args, std::size_t& i, const char* name) {
  if (i + 1 >= args.size()) throw devtool::UsageError(std::string("chunk-select: ") + name + " needs a value");
  const std::optional<double> value = brindlecoast::core::pychars::to_float(args[++i]);
  if (!value) throw devtool::UsageError(std::string("chunk-select: ") + name + " needs a number");
  return *value;
}

Json run_select(const devtool::Args& args, std::string_view input) {
  chunk_select::Options options;
  std::optional<chunk_select::Context> ctx;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--tau") {
      options.tau = number_argument(args, i, "--tau");
    } else if (args[i] == "--min-hidden") {
      options.min_hidden = number_argument(args, i, "--min-hidden");
    } else if (args[i] == "--keep-errors") {
      options.keep_errors = true;
    } else if (args[i] == "--context") {
      if (i + 1 >= args.size()) throw devtool::UsageError("chunk-select: --context needs a record");
      ctx = context_from(brindlecoast::core::strict_loads(args[++i]));
    } else {
      throw devtool::UsageError("chunk-select: unknown argument " + args[i]);
    }
  }
  chunk_select::ModelCache models;
  options.models = &models;
  const std::string text = devtool::utf8_input(input);
  const auto tok = [](std::string_view s) { return brindlecoast::standalone::codec::tokens(s); };
  const std::optional<chunk_select::Selected> selected =
      chunk_select::select(text, ctx ? &*ctx : nullptr, tok, options);
  if (!selected) return Json();
  JsonObject table;
  for (const auto& [handle, run] : selected->table) table.set(handle, Json(run));
  JsonObject out;
  out.set("wire", Json(selected->wire));
  out.set("table", Json(std::move(table)));
  return Json(std::move(out));
}

Json run_restore(const devtool::Args& args, std::string_view input) {
  if (!args.empty()) throw devtool::UsageError("chunk-restore: no arguments");
  const Json pair = brindlecoast::core::strict_loads(devtool::utf8_input(input));
  chunk_select::Table table;
  for (const auto& [handle, run] : pair.at("table").as_object()) table.emplace_back(handle, run.as_string());
  return Json(chunk_select::restore(pair.at("wire").as_string(), table));
}

Json run_contexts(const devtool::Args& args, std::string_view input) {
  if (!args.empty()) throw devtool::UsageError("contexts: no arguments");
  const chunk_select::Contexts map = chunk_select::contexts(brindlecoast::core::strict_loads(devtool::utf8_input(input)));
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  JsonObject out;
  for (const std::string& key : keys) out.set(key, chunk_select::context_json(*map.at(key)));
  return Json(std::move(out));
}

}  // namespace

DEVTOOL_COMMAND("chunk-split", "chunk-split  (stdin: a tool output)", run_split);
DEVTOOL_COMMAND("chunk-select",
                "chunk-select [--tau X] [--min-hidden N] [--keep-errors] [--context JSON]  (stdin: a tool output)",
                run_select);
DEVTOOL_RAW_COMMAND("chunk-restore", "chunk-restore  (stdin: {\"wire\", \"table\"})", run_restore);
DEVTOOL_COMMAND("contexts", "contexts  (stdin: a request body)", run_contexts);
