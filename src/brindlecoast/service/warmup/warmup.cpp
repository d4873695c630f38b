/*
 * Builds a made-up agent conversation and pushes it once through the request steps, timing the
 * whole run. warm resolves the policy's tuning and pattern tables, derives the sample languages
 * from those tables, and has synthetic_request assemble the body from generated sources and a JSON
 * table. A local engine then processes that body against a sink that stores nothing, optionally
 * with the optimizer and hooks of the caller's engine. The results of the steps are dropped; what
 * remains is the first-use work they caused and the elapsed time.
 */
#include "brindlecoast/service/warmup.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/service/output_shaping.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "brindlecoast/service/tool_loop.hpp"
#include "brindlecoast/service/tuning.hpp"

namespace brindlecoast::service::warmup {

using core::Json;
using core::JsonArray;
using core::JsonObject;

namespace {

// Engine construction values: cache bound in bytes and entry lifetime.
constexpr std::int64_t kEngineBytes = 4'000'000;
constexpr double kEngineTtl = 60.0;

// Rows share one set of keys and repeat many values, while id and name differ in each. Row 9, for
// example, is "worker-9", archived, with cpu 0.25 and the tag "pool-1".
std::string rows_text() {
  JsonArray rows;
  for (int i = 0; i < 40; ++i) {
    JsonObject row;
    row.set("id", i);
    row.set("name", "worker-" + std::to_string(i));
    row.set("status", i % 3 == 0 ? "archived" : "active");
    row.set("region", "ap-south-1");
    row.set("cpu", 0.25 * (i % 8));
    row.set("tags", Json::array({"build", "pool-" + std::to_string(i % 4)}));
    rows.push_back(Json(std::move(row)));
  }
  core::DumpOptions options;
  // Indented output gives the text whitespace that compact JSON would not have.
  options.indent = 2;
  options.item_separator = ",";
  options.key_separator = ": ";
  return core::dumps(Json(std::move(rows)), options);
}

// Null means the language has no sample. Otherwise the pointer leads into _SAMPLES, which lives as
// long as the program; the loop must bind by reference, or it would point into a copy that is gone
// on return.
const std::string_view* suffix_of(std::string_view language) {
  for (const auto& [name, suffix] : _SAMPLES) {
    if (name == language) return &suffix;
  }
  return nullptr;
}

}  // namespace

std::pair<Json, bool> _DiscardingSink::compression(std::string_view, std::string_view,
                                                   const std::function<Json()>& compute, std::optional<std::int64_t>) {
  // Runs compute on every call, even for a key seen before, so the work behind it is really done.
  return {compute(), false};
}

std::vector<std::string> _DiscardingSink::store_elisions(std::string_view, const engine::Elisions& table,
                                                         std::optional<std::int64_t>) {
  std::vector<std::string> handles;
  handles.reserve(table.size());
  // Gives back every key of the table as its handle, so the caller sees each elision as stored
  // although nothing was kept.
  for (const auto& entry : table) handles.push_back(entry.first);
  return handles;
}

engine::Elisions _DiscardingSink::read_elisions(std::string_view, const std::vector<std::string>&) { return {}; }

// One class with 24 near-identical methods, numbered so that each body differs. The text is only
// handed on as file content; nothing here runs it.
std::string _python_source() {
  std::string out =
      "\"\"\"Warm-up sample.\"\"\"\n"
      "import json\n"
      "\n"
      "\n"
      "class Store:\n"
      "    \"\"\"Rows by id.\"\"\"\n"
      "\n"
      "    def __init__(self):\n"
      "        self.rows = {}\n"
      "\n";
  // Handler 3, which the synthetic user message names, comes from this loop, so the count must
  // stay above 3.
  for (int n = 0; n < 24; ++n) {
    const std::string N = std::to_string(n);
    out += "    def handler_" + N + "(self, key, value=None):\n";
    out += "        \"\"\"Handle case " + N + ".\"\"\"\n";
    out += "        row = self.rows.get(key) or {}\n";
    out += "        if value is not None:\n";
    out += "            row['value_" + N + "'] = json.dumps(value, sort_keys=True)\n";
    out += "        total = sum(len(str(v)) for v in row.values())\n";
    out += "        for step in range(" + N + " + 3):\n";
    out += "            total += step * " + N + "\n";
    out += "        self.rows[key] = row\n";
    out += "        return total\n";
    out += "\n";
  }
  return out;
}

// Twelve functions per language, each with a loop, a branch and a return, so there are nested
// braces to match. A language other than Go and Rust falls through to the script template, even an
// unknown one; synthetic_request filters those out beforehand.
std::string _brace_source(std::string_view language) {
  std::string out;
  if (language == "go") {
    out = "package warm\n\n";
    for (int n = 0; n < 12; ++n) {
      const std::string N = std::to_string(n);
      out += "func Handler" + N + "(key string, n int) int {\n";
      out += "\ttotal := 0\n";
      out += "\tfor i := 0; i < n; i++ {\n";
      out += "\t\ttotal += i * " + N + "\n";
      out += "\t}\n";
      out += "\tif key == \"\" {\n";
      out += "\t\treturn -1\n";
      out += "\t}\n";
      out += "\treturn total + len(key)\n";
      out += "}\n\n";
    }
    return out;
  }
  if (language == "rust") {
    for (int n = 0; n < 12; ++n) {
      const std::string N = std::to_string(n);
      out += "pub fn handler_" + N + "(key: &str, n: usize) -> usize {\n";
      out += "    let mut total = 0;\n";
      out += "    for i in 0..n {\n";
      out += "        total += i * " + N + ";\n";
      out += "    }\n";
      out += "    if key.is_empty() {\n";
      out += "        return 0;\n";
      out += "    }\n";
      out += "    total + key.len()\n";
      out += "}\n\n";
    }
    return out;
  }
  // TypeScript and TSX differ from JavaScript only in this typed signature; the bodies are shared.
  const std::string signature =
      language == "typescript" || language == "tsx" ? "(key: string, n: number): number" : "(key, n)";
  for (int n = 0; n < 12; ++n) {
    const std::string N = std::to_string(n);
    out += "export function handler" + N + signature + " {\n";
    out += "  let total = 0;\n";
    out += "  for (let i = 0; i < n; i++) {\n";
    out += "    total += i * " + N + ";\n";
    out += "  }\n";
    out += "  if (!key) {\n";
    out += "    return -1;\n";
    out += "  }\n";
    out += "  return total + key.length;\n";
    out += "}\n\n";
  }
  return out;
}

// The lines "a" and "b" become "     1", tab, "a", a line feed, "     2", tab, "b".
std::string _numbered(std::string_view source) {
  std::string out;
  std::size_t number = 0;
  core::pychars::for_each_line(source, [&out, &number](std::string_view line, std::size_t) {
    // The counter does two jobs: it is zero only at the first line, which gets no line feed before
    // it, and after the increment it is the line's number, counted from one.
    if (number++) out += '\n';
    char field[32];
    // Six is a minimum width, so longer numbers widen the field rather than being cut. The buffer
    // holds the 20 digits of the largest 64-bit value, the tab and the terminator.
    std::snprintf(field, sizeof field, "%6zu\t", number);
    out += field;
    out += line;
  });
  return out;
}

// Suffixes are ignored and only the languages count: .py python, .ts typescript, .mts typescript
// and .js javascript give python, javascript, typescript.
std::vector<std::string> _languages(const Json& tables) {
  std::set<std::string> others;
  // Tables that are no object, or lack the entry, leave just "python".
  const Json* named = tables.is_object() ? tables.find("elision_languages") : nullptr;
  if (named && named->is_object()) {
    for (const auto& [suffix, language] : named->as_object()) {
      // Python is kept out of the set because it is always put first below; the set removes
      // duplicates and sorts the rest.
      if (language.is_string() && language.as_string() != "python") others.insert(language.as_string());
    }
  }
  std::vector<std::string> languages{"python"};
  languages.insert(languages.end(), others.begin(), others.end());
  return languages;
}

// Builds the tool calls first and then lays them out as messages. The default list gives two calls
// and six messages: the opening request, two pairs of call and result, and the closing request.
Json synthetic_request(const std::vector<std::string>& languages) {
  struct Call {
    std::string name;
    Json input;
    std::string output;
  };
  std::vector<Call> calls;
  calls.push_back({"Bash", Json::object({{"command", "workers list --json"}}), rows_text()});
  for (const std::string& language : languages) {
    const std::string_view* suffix = suffix_of(language);
    // A language without a sample adds no call, so a table may name languages unknown here.
    if (!suffix) continue;
    const std::string source = language == "python" ? _python_source() : _brace_source(language);
    calls.push_back(
        {"Read", Json::object({{"file_path", "/warm/sample" + std::string(*suffix)}}), _numbered(source)});
  }
  JsonArray messages;
  messages.push_back(
      Json::object({{"role", "user"}, {"content", "Check the workers and review handler_3 in the sources."}}));
  for (std::size_t n = 0; n < calls.size(); ++n) {
    // The call and its result must carry the same id, since the Messages format pairs them by it.
    // The index keeps ids distinct within the request.
    const std::string id = "toolu_warm_" + std::to_string(n);
    JsonObject use;
    use.set("type", "tool_use");
    use.set("id", id);
    use.set("name", calls[n].name);
    // Input and output are moved out, so calls is spent after this loop.
    use.set("input", std::move(calls[n].input));
    messages.push_back(Json::object({{"role", "assistant"}, {"content", Json::array({Json(std::move(use))})}}));
    JsonObject result;
    result.set("type", "tool_result");
    result.set("tool_use_id", id);
    result.set("content", std::move(calls[n].output));
    messages.push_back(Json::object({{"role", "user"}, {"content", Json::array({Json(std::move(result))})}}));
  }
  // A plain text turn comes last, so the tool results above it are no longer the newest message.
  messages.push_back(Json::object({{"role", "user"}, {"content", "Summarise what changed."}}));
  JsonObject body;
  body.set("model", "claude-warm-up");
  body.set("max_tokens", 64);
  body.set("system", Json::array({Json::object({{"type", "text"}, {"text", "You are a coding agent."}})}));
  body.set("messages", Json(std::move(messages)));
  return Json(std::move(body));
}

// The body is const and every step reads it as built, not the output of the step before. An
// exception from any step passes through, and then no time is returned.
double warm(engine::Engine* engine, const config::Policy& policy, std::int64_t budget_ms) {
  const core::Clock& clock = core::system_clock();
  // A monotonic clock keeps the measured time right if the system time is changed meanwhile.
  // Resolving the tables is included in it.
  const double start = clock.monotonic();
  const Json tuning(tuning::resolve(policy.optimizer_tuning));
  const Json tables(patterns::resolve(policy.optimizer_patterns));

  const std::vector<std::string> languages = _languages(tables);

  // A local engine with its own size and lifetime bounds, gone when the function returns.
  engine::Engine scratch(kEngineBytes, kEngineTtl);
  // Without a given engine the local one keeps the optimizer and hooks it was constructed with,
  // and the caller's are not warmed.
  if (engine) {
    scratch.optimizer = engine->optimizer;
    scratch.code_elision = engine->code_elision;
    scratch.chunk_selection = engine->chunk_selection;
    scratch.history_compaction = engine->history_compaction;
    scratch.cold_history = engine->cold_history;
  }
  const Json body = synthetic_request(languages);
  // The prefix trace needs no initialisation of its own beyond what its
  // first request does (a hash and an environment read).
  (void)tool_loop::inject_tool(body, dialect::Provider::anthropic);

  // The options hold a pointer to this sink, so it has to outlive the apply call.
  _DiscardingSink sink;
  engine::ApplyOptions options;
  options.fidelity = std::string(engine::LOSSY_CODE);
  options.budget_ms = static_cast<double>(budget_ms);
  options.elision = engine::DurablePair{&sink, std::string(SCOPE)};
  options.elide_code = true;
  // The one switch here that follows the policy; code elision and tool offloading are turned on
  // regardless, so that their paths run.
  options.stale_reads = policy.read_lifecycle_enabled.truthy;
  options.offload_tools = true;
  options.tuning = tuning;
  options.tables = tables;
  (void)scratch.apply(body, SCOPE, options);

  (void)tool_loop::needs_recovery(body);
  (void)output_shaping::conversation_key(body, SCOPE);
  (void)output_shaping::shape(body, dialect::Provider::anthropic, 2, true, tables);
  return clock.monotonic() - start;
}

}  // namespace brindlecoast::service::warmup
