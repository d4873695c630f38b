/*
 * Packs lists of system and developer messages by moving repeated pieces of text into a
 * dictionary, and unpacks them again to compare with the input. Contents are first cut at blank
 * lines; pack then puts references in place of the shared pieces, and reports the packed form when
 * it costs fewer tokens, or else the input. unpack reverses this and checks the packed value as it
 * goes. Failures are compared by message, which also fixes the order of the checks and the exact
 * limits.
 */
#include "brindlecoast/service/optimizer/instructions.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/service/optimizer/encoders_testing.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::optimizer::instructions {
namespace {

using core::JsonArray;
using core::JsonObject;
using testing::message_of;
namespace codec = standalone::codec;

Json message(const std::string& content, const std::string& role = "system") {
  return Json::object({{"role", role}, {"content", content}});
}

// The pieces are views, so they are copied into strings that can be compared after content is
// gone.
std::vector<std::string> pieces_of(const std::string& content) {
  std::vector<std::string> out;
  for (const std::string_view p : split_pieces(content)) out.emplace_back(p);
  return out;
}

TEST(InstructionPieces, SplitAtBlankLines) {
  using V = std::vector<std::string>;
  // Texts and delimiters alternate, with a text at both ends even if it is empty, so the number of
  // pieces is odd and joining them gives the content back. Matches do not overlap: of three line
  // breaks the first two form the delimiter and the third begins the next text. A carriage return
  // is not blank, so "\r\n\r\n" does not cut.
  const std::pair<std::string, V> cases[] = {
      {"", {""}},
      {"one piece", {"one piece"}},
      {"a\n\n\nb", {"a", "\n\n", "\nb"}},
      {"\n\n\n\n", {"", "\n\n", "", "\n\n", ""}},
      {"a\n \t \nb", {"a", "\n \t \n", "b"}},
      {"a\r\n\r\nb", {"a\r\n\r\nb"}},
      {"\n\nstart", {"", "\n\n", "start"}},
      {"end\n\n", {"end", "\n\n", ""}},
      {"a\n x\n\nb", {"a\n x", "\n\n", "b"}},
  };
  for (const auto& [content, expected] : cases) EXPECT_EQ(pieces_of(content), expected) << content;

  // The same cut as splitting on the pattern, on generated contents.
  const core::Regex delimiter("(\n[ \t]*\n)");
  // The line break is listed twice, which makes it two picks in seven, so that blank lines turn up
  // often in contents of at most 11 characters.
  const std::string alphabet[] = {"\n", "\n", " ", "\t", "a", "\r", "\u00e9"};
  std::mt19937 rng(9);
  for (int round = 0; round < 5000; ++round) {
    std::string content;
    for (int i = static_cast<int>(rng() % 12); i > 0; --i) content += alphabet[rng() % 7];
    std::vector<std::string> expected;
    std::size_t start = 0;
    // Each match adds the text before it and then the delimiter itself. The remainder is added
    // after the loop even when empty, which gives {""} for empty content.
    for (const core::RegexMatch& m : delimiter.find_all(content)) {
      expected.push_back(content.substr(start, m.begin() - start));
      expected.push_back(content.substr(m.begin(), m.end() - m.begin()));
      start = m.end();
    }
    expected.push_back(content.substr(start));
    ASSERT_EQ(pieces_of(content), expected) << content;
  }
}

TEST(InstructionDictionary, WorkedExample) {
  const std::string shared = "Keep every answer short and cite file paths.";
  Json second = Json::object({{"role", "system"}, {"name", "team-rules"}, {"content", shared + "\n  \nPrefer small diffs."}});
  const Json messages = Json::array({message("You review pull requests.\n\n" + shared), second});
  const Json report = pack(messages);
  std::vector<std::string> names;
  for (const auto& [name, value] : report.as_object()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"transformed", "representation", "input_tokens", "output_tokens"}));

  // Whether it pays or not, the packed value is this.
  JsonObject expected_second = second.as_object();
  // Pieces found in the dictionary become {"ref": index} and the rest stay as strings, delimiters
  // included. The content changes from a string to an array, while "name" keeps its place between
  // role and content.
  expected_second.set("content", Json::array({Json::object({{"ref", 0}}), "\n  \n", "Prefer small diffs."}));
  const Json packed = Json::object(
      {{"format", "pelmora.instructions.v1"},
       {"dictionary", Json::array({shared})},
       {"messages", Json::array({Json::object({{"role", "system"},
                                               {"content", Json::array({"You review pull requests.", "\n\n",
                                                                        Json::object({{"ref", 0}})})}}),
                                 Json(expected_second)})}});
  // The packed value written by hand is unpacked directly, so this holds whether or not pack finds
  // it worth using.
  EXPECT_TRUE(unpack(packed).identical(messages));
  // Saving tokens has to be strict. If the packed form is no shorter, the report carries the input
  // itself and gives the same count twice.
  if (report.at("transformed").as_bool()) {
    EXPECT_TRUE(report.at("representation").identical(packed));
    EXPECT_LT(report.at("output_tokens").as_int(), report.at("input_tokens").as_int());
  } else {
    EXPECT_TRUE(report.at("representation").identical(messages));
    EXPECT_EQ(report.at("output_tokens"), report.at("input_tokens"));
  }
  EXPECT_EQ(report.at("input_tokens"), Json(static_cast<std::int64_t>(codec::tokens(codec::dumps(messages)))));
}

TEST(InstructionDictionary, PaysForLongRepeatedBlocks) {
  std::string policy;
  for (int i = 0; i < 20; ++i) policy += "Rule " + std::to_string(i) + ": never run destructive commands without asking. ";
  // The policy text contains no line break, so it comes out as the same piece in all three
  // messages, whether it stands last, first or alone. Its trailing space belongs to the piece, as
  // the cut begins at the line break.
  const Json messages = Json::array({message("Project A.\n\n" + policy),
                                     Json::object({{"role", "developer"}, {"id", 7}, {"content", policy + "\n\nProject B."}}),
                                     message(policy)});
  const Json report = pack(messages);
  ASSERT_TRUE(report.at("transformed").as_bool());
  const Json& packed = report.at("representation");
  // "Project A." and "Project B." occur once each and stay in their messages. The "\n\n" occurs
  // twice but is too short for an entry.
  EXPECT_EQ(packed.at("dictionary"), Json::array({policy}));
  EXPECT_EQ(packed.at("messages").at(1).at("id"), Json(7));
  // Metadata keeps its place in the frame and in the restored message.
  EXPECT_TRUE(unpack(packed).identical(messages));
  EXPECT_EQ(report.at("output_tokens"), Json(static_cast<std::int64_t>(codec::tokens(codec::dumps(packed)))));
}

TEST(InstructionDictionary, PieceLengthAndCount) {
  // Pieces of many tokens each, so that the dictionary pays for itself; the
  // bound counts code points, not bytes.
  const std::string p23 = "a.b,c;d:e!f?g-h+i=j*k/\u00e9";    // 23 code points, 24 bytes
  const std::string p24 = "a.b,c;d:e!f?g-h+i=j*k/l\u00e9";   // 24 code points, 25 bytes
  // Gives null when the report carries the plain message list, so that the comparison fails with a
  // clear message and no lookup is made in an array.
  auto dictionary = [](const Json& messages) {
    const Json report = pack(messages);
    EXPECT_TRUE(report.at("transformed").as_bool());
    const Json& value = report.at("representation");
    return value.is_object() ? value.at("dictionary") : Json();
  };
  std::string both;
  // Both pieces occur 40 times and differ by one code point. Were bytes counted, p23 with its 24
  // bytes would enter the dictionary as well.
  for (int i = 0; i < 40; ++i) both += p23 + "\n\n" + p24 + "\n\n";
  EXPECT_EQ(dictionary(Json::array({message(both)})), Json::array({p24}));
  // Two occurrences are enough, also within one message.
  const std::string long_piece = p24 + p24 + p24 + p24;
  EXPECT_EQ(dictionary(Json::array({message(long_piece + "\n\n" + long_piece)})), Json::array({long_piece}));
  // A long delimiter is a piece like any other.
  std::string delimiter = "\n";
  // Fifty pairs of space and tab between two line breaks make a delimiter of 102 characters. The
  // texts around it are single letters and far too short for an entry.
  for (int i = 0; i < 50; ++i) delimiter += " \t";
  delimiter += "\n";
  std::string spaced = "a";
  for (int i = 0; i < 40; ++i) spaced += delimiter + "b";
  EXPECT_EQ(dictionary(Json::array({message(spaced)})), Json::array({delimiter}));
}

TEST(InstructionDictionary, PackFailures) {
  JsonArray thousand(1000, message("short"));
  JsonArray too_many(1001, message("short"));
  // The size limit is on the serialized list, so the brackets, member names and quotes around an
  // empty content are measured first and taken off the text's length.
  const std::string overhead = codec::dumps(Json::array({message("")}));
  std::string at_limit;
  while (at_limit.size() < 2000000 - overhead.size() - 2) at_limit += "word ";
  // The loop adds five characters at a time and may overshoot; this trims the text to two bytes
  // below its limit, and the two-byte letter then fills it to exactly 2000000. One more letter is
  // refused, which shows that bytes are counted here and not code points.
  at_limit.resize(2000000 - overhead.size() - 2);
  at_limit += "\u00e9";  // two bytes
  std::string over_limit = at_limit + "w";
  std::string parts_over;
  // 50000 delimiters with a text around each give 2 * 50000 + 1 = 100001 pieces, which is refused.
  // With one delimiter fewer there are 99999. A single content cannot give exactly 100000, as the
  // number of pieces is odd.
  for (int i = 0; i < 50000; ++i) parts_over += "\n\n";
  const std::string parts_at = parts_over.substr(2);
  // Every piece appears in both copies, so each of the n becomes a dictionary entry. A piece has
  // 18 + 6 + 2 = 26 characters, above the bound of 24. For n = 10001 there are about 40000 pieces
  // and well under 2000000 bytes, so neither of the other limits is met first.
  auto distinct_pieces = [](int n) {
    std::string content;
    for (int copy = 0; copy < 2; ++copy) {
      for (int i = 0; i < n; ++i) {
        char piece[48];
        std::snprintf(piece, sizeof piece, "instruction block %06d!!", i);
        content += std::string(piece) + "\n\n";
      }
    }
    return content;
  };
  struct Case {
    Json messages;
    std::string message;
  };
  // "ok" stands for a call that throws nothing. The limits come in pairs, with the largest
  // accepted value and one that is just too large.
  const Case cases[] = {
      {Json::array(), "ok"},
      {Json(thousand), "ok"},
      {Json(too_many), "invalid instruction messages"},
      {Json::object({{"role", "system"}}), "invalid instruction messages"},
      {Json::array({message("x", "user")}), "explicit system/developer text instructions required"},
      {Json::array({message("x", "assistant")}), "explicit system/developer text instructions required"},
      {Json::array({Json::object({{"content", "x"}})}), "explicit system/developer text instructions required"},
      {Json::array({"system"}), "explicit system/developer text instructions required"},
      {Json::array({Json::object({{"role", "system"}, {"content", Json::array({"x"})}})}),
       "explicit system/developer text instructions required"},
      {Json::array({Json::object({{"role", "developer"}})}), "explicit system/developer text instructions required"},
      {Json::array({message(at_limit)}), "ok"},
      {Json::array({message(over_limit)}), "instruction size limit"},
      {Json::array({message(distinct_pieces(10000))}), "ok"},
      {Json::array({message(distinct_pieces(10001))}), "instruction dictionary limit"},
      {Json::array({message(parts_at)}), "ok"},
      {Json::array({message(parts_over)}), "instruction part limit"},
  };
  for (const Case& c : cases) {
    // The printed input is cut to 100 characters, because some rows hold close to two million.
    EXPECT_EQ(message_of([&] { pack(c.messages); }), c.message) << codec::dumps(c.messages).substr(0, 100);
  }
  const Json empty = pack(Json::array());
  // An empty list is still serialized as "[]", so its cost is that of the two brackets and not
  // zero.
  const auto brackets = static_cast<std::int64_t>(codec::tokens("[]"));
  EXPECT_EQ(empty, Json::object({{"transformed", false}, {"representation", Json::array()},
                                 {"input_tokens", brackets}, {"output_tokens", brackets}}));
}

// Starts from a valid packed value, replaces members by name and then removes the dropped ones. A
// row can so break one thing and leave the rest valid, which ties the error to that change.
Json packed(std::initializer_list<JsonObject::value_type> overrides, std::initializer_list<std::string> drop = {}) {
  JsonObject value{{"format", "pelmora.instructions.v1"},
                   {"dictionary", Json::array({"shared block", "unused"})},
                   {"messages", Json::array({Json::object({{"role", "system"},
                                                           {"content", Json::array({"a ", Json::object({{"ref", 0}})})},
                                                           {"meta", true}})})}};
  for (const auto& [k, v] : overrides) value.set(k, v);
  for (const std::string& k : drop) value.erase(k);
  return Json(std::move(value));
}

Json with_part(const Json& part) {
  return packed({{"messages", Json::array({Json::object({{"role", "system"}, {"content", Json::array({part})}})})}});
}

Json with_frame(const Json& frame) { return packed({{"messages", Json::array({frame})}}); }

TEST(InstructionUnpack, RestoresAndChecksInOrder) {
  // "a " is followed by entry 0, which gives "a shared block". The "meta" member passes through
  // unchanged, and entry 1 is referred to by nothing.
  EXPECT_TRUE(unpack(packed({})).identical(
      Json::array({Json::object({{"role", "system"}, {"content", "a shared block"}, {"meta", true}})})));
  // Entries out of order, duplicated or unused are all accepted.
  EXPECT_NO_THROW(unpack(packed({{"dictionary", Json::array({"z", "shared block", "z"})}})));

  // One entry above the 10000 that pack accepts in its own dictionary, and one part above 100000.
  JsonArray entries(10001, Json("e"));
  JsonArray parts(100001, Json(""));
  const std::string big(1500000, 'b');
  // One entry of 1500000 bytes, referred to once in each of two frames, so the dictionary stays
  // under 2000000 bytes while the expanded text comes to 3000000.
  const Json two_big = packed({{"dictionary", Json::array({big})},
                               {"messages", Json::array({Json::object({{"role", "system"}, {"content", Json::array({Json::object({{"ref", 0}})})}}),
                                                         Json::object({{"role", "developer"}, {"content", Json::array({Json::object({{"ref", 0}})})}})})}});
  struct Case {
    Json value;
    std::int64_t max_bytes;
    std::string message;
  };
  // Rows follow the order of the checks: format, dictionary, frames, parts, references, sizes. A
  // reference must be an object with "ref" as its one member and an integer from 0 to 1, as there
  // are two entries; true, "0" and 1.0 do not count as integers. For two_big the text alone is
  // exactly 3000000 bytes and passes the expansion check, but the JSON around it adds 66 more, so
  // 3000000 fails on output and 3000100 is enough. In the last row the 18 bytes of dictionary just
  // fit, but the output does not.
  const Case cases[] = {
      {Json::array(), 2000000, "invalid instruction format"},
      {packed({{"format", "pelmora.instructions.v2"}}), 2000000, "invalid instruction format"},
      {packed({}, {"format"}), 2000000, "invalid instruction format"},
      {packed({}, {"dictionary"}), 2000000, "invalid dictionary"},
      {packed({{"dictionary", Json::array({1})}}), 2000000, "invalid dictionary"},
      {packed({{"dictionary", Json(entries)}}), 2000000, "invalid dictionary"},
      {packed({}), 17, "dictionary size limit"},  // "shared block" + "unused" = 18 bytes
      {packed({}, {"messages"}), 2000000, "invalid frames"},
      {packed({{"messages", Json(JsonArray(1001, Json::object({{"role", "system"}, {"content", Json::array()}})))}}),
       2000000, "invalid frames"},
      {with_frame(Json::object({{"role", "user"}, {"content", Json::array()}})), 2000000, "invalid frame"},
      {with_frame(Json::object({{"role", "system"}, {"content", "text"}})), 2000000, "invalid frame"},
      {with_frame(Json::object({{"content", Json::array()}})), 2000000, "invalid frame"},
      {with_frame(Json("frame")), 2000000, "invalid frame"},
      {with_frame(Json::object({{"role", "system"}, {"content", Json(parts)}})), 2000000, "instruction part limit"},
      {with_part(Json::object({{"ref", 0}, {"repeat", 2}})), 2000000, "invalid instruction reference"},
      {with_part(Json::object({{"ref", true}})), 2000000, "invalid instruction reference"},
      {with_part(Json::object({{"ref", "0"}})), 2000000, "invalid instruction reference"},
      {with_part(Json::object({{"ref", core::JsonNumber{"1.0"}}})), 2000000, "invalid instruction reference"},
      {with_part(Json::object({{"ref", -1}})), 2000000, "invalid instruction reference"},
      {with_part(Json::object({{"ref", 2}})), 2000000, "invalid instruction reference"},
      {with_part(Json::object()), 2000000, "invalid instruction reference"},
      {with_part(Json(3)), 2000000, "invalid instruction reference"},
      {with_part(Json(nullptr)), 2000000, "invalid instruction reference"},
      {with_part(Json::object({{"ref", 1}})), 2000000, "ok"},
      // The expansion count runs across frames.
      {two_big, 2000000, "instruction expansion limit"},
      {two_big, 3000000, "instruction output limit"},
      {two_big, 3000100, "ok"},
      {with_part(Json("ab")), 18, "instruction output limit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { unpack(c.value, c.max_bytes); }), c.message) << codec::dumps(c.value).substr(0, 160);
  }
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::instructions

namespace brindlecoast::service::optimizer::instructions {
namespace {

// Generated instruction lists with shared blocks, odd blank lines and
// metadata: the report either carries the input unchanged or a packed value
// that unpacks to exactly the input, members in place.
TEST(InstructionDictionary, RoundTripProperty) {
  std::mt19937 rng(31);
  // The empty block adds two spaces to the content. Between two single line breaks these form "\n
  // \n", so a blank line can arise where neither delimiter is one.
  const std::vector<std::string> blocks = {"Always answer in English and keep the tone neutral.",
                                           "Never run destructive commands without asking the user first.",
                                           "short", "", "Cite file paths as path:line when you refer to code.",
                                           "Pr\u00e9f\u00e9rez les petits diffs \U0001F600 et les tests cibl\u00e9s."};
  const std::vector<std::string> delimiters = {"\n\n", "\n \t\n", "\n", "\r\n\r\n", "\n\n\n"};
  int transformed = 0;
  for (int round = 0; round < 200; ++round) {
    JsonArray messages;
    // Between 0 and 6 messages of 0 to 7 blocks each, so empty lists and empty contents come up as
    // well.
    for (int m = static_cast<int>(rng() % 7); m > 0; --m) {
      std::string content;
      for (int b = static_cast<int>(rng() % 8); b > 0; --b) {
        const std::string& block = blocks[rng() % blocks.size()];
        content += block + " " + block + " " + block + delimiters[rng() % delimiters.size()];
      }
      JsonObject message;
      // The name goes before the role and cache_control after the content, each in about a third
      // of the messages, so that the content has to return to its place among varying neighbours.
      if (rng() % 3 == 0) message.set("name", Json("rules-" + std::to_string(m)));
      message.set("role", Json(rng() % 2 ? "system" : "developer"));
      message.set("content", Json(content));
      if (rng() % 3 == 0) message.set("cache_control", Json::object({{"type", "ephemeral"}}));
      messages.emplace_back(std::move(message));
    }
    const Json input(std::move(messages));
    const Json report = pack(input);
    if (report.at("transformed").as_bool()) {
      ++transformed;
      // The assertions stop the test at the first mismatch, with the input that caused it printed.
      ASSERT_TRUE(unpack(report.at("representation")).identical(input)) << codec::dumps(input);
      ASSERT_LT(report.at("output_tokens").as_int(), report.at("input_tokens").as_int());
    } else {
      ASSERT_TRUE(report.at("representation").identical(input));
      ASSERT_EQ(report.at("output_tokens"), report.at("input_tokens"));
    }
  }
  // More than 40 of the 200 rounds must be packed. If pack returned its input each time, the
  // checks above would pass without unpack being called.
  EXPECT_GT(transformed, 40);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::instructions
