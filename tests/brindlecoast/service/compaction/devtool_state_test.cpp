// The developer tool's compactor, pricing and hand-off commands end to end,
// as a person runs them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/process.hpp"

namespace {

using brindlecoast::core::Json;

// Puts the built tool's path in front of the arguments and hands over the input, leaving the exit
// status for the caller to judge.
test_support::ProcessResult run(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{test_support::built_executable("tests/devtool")};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_process(argv, input);
}

// For calls that must succeed. EXPECT_EQ records a bad status with both output streams but does
// not stop, so the caller still gets the text to compare.
std::string out(const std::vector<std::string>& args, const std::string& input) {
  const test_support::ProcessResult r = run(args, input);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.out;
}

// A conversation with one long tool result, then a new prompt.
std::string conversation() {
  // The raw string is broken around the 5000 characters of the tool result, which make up nearly
  // all of the body. The five messages end with a user prompt that follows a finished assistant
  // turn.
  return R"({"model":"m","messages":[{"role":"user","content":"task"},)"
         R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":")" +
         std::string(5000, 'x') + R"("}]},{"role":"assistant","content":"done"},{"role":"user","content":"next"}]})";
}

TEST(CompactionDevtool, ApplyLeavesABodyWithoutHistoryAlone) {
  // The whole line is compared, so key order and the final newline matter too. With no messages
  // there are no changes, and resolves is still true.
  EXPECT_EQ(out({"compaction", "apply"}, R"({"model":"m"})"),
            "{\"body\":{\"model\":\"m\"},\"changes\":[],\"unchanged\":true,\"resolves\":true}\n");
}

TEST(CompactionDevtool, ApplyCompactsWithEachKindOfStore) {
  // Limits this low let a conversation of just five messages compact.
  const std::string options = R"({"hard":1,"keep_recent":1,"min_drop":500})";
  const Json kept = brindlecoast::core::loads(out({"compaction", "apply", "--options", options}, conversation()));
  EXPECT_FALSE(kept.at("unchanged").as_bool());
  EXPECT_TRUE(kept.at("resolves").as_bool());
  // Five messages go in and three come out.
  EXPECT_EQ(kept.at("body").at("messages").size(), 3u);
  EXPECT_EQ(kept.at("changes").at(0).at("encoding").as_string(), "compaction_v1");
  // All but one kept: the body goes as it came.
  const Json partial = brindlecoast::core::loads(
      out({"compaction", "apply", "--store", "all-but-one", "--options", options}, conversation()));
  EXPECT_TRUE(partial.at("unchanged").as_bool());
  // A failing store fails the call.
  const test_support::ProcessResult failed =
      run({"compaction", "apply", "--store", "throwing", "--options", options}, conversation());
  // A failure while running exits with 1 and is reported on standard output; the usage error at
  // the end exits with 2.
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("RuntimeFailure"), std::string::npos) << failed.out;
  // An expiring store, a request a day later with no new compaction: the
  // head's texts are stored again before they go.
  const std::string both = "[" + conversation() + "," + conversation() + "]";
  const Json days = brindlecoast::core::loads(out({"compaction", "apply", "--store", "expiring", "--every", "86000",
                                                   "--options", options},
                                                  both));
  // An array of bodies gives an array of results, one for each body. The size is asserted because
  // the lines below read the second entry.
  ASSERT_EQ(days.size(), 2u);
  EXPECT_TRUE(days.at(1).at("resolves").as_bool());
  EXPECT_TRUE(days.at(1).at("changes").at(0).at("carried").as_bool());
  // A usage error names the command's form.
  EXPECT_EQ(run({"compaction", "apply", "--store", "sometimes"}, "{}").status, 2);
}

TEST(CompactionDevtool, FingerprintAndLead) {
  // The digest is printed as a JSON string, hence the quotes around it.
  EXPECT_EQ(out({"compaction", "prefix-hash", "0"}, "[]"), "\"" + brindlecoast::core::sha256_hex("0") + "\"\n");
  EXPECT_EQ(out({"compaction", "lead", "messages"}, R"([{"role":"user","content":"t"},{"role":"assistant"}])"),
            "1\n");
  // Asking for a prefix of 3 items from a list of one is an error, not a shorter hash.
  EXPECT_EQ(run({"compaction", "prefix-hash", "3"}, "[1]").status, 1);
}

TEST(CompactionDevtool, CacheEconomicsFigures) {
  // The delta fits the second count times cache_write minus the first times cached_input: 500 *
  // 3.75 - 10000 * 0.3 = -1125, and a negative delta is worth busting. With input 3 alone, 3450 is
  // what 0.3 and 3.75 give for 1000 and 1000. The optional third count is priced at input, 50 *
  // 1.1 = 55. A NaN price makes the figures null, not zero.
  const struct {
    std::vector<std::string> args;
    const char* prices;
    const char* expected;
  } cases[] = {
      {{"cache-econ", "1000", "1000"}, R"({"input":3})",
       R"({"known":true,"bust_delta_micro_usd":3450,"worth_busting":false,"input_saving_micro_usd":0})"},
      {{"cache-econ", "10000", "500"}, R"({"input":3,"cached_input":0.3,"cache_write":3.75})",
       R"({"known":true,"bust_delta_micro_usd":-1125,"worth_busting":true,"input_saving_micro_usd":0})"},
      {{"cache-econ", "0", "0", "50"}, R"({"input":1.1})",
       R"({"known":true,"bust_delta_micro_usd":0,"worth_busting":false,"input_saving_micro_usd":55})"},
      {{"cache-econ", "10", "10"}, R"({"input":"NaN"})",
       R"({"known":false,"bust_delta_micro_usd":null,"worth_busting":false,"input_saving_micro_usd":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(out(c.args, c.prices), std::string(c.expected) + "\n") << c.prices;
}

TEST(CompactionDevtool, HandoffFirstRequest) {
  // Plain text input becomes a single user message with one text block.
  EXPECT_EQ(out({"handoff", "as-request", "claude", "m"}, "hi"),
            R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"
            "\n");
  const Json primer = brindlecoast::core::loads(out({"handoff", "primer", "codex"}, conversation()));
  // Searching backwards from position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(primer.at("text").as_string().rfind("This conversation is being continued from Claude Code.", 0), 0u);
  // Each handle listed for the primer must have its entry in stored, or the reader of the primer
  // could not look it up.
  for (const Json& handle : primer.at("handles").as_array()) EXPECT_TRUE(primer.at("stored").find(handle.as_string()));
}

}  // namespace
