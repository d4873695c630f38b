#include "brindlecoast/service/warmup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/optimizer/router.hpp"
#include "brindlecoast/service/patterns.hpp"

namespace brindlecoast::service::warmup {
namespace {

using core::Json;

// The lines of `text` without their line breaks.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  core::pychars::for_each_line(text, [&lines](std::string_view line, std::size_t) { lines.push_back(line); });
  return lines;
}

// Gives one "id name input" string per assistant message, in conversation order. Only the first
// content block is read, so each assistant message must carry its tool call there; messages of
// other roles are skipped.
std::vector<std::string> call_paths(const Json& body) {
  std::vector<std::string> out;
  for (const Json& message : body.at("messages").as_array()) {
    if (message.at("role") != Json("assistant")) continue;
    const Json& use = message.at("content").at(0);
    out.push_back(use.at("id").as_string() + " " + use.at("name").as_string() + " " +
                  core::dumps(use.at("input")));
  }
  return out;
}

TEST(WarmUpRequest, ShapedLikeAnAgentTurn) {
  const Json body = synthetic_request();
  std::vector<std::string> keys;
  for (const auto& member : body.as_object()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "system", "messages"}));
  EXPECT_EQ(core::dumps(body.at("system")), R"([{"type":"text","text":"You are a coding agent."}])");
  const Json& messages = body.at("messages");
  // The two calls account for two messages each, a call and its result, and a plain prompt stands
  // at either end: 1 + 2 * 2 + 1 = 6.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages.at(0).at("content"), Json("Check the workers and review handler_3 in the sources."));
  EXPECT_EQ(messages.at(5).at("content"), Json("Summarise what changed."));
  EXPECT_EQ(call_paths(body), (std::vector<std::string>{R"(toolu_warm_0 Bash {"command":"workers list --json"})",
                                                        R"(toolu_warm_1 Read {"file_path":"/warm/sample.py"})"}));
  EXPECT_EQ(core::dumps(messages.at(2).at("content").at(0).at("tool_use_id")), R"("toolu_warm_0")");

  // The Bash output: 40 rows, two-space indentation, 442 lines.
  const std::string rows = messages.at(2).at("content").at(0).at("content").as_string();
  // A row takes 11 lines: two braces, five scalar members, and four lines for `tags` with its two
  // entries. Forty rows give 440, and the outer brackets make 442.
  EXPECT_EQ(lines_of(rows).size(), 442u);
  const Json table = core::loads(rows);
  ASSERT_EQ(table.size(), 40u);
  EXPECT_EQ(core::dumps(table.at(0)),
            R"({"id":0,"name":"worker-0","status":"archived","region":"ap-south-1","cpu":0.0,"tags":["build","pool-0"]})");
  // The three rows checked agree with cpu = (id % 8) * 0.25 and a pool number of id % 4: id 5
  // gives 1.25 and pool-1, id 39 gives 7 * 0.25 = 1.75 and pool-3.
  EXPECT_EQ(core::dumps(table.at(5)),
            R"({"id":5,"name":"worker-5","status":"active","region":"ap-south-1","cpu":1.25,"tags":["build","pool-1"]})");
  EXPECT_EQ(core::dumps(table.at(39)),
            R"({"id":39,"name":"worker-39","status":"archived","region":"ap-south-1","cpu":1.75,"tags":["build","pool-3"]})");
  EXPECT_EQ(rows.substr(0, 25), "[\n  {\n    \"id\": 0,\n    \"n");

  // An empty language list removes the Read call and its result, leaving 6 - 2 = 4 messages; the
  // Bash pair does not depend on languages.
  EXPECT_EQ(synthetic_request({}).at("messages").size(), 4u);
}

TEST(WarmUpRequest, OneReadPerLanguageWithASample) {
  const Json tables = Json(patterns::resolve(core::strict_loads(
      R"({"elision_languages":{".rs":"rust",".go":"go",".tsx":"tsx",".ts":"typescript",".js":"javascript",)"
      R"(".mjs":"javascript",".py":"python",".pyi":"python",".java":"java"}})")));
  // Nine extensions yield seven languages, since .js and .mjs share one and so do .py and .pyi.
  // Python comes first and the rest follow alphabetically, whatever the order of the map.
  const std::vector<std::string> languages = _languages(tables);
  EXPECT_EQ(languages, (std::vector<std::string>{"python", "go", "java", "javascript", "rust", "tsx", "typescript"}));
  const Json body = synthetic_request(languages);
  // Java is listed as a language but gets no Read call below. Six Reads and one Bash make seven
  // pairs, and with the two prompts 2 * 7 + 2 = 16 messages.
  EXPECT_EQ(body.at("messages").size(), 16u);
  const std::vector<std::string> calls = call_paths(body);
  const std::vector<std::string> expected = {
      R"(toolu_warm_0 Bash {"command":"workers list --json"})", R"(toolu_warm_1 Read {"file_path":"/warm/sample.py"})",
      R"(toolu_warm_2 Read {"file_path":"/warm/sample.go"})",   R"(toolu_warm_3 Read {"file_path":"/warm/sample.js"})",
      R"(toolu_warm_4 Read {"file_path":"/warm/sample.rs"})",   R"(toolu_warm_5 Read {"file_path":"/warm/sample.tsx"})",
      R"(toolu_warm_6 Read {"file_path":"/warm/sample.ts"})"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(_languages(Json(patterns::resolve())), (std::vector<std::string>{"python"}));
}

TEST(WarmUpRequest, SampleSources) {
  const std::string python = _numbered(_python_source());
  const std::vector<std::string_view> lines = lines_of(python);
  // The count includes a last, empty line: the text after the final line break still gets its
  // number, which is why `lines.back()` is "   274" and a tab with nothing behind it.
  ASSERT_EQ(lines.size(), 274u);
  EXPECT_EQ(lines.front(), "     1\t\"\"\"Warm-up sample.\"\"\"");
  EXPECT_EQ(lines[10], "    11\t    def handler_0(self, key, value=None):");
  EXPECT_EQ(lines[14], "    15\t            row['value_0'] = json.dumps(value, sort_keys=True)");
  EXPECT_EQ(lines.back(), "   274\t");
  // Numbers are right-aligned to six places and followed by a tab. An empty line in the middle is
  // numbered too, so numbers stay equal to positions in the source.
  EXPECT_EQ(_numbered("a\n\nb"), "     1\ta\n     2\t\n     3\tb");

  struct Case {
    const char* language;
    std::size_t lines;
    const char* first;
    // Compared with the line at index head + 3, the fourth line of the first function, where the
    // loop multiplies by 0.
    const char* fifth_function_line_4;
  };
  const Case cases[] = {
      {"go", 134, "package warm", "\t\ttotal += i * 0"},
      {"rust", 132, "pub fn handler_0(key: &str, n: usize) -> usize {", "        total += i * 0;"},
      {"typescript", 132, "export function handler0(key: string, n: number): number {", "    total += i * 0;"},
      {"tsx", 132, "export function handler0(key: string, n: number): number {", "    total += i * 0;"},
      {"javascript", 132, "export function handler0(key, n) {", "    total += i * 0;"},
  };
  for (const Case& c : cases) {
    const std::string source = _brace_source(c.language);
    EXPECT_TRUE(source.ends_with("}\n\n")) << c.language;
    const std::vector<std::string_view> brace = lines_of(source);
    ASSERT_EQ(brace.size(), c.lines) << c.language;
    EXPECT_EQ(brace.front(), c.first) << c.language;
    // Go sources open with the package line and one more line before the first function, which
    // also explains 134 lines against 132 for the others.
    const std::size_t head = std::string_view(c.language) == "go" ? 2 : 0;
    EXPECT_EQ(brace[head + 3], c.fifth_function_line_4) << c.language;
  }
}

TEST(WarmUp, KeepsNothingAndUsesTheLiveOptimizer) {
  _DiscardingSink sink;
  // The sink answers as if it had stored everything, returning the keys in order, yet a later read
  // finds nothing. `compression` still runs its callback and hands back the value, here 7.
  EXPECT_EQ(sink.store_elisions("t", {{"a", "1"}, {"b", "2"}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(sink.read_elisions("t", {"a", "b"}).empty());
  EXPECT_EQ(sink.compression("t", "k", [] { return Json(7); }).first, Json(7));

  engine::Engine live;
  std::atomic<int> calls{0};
  // Copied before the member is replaced. Calling `live.optimizer` from inside the lambda would
  // call the lambda itself without end.
  optimizer::router::Optimizer counting = live.optimizer;
  live.optimizer = [&calls, counting](std::string_view text, const optimizer::router::Options& options) {
    ++calls;
    return counting(text, options);
  };
  const double seconds = warm(&live, core::JsonObject{}, 2000);
  EXPECT_GT(seconds, 0.0);
  EXPECT_GT(calls.load(), 0);
  // The live engine's caches stay empty.
  EXPECT_EQ(live.cache_stats().results.entries, 0u);
  EXPECT_EQ(live.cache_stats().decisions.entries, 0u);
  EXPECT_EQ(live.cache_stats().sent.entries, 0u);

  // A failing step leaves at once with its failure.
  engine::Engine broken;
  // The exception has to pass through `warm` to its caller with its type intact; a run that
  // swallowed it would return a duration instead.
  broken.optimizer = [](std::string_view, const optimizer::router::Options&) -> optimizer::router::Result {
    throw std::logic_error("broken optimizer");
  };
  EXPECT_THROW(warm(&broken, core::JsonObject{}, 2000), std::logic_error);

  // Without a live engine the warm-up uses its own optimizer.
  EXPECT_GT(warm(nullptr, core::JsonObject{{"read_lifecycle_enabled", true}}, 2000), 0.0);
}

// This program's code elision, counting the calls that reach it.
class CountingElision final : public engine::CodeElision {
 public:
  // Both overrides add to the same counter, so the total tells that elision was reached but not by
  // which method.
  std::optional<std::string> infer_language(std::string_view text, const Json& languages) const override {
    ++calls;
    return inner_->infer_language(text, languages);
  }
  engine::Elided elide(std::string_view source, const std::set<std::string>& keep, std::string_view language,
                       std::int64_t min_body_lines, std::optional<double> max_body_share) const override {
    ++calls;
    return inner_->elide(source, keep, language, min_body_lines, max_body_share);
  }

  // Mutable because the overridden methods are const, and atomic so that the count holds up if
  // calls come from several threads.
  mutable std::atomic<int> calls{0};

 private:
  // Fetched from the hook factory rather than from the engine under test, so the wrapper can never
  // end up forwarding to itself.
  std::shared_ptr<const engine::CodeElision> inner_ = engine_hooks::code_elision();
};

TEST(WarmUp, RunsTheHooksInstalledOnTheLiveEngine) {
  // The warm-up exercises code elision only through the live engine's hook:
  // replaced after install(), the replacement is what it calls.
  engine::Engine live;
  engine_hooks::install(live);
  ASSERT_NE(live.code_elision, nullptr);
  // Kept in a local shared pointer as well as in the engine, so the counter can be read once the
  // run is over.
  const auto counting = std::make_shared<CountingElision>();
  live.code_elision = counting;
  EXPECT_GT(warm(&live, core::JsonObject{}, 60'000), 0.0);
  EXPECT_GT(counting->calls.load(), 0);
}

class CountingChunks : public engine::ChunkSelection {
 public:
  std::unique_ptr<const engine::ChunkContexts> contexts(const core::Json& body) const override {
    return inner_->contexts(body);
  }
  // Only `select` is counted. Building the contexts alone would leave the counter at zero and fail
  // the test.
  std::optional<engine::Offload> select(std::string_view text, const engine::ChunkContext* context, double tau,
                                        double min_hidden, bool keep_errors) const override {
    ++calls;
    return inner_->select(text, context, tau, min_hidden, keep_errors);
  }

  mutable std::atomic<int> calls{0};

 private:
  std::shared_ptr<const engine::ChunkSelection> inner_ = engine_hooks::chunk_selection();
};

TEST(WarmUp, RunsAChunkSelectionThatStoresNothing) {
  engine::Engine live;
  // The regular hooks go in first and the counting one then takes the place of a single hook, so
  // the rest of the run works as installed.
  engine_hooks::install(live);
  const auto counting = std::make_shared<CountingChunks>();
  live.chunk_selection = counting;
  EXPECT_GT(warm(&live, core::JsonObject{}, 60'000), 0.0);
  EXPECT_GT(counting->calls.load(), 0);
}

}  // namespace
}  // namespace brindlecoast::service::warmup
