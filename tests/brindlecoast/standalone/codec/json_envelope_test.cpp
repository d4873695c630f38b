/*
 * Checks how encode_json packs a JSON value: lists of like objects become tables, and long
 * repeated texts move into a dictionary with numbered references left in their place. Packing
 * checks go through packed(), which encodes, decodes again, compares with the input and then
 * returns the data and dictionary as one text for an exact match. Checks of refusals call the
 * codec through failure_of instead, which turns an exception into comparable text and gives "ok"
 * when there is none. Each test builds its own values, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/standalone/codec/codec_testing.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using testing::failure_of;
using testing::J;

// A text of `chars` characters that counts many tokens.
std::string long_text(std::size_t chars, char tag = 'w') {
  // Numbered words keep the text varied: long_text(5) builds "w0 w1 " and cuts it to "w0 w1". The
  // cut may fall inside a word, but the length is exact, which the 120-character check relies on.
  std::string s;
  for (int i = 0; s.size() < chars; ++i) s += std::string(1, tag) + std::to_string(i % 97) + " ";
  return s.substr(0, chars);
}

// Gives the text with its JSON quotes, so the same piece can be spliced into an input document and
// into the expected wire text.
std::string q(const std::string& s) { return dumps(Json(s)); }

// The envelope's "data" and "dictionary" as wire text, after checking that
// it decodes back to the value.
std::string packed(const Json& value, bool dictionary = true, const Tuning* tuning = nullptr) {
  const Json envelope = encode_json(value, dictionary, tuning);
  // A failed round trip is reported without stopping, so the caller still compares the wire text.
  EXPECT_EQ(decode(envelope), value);
  std::string out = dumps(envelope.at("data"));
  // The suffix appears only if the envelope has a dictionary member, so an expected text without "
  // dict=" also proves that none was written.
  if (const Json* d = envelope.find("dictionary")) out += " dict=" + dumps(*d);
  return out;
}

TEST(JsonEnvelope, EnvelopeMembersInOrder) {
  EXPECT_EQ(dumps(encode_json(Json("just text"))),
            R"({"format":"morrowgather.json.v3","decode":"Map each $table column onto every row. )"
            R"(Replace {\"@mg\":i} with dictionary[i]. All rows and duplicates are retained.","data":"just text"})");
}

TEST(JsonEnvelope, SharesLongRepeatedValues) {
  const std::string x = long_text(200, 'x');
  const std::string y = long_text(200, 'y');
  // Stops the test here if a text is too short in tokens; otherwise the sharing checks below would
  // fail for a reason unrelated to sharing.
  ASSERT_GT(tokens(x), 48u);
  ASSERT_GT(tokens(y), 48u);
  EXPECT_EQ(packed(J(R"({"a":)" + q(x) + R"(,"b":)" + q(x) + "}")), R"({"a":{"@mg":0},"b":{"@mg":0}} dict=[)" + q(x) + "]");
  // A key is not a leaf.
  EXPECT_EQ(packed(J("{" + q(x) + R"(:)" + q(x) + "}")), "{" + q(x) + ":" + q(x) + "}");
  // Order of first occurrence in the depth-first walk.
  EXPECT_EQ(packed(J(R"({"a":[)" + q(x) + "," + q(y) + R"(],"b":)" + q(y) + R"(,"c":)" + q(x) + "}")),
            R"({"a":[{"@mg":0},{"@mg":1}],"b":{"@mg":1},"c":{"@mg":0}} dict=[)" + q(x) + "," + q(y) + "]");
  // Without the dictionary nothing is shared.
  EXPECT_EQ(packed(J("[" + q(x) + "," + q(x) + "]"), false), "[" + q(x) + "," + q(x) + "]");
}

TEST(JsonEnvelope, SharingGatesAreStrict) {
  const std::string exactly120 = long_text(120);
  // A length of exactly 120 is not enough, even though the text occurs twice.
  EXPECT_EQ(packed(J("[" + q(exactly120) + "," + q(exactly120) + "]")), "[" + q(exactly120) + "," + q(exactly120) + "]");

  const std::string x = long_text(300);
  // Starts from a complete tuning and changes one gate, since a non-empty map that lacks a gate
  // makes encoding fail.
  const auto with_min_tokens = [](std::size_t n) {
    Tuning t = service::tuning::conservative();
    t.set("dict_min_tokens", Json(static_cast<long long>(n)));
    return t;
  };
  const Json twice = J("[" + q(x) + "," + q(x) + "]");
  // The token count must exceed the gate: a gate equal to the count leaves both texts in place,
  // and one token less shares them.
  const Tuning at_count = with_min_tokens(tokens(x));
  EXPECT_EQ(packed(twice, true, &at_count), "[" + q(x) + "," + q(x) + "]");
  const Tuning below_count = with_min_tokens(tokens(x) - 1);
  EXPECT_EQ(packed(twice, true, &below_count), R"([{"@mg":0},{"@mg":0}] dict=[)" + q(x) + "]");
}

TEST(JsonEnvelope, Tables) {
  struct Case {
    const char* name;
    const char* value;
    const char* data;
  };
  // A table needs at least four rows, all of them objects with the same non-empty set of keys;
  // otherwise the list stays and its items are packed singly. Cells follow the first row's
  // columns, so {"b":3,"a":4} under ["a","b"] becomes [4,3]. That row's own member order is lost,
  // and the round trip holds because Json equality ignores it.
  const Case cases[] = {
      {"three rows stay a list", R"([{"a":1},{"a":2},{"a":3}])", R"([{"a":1},{"a":2},{"a":3}])"},
      {"four rows", R"([{"a":1},{"a":2},{"a":3},{"a":3}])", R"({"$table":["a"],"rows":[[1],[2],[3],[3]]})"},
      {"extra key", R"([{"a":1},{"a":2},{"a":3},{"a":4,"b":5}])", R"([{"a":1},{"a":2},{"a":3},{"a":4,"b":5}])"},
      {"missing key", R"([{"a":1,"b":1},{"a":2,"b":1},{"a":3},{"a":4,"b":5}])",
       R"([{"a":1,"b":1},{"a":2,"b":1},{"a":3},{"a":4,"b":5}])"},
      {"empty objects", R"([{},{},{},{}])", R"([{},{},{},{}])"},
      {"a text among objects", R"([{"a":1},{"a":2},"x",{"a":4}])", R"([{"a":1},{"a":2},"x",{"a":4}])"},
      {"member order follows the first row", R"([{"a":1,"b":2},{"b":3,"a":4},{"b":5,"a":6},{"b":7,"a":8}])",
       R"({"$table":["a","b"],"rows":[[1,2],[4,3],[6,5],[8,7]]})"},
      {"nested table in a cell", R"([{"k":[{"z":1},{"z":2},{"z":3},{"z":4}]},{"k":1},{"k":2},{"k":3}])",
       R"({"$table":["k"],"rows":[[{"$table":["z"],"rows":[[1],[2],[3],[4]]}],[1],[2],[3]]})"},
      {"objects of a failed table are packed one by one",
       R"([{"t":[{"z":1},{"z":2},{"z":3},{"z":4}]},1,2,3])",
       R"([{"t":{"$table":["z"],"rows":[[1],[2],[3],[4]]}},1,2,3])"},
      {"scalars and lexemes kept", R"([{"n":1.50},{"n":-0},{"n":1E+05},{"n":null}])",
       R"({"$table":["n"],"rows":[[1.50],[-0],[1E+05],[null]]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(packed(J(c.value)), c.data);
    // Tables do not depend on the dictionary, so switching it off must give the same text.
    EXPECT_EQ(packed(J(c.value), false), c.data);
  }
}

TEST(JsonEnvelope, SharedTextsInsideTables) {
  const std::string x = long_text(250);
  const std::string column = long_text(300, 'c');
  const std::string rows = "[{" + q(column) + ":" + q(x) + "},{" + q(column) + ":1},{" + q(column) + ":2},{" +
                           q(column) + ":" + q(x) + "}]";
  // The long column name is written once and never replaced.
  EXPECT_EQ(packed(J(rows)),
            R"({"$table":[)" + q(column) + R"(],"rows":[[{"@mg":0}],[1],[2],[{"@mg":0}]]} dict=[)" + q(x) + "]");
}

TEST(JsonEnvelope, ReservedKeysAreRefusedAnywhere) {
  const char* values[] = {
      R"({"@mg":1})",
      R"({"a":[{"b":{"$table":[]}}]})",
      R"([{"a":1},{"a":2},{"a":3},{"a":4,"@mg":0}])",
      R"([{"$table":1},{"$table":2},{"$table":3},{"$table":4}])",
  };
  for (const char* v : values) {
    SCOPED_TRACE(v);
    // The encoder writes these keys itself, so a decoder could not tell them from input. The key
    // alone decides, at any depth, in rows that would form a table, and with the dictionary on or
    // off.
    EXPECT_EQ(failure_of([&] { encode_json(J(v)); }), "InvalidValue: reserved encoding key");
    EXPECT_EQ(failure_of([&] { encode_json(J(v), false); }), "InvalidValue: reserved encoding key");
  }
  // Reserved names as values are fine.
  EXPECT_EQ(packed(J(R"({"k":"@mg","x":["$table"]})")), R"({"k":"@mg","x":["$table"]})");
}

TEST(JsonEnvelope, LeavesInDepthFirstOrder) {
  std::vector<std::string> seen;
  // Keys, numbers and null are passed over, and "c" inside the nested object comes before the
  // later "d". Dictionary indexes follow the same order.
  string_leaves(J(R"({"k":"a","l":[["b",{"m":"c"}],1,"d"],"n":null,"o":"e"})"),
                [&](const std::string& s) { seen.push_back(s); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(JsonEnvelope, TuningGates) {
  const std::string x = long_text(200);
  const Json twice = J("[" + q(x) + "," + q(x) + "]");
  const Tuning empty;
  EXPECT_EQ(packed(twice, true, &empty), packed(twice));
  // A map without the gates fails only once a repeated text reaches them.
  Tuning other;
  // One unrelated entry is enough to make the map count as given, so the defaults used for an
  // empty map no longer apply.
  other.insert("min_payload_bytes", Json(10));
  EXPECT_EQ(failure_of([&] { encode_json(twice, true, &other); }), "MissingKey: dict_min_chars");
  EXPECT_EQ(failure_of([&] { encode_json(J(R"(["a","b"])"), true, &other); }), "ok");
  EXPECT_EQ(failure_of([&] { encode_json(twice, false, &other); }), "ok");
}

TEST(JsonEnvelope, DeepValues) {
  // Builds 200 lists inside one another. packed() cannot be used for this value because it insists
  // on decoding.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Json value = J(deep);
  // Encodes, but the decoder's nesting limit refuses it: the chooser drops it.
  const Json envelope = encode_json(value);
  EXPECT_EQ(failure_of([&] { decode(envelope); }), "InvalidValue: encoding nested too deeply");
}

}  // namespace
}  // namespace brindlecoast::standalone::codec
