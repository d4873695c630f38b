// The developer tool's view commands end to end, arguments as JSON text on
// standard input (so 2.0 arrives as a number with a fraction, as a client
// would send it).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/process.hpp"

namespace {

using brindlecoast::core::Json;

// Runs the built tool as a child process and parses what it prints. Only the output is read, so a
// refusal is seen as JSON with an `error` member, not as an exit status.
Json devtool(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{test_support::built_executable("tests/devtool")};
  argv.insert(argv.end(), args.begin(), args.end());
  const test_support::ProcessResult r = test_support::run_process(argv, input);
  return brindlecoast::core::strict_loads(r.out);
}

// Joins one member of every entry as JSON text with a comma after each, so strings keep their
// quotes and an empty one still shows: two hints give "def f():","", with the last comma included.
std::string indices(const Json& list, const char* key) {
  std::string out;
  for (const Json& entry : list.as_array()) out += brindlecoast::core::dumps(entry.at(key)) + ",";
  return out;
}

TEST(ViewsDevtool, EachViewOverItsArguments) {
  const std::string messages =
      R"([{"role":"system","content":"s"},{"role":"user","content":"u1"},{"role":"assistant","content":"alpha"},)"
      R"({"role":"user","content":"u2"},{"role":"assistant","content":"beta"},{"role":"user","content":"u3"},)"
      R"({"role":"assistant","content":"gamma"}])";
  const Json history = devtool({"view", "history"}, R"({"messages":)" + messages + R"(,"query":"zzz","recent_turns":1})");
  // One recent turn covers the last user message and its answer, 5 and 6. The system message and
  // the earlier user messages stay too, so only the older answers, 2 and 4, are left out.
  EXPECT_EQ(indices(history.at("messages"), "source_index"), "0,1,3,5,6,");
  EXPECT_EQ(brindlecoast::core::dumps(history.at("omitted_indices")), "[2,4]");
  // 2.0 is refused although it equals a whole number: the window must arrive as an integer.
  EXPECT_EQ(devtool({"view", "history"}, R"({"messages":)" + messages + R"(,"query":"zzz","recent_turns":2.0})")
                .at("error")
                .at("message"),
            Json("invalid recent-turn window"));

  const Json search = devtool(
      {"view", "search"},
      R"({"items":[{"text":"ModuleNotFoundError: x"},{"text":"apple pie"},{"text":"banana"}],"query":"apple"})");
  // Item 0 shares no word with the query and stays for its failure wording; item 1 matches
  // "apple".
  EXPECT_EQ(indices(search.at("items"), "source_index"), "0,1,");
  EXPECT_EQ(search.at("omitted"), Json(1));
  EXPECT_EQ(search.at("method"), Json("bm25_with_supplied_dependency_distance"));
  EXPECT_EQ(search.as_object().find("ranking_fallback"), nullptr);

  const Json log = devtool(
      {"view", "log"},
      R"({"text":"ok\nTraceback (most recent call last):\n  File \"a.py\", line 1\nValueError: x\ndone\n","query":"zzz"})");
  EXPECT_EQ(log.at("candidate_count"), Json(3));
  ASSERT_EQ(log.at("items").size(), 1u);
  const Json& window = log.at("items").at(std::size_t{0}).at("evidence");
  EXPECT_EQ(window.at("start_line"), Json(2));
  EXPECT_EQ(window.at("end_line"), Json(4));
  EXPECT_EQ(window.at("start_char"), Json(3));

  // The literal holds its own quotes and escapes, so it is already a JSON string and is spliced in
  // as it stands.
  const std::string patch =
      R"("diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n@@ -1,2 +1,2 @@ def f():\n-a\n+b\n@@ -10 +10 @@\n-c\n+d\n")";
  const Json diff = devtool({"view", "diff"}, R"({"text":)" + patch + "}");
  // The three file header lines take 25 + 11 + 11 = 47 characters, and the first hunk takes 31
  // more, up to 78.
  EXPECT_EQ(indices(diff.at("hunks"), "start_char"), "47,78,");
  EXPECT_EQ(indices(diff.at("hunks"), "end_char"), "78,98,");
  EXPECT_EQ(indices(diff.at("hunks"), "symbol_hint"), R"("def f():","",)");
  EXPECT_EQ(diff.at("source_sha256"), Json("32203b97752c0d4b59ed6c6cd558f66fa5ea3065364c25c45106b0cba1317a7d"));
  EXPECT_EQ(devtool({"view", "diff"}, R"({"text":)" + patch + R"(,"hunks":[true]})").at("error").at("message"),
            Json("invalid hunk selection"));

  const Json table = devtool({"view", "table"},
                             R"({"data":[{"k":"x","v":0.1},{"k":"x","v":0.2},{"k":"y","v":5}],"columns":["v"],)"
                             R"("filters":[{"column":"k","equals":"x"}],)"
                             R"("aggregates":[{"op":"sum","column":"v"},{"op":"count","column":"v"}]})");
  EXPECT_EQ(table.at("source_sha256"), Json("c7d2e810941f385bd2e3e2dbd8b49d45fbfc4f8ffef1d31a73f8a2c91fbaf1c0"));
  // The filter leaves two rows. Their sum is the decimal string "0.3", where adding binary doubles
  // would give 0.30000000000000004; the count is a plain number.
  EXPECT_EQ(indices(table.at("aggregates"), "value"), R"("0.3",2,)");
  EXPECT_EQ(devtool({"view", "table"}, R"({"data":[{"v":1e30}],"aggregates":[{"op":"sum","column":"v"}]})")
                .at("aggregates")
                .at(std::size_t{0})
                .at("value"),
            Json("1.000000000000000000000000000E+30"));
}

}  // namespace
