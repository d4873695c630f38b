/*
 * Checks how a provider's raw usage report becomes one common set of token counts, or is refused
 * as a whole. Each report goes through norm, which parses the text strictly, normalizes it under
 * the provider's dialect and prints the result as JSON, so one string comparison covers values,
 * member order and absence. The first test walks through the accepted shapes and their limits, the
 * second puts bad values into several fields under each dialect, and the last tests the lenient
 * reader of a single count.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/usage.hpp"

namespace brindlecoast::service::usage {
namespace {

// The normalized usage of a report as its JSON text, or "absent".
std::string norm(const std::string& raw, const std::string& provider) {
  // The provider must be a name that dialect::parse knows, as there is no fallback for an unknown
  // one. The word "absent" can't be mistaken for a result, because dumps would put quotes around a
  // JSON string.
  const std::optional<Usage> u = normalized(core::strict_loads(raw), dialect::parse(provider).value());
  return u ? core::dumps(u->json()) : "absent";
}

// Member order is part of the contract and differs by dialect: Anthropic and Gemini put output
// after cache_write, OpenAI puts it right after input. Reordering the members breaks these rows
// even when the counts are right.
TEST(Normalized, MapsEachShapeInItsMemberOrder) {
  // A breakdown must agree with its total. Anthropic's 150 + 50 matches the 200 cache writes,
  // while 150 + 40, or 200 with the one-hour count left out, refuses the whole report. Parts may
  // equal their whole but not exceed it: 500 cached of 500 passes and 501 doesn't, and 8 reasoning
  // tokens of 8 pass where 9 fail.
  const struct {
    // "service" parses as a provider but yields no usage even from valid counts. "codex" is read
    // with the OpenAI rules.
    const char* provider;
    // For OpenAI, input_tokens wins over prompt_tokens when both are there (10, not 99), and a
    // present input_tokens_details, even null, hides prompt_tokens_details. Null or 0 as details
    // means no details, but true, a string or a filled array refuses the report. Anthropic's
    // cache_creation is stricter: null is refused as well.
    const char* raw;
    // Optional members show up only when they were reported: a Gemini thoughtsTokenCount of 0
    // still prints reasoning_output as 0, and leaving it out drops the member.
    const char* expected;
  } cases[] = {
      {"service", R"({"input_tokens":1,"output_tokens":2})", "absent"},
      // Anthropic: cache reads and writes are added to the input.
      {"anthropic",
       R"({"input_tokens":12,"output_tokens":40,"cache_read_input_tokens":1000,"cache_creation_input_tokens":200})",
       R"({"input":1212,"cached_input":1000,"cache_write":200,"output":40})"},
      {"anthropic",
       R"({"input_tokens":12,"output_tokens":40,"cache_read_input_tokens":1000,"cache_creation_input_tokens":200,
           "cache_creation":{"ephemeral_5m_input_tokens":150,"ephemeral_1h_input_tokens":50}})",
       R"({"input":1212,"cached_input":1000,"cache_write":200,"output":40,"cache_write_5m":150,"cache_write_1h":50})"},
      {"anthropic",
       R"({"input_tokens":12,"output_tokens":40,"cache_creation_input_tokens":200,
           "cache_creation":{"ephemeral_5m_input_tokens":150,"ephemeral_1h_input_tokens":40}})",
       "absent"},
      {"anthropic",
       R"({"input_tokens":12,"output_tokens":40,"cache_creation_input_tokens":200,
           "cache_creation":{"ephemeral_5m_input_tokens":200}})",
       "absent"},
      {"anthropic", R"({"input_tokens":12,"output_tokens":40,"cache_creation":null})", "absent"},
      {"anthropic", R"({"input_tokens":12,"output_tokens":40,"cache_creation":[]})", "absent"},
      {"anthropic",
       R"({"input_tokens":1,"output_tokens":2,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0}})",
       R"({"input":1,"cached_input":0,"cache_write":0,"output":2,"cache_write_5m":0,"cache_write_1h":0})"},
      {"anthropic", R"({"input_tokens":12})", "absent"},
      {"anthropic", R"({"output_tokens":12})", "absent"},
      // Sums beyond 64 bits are refused, never wrapped.
      {"anthropic",
       R"({"input_tokens":9223372036854775807,"output_tokens":1,"cache_read_input_tokens":1})", "absent"},
      // Gemini: thinking tokens are output.
      {"gemini",
       R"({"promptTokenCount":100,"cachedContentTokenCount":60,"candidatesTokenCount":7,"thoughtsTokenCount":3})",
       R"({"input":100,"cached_input":60,"cache_write":0,"output":10,"reasoning_output":3})"},
      {"gemini", R"({"promptTokenCount":100,"candidatesTokenCount":7})",
       R"({"input":100,"cached_input":0,"cache_write":0,"output":7})"},
      {"gemini", R"({"promptTokenCount":100,"thoughtsTokenCount":0})",
       R"({"input":100,"cached_input":0,"cache_write":0,"output":0,"reasoning_output":0})"},
      {"gemini", R"({"promptTokenCount":100,"cachedContentTokenCount":101})", "absent"},
      {"gemini", R"({"candidatesTokenCount":7})", "absent"},
      {"gemini", R"({"promptTokenCount":1,"candidatesTokenCount":9223372036854775807,"thoughtsTokenCount":1})",
       "absent"},
      // A numeric field of another shape is still checked.
      {"gemini", R"({"promptTokenCount":100,"input_tokens":-1})", "absent"},
      // OpenAI: Chat Completions and Responses names.
      {"openai",
       R"({"prompt_tokens":500,"completion_tokens":80,"prompt_tokens_details":{"cached_tokens":384},
           "completion_tokens_details":{"reasoning_tokens":64}})",
       R"({"input":500,"output":80,"cached_input":384,"cache_write":0,"reasoning_output":64})"},
      {"codex", R"({"input_tokens":10,"prompt_tokens":99,"output_tokens":1})",
       R"({"input":10,"output":1,"cached_input":0,"cache_write":0})"},
      {"openai",
       R"({"input_tokens":10,"output_tokens":1,"input_tokens_details":null,"prompt_tokens_details":{"cached_tokens":5}})",
       R"({"input":10,"output":1,"cached_input":0,"cache_write":0})"},
      {"openai", R"({"input_tokens":10,"output_tokens":1,"input_tokens_details":0})",
       R"({"input":10,"output":1,"cached_input":0,"cache_write":0})"},
      {"openai", R"({"prompt_tokens":500,"completion_tokens":1,"prompt_tokens_details":[1]})", "absent"},
      {"openai", R"({"prompt_tokens":500,"completion_tokens":1,"prompt_tokens_details":"x"})", "absent"},
      {"openai", R"({"prompt_tokens":500,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":501}})",
       "absent"},
      {"openai", R"({"prompt_tokens":500,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":500}})",
       R"({"input":500,"output":1,"cached_input":500,"cache_write":0})"},
      {"openai", R"({"prompt_tokens":5,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":"1"}})",
       "absent"},
      {"openai", R"({"input_tokens":5,"output_tokens":8,"output_tokens_details":{"reasoning_tokens":9}})", "absent"},
      {"openai", R"({"input_tokens":5,"output_tokens":8,"output_tokens_details":{"reasoning_tokens":-1}})", "absent"},
      {"openai", R"({"input_tokens":5,"output_tokens":8,"output_tokens_details":{"reasoning_tokens":1.5}})",
       "absent"},
      {"openai", R"({"input_tokens":5,"output_tokens":8,"output_tokens_details":{"reasoning_tokens":8}})",
       R"({"input":5,"output":8,"cached_input":0,"cache_write":0,"reasoning_output":8})"},
      {"openai", R"({"input_tokens":5,"output_tokens":8,"output_tokens_details":true})", "absent"},
      {"openai", R"({"input_tokens":5})", "absent"},
      {"openai", R"({"output_tokens":5})", "absent"},
  };
  // The raw report is printed on failure because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(norm(c.raw, c.provider), c.expected) << c.provider << " " << c.raw;
}

TEST(Normalized, RefusesEveryInvalidCountInEveryShape) {
  // 12.0 and 1e1 are whole in value but not written as integers, so they are refused, and so is
  // -0. 9223372036854775808 is one more than a signed 64-bit integer can hold.
  const char* bad_values[] = {"true", "false", "12.0", "1e1", "\"12\"", "-1", "null", "{}", "[]",
                              "9223372036854775808", "-0"};
  for (const char* provider : {"anthropic", "gemini", "openai"}) {
    // The base is a report that would be accepted by itself, written in names the provider reads,
    // so the one bad member is the only reason for "absent".
    const std::string base = std::string(provider) == "gemini" ? R"("promptTokenCount":1,"candidatesTokenCount":1)"
                                                              : R"("input_tokens":1,"output_tokens":1)";
    // Every field is tried under each provider, including names that belong to another dialect: a
    // bad cachedContentTokenCount spoils an Anthropic report too.
    for (const char* field : {"output_tokens", "completion_tokens", "cachedContentTokenCount"}) {
      for (const char* bad : bad_values) {
        const std::string raw =
            "{" + base + ",\"" + field + "\":" + bad + "}";
        // Gemini's base has no output_tokens, so there the bad member can simply be added as a
        // foreign field.
        if (std::string(field) == "output_tokens" && std::string(provider) != "gemini") {
          // Replaces the base member; strict_loads refuses duplicates, so build it alone.
          const std::string alone = std::string("{\"input_tokens\":1,\"output_tokens\":") + bad + "}";
          EXPECT_EQ(norm(alone, provider), "absent") << provider << " " << alone;
          // raw would hold output_tokens twice here and must not reach strict_loads.
          continue;
        }
        EXPECT_EQ(norm(raw, provider), "absent") << provider << " " << raw;
      }
    }
  }
  // Valid JSON that isn't an object, or an object without counts, must give no usage instead of an
  // error.
  for (const char* raw : {"[]", "\"x\"", "3", "null", "{}"}) {
    for (const char* provider : {"anthropic", "gemini", "openai"}) EXPECT_EQ(norm(raw, provider), "absent");
  }
}

// Unlike normalized, count never refuses: whatever isn't a valid count reads as 0. A caller
// therefore can't tell a reported 0 from a bad or missing value.
TEST(Normalized, CountReadsOnlyValidTokenCounts) {
  const core::Json seven(7);
  const core::Json negative(-7);
  const core::Json flag(true);
  // This equals 7 in value, but its text has a fraction part, so it doesn't pass as a count.
  const core::Json lexeme(core::JsonNumber{"7.0"});
  EXPECT_EQ(count(&seven), 7);
  EXPECT_EQ(count(&negative), 0);
  EXPECT_EQ(count(&flag), 0);
  EXPECT_EQ(count(&lexeme), 0);
  // A null pointer is allowed and reads as 0, so the result of a failed member lookup could be
  // passed straight in.
  EXPECT_EQ(count(nullptr), 0);
}

}  // namespace
}  // namespace brindlecoast::service::usage
