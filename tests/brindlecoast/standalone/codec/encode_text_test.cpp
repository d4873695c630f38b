/*
 * Checks which encoding `encode_text` picks for a text, when it leaves the text alone, and that
 * whatever it picks can be read back. Nearly every call goes through `encode_checked`, which
 * decodes the result and compares it with the input, so each test about a gate or a choice is a
 * round-trip test as well. Helpers build inputs that favour one encoding, such as identical lines,
 * uniform records or long shared passages. The last test repeats the round trip over random texts
 * and JSON values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/standalone/codec/codec_testing.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using testing::failure_of;
using testing::J;

// Starts from the conservative settings and overrides only the gates named, because a non-empty
// tuning that lacks a needed gate makes `encode_text` fail.
Tuning tuning_with(std::initializer_list<std::pair<const char*, double>> gates) {
  Tuning t = service::tuning::conservative();
  for (const auto& [name, value] : gates) t.set(name, Json(value));
  return t;
}

// What the encoded text stands for, read back the way a peer would: parse the
// wire text, then decode the envelope (a minified text is the value itself).
Json read_back(const Encoded& e) {
  // Needs an encoding to have been chosen, since `kind` is dereferenced. Minified JSON carries no
  // envelope, so passing it to `decode` would be refused or misread.
  const Json wire = strict_loads(e.text);
  return *e.kind == "json_minify" ? wire : decode(wire);
}

// Checks that the result is either the text unchanged or a proven encoding.
Encoded encode_checked(const std::string& text, const EncodeOptions& options = {}) {
  // JSON kinds are compared as parsed values, because white space between tokens may be lost. The
  // text kinds must give back the same characters. Without a kind the text has to come back
  // untouched.
  Encoded e = encode_text(text, options);
  if (!e.kind) {
    EXPECT_EQ(e.text, text);
  } else if (e.kind->rfind("json_", 0) == 0) {
    EXPECT_EQ(read_back(e), strict_loads(text)) << *e.kind;
  } else {
    EXPECT_EQ(read_back(e), Json(text)) << *e.kind;
  }
  return e;
}

// `chars` characters of one repeated line of three-byte characters.
std::string repetitive_lines(std::size_t chars) {
  // Builds whole lines while they fit and fills the rest with single characters: 3999 gives 399
  // lines plus nine characters without a line feed.
  std::string s;
  const std::string line = "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\n";  // 10 characters
  while (core::text::length(s) + 10 <= chars) s += line;
  while (core::text::length(s) < chars) s += "\u20ac";
  return s;
}

TEST(EncodeText, SizeGateCountsCharacters) {
  // These 3999 characters take 11,199 bytes in UTF-8, so a gate that counted bytes would let the
  // text through.
  const Encoded short_text = encode_checked(repetitive_lines(3999));
  EXPECT_FALSE(short_text.kind);
  const Encoded at_gate = encode_checked(repetitive_lines(4000));
  EXPECT_EQ(at_gate.kind, "line_runs");
  EXPECT_LT(at_gate.text.size(), 250u);
  const Tuning lower = tuning_with({{"min_payload_bytes", 3999}});
  EXPECT_EQ(encode_checked(repetitive_lines(3999), {.tuning = &lower}).kind, "line_runs");
  // A gate between two whole numbers: the count must reach the one above.
  struct Case {
    double gate;
    std::size_t chars;
    bool passes;
  };
  // Rounding the gate 3999.5 down would admit 3999 characters, so the fraction has to be kept or
  // rounded up.
  for (const Case c : {Case{3999.5, 3999, false}, Case{3999.5, 4000, true}, Case{3998.2, 3999, true},
                       Case{0.5, 3999, true}}) {
    const Tuning gates = tuning_with({{"min_payload_bytes", c.gate}});
    EXPECT_EQ(encode_checked(repetitive_lines(c.chars), {.tuning = &gates}).kind.has_value(), c.passes)
        << c.gate << " " << c.chars;
  }
}

TEST(EncodeText, CodeGate) {
  // 5000 characters are exactly 500 full lines, so the inserted text starts on a line of its own
  // and the body after it does too.
  const std::string body = repetitive_lines(5000);
  struct Case {
    const char* line;
    bool code;
  };
  // A code word counts at the start of a line, after indentation or blank lines, but not in the
  // middle of one, and its case matters. SELECT needs its FROM on the same line. One such line
  // among a thousand others is enough to leave the whole text unencoded.
  const Case cases[] = {
      {"    def handler(x):\n", true},
      {"SELECT id, name FROM users WHERE x\n", true},
      {"#include <stdio.h>\n", true},
      {"\n\n   class Foo:\n", true},
      {"SELECT id, name\nFROM users\n", false},
      {"x = 1  # a def in the middle\n", false},
      {"Def x\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Encoded e = encode_checked(body + c.line + body);
    EXPECT_EQ(!e.kind, c.code);
  }
}

// A caller that hands over what it already found about a text (its length,
// that it is not code, its lines) gets the choice it would get without.
TEST(EncodeText, CallerFindingsGiveTheSameChoice) {
  const std::string texts[] = {repetitive_lines(3999), repetitive_lines(5000),
                               repetitive_lines(5000) + "x = 1  # a def in the middle\n" + repetitive_lines(5000)};
  for (const std::string& text : texts) {
    for (const bool fallback : {false, true}) {
      const Encoded plain = encode_checked(text, {.text_fallback = fallback});
      // The views point into `text`, which outlives both the vector and the call that uses it.
      const std::vector<std::string_view> lines = core::pychars::split_lines(text);
      // `not_code` is a claim made by the caller, so it must be true of the texts here; the third
      // contains "def" only in the middle of a line.
      const Encoded told = encode_checked(
          text, {.text_fallback = fallback, .length = core::text::length(text), .not_code = true, .lines = &lines});
      EXPECT_EQ(told.text, plain.text);
      EXPECT_EQ(told.kind, plain.kind);
    }
  }
}

// A pretty-printed array of uniform records, one member per line.
std::string records_json(int n, bool reserved = false) {
  // Each record covers six lines, and all its texts are short, which leaves a dictionary nothing
  // worth sharing.
  std::string s = "[\n";
  for (int i = 0; i < n; ++i) {
    s += "  {\n    \"id\": " + std::to_string(i * 13) + ",\n    \"name\": \"user-" + std::to_string(i) +
         "\",\n    \"active\": " + (i % 3 ? "true" : "false") + ",\n    \"" + (reserved && i == n - 1 ? "@mg" : "score") +
         "\": " + std::to_string(i % 7) + ".5\n  }" + (i + 1 < n ? "," : "") + "\n";
  }
  return s + "]\n";
}

// A pretty-printed array of one element repeated line after line.
std::string repeated_elements_json(const std::string& element, int n) {
  // All element lines are identical but the last, which has no comma.
  std::string s = "[\n";
  for (int i = 0; i < n; ++i) s += "  " + element + (i + 1 < n ? ",\n" : "\n");
  return s + "]";
}

TEST(EncodeText, JsonCandidates) {
  const Encoded records = encode_checked(records_json(80));
  ASSERT_TRUE(records.kind);
  EXPECT_EQ(records.kind->rfind("json_", 0), 0u) << *records.kind;

  // Identical lines: the text candidates beat every JSON one, unless they are
  // not built.
  const std::string lines = repeated_elements_json(R"({"k": 1})", 1000);
  EXPECT_EQ(encode_checked(lines).kind, "line_runs");
  // With `text_fallback` off, a text that parses as JSON gets JSON candidates only, so the cheaper
  // `line_runs` is out of the running.
  const Encoded json_only = encode_checked(lines, {.text_fallback = false});
  ASSERT_TRUE(json_only.kind);
  EXPECT_EQ(json_only.kind->rfind("json_", 0), 0u) << *json_only.kind;

  // Surrounding white space does not stop the text from being JSON.
  EXPECT_EQ(encode_checked("\n \t" + records_json(80) + "\r\n ",
                           {.text_fallback = false, .disabled = {"json_table", "json_dictionary"}})
                .kind,
            "json_minify");
}

// An object whose only key is `@mg` would be decoded as a reference, so a JSON envelope cannot
// carry it as data. The text encodings treat it as mere characters and still apply.
TEST(EncodeText, ReservedKeyMeansNoJsonCandidateAtAll) {
  // Minifying would pay, but the failed envelope ends the JSON attempt first.
  const std::string text = repeated_elements_json(R"({"@mg": 1})", 1000);
  EXPECT_FALSE(encode_checked(text, {.text_fallback = false}).kind);
  EXPECT_EQ(encode_checked(text).kind, "line_runs");
}

// The flag matters only for texts that parse as JSON; others get the text candidates either way.
TEST(EncodeText, NonJsonGetsTextCandidatesWithoutFallback) {
  EXPECT_EQ(encode_checked(repetitive_lines(5000), {.text_fallback = false}).kind, "line_runs");
}

TEST(EncodeText, DisabledKindsMatchExactly) {
  // Long repeated texts in JSON: the dictionary envelope is the cheapest.
  std::string long_value;
  for (int i = 0; i < 40; ++i) long_value += "segment " + std::to_string(i) + " of a long repeated message; ";
  std::string text = "[";
  // The running number puts a different ending on each line, so no two lines are equal and
  // `line_runs` gains nothing.
  for (int i = 0; i < 30; ++i) text += (i ? ",\n" : "\n") + dumps(Json(long_value)) + ", " + std::to_string(i);
  text += "\n]";
  EXPECT_EQ(encode_checked(text).kind, "json_dictionary");
  // Names are compared whole: disabling "dictionary" must not take "json_dictionary" with it.
  EXPECT_EQ(encode_checked(text, {.disabled = {"dictionary"}}).kind, "json_dictionary");
  const Encoded without = encode_checked(text, {.disabled = {"json_dictionary"}});
  EXPECT_NE(without.kind, "json_dictionary");

  // The same sentences as prose: the text dictionary wins until disabled.
  std::string prose;
  for (int i = 0; i < 30; ++i) prose += long_value + "end. Entry " + std::to_string(i) + ".\n";
  EXPECT_EQ(encode_checked(prose).kind, "dictionary");
  EXPECT_NE(encode_checked(prose, {.disabled = {"dictionary"}}).kind, "dictionary");
}

TEST(EncodeText, TableWinsTiesWithDictionary) {
  // Nothing is long enough to share: both JSON envelopes are the same text.
  const std::string text = records_json(80);
  // Minifying is switched off to leave just the two JSON envelopes in competition.
  const EncodeOptions only_tables = {.text_fallback = false, .disabled = {"json_minify"}};
  const Encoded both = encode_checked(text, only_tables);
  ASSERT_EQ(both.kind, "json_table");
  EncodeOptions dictionary_only = only_tables;
  dictionary_only.disabled.push_back("json_table");
  const Encoded second = encode_checked(text, dictionary_only);
  EXPECT_EQ(second.kind, "json_dictionary");
  // Equal texts prove a real tie, so `json_table` won above by precedence and not by size.
  EXPECT_EQ(second.text, both.text);
}

TEST(EncodeText, GainRuleAcceptsEquality) {
  const std::string text = records_json(80);
  const Tuning any_gain = tuning_with({{"gain_threshold", 1.0}});
  const Encoded chosen = encode_checked(text, {.tuning = &any_gain});
  ASSERT_TRUE(chosen.kind);
  const double before = static_cast<double>(tokens(text));
  // The quotient after / before is rounded, so multiplying back can land on either side of
  // `after`. The two loops step through neighbouring doubles until the threshold is the smallest
  // that still satisfies the rule.
  const double after = static_cast<double>(tokens(chosen.text));
  // The smallest threshold with before * threshold >= after, and the one just below it.
  double exact = after / before;
  while (before * exact < after) exact = std::nextafter(exact, 2.0);
  while (before * std::nextafter(exact, 0.0) >= after) exact = std::nextafter(exact, 0.0);
  const Tuning at = tuning_with({{"gain_threshold", exact}});
  EXPECT_EQ(encode_checked(text, {.tuning = &at}).kind, chosen.kind);
  // One representable step lower must turn the text away, which shows that the comparison has no
  // tolerance built in.
  const Tuning below = tuning_with({{"gain_threshold", std::nextafter(exact, 0.0)}});
  EXPECT_FALSE(encode_checked(text, {.tuning = &below}).kind);
}

TEST(EncodeText, TuningMaps) {
  const std::string text = records_json(80);
  // An empty tuning behaves as if none were given, while the partly filled ones below are not
  // completed from defaults.
  const Tuning empty;
  const Encoded with_empty = encode_checked(text, {.tuning = &empty});
  const Encoded with_none = encode_checked(text);
  EXPECT_EQ(with_empty.kind, with_none.kind);
  EXPECT_EQ(with_empty.text, with_none.text);

  Tuning no_size;
  no_size.insert("gain_threshold", Json(0.9));
  EXPECT_EQ(failure_of([&] { encode_text(text, {.tuning = &no_size}); }), "MissingKey: min_payload_bytes");
  Tuning no_gain = service::tuning::conservative();
  no_gain.erase("gain_threshold");
  // The short text stops at the size gate, before the gain threshold is looked up, so the missing
  // key goes unnoticed. The long text gets further and fails.
  EXPECT_EQ(failure_of([&] { encode_text("short", {.tuning = &no_gain}); }), "ok");
  EXPECT_EQ(failure_of([&] { encode_text(text, {.tuning = &no_gain}); }), "MissingKey: gain_threshold");
}

// ---- Round trip as a property ---------------------------------------------

std::string random_line(std::mt19937& rng) {
  // The pool mixes line endings on purpose: \r\n, a lone \r, vertical tab, form feed and U+2028
  // stand beside plain line feeds, so splitting and rejoining must preserve each of them.
  static const char* const kPool[] = {
      "INFO request served in 12 ms\n", "WARN retry 3 of 5\n", "src/app/main.py:42: TODO fix\n",
      "src/app/main.py:43:     return x\n", "\x1b[32mPASS\x1b[0m test_one\n", "\x1b[31mFAIL\x1b[0m test_two\n",
      "Le caf\u00e9 co\u00fbte 3,50 \u20ac.\n", "\u65e5\u672c\u8a9e\u306e\u884c 7\n", "\r\n", "\n",
      "Error: something failed. Retrying now! Done?\n", "progress 45%\r", "v1.2.3 build-7 x+5 -4.25\n",
      "\ttabbed\v\f\u2028line\n", "\U0001F600 emoji 1\n"};
  std::string line = kPool[rng() % (sizeof kPool / sizeof *kPool)];
  // About a third of the lines get new digits, giving lines of the same shape with different
  // numbers. Digits inside the colour codes change as well. Only ASCII digit bytes are touched, so
  // multi-byte characters stay intact.
  if (rng() % 3 == 0) {
    for (char& c : line) {
      if (c >= '0' && c <= '9') c = static_cast<char>('0' + rng() % 10);
    }
  }
  return line;
}

std::string random_text(std::mt19937& rng) {
  std::string s;
  // Measured in bytes, from 300 to 6299, and the last copies may overshoot it.
  const std::size_t target = 300 + rng() % 6000;
  while (s.size() < target) {
    const std::string line = random_line(rng);
    const std::size_t copies = rng() % 4 == 0 ? 1 + rng() % 6 : 1;
    for (std::size_t i = 0; i < copies; ++i) s += line;
  }
  // The lone surrogate comes from a JSON escape, because a C++ literal cannot name one.
  if (rng() % 5 == 0) s += J(R"("lone \udc80 surrogate\n")").as_string();
  if (rng() % 2) s += "tail without a line feed";
  return s;
}

Json random_value(std::mt19937& rng, int depth) {
  static const char* const kTexts[] = {"a", "", "@mg", "$table", "caf\u00e9",
                                       "a rather long text that repeats itself across many records of the reply"};
  // Beyond depth 3 only the four scalar cases can be drawn, which ends the recursion.
  switch (depth > 3 ? rng() % 4 : rng() % 7) {
    case 0:
      return Json(static_cast<long long>(rng() % 1000) - 500);
    case 1:
      return J(rng() % 2 ? "1.50" : "-0");
    case 2:
      return Json(std::string(kTexts[rng() % 6]) + (rng() % 3 ? "" : std::string(150, 'x')));
    case 3:
      return rng() % 2 ? Json(nullptr) : Json(rng() % 2 == 0);
    case 4: {  // uniform records
      core::JsonArray rows;
      const std::size_t n = rng() % 8;
      for (std::size_t i = 0; i < n; ++i) {
        JsonObject row;
        // Odd rows insert b before a, so neighbouring records have the same keys in a different
        // order.
        row.insert(i % 2 ? "b" : "a", random_value(rng, depth + 1));
        row.insert(i % 2 ? "a" : "b", random_value(rng, depth + 1));
        rows.emplace_back(std::move(row));
      }
      return Json(std::move(rows));
    }
    case 5: {
      core::JsonArray items;
      for (std::size_t i = rng() % 5; i > 0; --i) items.push_back(random_value(rng, depth + 1));
      return Json(std::move(items));
    }
    default: {
      JsonObject object;
      // Keys are drawn from k0 to k5 and may come up twice for one object.
      for (std::size_t i = rng() % 5; i > 0; --i) object.set("k" + std::to_string(rng() % 6), random_value(rng, depth + 1));
      return Json(std::move(object));
    }
  }
}

TEST(EncodeText, RoundTripProperty) {
  // A fixed seed makes every run draw the same numbers, so a failing text comes back on the next
  // run.
  std::mt19937 rng(20240611);
  const Tuning eager = tuning_with({{"min_payload_bytes", 200}, {"gain_threshold", 1.0}, {"min_fold_lines", 4},
                                    {"dict_min_chars", 8}, {"dict_min_tokens", 2}, {"min_prefix_chars", 4}});
  int encoded = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string text = random_text(rng);
    // Every second text uses the low gates, where small gains already count; the others meet the
    // default gates, which turn shorter ones away.
    const Tuning* tuning = i % 2 ? &eager : nullptr;
    encoded += encode_checked(text, {.tuning = tuning}).kind.has_value();
  }
  for (int i = 0; i < 300; ++i) {
    core::JsonArray items;
    for (int k = 0; k < 20; ++k) items.push_back(random_value(rng, 0));
    const Json value(std::move(items));
    // Alternates compact and indented output, so both single-line and many-line JSON is tried.
    // Every third text also goes without the text fallback.
    const std::string text = i % 2 ? dumps(value) : dumps(value, core::DumpOptions{.indent = 2});
    encoded += encode_checked(text, {.text_fallback = i % 3 != 0, .tuning = &eager}).kind.has_value();
  }
  EXPECT_GT(encoded, 100);  // the property met real encodings, not only refusals
}

}  // namespace
}  // namespace brindlecoast::standalone::codec
