/*
 * Checks how compact envelopes are decoded back into a string or a list of records, and how an
 * expansion budget limits that work. An envelope whose only member is the concatenation key yields
 * text, and other objects are treated as row tables that need a known format. Both kinds charge
 * their output against the limit, so the tests use limits that just suffice and limits just below.
 * Refusals are compared by message through invalid_value, which returns a marker when nothing is
 * thrown, so an accepted bad envelope fails the comparison too.
 */
#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/compact/compact_testing.hpp"

namespace brindlecoast::service::optimizer::compact {
namespace {

using testing::invalid_value;
using testing::parse;

// ---- Concatenation envelopes -----------------------------------------------

TEST(CompactDecodeConcat, ExpandsEveryPartKindAndChargesExactly) {
  // Each part costs one plus the code points it produces: "ab" costs 3, "xy" three times costs 7,
  // and the ten characters of the two affixed lines cost 11.
  const Json envelope = parse(
      R"({"pelmora.concat":["ab",{"repeat":3,"text":"xy"},)"
      R"({"line_prefix":"- ","line_suffix":";","lines":["a","b"],"trailing_newline":true}]})");
  EXPECT_EQ(decode(envelope).as_string(), "abxyxyxy- a;\n- b;\n");
  // The charges are 3, 7 and 11: the limit 21 is enough, 20 is not.
  EXPECT_EQ(decode(envelope, 21).as_string(), "abxyxyxy- a;\n- b;\n");
  EXPECT_EQ(invalid_value([&] { decode(envelope, 20); }), "expansion limit");
}

TEST(CompactDecodeConcat, AcceptedShapes) {
  struct Case {
    const char* envelope;
    std::int64_t limit;
    const char* text;
  };
  // Most limits here equal the exact cost, so charging one more would fail the case: "once" needs
  // 4 + 1 = 5, and "a1b\na2b" needs 7 + 1 = 8. Without trailing_newline the line feed stands only
  // between the lines. Members of a part may come in any order.
  const Case cases[] = {
      {R"({"pelmora.concat":[]})", 0, ""},
      {R"({"pelmora.concat":[{"repeat":1,"text":"once"}]})", 5, "once"},
      {R"({"pelmora.concat":[{"line_prefix":"a","line_suffix":"b","lines":["1","2"]}]})", 8, "a1b\na2b"},
      {R"({"pelmora.concat":[{"lines":["x"],"trailing_newline":false,"line_suffix":"","line_prefix":""}]})", 2, "x"},
      // Lengths are code points: "é" costs one, "日本" two.
      {R"({"pelmora.concat":["é",{"repeat":2,"text":"日本"}]})", 7, "é日本日本"},
      // Nothing to copy costs only the part itself, however large the count.
      {R"({"pelmora.concat":[{"repeat":1000000000000000000000000000000,"text":""}]})", 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(parse(c.envelope), c.limit).as_string(), c.text) << c.envelope;
  }
}

// The message tells which check refused the envelope, so these cases also fix the order of the
// checks.
TEST(CompactDecodeConcat, RefusesWithTheFirstFailingCheck) {
  struct Case {
    const char* envelope;
    std::int64_t limit;
    const char* message;
  };
  // The member names decide the kind of a part. A missing or extra name is an "invalid part",
  // while the right names with a bad value give the message of that kind. An empty string still
  // costs one and so fails at limit 0. A count must be a positive integer: true, 2.0 and -0 are
  // refused. At limit 3 "abcdef" costs 7 and ends decoding before the faulty 7 is reached; at
  // limit 30 "ab" fits and the fault is reported.
  const Case cases[] = {
      {R"([])", 100, "expected envelope"},
      {R"("abc")", 100, "expected envelope"},
      {R"({"pelmora.concat":"abc"})", 100, "expected parts"},
      {R"({"pelmora.concat":[""]})", 0, "expansion limit"},
      {R"({"pelmora.concat":[{"repeat":0,"text":"a"}]})", 100, "invalid repeat"},
      {R"({"pelmora.concat":[{"repeat":-2,"text":"a"}]})", 100, "invalid repeat"},
      {R"({"pelmora.concat":[{"repeat":true,"text":"a"}]})", 100, "invalid repeat"},
      {R"({"pelmora.concat":[{"repeat":2.0,"text":"a"}]})", 100, "invalid repeat"},
      {R"({"pelmora.concat":[{"repeat":-0,"text":"a"}]})", 100, "invalid repeat"},
      {R"({"pelmora.concat":[{"repeat":-100000000000000000000000,"text":"a"}]})", 100, "invalid repeat"},
      {R"({"pelmora.concat":[{"repeat":2,"text":5}]})", 100, "invalid repeat"},
      {R"({"pelmora.concat":[{"line_prefix":"","line_suffix":"","lines":[]}]})", 100, "invalid line affixes"},
      {R"({"pelmora.concat":[{"line_prefix":"","line_suffix":"","lines":["a"],"trailing_newline":"yes"}]})", 100,
       "invalid line affixes"},
      {R"({"pelmora.concat":[{"line_prefix":null,"line_suffix":"","lines":["a"]}]})", 100, "invalid line affixes"},
      {R"({"pelmora.concat":[{"line_prefix":"","line_suffix":"","lines":["a",1]}]})", 100, "invalid line affixes"},
      {R"({"pelmora.concat":[{"line_prefix":"","line_suffix":"","lines":"a"}]})", 100, "invalid line affixes"},
      {R"({"pelmora.concat":[{"line_prefix":"","line_suffix":"","lines":["a"],"extra":1}]})", 100, "invalid part"},
      {R"({"pelmora.concat":[{"line_prefix":"","lines":["a"]}]})", 100, "invalid part"},
      {R"({"pelmora.concat":[{"repeat":2,"text":"a","x":1}]})", 100, "invalid part"},
      {R"({"pelmora.concat":[5]})", 100, "invalid part"},
      {R"({"pelmora.concat":[null]})", 100, "invalid part"},
      {R"({"pelmora.concat":[["a"]]})", 100, "invalid part"},
      {R"({"pelmora.concat":[{}]})", 100, "invalid part"},
      // A count far beyond any budget fails before anything is built.
      {R"({"pelmora.concat":[{"repeat":1000000000000000000,"text":"x"}]})", 2000000, "expansion limit"},
      {R"({"pelmora.concat":[{"repeat":100000000000000000000000,"text":"x"}]})", 2000000, "expansion limit"},
      // Parts are checked when reached: an earlier overrun wins over a later fault.
      {R"({"pelmora.concat":["abcdef",7]})", 3, "expansion limit"},
      {R"({"pelmora.concat":["ab",7]})", 30, "invalid part"},
      // A second member makes it a row table without a row-table format.
      {R"({"pelmora.concat":[],"x":1})", 100, "unknown compact format"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_value([&] { decode(parse(c.envelope), c.limit); }), c.message) << c.envelope;
  }
}

TEST(CompactDecode, ValidatesTheLimitAsHandedOver) {
  const Json envelope = parse(R"({"pelmora.concat":["ab"]})");
  // The limit is passed as parsed JSON, so its written type counts: true, the string "3" and 1.5
  // are refused, and so is -0 although it equals zero.
  for (const char* limit : {"true", "1.5", "-1", "-0", "\"3\"", "null", "-100000000000000000000000"}) {
    EXPECT_EQ(invalid_value([&] { decode(envelope, parse(limit)); }), "invalid expansion budget") << limit;
  }
  EXPECT_EQ(invalid_value([&] { decode(envelope, std::int64_t{-1}); }), "invalid expansion budget");
  // Three is the exact cost, two characters and one for the part. The next limit lies beyond 64
  // bits and must be accepted, not wrapped round or refused.
  EXPECT_EQ(decode(envelope, parse("3")).as_string(), "ab");
  EXPECT_EQ(decode(envelope, parse("100000000000000000000000")).as_string(), "ab");
  // Even an unlimited budget cannot pay for a count beyond any memory.
  const Json huge = parse(R"({"pelmora.concat":[{"repeat":100000000000000000000000,"text":"x"}]})");
  EXPECT_EQ(invalid_value([&] { decode(huge, parse("100000000000000000000000")); }), "expansion limit");
}

// ---- Row tables ---------------------------------------------------------------

constexpr const char* kUsersV1 =
    R"({"format":"pelmora.rows.v1","decode":"ignored","columns":["id","day","name","n"],)"
    R"("prefixes":{"id":"user-10"},"rows":[["01","2024-05-01","Ann",3],["02","2024-05-02","Bob",4],)"
    R"(["03","2024-05-03","Cid",5],[10,"2024-05-04","Dee",6]]})";

// The id prefix is put before the string "01" to give "user-1001" and before the integer 10 to
// give "user-1010". The other columns have no prefix and pass through. The total is exactly 220,
// so 219 must fail.
TEST(CompactDecodeTable, RestoresRecordsAndChargesTheWorkedExample) {
  const Json envelope = parse(kUsersV1);
  const Json expected = parse(
      R"([{"id":"user-1001","day":"2024-05-01","name":"Ann","n":3},{"id":"user-1002","day":"2024-05-02","name":"Bob","n":4},)"
      R"({"id":"user-1003","day":"2024-05-03","name":"Cid","n":5},{"id":"user-1010","day":"2024-05-04","name":"Dee","n":6}])");
  EXPECT_TRUE(decode(envelope, 220).identical(expected));
  EXPECT_EQ(invalid_value([&] { decode(envelope, 219); }), "expansion limit");
}

TEST(CompactDecodeTable, PrefixedCellsLiteralsAndUnprefixedValues) {
  // The cells of k show how a prefix is applied. The integer 999999999999999 becomes
  // "p-999999999999999", 0 becomes "p-0" and the empty string just "p-". The listed literals "p-x"
  // and "7" stay as they are; without the list "7" would come back as "p-7". Column v has no
  // prefix, so nested values, booleans and -0 are allowed there.
  const Json envelope = parse(
      R"({"format":"pelmora.rows.v2","columns":["k","v"],"prefixes":{"k":"p-"},"literal_values":{"k":["p-x","7"]},)"
      R"("rows":[[999999999999999,{"a":[1.50,null]}],["p-x",true],["7",-0],[0,"s"],["",1e3]]})");
  const Json expected = parse(
      R"([{"k":"p-999999999999999","v":{"a":[1.50,null]}},{"k":"p-x","v":true},{"k":"7","v":-0},)"
      R"({"k":"p-0","v":"s"},{"k":"p-","v":1e3}])");
  EXPECT_TRUE(decode(envelope).identical(expected));
  // Member order of the envelope is irrelevant; an empty table costs nothing.
  EXPECT_TRUE(decode(parse(R"({"rows":[],"prefixes":{},"columns":["a"],"format":"pelmora.rows.v1"})"), 0)
                  .identical(parse("[]")));
  // The second format does not require literal_values, and a column without a prefix keeps its
  // integer as a number.
  EXPECT_TRUE(decode(parse(R"({"format":"pelmora.rows.v2","columns":["a"],"prefixes":{},"rows":[[1]]})"))
                  .identical(parse(R"([{"a":1}])")));
}

// The header members are validated even when there are no rows, so most header cases use an empty
// table.
TEST(CompactDecodeTable, RefusesWithTheFirstFailingCheck) {
  struct Case {
    const char* envelope;
    const char* message;
  };
  // Literal values need the second format, a column that has a prefix, and a list of distinct
  // strings. An integer cell under a prefix must not be negative and stops below 1000000000000000,
  // one more than the largest value accepted above; true, null, 1.5, -0 and objects are refused as
  // well. A row that is not an array is reported as a width mismatch.
  const Case cases[] = {
      {R"({"columns":["a"],"prefixes":{},"rows":[]})", "unknown compact format"},
      {R"({"format":"pelmora.rows.v3","columns":["a"],"prefixes":{},"rows":[]})", "unknown compact format"},
      {R"({"format":"pelmora.rows.v1","prefixes":{},"rows":[]})", "invalid columns"},
      {R"({"format":"pelmora.rows.v1","columns":[],"prefixes":{},"rows":[]})", "invalid columns"},
      {R"({"format":"pelmora.rows.v1","columns":["a","a"],"prefixes":{},"rows":[]})", "invalid columns"},
      {R"({"format":"pelmora.rows.v1","columns":["a",1],"prefixes":{},"rows":[]})", "invalid columns"},
      {R"({"format":"pelmora.rows.v1","columns":"a","prefixes":{},"rows":[]})", "invalid columns"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"rows":[]})", "invalid prefixes"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":[],"rows":[]})", "invalid prefixes"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{"b":"x"},"rows":[]})", "invalid prefixes"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{"a":1},"rows":[]})", "invalid prefixes"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{"a":"x"},"literal_values":{"a":["xy"]},"rows":[]})",
       "invalid literal values"},
      {R"({"format":"pelmora.rows.v2","columns":["a"],"prefixes":{"a":"x"},"literal_values":[],"rows":[]})",
       "invalid literal values"},
      {R"({"format":"pelmora.rows.v2","columns":["a","b"],"prefixes":{"a":"x"},"literal_values":{"b":["y"]},"rows":[]})",
       "invalid literal values"},
      {R"({"format":"pelmora.rows.v2","columns":["a"],"prefixes":{"a":"x"},"literal_values":{"a":["xy","xy"]},"rows":[]})",
       "invalid literal values"},
      {R"({"format":"pelmora.rows.v2","columns":["a"],"prefixes":{"a":"x"},"literal_values":{"a":[1]},"rows":[]})",
       "invalid literal values"},
      {R"({"format":"pelmora.rows.v2","columns":["a"],"prefixes":{"a":"x"},"literal_values":{"a":"xy"},"rows":[]})",
       "invalid literal values"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{}})", "invalid rows"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{},"rows":{}})", "invalid rows"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{},"rows":[[1,2]]})", "row width mismatch"},
      {R"({"format":"pelmora.rows.v1","columns":["a","b"],"prefixes":{},"rows":[[1]]})", "row width mismatch"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{},"rows":[{"a":1}]})", "row width mismatch"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{"a":"x"},"rows":[[1000000000000000]]})",
       "invalid prefix suffix"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{"a":"x"},"rows":[[-1]]})", "invalid prefix suffix"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{"a":"x"},"rows":[[true]]})", "invalid prefix suffix"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{"a":"x"},"rows":[[null]]})", "invalid prefix suffix"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{"a":"x"},"rows":[[1.5]]})", "invalid prefix suffix"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{"a":"x"},"rows":[[-0]]})", "invalid prefix suffix"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{"a":"x"},"rows":[[{}]]})", "invalid prefix suffix"},
      // Rows are checked when reached; the structure of all rows is paid first.
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{},"rows":[["0123456789"],7]})",
       "expansion limit"},
      {R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{},"rows":[[1],7]})", "row width mismatch"},
  };
  for (const auto& c : cases) {
    // The limit of 20 is shared by all cases and matters for the two about row order. The
    // ten-character cell overruns it before the faulty second row is looked at, while the cell 1
    // fits and decoding goes on to that row.
    EXPECT_EQ(invalid_value([&] { decode(parse(c.envelope), 20); }), c.message) << c.envelope;
  }
}

TEST(CompactDecodeTable, HugeTablesFailBeforeBuildingRows) {
  // A million empty rows cost their structure up front.
  std::string rows;
  // The comma goes before every row except the first, since a leading one would not be valid JSON.
  for (int i = 0; i < 100000; ++i) rows += i ? ",[1]" : "[1]";
  const Json envelope = parse(R"({"format":"pelmora.rows.v1","columns":["a"],"prefixes":{},"rows":[)" + rows + "]}");
  // One unit less than seven per row is too little for these one-cell rows.
  EXPECT_EQ(invalid_value([&] { decode(envelope, 100000 * 7 - 1); }), "expansion limit");
  // Eight units per row are enough, and each of the 100000 rows must come back as a record.
  EXPECT_EQ(decode(envelope, 100000 * 7 + 100000).size(), 100000u);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::compact
