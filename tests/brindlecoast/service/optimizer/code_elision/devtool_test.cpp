// The developer tool's elision commands end to end, as a person runs them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/process.hpp"

namespace {

using brindlecoast::core::Json;

// Runs the built developer tool with its path as argv[0] and `input` passed along, and judges
// nothing, so a caller can look at the raw status and bytes.
test_support::ProcessResult run(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{test_support::built_executable("tests/devtool")};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_process(argv, input);
}

// Parses standard output as JSON whatever the status, since a refused command (status 1) also
// writes its error there as JSON. A wrong status is an EXPECT, so the test goes on.
Json devtool(const std::vector<std::string>& args, const std::string& input, int expected_status = 0) {
  const test_support::ProcessResult r = run(args, input);
  EXPECT_EQ(r.status, expected_status) << r.out << r.err;
  return brindlecoast::core::strict_loads(r.out);
}

std::string numbered(const std::string& text) {
  std::string out;
  int n = 1;
  for (std::size_t at = 0; at < text.size();) {
    // Each line, the last one too, must end in a line feed: npos + 1 is 0, which would send the
    // loop back to the start.
    const std::size_t end = text.find('\n', at) + 1;
    char gutter[16];
    std::snprintf(gutter, sizeof gutter, "%6d\t", n++);
    out += gutter + text.substr(at, end - at);
    at = end;
  }
  return out;
}

// Four body lines, just enough for the default minimum, so `--min 5` below leaves the text as it
// is.
const std::string kSample = "def f(a):\n    x = a + 1\n    y = x * 2\n    z = y - 3\n    return z\n";

TEST(ElisionDevtool, ElideAndRecover) {
  const Json plain = devtool({"elide", "--language", "python"}, kSample);
  EXPECT_EQ(plain.at("skeleton").as_string(), "def f(a):\n    ...  # pelmora:body h=7b598e906636 lines=4\n");
  EXPECT_EQ(brindlecoast::core::dumps(devtool({"elide", "--language", "python", "--min", "5"}, kSample)),
            brindlecoast::core::dumps(Json::object({{"skeleton", kSample}, {"table", Json::object({})}})));
  // The handle is that of the plain text because the body is hashed without its gutters. The
  // marker line gets a blank gutter of the same width, six spaces and a tab.
  const Json numbered_result = devtool({"elide"}, numbered(kSample));
  EXPECT_EQ(numbered_result.at("skeleton").as_string(),
            "     1\tdef f(a):\n      \t    ...  # pelmora:body h=7b598e906636 lines=4\n");
  EXPECT_EQ(numbered_result.at("table"), plain.at("table"));
  // The tool's output goes back through recover, whole or by handle.
  EXPECT_EQ(devtool({"recover"}, brindlecoast::core::dumps(numbered_result)).as_string(), numbered(kSample));
  brindlecoast::core::JsonObject only = numbered_result.as_object();
  // An empty list of handles expands nothing, so recover gives back the skeleton itself.
  only.set("handles", Json::array({}));
  EXPECT_EQ(devtool({"recover"}, brindlecoast::core::dumps(Json(only))).as_string(),
            numbered_result.at("skeleton").as_string());

  const std::string js =
      "function f(a) {\n  const x = a + 1;\n  const y = x * 2;\n  const z = y - 3;\n  return z;\n}\n";
  EXPECT_EQ(devtool({"elide", "--language", "javascript"}, js).at("skeleton").as_string(),
            "function f(a) {\n  // pelmora:body h=c13b7c6d1afe lines=4\n}\n");
  EXPECT_EQ(devtool({"elide", "--language", "Python"}, kSample, 1).at("error").at("message").as_string(),
            "unsupported elision language: Python");
  // The planted line carries the handle of kSample's own body, so recovering would expand it too
  // and the result would differ from the input.
  EXPECT_EQ(devtool({"elide"}, "def g():\n    ...  # pelmora:body h=7b598e906636 lines=4\n" + kSample, 1)
                .at("error")
                .at("message")
                .as_string(),
            "elided text did not recover exactly");
  // Separate processes give the same bytes.
  EXPECT_EQ(run({"elide", "--language", "javascript", "--min", "1"}, js).out,
            run({"elide", "--language", "javascript", "--min", "1"}, js).out);
  // A usage error is status 2, apart from the 1 of a refused text.
  EXPECT_EQ(run({"elide", "--bogus", "1"}, kSample).status, 2);
}

TEST(ElisionDevtool, LanguagesAndGutters) {
  EXPECT_EQ(devtool({"lang", "src/App.PY"}, ""), Json("python"));
  // Go has no suffix in the default map and gives null; the next call passes a map of its own,
  // whose lower-case key matches .TSX.
  EXPECT_EQ(devtool({"lang", "main.go"}, ""), Json());
  EXPECT_EQ(devtool({"lang", "ui/Panel.TSX", "{\".tsx\": \"tsx\"}"}, ""), Json("tsx"));
  // A JSON object is also a valid Python expression.
  EXPECT_EQ(devtool({"infer"}, "{\"a\": 1}"), Json("python"));
  EXPECT_EQ(devtool({"infer", "{\".go\": \"go\"}"}, "package m\n\nfunc F() {}\n"), Json("go"));
  // Valid Go, but without a function, and so no language is inferred.
  EXPECT_EQ(devtool({"infer", "{\".go\": \"go\"}"}, "package m\n\ntype T int\n"), Json());
  EXPECT_EQ(devtool({"gutter"}, "   9\ta\n  10\tb\n"),
            Json::object({{"source", "a\nb\n"}, {"first", 9}, {"width", 4}}));
  // A line without a number is no strict rendering; `--lenient` accepts it, as skeletons hold such
  // lines at their markers.
  EXPECT_EQ(devtool({"gutter"}, "1\ta\n\tb\n"), Json());
  EXPECT_EQ(devtool({"gutter", "--lenient"}, "1\ta\n\tb\n"),
            Json::object({{"source", "a\nb\n"}, {"first", 1}, {"width", 0}}));
  EXPECT_EQ(devtool({"gutter", "--apply", "1", "3"}, "a\n// pelmora:body h=x lines=2\nb\n"),
            Json("  1\ta\n   \t// pelmora:body h=x lines=2\n  4\tb\n"));
}

}  // namespace
