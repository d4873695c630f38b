// devtool schema-check and resource-allowed end to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/process.hpp"

namespace {

using brindlecoast::core::Json;

// Holds how one devtool run ended: its exit status and its output parsed as JSON. run() fills it;
// the tests compare it directly or pass it through error_of() to get at a refusal's message.
struct Outcome {
  int status;
  Json out;
};

// Puts the executable's path ahead of the arguments and hands `input` to the process. The output
// is parsed whatever the status, so a refusal has to print JSON too.
Outcome run(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{test_support::built_executable("tests/devtool")};
  argv.insert(argv.end(), args.begin(), args.end());
  const test_support::ProcessResult r = test_support::run_process(argv, input);
  return {r.status, brindlecoast::core::strict_loads(r.out)};
}

std::string error_of(const Outcome& o) {
  // "" stands for "not a refusal", so comparing against "" also checks for status 1 and an "error"
  // member.
  if (o.status != 1 || !o.out.is_object() || o.out.find("error") == nullptr) return "";
  return o.out.at("error").at("message").as_string();
}

TEST(ToolSchemasDevtool, SchemaCheck) {
  EXPECT_EQ(error_of(run({"schema-check"}, R"({"$ref":"other.json#/a"})")),
            "external schema references are not fetched");
  // An array of schemas in "items" is valid only in a dialect that has it.
  EXPECT_NE(error_of(run({"schema-check"}, R"({"items":[{"type":"string"}]})")), "");
  Outcome draft7 =
      run({"schema-check"}, R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[{"type":"string"}]})");
  EXPECT_EQ(draft7.status, 0);
  EXPECT_EQ(draft7.out, Json::object({{"dialect", "draft7"}}));

  const std::string echo = R"({"type":"object","properties":{"x":{"type":"integer"}},"required":["x"]})";
  // A value that breaks the schema still exits with 0; the violation is reported in the output.
  Outcome missing = run({"schema-check", "--instance", "{}"}, echo);
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out.at("valid"), Json(false));
  EXPECT_EQ(missing.out.at("error"), Json("\"x\" is a required property"));
  // Comparing the whole object also rules out an "error" member beside "valid".
  EXPECT_EQ(run({"schema-check", "--instance", R"({"x":1})"}, echo).out,
            Json::object({{"dialect", "2020-12"}, {"valid", true}}));
}

TEST(ToolSchemasDevtool, ResourceAllowed) {
  const std::string prefix = "https://h/docs/";
  EXPECT_EQ(run({"resource-allowed", prefix}, R"("https://h/docs/a.md")").out, Json(true));
  EXPECT_EQ(run({"resource-allowed", prefix}, R"("https://h/docs%2Fa.md")").out, Json(false));
  // With no prefix given, nothing is admitted.
  EXPECT_EQ(run({"resource-allowed"}, R"("https://h/docs/a.md")").out, Json(false));
  // JSON that is not a string yields a plain false, not an error object.
  EXPECT_EQ(run({"resource-allowed", prefix}, "5").out, Json(false));
}

}  // namespace
