#include "brindlecoast/service/optimizer/numbered_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/encoders_testing.hpp"
#include "brindlecoast/service/optimizer/logs/text.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::optimizer::numbered_text {
namespace {

using core::InvalidValue;
using core::JsonObject;
namespace codec = standalone::codec;
using namespace std::string_literals;

const std::string kArrow = "\u2192";

// A numbered read: `lines` contents, numbered from `first`, each number
// padded to `width`, then `sep`, the content and `eol`.
std::string numbered(const std::vector<std::string>& lines, long first = 1, int width = 6, const std::string& sep = "\t",
                     const std::string& eol = "\n") {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string n = std::to_string(first + static_cast<long>(i));
    if (static_cast<int>(n.size()) < width) n.insert(0, static_cast<std::size_t>(width) - n.size(), ' ');
    out += n + sep + lines[i] + eol;
  }
  return out;
}

std::vector<std::string> code_lines(std::size_t n) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n; ++i) {
    lines.push_back(i % 7 == 0 ? "" : "    result_" + std::to_string(i) + " = compute(values[" + std::to_string(i) + "]);");
  }
  return lines;
}

// Prose lines gain more from losing their gutter than text left verbatim
// costs as JSON, so texts made of them pay and their envelopes can be seen.
std::vector<std::string> prose_lines(std::size_t n) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n; ++i) lines.push_back("Line " + std::to_string(i) + " of the report says the build finished.");
  return lines;
}

JsonObject envelope_of(const Encoded& packed) {
  EXPECT_EQ(packed.kind, "numbered_text_v1");
  return codec::strict_loads(packed.text).as_object();
}

// The envelope candidate() offers for `text`; a refusal fails the test.
Encoded offer(const std::string& text) {
  std::string_view why;
  std::optional<Encoded> packed = candidate(text, &why);
  return testing::offered(std::move(packed), why);
}

void expect_round_trip(const std::string& text) {
  const Encoded packed = offer(text);
  const Json restored = codec::decode(codec::strict_loads(packed.text));
  ASSERT_TRUE(restored.is_string());
  EXPECT_EQ(restored.as_string(), text);
}

// Why candidate() refuses `text` ("ok" when it makes an offer).
std::string failure_of(const std::string& text) {
  return testing::refusal_of([&](std::string_view* why) { return candidate(text, why); });
}

TEST(NumberedText, FactorsTheGutterOfAFileRead) {
  const std::string body = numbered(code_lines(80));
  const std::string text = "header\n" + body + "footer";
  const Encoded packed = offer(text);
  const JsonObject env = envelope_of(packed);
  std::vector<std::string> names;
  for (const auto& [name, value] : env) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"format", "decode", "first", "width", "separator", "source", "prefix",
                                             "suffix"}));
  EXPECT_EQ(env.at("first"), Json(1));
  EXPECT_EQ(env.at("width"), Json(6));
  EXPECT_EQ(env.at("separator"), Json("\t"));
  EXPECT_EQ(env.at("prefix"), Json("header\n"));
  EXPECT_EQ(env.at("suffix"), Json("footer"));
  std::string source;
  for (const std::string& line : code_lines(80)) source += line + "\n";
  EXPECT_EQ(env.at("source"), Json(source));
  expect_round_trip(text);
  // The same text always packs the same way.
  EXPECT_EQ(offer(text).text, packed.text);
}

TEST(NumberedText, RoundTripsEveryGutterStyle) {
  const std::vector<std::string> lines = prose_lines(200);
  const std::string cases[] = {
      numbered(lines, 1, 6, "\t"),             // cat -n
      numbered(lines, 1, 0, kArrow),           // agents' read tool, unpadded
      numbered(lines, 95, 5, kArrow),          // padded arrow, numbers growing past 99
      numbered(lines, 1, 6, "\t", "\r\n"),     // CRLF kept in the source
      numbered(lines, 7, 3, "\t").substr(0, numbered(lines, 7, 3, "\t").size() - 1),  // last line without EOL
      "intro\r" + numbered(lines) + "\x0c trailer \xE2\x80\xA8 end",
  };
  for (const std::string& text : cases) expect_round_trip(text);
}

TEST(NumberedText, ChoosesTheLongestRunAndTheEarlierOfEqualOnes) {
  const std::vector<std::string> lines = prose_lines(150);
  const std::string a = numbered(lines, 1, 6, "\t");
  const std::string b = numbered(lines, 500, 6, "\t");
  // Two runs of equal length: the earlier one is factored, the later stays in the suffix.
  JsonObject env = envelope_of(offer(a + "--\n" + b));
  EXPECT_EQ(env.at("first"), Json(1));
  EXPECT_EQ(env.at("suffix"), Json("--\n" + b));
  // A longer later run wins.
  const std::string c = numbered(prose_lines(160), 500, 6, "\t");
  env = envelope_of(offer(a + "--\n" + c));
  EXPECT_EQ(env.at("first"), Json(500));
  EXPECT_EQ(env.at("prefix"), Json(a + "--\n"));
  // A numbering that restarts ends the first run; the restart starts the next one
  // at the very line that ended the first.
  env = envelope_of(offer(numbered(prose_lines(60)) + numbered(prose_lines(200))));
  EXPECT_EQ(env.at("first"), Json(1));
  EXPECT_EQ(env.at("prefix"), Json(numbered(prose_lines(60))));
  EXPECT_EQ(env.at("suffix"), Json(""));
}

TEST(NumberedText, WidthAndSeparatorRulesEndRuns) {
  struct Case {
    std::string text;
    std::string expected;  // the failure, or "" when the run of 10 is found
  };
  auto rows = [](const std::vector<std::string>& gutters) {
    std::string out;
    for (const std::string& g : gutters) out += g + "some longer content line of the file\n";
    return out;
  };
  const Case cases[] = {
      // Unpadded 9 continues with unpadded 10.
      {rows({"1\t", "2\t", "3\t", "4\t", "5\t", "6\t", "7\t", "8\t", "9\t", "10\t"}), ""},
      // Padded to two: 9 continues with 10.
      {rows({" 1\t", " 2\t", " 3\t", " 4\t", " 5\t", " 6\t", " 7\t", " 8\t", " 9\t", "10\t"}), ""},
      // Padded to three: 9 continues with one space and 10 ...
      {rows({"  1\t", "  2\t", "  3\t", "  4\t", "  5\t", "  6\t", "  7\t", "  8\t", "  9\t", " 10\t"}), ""},
      // ... but is ended by an unpadded 10.
      {rows({"  1\t", "  2\t", "  3\t", "  4\t", "  5\t", "  6\t", "  7\t", "  8\t", "  9\t", "10\t"}),
       "no numbered run"},
      // Nine lines are not a run.
      {rows({"1\t", "2\t", "3\t", "4\t", "5\t", "6\t", "7\t", "8\t", "9\t"}), "no numbered run"},
      // A change of separator ends a run.
      {rows({"1\t", "2\t", "3\t", "4\t", "5\t", "6\t", "7\t", "8\t", "9\t", "10" + kArrow}), "no numbered run"},
      // A leading zero never starts a run.
      {rows({"07\t", "8\t", "9\t", "10\t", "11\t", "12\t", "13\t", "14\t", "15\t", "16\t"}), "no numbered run"},
      {rows({"07\t", "08\t", "09\t", "10\t", "11\t", "12\t", "13\t", "14\t", "15\t", "16\t", "17\t"}),
       "no numbered run"},
  };
  for (const Case& c : cases) {
    std::string got = failure_of(c.text);
    // The run was found; whether so short a text pays does not matter here.
    if (got == "no numbered gain" || got == "ok") got = "";
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(NumberedText, CandidateFailures) {
  const std::string long_body = numbered(code_lines(40));
  // Every gutter right after a lone CR: no line starts with a gutter.
  std::string after_cr = "x";
  for (int i = 1; i <= 20; ++i) after_cr += "\r" + std::to_string(i) + "\tline";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {std::string(262145, 'a'), "numbered text limit"},
      {[] {
         std::string s;  // 131,073 two-byte characters
         for (int i = 0; i < 131073; ++i) s += "\xC3\xA9";
         return s;
       }(),
       "numbered text limit"},
      {"", "no numbered gutter"},
      {after_cr, "no numbered gutter"},
      {"plain prose\nwithout any gutter\n", "no numbered gutter"},
      // A best run that ends in an empty gutter line without a line end cannot come back.
      {long_body + "    41\t", "numbered roundtrip failed"},
      {numbered(code_lines(20), 1000000001), "invalid numbered gutter"},
      {numbered(code_lines(20), 1, 33), "invalid numbered gutter"},
      {numbered({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, 1, 6), "no numbered gain"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(c.text), c.message) << c.text.substr(0, 80);
  // Gutter numbers longer than any machine integer are compared exactly.
  std::string huge;
  for (int i = 0; i < 18; ++i) huge += "1" + std::string(38, '0') + (i < 10 ? "0" : "") + std::to_string(i) + "\tline\n";
  EXPECT_EQ(failure_of(huge), "invalid numbered gutter");
  huge.replace(huge.find("09\t"), 2, "08");
  EXPECT_EQ(failure_of(huge), "no numbered run");
  // Exactly 262,144 bytes are scanned.
  std::string at_limit = long_body;
  at_limit.append(262144 - at_limit.size(), 'x');
  EXPECT_NE(failure_of(at_limit), "numbered text limit");
}

std::string pretty_records(int indent, std::size_t n, const std::string& eol = "\n") {
  std::string pad(static_cast<std::size_t>(indent), ' ');
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    out += (i ? "," : "") + eol + pad + "{" + eol;
    out += pad + pad + "\"id\": " + std::to_string(i) + "," + eol;
    out += pad + pad + "\"name\": \"record number " + std::to_string(i) + "\"," + eol;
    out += pad + pad + "\"active\": " + (i % 2 ? "true" : "false") + eol + pad + "}";
  }
  return out + eol + "]";
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(NumberedText, PrettyJsonSourceBecomesARowTable) {
  const std::string json = pretty_records(2, 40) + "\n";
  const std::string text = numbered(split_lines(json));
  const JsonObject env = envelope_of(offer(text));
  const Json& source = env.at("source");
  ASSERT_TRUE(source.is_object()) << codec::dumps(source).substr(0, 200);
  EXPECT_EQ(source.at("indent"), Json(2));
  EXPECT_EQ(source.at("ascii"), Json(false));
  EXPECT_EQ(source.at("newline"), Json("\n"));
  EXPECT_EQ(source.at("ending"), Json("\n"));
  EXPECT_EQ(decode_json_source(source, 10000000), json);
  expect_round_trip(text);
}

TEST(NumberedText, SourcesThatAreNotAnExactRenderingStayPlain) {
  std::string mixed = pretty_records(2, 40) + "\n";
  mixed.replace(mixed.find('\n'), 1, "\r\n");
  std::string fraction = pretty_records(2, 40) + "\n";
  fraction.replace(fraction.find("\"id\": 3"), 7, "\"id\": 3.5");
  const std::string cases[] = {
      mixed,                               // mixed line ends
      pretty_records(2, 40) + "\n\n",      // ending "\n\n"
      fraction,                            // a number with a fraction
      pretty_records(3, 40) + "\n",        // indent of three
  };
  for (const std::string& json : cases) EXPECT_TRUE(json_source(json).is_string()) << json.substr(0, 60);
  // Sources that are no JSON array at all, or not only one, stay plain.
  const std::string not_arrays[] = {
      "",
      "\n\n",
      "import os\n",
      "{\"id\": 1}\n",
      "\"[1]\"\n",
      "\f" + pretty_records(4, 40),              // not JSON white space
      "\xEF\xBB\xBF" + pretty_records(4, 40),  // a byte order mark
      " \n" + pretty_records(4, 40),             // an array, but not its rendering
      pretty_records(4, 40) + "\n]",             // a rendering, then more
  };
  for (const std::string& text : not_arrays) EXPECT_EQ(json_source(text), Json(text)) << text.substr(0, 60);
  EXPECT_TRUE(json_source(pretty_records(4, 40, "\r\n") + "\r\n").is_object());
  EXPECT_TRUE(json_source(pretty_records(4, 40) + "\n").is_object());
  EXPECT_TRUE(json_source("[1, 2, 3, 4]\n").is_string());  // not an array of objects
}

Json envelope(std::initializer_list<JsonObject::value_type> overrides, std::initializer_list<std::string> drop = {}) {
  JsonObject env{{"format", "pelmora.numbered_text.v1"},
                 {"decode", "rule"},
                 {"first", 1},
                 {"width", 3},
                 {"separator", "\t"},
                 {"source", "a\nb\n"},
                 {"prefix", "P\n"},
                 {"suffix", "S"}};
  for (const auto& [k, v] : overrides) env.set(k, v);
  for (const std::string& k : drop) env.erase(k);
  return Json(std::move(env));
}

// The limit is the exact character count of the output: wide gutters,
// numbers that outgrow the width, several-byte characters and separators.
TEST(NumberedTextDecode, LimitIsTheExactLengthOfTheOutput) {
  const Json values[] = {
      envelope({}),
      envelope({{"separator", kArrow}, {"source", "\u00e9\n\u65e5\u672c\r\n\u2028x"}, {"width", 3}, {"first", 8}}),
      envelope({{"width", 1}, {"first", 7}, {"source", "a\nb\nc\nd\n"}, {"prefix", "\u00e9"}, {"suffix", ""}}),
      envelope({{"width", 0}, {"first", 0}, {"source", std::string(40, '\n')}}),
  };
  for (const Json& value : values) {
    const std::size_t length = core::text::length(decode(value, 2000000).as_string());
    EXPECT_NO_THROW(decode(value, static_cast<std::int64_t>(length))) << codec::dumps(value);
    try {
      decode(value, static_cast<std::int64_t>(length) - 1);
      ADD_FAILURE() << "decoded: " << codec::dumps(value);
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), "expansion limit") << codec::dumps(value);
    }
  }
}

// Gutters written line by line as the rule says (the number right-aligned
// in the width, then the separator), against the decoder, across the places
// where numbers gain a digit, with and without padding left.
TEST(NumberedTextDecode, GuttersAreTheNumbersRightAligned) {
  const std::string source = "a\nb\r\n\nc\x0b" "d\u2028e\n\n\n\n\n\n\nlast";
  std::vector<std::string> pieces;
  text_support::for_each_piece(source, [&](std::string_view piece) { pieces.emplace_back(piece); });
  for (const std::int64_t first : {0, 1, 7, 9, 95, 99, 990, 999, 9995, 99999, 999999990, 999999999, 1000000000}) {
    for (const std::int64_t width : {0, 1, 2, 3, 4, 6, 11, 32}) {
      for (const std::string& sep : {std::string("\t"), std::string(kArrow)}) {
        std::string expected = "P\n";
        for (std::size_t k = 0; k < pieces.size(); ++k) {
          std::string number = std::to_string(first + static_cast<std::int64_t>(k));
          if (number.size() < static_cast<std::size_t>(width)) number.insert(0, static_cast<std::size_t>(width) - number.size(), ' ');
          expected += number + sep + pieces[k];
        }
        expected += "S";
        const Json value = envelope({{"first", first}, {"width", width}, {"separator", sep}, {"source", source}});
        ASSERT_EQ(decode(value, 2000000), Json(expected)) << first << " " << width;
        const auto length = static_cast<std::int64_t>(core::text::length(expected));
        EXPECT_NO_THROW(decode(value, length));
        EXPECT_THROW(decode(value, length - 1), InvalidValue);
      }
    }
  }
}

TEST(NumberedTextDecode, RestoresAndChecksInOrder) {
  EXPECT_EQ(decode(envelope({})), Json("P\n  1\ta\n  2\tb\nS"));
  EXPECT_EQ(decode(envelope({{"width", 0}, {"first", 99}, {"source", "x\r\ny\x0bz"}})),
            Json("P\n99\tx\r\n100\ty\x0b" "101\tzS"));
  EXPECT_EQ(decode(envelope({{"extra", "ignored"}, {"source", ""}})), Json("P\nS"));

  struct Case {
    Json value;
    Json limit;
    std::string message;  // "" = decodes
  };
  const std::string big = "1" + std::string(30, '0');
  const Case cases[] = {
      {envelope({{"first", 0}}), 2000000, ""},
      {envelope({{"first", 1000000000}}), 2000000, ""},
      {envelope({{"first", 1000000001}}), 2000000, "invalid numbered gutter"},
      {envelope({{"first", true}}), 2000000, "invalid numbered gutter"},
      {envelope({{"first", core::JsonNumber{"1.0"}}}), 2000000, "invalid numbered gutter"},
      {envelope({}, {"first"}), 2000000, "invalid numbered gutter"},
      {envelope({{"width", 32}}), 2000000, ""},
      {envelope({{"width", 33}}), 2000000, "invalid numbered gutter"},
      {envelope({{"separator", " "}}), 2000000, "invalid numbered gutter"},
      {envelope({{"separator", kArrow}}), 2000000, ""},
      {Json::array(), 2000000, "invalid numbered text"},
      {envelope({{"format", "pelmora.logs.v1"}}), 2000000, "invalid numbered text"},
      {envelope({}), -1, "invalid expansion limit"},
      {envelope({}), true, "invalid expansion limit"},
      {envelope({}), Json(core::BigInt::from_decimal(big)), ""},
      {envelope({}, {"prefix"}), 2000000, "invalid numbered source"},
      {envelope({{"source", Json::array()}}), 2000000, "invalid numbered source"},
      // "P\n" + "  1\ta\n" + "  2\tb\n" + "S" is 15 characters.
      {envelope({}), 15, ""},
      {envelope({}), 14, "expansion limit"},
      {envelope({{"source", ""}, {"prefix", ""}, {"suffix", ""}}), 0, ""},
      {envelope({{"source", std::string(10, 'x')}}), 12, "expansion limit"},  // refused before building
  };
  for (const Case& c : cases) {
    if (c.message.empty()) {
      EXPECT_NO_THROW(decode(c.value, c.limit)) << codec::dumps(c.value);
    } else {
      try {
        decode(c.value, c.limit);
        ADD_FAILURE() << "decoded: " << codec::dumps(c.value);
      } catch (const InvalidValue& e) {
        EXPECT_EQ(std::string(e.what()), c.message) << codec::dumps(c.value);
      }
    }
  }
}

Json style(std::initializer_list<JsonObject::value_type> overrides, std::initializer_list<std::string> drop = {}) {
  const Encoded table = compact::table_candidate("[{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":\"y\"},{\"a\":3,\"b\":\"z\"},{\"a\":4,\"b\":\"\u00e9\"}]");
  JsonObject s{{"json", codec::strict_loads(table.text)}, {"indent", 2}, {"ascii", false}, {"newline", "\n"}, {"ending", ""}};
  for (const auto& [k, v] : overrides) s.set(k, v);
  for (const std::string& k : drop) s.erase(k);
  return Json(std::move(s));
}

TEST(NumberedTextDecode, JsonSourceStyles) {
  const std::string rendered = decode_json_source(style({}), 100000);
  EXPECT_EQ(rendered, render_pretty(codec::strict_loads("[{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":\"y\"},{\"a\":3,\"b\":\"z\"},{\"a\":4,\"b\":\"\u00e9\"}]"), 2, false));
  EXPECT_EQ(decode_json_source(style({{"newline", "\r\n"}, {"ending", "\r\n"}, {"ascii", true}, {"indent", "\t"}}), 100000)
                .find("\r\n\t{\r\n\t\t\"a\": 1,"),
            1u);
  // The limit counts the rendering plus the ending, with CRLF breaks.
  const std::size_t chars = core::text::length(rendered);
  EXPECT_NO_THROW(decode_json_source(style({}), chars));
  EXPECT_THROW(decode_json_source(style({}), chars - 1), InvalidValue);

  struct Case {
    Json value;
    std::string message;
  };
  const Case cases[] = {
      {style({}, {"ending"}), "invalid JSON source style"},
      {style({{"extra", 1}}), "invalid JSON source style"},
      {style({{"indent", 3}}), "invalid JSON source style"},
      {style({{"indent", " "}}), "invalid JSON source style"},
      {style({{"ascii", 1}}), "invalid JSON source style"},
      {style({{"newline", "\r"}}), "invalid JSON source style"},
      {style({{"ending", "\n\n"}}), "invalid JSON source style"},
      {style({{"indent", true}}), "invalid indent"},
      {style({{"indent", false}}), "invalid indent"},
      {Json::array(), "invalid JSON source style"},
  };
  for (const Case& c : cases) {
    try {
      decode_json_source(c.value, 100000);
      ADD_FAILURE() << codec::dumps(c.value);
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << codec::dumps(c.value);
    }
  }
  // A style object inside an envelope.
  EXPECT_EQ(decode(envelope({{"source", style({{"ending", "\n"}})}, {"width", 0}})).as_string().substr(0, 7),
            "P\n1\t[\n2");
}

TEST(NumberedTextRender, MatchesPythonsIndentedJson) {
  const Json value = codec::strict_loads(R"({"a":[1,-2,{}],"b":[],"s":"\u00e9\"\\\n\u0001\u007f/\ud83d\ude00","n":null,"t":true})");
  EXPECT_EQ(render_pretty(value, 0, false),
            "{\n\"a\": [\n1,\n-2,\n{}\n],\n\"b\": [],\n\"s\": \"\u00e9\\\"\\\\\\n\\u0001\x7f/\U0001F600\",\n\"n\": null,\n\"t\": true\n}");
  EXPECT_EQ(render_pretty(value, 2, true),
            "{\n  \"a\": [\n    1,\n    -2,\n    {}\n  ],\n  \"b\": [],\n  \"s\": \"\\u00e9\\\"\\\\\\n\\u0001\\u007f/\\ud83d\\ude00\",\n"
            "  \"n\": null,\n  \"t\": true\n}");
  EXPECT_EQ(render_pretty(Json::array({Json::array({1})}), -1, false), "[\n\t[\n\t\t1\n\t]\n]");
  EXPECT_THROW(render_pretty(Json::array({core::JsonNumber{"1.5"}}), 2, false), core::WrongType);
}

// The hand-written matchers agree with the patterns on generated line pieces.
TEST(NumberedTextPatterns, MatchersEqualTheRegularExpressions) {
  const core::Regex line(LINE);
  const core::Regex gutter("(?m)^ *[0-9]+[\t\u2192]");
  const std::vector<std::string> alphabet = {" ", "0", "7", "9", "\t", kArrow, "a", "\r", "\n", "\u00e9", "\u2191"};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string piece;
    const int n = static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) piece += alphabet[rng() % alphabet.size()];
    GutterLine g;
    const bool ours = match_line(piece, g);
    ASSERT_EQ(ours, line.full_match(piece)) << piece;
    if (ours) {
      const std::optional<core::RegexMatch> m = line.match_at(piece);
      ASSERT_TRUE(m && m->end() == piece.size());
      EXPECT_EQ(g.spaces, m->str(piece, 1));
      EXPECT_EQ(g.digits, m->str(piece, 2));
      EXPECT_EQ(g.separator, m->str(piece, 3));
      EXPECT_EQ(g.content, m->str(piece, 4));
      EXPECT_EQ(g.ending, m->groups[5].matched() ? m->str(piece, 5) : std::string_view());
    }
    ASSERT_EQ(has_gutter(piece), gutter.contains(piece)) << piece;
  }
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::numbered_text

namespace brindlecoast::service::optimizer::numbered_text {
namespace {

// Generated numbered reads with restarts, padding changes, odd line ends and
// text around the runs: whatever candidate() accepts decodes back exactly.
TEST(NumberedText, RoundTripProperty) {
  std::mt19937 rng(2024);
  const std::vector<std::string> contents = {"", "x", "Line of prose text that is long enough", "\t tabbed\t",
                                             "caf\u00e9 \U0001F600", "a\x0b" "b", "{\"k\": 1}", "  7\tnot a gutter"};
  const std::vector<std::string> eols = {"\n", "\n", "\r\n", "\r", "\u2028", ""};
  int accepted = 0;
  for (int round = 0; round < 300; ++round) {
    std::string text = rng() % 2 ? "intro text\n" : "";
    const int blocks = 1 + static_cast<int>(rng() % 3);
    for (int b = 0; b < blocks; ++b) {
      const long first = static_cast<long>(rng() % 120);
      const int width = static_cast<int>(rng() % 3) * 3;
      const std::string sep = rng() % 3 ? "\t" : kArrow;
      const int n = 5 + static_cast<int>(rng() % 60);
      for (int i = 0; i < n; ++i) {
        std::string num = std::to_string(first + i);
        if (static_cast<int>(num.size()) < width) num.insert(0, static_cast<std::size_t>(width) - num.size(), ' ');
        const std::string& eol = rng() % 40 ? std::string("\n") : eols[rng() % eols.size()];
        const std::string& content = rng() % 4 ? contents[2] : contents[rng() % contents.size()];
        text += num + sep + content + eol;
      }
    }
    if (rng() % 2) text += "trailer";
    std::string_view why;
    const std::optional<Encoded> packed = candidate(text, &why);
    // Lines handed over by the caller (asked at most once) give the same
    // answer.
    const std::vector<std::string_view> split = core::pychars::split_lines(text);
    int asked = 0;
    std::string_view why_given;
    const std::optional<Encoded> given = candidate(
        text,
        [&]() -> const std::vector<std::string_view>& {
          ++asked;
          return split;
        },
        &why_given);
    ASSERT_LE(asked, 1);
    ASSERT_EQ(given ? given->text : std::string(why_given), packed ? packed->text : std::string(why)) << text;
    if (packed) {
      ++accepted;
      ASSERT_EQ(codec::decode(codec::strict_loads(packed->text)), Json(text)) << text;
    } else if (why == "numbered roundtrip failed") {
      // Only a run that ends in an empty last line without a line end cannot come back.
      GutterLine last;
      ASSERT_TRUE(match_line(text.substr(text.find_last_of("\n\r") + 1), last) && last.content.empty()) << text;
    }
  }
  EXPECT_GT(accepted, 30);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::numbered_text
