/*
 * Pins down the table of tuning gates and the two ways a caller's overrides pass through it.
 * validate() checks an optional JSON object and hands back just the given entries, while resolve()
 * applies the same checks and lays the entries over the defaults, converting them to the kind of
 * their gate. conservative() supplies those defaults and numbers() describes the gates in the same
 * order. Error texts are compared word for word, so changing a message or the order of the checks
 * breaks these tests.
 */
#include "brindlecoast/service/tuning.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/errors.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::tuning {
namespace {

using core::Json;
using core::JsonObject;

// The message validate() raises for the tuning object written as `json`, or
// "ok" when it passes.
std::string outcome(const Json& value) {
  return test_support::failure_message([&] { validate(value); });
}

TEST(TuningTable, ConservativeHoldsEveryGateInTableOrderWithItsKind) {
  const JsonObject& defaults = conservative();
  // This has to be a fatal assertion: the loop below indexes numbers() by a counter that runs with
  // the defaults, so a shorter table would be read past its end.
  ASSERT_EQ(defaults.size(), numbers().size());
  ASSERT_EQ(defaults.size(), 18u);
  std::size_t i = 0;
  for (const auto& [name, value] : defaults) {
    const Gate& gate = numbers()[i++];
    EXPECT_EQ(name, gate.name);
    // The stored type follows the gate: whole gates hold an int64, the others a double. Readers
    // that call as_int() or as_double() depend on that.
    if (gate.whole) {
      EXPECT_TRUE(value.is_int64()) << name;
    } else {
      EXPECT_TRUE(value.is_double()) << name;
    }
  }
  EXPECT_EQ(defaults.at("gain_threshold").as_double(), 0.9);
  EXPECT_EQ(defaults.at("chunk_keep_threshold").as_double(), 0.6);
  EXPECT_EQ(defaults.at("cache_read_multiplier").as_double(), 0.1);
  EXPECT_EQ(defaults.at("cache_write_multiplier").as_double(), 1.25);
  EXPECT_EQ(defaults.at("min_payload_bytes").as_int(), 4000);
  EXPECT_EQ(defaults.at("expand_max_rounds").as_int(), 1);
  EXPECT_EQ(defaults.item(0).first, "gain_threshold");
  EXPECT_EQ(defaults.item(17).first, "cache_write_multiplier");
}

TEST(TuningValidate, EmptyValuesGiveTheEmptyObject) {
  // Values such as false, 0 and [] are not objects, but they count as no overrides at all and so
  // bypass the "must be an object" error that 7 or [1] receives.
  for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_TRUE(validate(core::loads(text)).empty()) << text;
    EXPECT_TRUE(validate(core::strict_loads(text)).empty()) << text;
  }
  EXPECT_TRUE(validate(Json()).empty());
}

TEST(TuningValidate, MessagesInCheckOrder) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The rows follow the order of the checks: first the shape of the value, then unknown names,
  // then the members one by one. Within a member the type comes first, then the range, then
  // wholeness. So 4000.5 passes the range of 200 to 1000000 and fails as not whole, whereas 100.5
  // already fails the range. Unknown names are listed sorted, so zeta and alpha come out as alpha,
  // zeta. A null member is an error, not a request for the default.
  const Case cases[] = {
      {"[1]", "optimizer_tuning must be an object"},
      {"\"x\"", "optimizer_tuning must be an object"},
      {"true", "optimizer_tuning must be an object"},
      {"7", "optimizer_tuning must be an object"},
      {R"({"zeta": 1, "alpha": 2})", "Unknown optimizer_tuning fields: ['alpha', 'zeta']"},
      // Unknown names are reported before any value is looked at.
      {R"({"gain_threshold": 5, "bogus": 1})", "Unknown optimizer_tuning fields: ['bogus']"},
      {R"({"it's": 1})", "Unknown optimizer_tuning fields: [\"it's\"]"},
      {R"({"a'\"b": 1})", "Unknown optimizer_tuning fields: ['a\\'\"b']"},
      {R"({"tab\there\u0001\\": 1})", "Unknown optimizer_tuning fields: ['tab\\there\\x01\\\\']"},
      {R"({"\u00e9\u200b\ud800": 1})", "Unknown optimizer_tuning fields: ['\xc3\xa9\\u200b\\ud800']"},
      {R"({"chunk_keep_errors": true})", "chunk_keep_errors must be a number"},
      {R"({"chunk_keep_errors": 1})", "ok"},
      {R"({"min_payload_bytes": "4000"})", "min_payload_bytes must be a number"},
      {R"({"min_payload_bytes": null})", "min_payload_bytes must be a number"},
      {R"({"min_payload_bytes": [1]})", "min_payload_bytes must be a number"},
      {R"({"gain_threshold": 0.1})", "ok"},
      {R"({"gain_threshold": 1.0})", "ok"},
      {R"({"gain_threshold": 1})", "ok"},
      {R"({"gain_threshold": 0.09})", "gain_threshold must be between 0.1 and 1.0"},
      {R"({"gain_threshold": 5})", "gain_threshold must be between 0.1 and 1.0"},
      {R"({"chunk_keep_threshold": 2})", "chunk_keep_threshold must be between 0.0 and 1.0"},
      {R"({"cache_write_multiplier": 0.5})", "cache_write_multiplier must be between 1.0 and 10.0"},
      {R"({"min_payload_bytes": 4000.5})", "min_payload_bytes must be a whole number"},
      // The range test comes before the whole-number test.
      {R"({"min_payload_bytes": 100.5})", "min_payload_bytes must be between 200 and 1000000"},
      {R"({"min_payload_bytes": 4000.0})", "ok"},
      {R"({"min_payload_bytes": 4e3})", "ok"},
      {R"({"min_payload_bytes": 1000000000000000000000000000000})",
       "min_payload_bytes must be between 200 and 1000000"},
      {R"({"min_payload_bytes": -1000000000000000000000000000000})",
       "min_payload_bytes must be between 200 and 1000000"},
      {R"({"elision_overhead_tokens": -0})", "ok"},
      {R"({"min_payload_bytes": Infinity})", "min_payload_bytes must be between 200 and 1000000"},
      {R"({"gain_threshold": NaN})", "gain_threshold must be between 0.1 and 1.0"},
      {R"({"gain_threshold": -Infinity})", "gain_threshold must be between 0.1 and 1.0"},
      {R"({"gain_threshold": 1e400})", "gain_threshold must be between 0.1 and 1.0"},
      // The first bad member in the object's order decides.
      {R"({"expand_max_rounds": 9, "gain_threshold": "x"})", "expand_max_rounds must be between 1 and 8"},
      {R"({"gain_threshold": "x", "expand_max_rounds": 9})", "gain_threshold must be a number"},
  };
  for (const Case& c : cases) {
    // Comparing the entire message also shows which check fired first when a value breaks more
    // than one rule.
    EXPECT_EQ(outcome(core::loads(c.json)), c.message) << c.json;
  }
}

TEST(TuningValidate, ExactLexemesAreJudgedLikeTheOrdinaryReader) {
  // The strict reader keeps fractions, exponents and -0 as exact lexemes; a
  // check must not tell them apart from the ordinary reader's values.
  for (const char* json : {R"({"min_payload_bytes": 4000.0})", R"({"min_payload_bytes": 4000.5})",
                           R"({"min_payload_bytes": 1e3})", R"({"min_payload_bytes": 1E3})",
                           R"({"gain_threshold": 0.09})", R"({"gain_threshold": 1.0})",
                           R"({"gain_threshold": 1e400})", R"({"chunk_keep_errors": -0})",
                           R"({"chunk_keep_errors": -0.0})", R"({"chunk_keep_errors": 1.00000000000000001})"}) {
    // Only agreement between the readers is asserted, not the message itself. In the last text
    // 1.00000000000000001 becomes exactly 1.0 as a double, so the lexeme has to be judged whole as
    // well, although its digits show a fraction.
    EXPECT_EQ(outcome(core::strict_loads(json)), outcome(core::loads(json))) << json;
  }
}

TEST(TuningValidate, ReturnsExactlyTheGivenEntriesInTheirOrder) {
  const Json given = core::strict_loads(R"({"min_fold_lines": 10, "gain_threshold": 0.50})");
  const JsonObject result = validate(given);
  // The input names min_fold_lines before gain_threshold, while gain_threshold leads the default
  // table. Being identical to the input therefore means validate() keeps the caller's order and
  // does not sort by gate.
  EXPECT_TRUE(Json(result).identical(given));
  EXPECT_EQ(result.size(), 2u);
  // The lexeme 0.50 is still a JsonNumber here, because validate() converts nothing. Code that
  // needs an int64 or a double has to go through resolve().
  EXPECT_TRUE(result.at("gain_threshold").is_json_number());
}

TEST(TuningResolve, EmptyValuesGiveEveryDefault) {
  for (const char* text : {"null", "false", "0", "[]", "{}", "\"\""}) {
    // The comparison is made on whole objects, so an added, missing or reordered gate would fail
    // it as well as a changed value.
    EXPECT_TRUE(Json(resolve(core::loads(text))).identical(Json(conservative()))) << text;
  }
  EXPECT_TRUE(Json(resolve()).identical(Json(conservative())));
}

TEST(TuningResolve, ConvertsEachValueToTheKindOfItsGate) {
  // The integer 1 becomes the double 1.0 for a fractional gate, and 4000.0 becomes the int64 4000
  // for a whole one. The 0 given for chunk_keep_errors is an ordinary value, unlike a 0 in place
  // of the whole object, which means no overrides.
  const JsonObject table =
      resolve(core::loads(R"({"gain_threshold": 1, "min_payload_bytes": 4000.0, "chunk_keep_errors": 0})"));
  ASSERT_TRUE(table.at("gain_threshold").is_double());
  EXPECT_EQ(table.at("gain_threshold").as_double(), 1.0);
  ASSERT_TRUE(table.at("min_payload_bytes").is_int64());
  EXPECT_EQ(table.at("min_payload_bytes").as_int(), 4000);
  EXPECT_EQ(table.at("chunk_keep_errors").as_int(), 0);
  EXPECT_EQ(table.item(0).first, "gain_threshold");

  // The strict reader delivers 5e3 as a lexeme, so resolve() must evaluate the exponent to reach
  // the int64 5000.
  const JsonObject exact = resolve(core::strict_loads(R"({"min_payload_bytes": 5e3, "gain_threshold": 0.5})"));
  ASSERT_TRUE(exact.at("min_payload_bytes").is_int64());
  EXPECT_EQ(exact.at("min_payload_bytes").as_int(), 5000);
  ASSERT_TRUE(exact.at("gain_threshold").is_double());
  EXPECT_EQ(exact.at("gain_threshold").as_double(), 0.5);
}

TEST(TuningResolve, OverridesOneGateAndLeavesTheDefaultsAlone) {
  JsonObject table = resolve(core::loads(R"({"expand_max_rounds": 3})"));
  // This copies the defaults, so the set() below changes the expected table and not the shared
  // one.
  JsonObject expected = conservative();
  expected.set("expand_max_rounds", Json(3));
  EXPECT_TRUE(Json(table).identical(Json(expected)));
  table.set("expand_max_rounds", Json(7));  // the caller owns the result
  // The table above now holds 7, yet a fresh resolve() must still start from 1. It would not if
  // the result shared storage with the defaults.
  EXPECT_EQ(resolve(core::loads("{}")).at("expand_max_rounds").as_int(), 1);
  EXPECT_EQ(conservative().at("expand_max_rounds").as_int(), 1);
}

TEST(TuningResolve, FailsAsValidateDoes) {
  // The upper limit of gain_threshold is 1.0, so 2 is rejected with an exception and no partly
  // merged table is returned.
  EXPECT_THROW(resolve(core::loads(R"({"gain_threshold": 2})")), core::InvalidValue);
}

TEST(TuningGate, ReadsNumbersAndReportsMissingGates) {
  EXPECT_EQ(gate(conservative(), "gain_threshold"), 0.9);
  // min_payload_bytes is stored as an int64, and gate() reads it as a number all the same, so
  // callers need not know the kind of the gate.
  EXPECT_EQ(gate(conservative(), "min_payload_bytes"), 4000.0);
  // A table without the gate raises MissingKey instead of falling back to the default, so callers
  // should pass a complete table such as resolve() returns.
  EXPECT_THROW(gate(JsonObject(), "gain_threshold"), core::MissingKey);
}

}  // namespace
}  // namespace brindlecoast::service::tuning
