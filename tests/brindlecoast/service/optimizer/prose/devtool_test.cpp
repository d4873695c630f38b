// The developer tool's relevance, selection and recogniser commands end to
// end, as a person runs them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/process.hpp"

namespace {

using brindlecoast::core::Json;

struct Out {
  int status;
  std::string text;
};

// The tool's path takes argv[0], so args begin with the command name.
Out run(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv{test_support::built_executable("tests/devtool")};
  argv.insert(argv.end(), args.begin(), args.end());
  const test_support::ProcessResult r = test_support::run_process(argv, input);
  return {r.status, r.out};
}

// EXPECT_EQ does not stop the test, so a wrong status is reported with the full output and the
// message is still parsed from it.
std::string error_of(const Out& out) {
  EXPECT_EQ(out.status, 1) << out.text;
  return brindlecoast::core::strict_loads(out.text).at("error").at("message").as_string();
}

TEST(ProseDevtool, Relevance) {
  EXPECT_EQ(run({"relevance", "Apple", "apple pie", "banana"}).text, "[0.6099695188927519,0.0]\n");
  // Lower-casing alone leaves ß as it is; full case folding turns both words into "strasse", so a
  // non-zero score shows that folding took place.
  const Out folded = run({"relevance", "Straße", "STRASSE"});
  EXPECT_EQ(folded.status, 0);
  EXPECT_EQ(folded.text.substr(0, 3), "[0.");
  // A zero score also starts with "[0.", so the prefix check above needs this one beside it.
  EXPECT_NE(folded.text, "[0.0]\n");
  EXPECT_EQ(error_of(run({"relevance", std::string(4001, 'a'), "x"})), "invalid relevance query");
}

TEST(ProseDevtool, SelectAndUnits) {
  EXPECT_EQ(error_of(run({"prose-select", "q"}, "text")), "durable recovery capability required");
  // The blank query is bad as well, but the missing capability is reported first.
  EXPECT_EQ(error_of(run({"prose-select", " "}, "text")), "durable recovery capability required");
  EXPECT_EQ(error_of(run({"prose-select", " ", "--recoverable"}, "text")), "invalid passage selection");
  EXPECT_EQ(run({"prose-units"}, "a\n\nb").text, "[[0,2],[2,3],[3,4]]\n");
  // Unit 0 is kept as the first line and unit 2 matches the query. The blank line between them,
  // one character, is what the gap marker stands for.
  const Json record = brindlecoast::core::strict_loads(run({"prose-select", "b", "--recoverable"}, "a\n\nb").text);
  EXPECT_EQ(record.at("selected_text").as_string(), std::string("a\n") + "\n[\u2026 source gap; retrieve original for completeness \u2026]\n" + "b");
  EXPECT_EQ(record.at("omitted_chars").as_int(), 1);
}

TEST(ProseDevtool, OpaqueAndProtected) {
  // The word as a plain text value does not count; the next case finds a type nested in lists and
  // objects.
  EXPECT_EQ(run({"opaque"}, R"({"type":"text","text":"reasoning"})").text, "false\n");
  EXPECT_EQ(run({"opaque"}, R"([{"a":{"b":[{"type":"redacted_thinking"}]}}])").text, "true\n");
  for (const char* text : {"Error: x", "Permission Denied"}) EXPECT_EQ(run({"protected"}, text).text, "true\n");
  // A longer word does not match, nor does a phrase with a doubled space.
  for (const char* text : {"errors", "do  not"}) EXPECT_EQ(run({"protected"}, text).text, "false\n");
}

}  // namespace
