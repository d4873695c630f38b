/*
 * Drives `decode` with small hand-written envelopes and compares what comes out, value or failure,
 * with one expected string. Each table row goes through `check`, which parses the envelope, and
 * `outcome`, which folds both possible endings into text. The tables cover recognising an
 * envelope, charging output against the limit, JSON data with references and tables, and the text
 * encodings. Many rows hold two mistakes at once, and so fix the order in which `decode` looks for
 * them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "brindlecoast/standalone/codec/codec_testing.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using testing::failure_of;
using testing::J;

// One row of a table. The envelope is parsed before `outcome` starts to catch failures, so it must
// be valid JSON; a typing slip there escapes as an exception instead of being compared.
struct Case {
  const char* name;
  const char* envelope;  // JSON text
  std::int64_t limit;
  // "=<wire JSON of the result>", "<Kind>: <message>", or "<Kind>" when the
  // wording is not part of the contract.
  const char* expected;
};

// Turns either ending into one string. The leading "=" keeps a decoded value apart from a failure:
// the text ab becomes `="ab"`, while a refusal starts with its kind. Failures of a type that
// `failure_of` does not catch pass through.
std::string outcome(const Json& envelope, std::int64_t limit) {
  std::string result;
  const std::string failure = failure_of([&] { result = "=" + dumps(decode(envelope, limit)); });
  return failure == "ok" ? result : failure;
}

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const std::string got = outcome(J(c.envelope), c.limit);
  const std::string expected = c.expected;
  // An expected string without a colon is compared with the part of the outcome before its first
  // colon. A success such as `="x"` has no colon either, but then `kind_of` returns the whole
  // string and the comparison is still exact.
  if (expected.find(':') == std::string::npos) {
    EXPECT_EQ(testing::kind_of(got), expected) << got;
  } else {
    EXPECT_EQ(got, expected);
  }
}

// Stops right after the encoding key, so a row continues with the encoding's value, the remaining
// members and the closing brace. Adjacent literals are joined into one JSON text.
#define TXT R"({"format":"morrowgather.text.v3","encoding":)"
// Stops after the comma behind the format, so a row adds at least one member and the closing
// brace.
#define JSN R"({"format":"morrowgather.json.v3",)"

// Roomy enough that the limit decides nothing in the small rows; only the enormous repeat counts
// run into it.
constexpr std::int64_t kBig = 2000000;

TEST(Decode, RecognisesEnvelopes) {
  // Anything but an object is refused as not being an envelope, including an envelope that arrives
  // as JSON text, which is not parsed a second time. An absent format and a wrong one both read as
  // an unknown encoding. The encoding member differs: a wrong value is unknown, but an absent one
  // is a MissingKey.
  const Case cases[] = {
      {"list", "[1]", kBig, "InvalidValue: expected encoding envelope"},
      {"null", "null", kBig, "InvalidValue: expected encoding envelope"},
      {"envelope as JSON text", R"("{\"format\":\"morrowgather.json.v3\",\"data\":1}")", kBig,
       "InvalidValue: expected encoding envelope"},
      {"no format", "{}", kBig, "InvalidValue: unknown encoding"},
      {"other format", R"({"format":"morrowgather.json.v2","data":1})", kBig, "InvalidValue: unknown encoding"},
      {"format not a text", R"({"format":3,"data":1})", kBig, "InvalidValue: unknown encoding"},
      {"concat beside other keys is not a concatenation", R"({"pelmora.concat":[],"x":1})", kBig,
       "InvalidValue: unknown encoding"},
      {"unknown text encoding", TXT R"("zip","runs":[]})", kBig, "InvalidValue: unknown encoding"},
      {"encoding not a text", TXT R"(1,"runs":[]})", kBig, "InvalidValue: unknown encoding"},
      {"encoding missing", R"({"format":"morrowgather.text.v3","runs":[]})", kBig, "MissingKey"},
      {"data missing", R"({"format":"morrowgather.json.v3"})", kBig, "MissingKey"},
      {"decode member ignored", JSN R"("decode":5,"data":"x"})", kBig, R"(="x")"},
  };
  for (const Case& c : cases) check(c);
}

// The rows come mostly in pairs, one with exactly enough budget and one with a unit less, so a
// change to any single charge breaks one of the two.
TEST(Decode, ChargesEveryCharacterAgainstTheLimit) {
  // Text costs its code points: "é😀" twice is 4, although it takes 12 bytes in UTF-8. JSON costs 1
  // per value plus the length of texts and keys, so {"ab":"cd"} costs 1 + 2 + 1 + 2 = 6. Two
  // references to "abcd" in a list cost 1 + 2 * (1 + 4) = 11. The one-row table costs 1 for
  // itself, 3 for its column names, 1 for the number and 2 for "x", which is 7.
  const Case cases[] = {
      {"text exactly at the limit", TXT R"("line_runs","runs":[["ab",2]]})", 4, R"(="abab")"},
      {"one character over", TXT R"("line_runs","runs":[["ab",2]]})", 3,
       "InvalidValue: decoded evidence exceeds limit"},
      {"limits count code points", TXT R"("line_runs","runs":[["é😀",2]]})", 4, R"(="é😀é😀")"},
      {"empty runs with no budget", TXT R"("line_runs","runs":[]})", 0, R"(="")"},
      {"JSON data costs one per value", JSN R"("data":null})", 0, "InvalidValue: decoded evidence exceeds limit"},
      {"JSON text costs 1 + length", JSN R"("data":"abc"})", 4, R"(="abc")"},
      {"JSON text one short", JSN R"("data":"abc"})", 3, "InvalidValue: decoded evidence exceeds limit"},
      {"object: 1 + key + 1 + value", JSN R"("data":{"ab":"cd"}})", 6, R"(={"ab":"cd"})"},
      {"object one short", JSN R"("data":{"ab":"cd"}})", 5, "InvalidValue: decoded evidence exceeds limit"},
      {"each reference pays its entry", JSN R"("data":[{"@mg":0},{"@mg":0}],"dictionary":["abcd"]})", 11,
       R"(=["abcd","abcd"])"},
      {"references one short", JSN R"("data":[{"@mg":0},{"@mg":0}],"dictionary":["abcd"]})", 10,
       "InvalidValue: decoded evidence exceeds limit"},
      {"table pays column names per row", JSN R"("data":{"$table":["a","bc"],"rows":[[1,"x"]]}})", 7,
       R"(=[{"a":1,"bc":"x"}])"},
      {"table one short", JSN R"("data":{"$table":["a","bc"],"rows":[[1,"x"]]}})", 6,
       "InvalidValue: decoded evidence exceeds limit"},
      {"negative limit fails the first charge", TXT R"("line_runs","runs":[["",1]]})", -1,
       "InvalidValue: decoded evidence exceeds limit"},
      {"huge repeat refused before building", TXT R"("line_runs","runs":[["x",1000000000000]]})", kBig,
       "InvalidValue: decoded evidence exceeds limit"},
      {"repeat beyond 64 bits", TXT R"("line_runs","runs":[["x",100000000000000000000000]]})", kBig,
       "InvalidValue: decoded evidence exceeds limit"},
      {"length times count overflows", TXT R"("line_runs","runs":[["xyz",9223372036854775807]]})",
       INT64_MAX, "InvalidValue: decoded evidence exceeds limit"},
      {"empty text any number of times", TXT R"("line_runs","runs":[["",100000000000000000000000]]})", 0,
       R"(="")"},
  };
  // In the overflow row, 3 * (2^63 - 1) wrapped to 64 bits would be 2^63 - 3, two below the limit
  // of INT64_MAX, and would pass; the charge must be compared without wrapping. Counts too big for
  // 64 bits are reported as exceeding the limit, not as invalid, and an empty text may carry one
  // because it costs nothing.
  for (const Case& c : cases) check(c);
}

TEST(Decode, JsonEnvelope) {
  // An object is a reference only when `@mg` is its sole key; beside another key it is ordinary
  // data. The position must be a plain non-negative integer within the dictionary, so true, 1.0
  // and even -0 are refused. Tables are checked in a fixed order: the columns first, then the
  // presence of `rows`, then the shape of each row. Numbers keep their spelling, as 1.50 and 1E+05
  // show.
  const Case cases[] = {
      {"scalars stand for themselves", JSN R"("data":[1,-0,1.50,1E+05,true,null,"x"]})", kBig,
       R"(=[1,-0,1.50,1E+05,true,null,"x"])"},
      {"absent dictionary", JSN R"("data":{"@mg":0}})", kBig, "InvalidValue: invalid reference"},
      {"empty dictionary", JSN R"("data":{"@mg":0},"dictionary":[]})", kBig, "InvalidValue: invalid reference"},
      {"boolean reference", JSN R"("data":{"@mg":true},"dictionary":["a"]})", kBig, "InvalidValue: invalid reference"},
      {"fraction reference", JSN R"("data":{"@mg":1.0},"dictionary":["a","b"]})", kBig,
       "InvalidValue: invalid reference"},
      {"minus zero reference", JSN R"("data":{"@mg":-0},"dictionary":["a"]})", kBig, "InvalidValue: invalid reference"},
      {"negative reference", JSN R"("data":{"@mg":-1},"dictionary":["a"]})", kBig, "InvalidValue: invalid reference"},
      {"dictionary not a list", JSN R"("data":{"@mg":0},"dictionary":{"0":"a"}})", kBig,
       "InvalidValue: invalid reference"},
      {"entry not a text", JSN R"("data":{"@mg":0},"dictionary":[5]})", kBig, "InvalidValue: expected text"},
      {"@mg beside another key is an object", JSN R"("data":{"@mg":0,"x":1}})", kBig, R"(={"@mg":0,"x":1})"},
      {"nested references and tables", JSN R"("data":{"t":{"$table":["k"],"rows":[[{"@mg":0}],[{"$table":["z"],"rows":[[2]]}]]}},"dictionary":["long"]})",
       kBig, R"(={"t":[{"k":"long"},{"k":[{"z":2}]}]})"},
      {"empty columns", JSN R"("data":{"$table":[],"rows":[[],[]]}})", kBig, "=[{},{}]"},
      {"repeated column", JSN R"("data":{"$table":["a","a"],"rows":[]}})", kBig, "InvalidValue: invalid table columns"},
      {"column not a text", JSN R"("data":{"$table":["a",1],"rows":[]}})", kBig, "InvalidValue: invalid table columns"},
      {"columns not a list", JSN R"("data":{"$table":"a","rows":[]}})", kBig, "InvalidValue: invalid table columns"},
      {"columns checked before missing rows", JSN R"("data":{"$table":["a","a"]}})", kBig,
       "InvalidValue: invalid table columns"},
      {"good columns, no rows", JSN R"("data":{"$table":["a"]}})", kBig, "MissingKey: rows"},
      {"columns checked before rows", JSN R"("data":{"$table":["a","a"],"rows":5}})", kBig,
       "InvalidValue: invalid table columns"},
      {"row too wide", JSN R"("data":{"$table":["a"],"rows":[[1,2]]}})", kBig, "InvalidValue: table width mismatch"},
      {"object as row", JSN R"("data":{"$table":["a"],"rows":[{"a":1}]}})", kBig, "InvalidValue: table width mismatch"},
      {"rows not a list", JSN R"("data":{"$table":["a"],"rows":7}})", kBig, "InvalidValue: table width mismatch"},
      {"rows missing", JSN R"("data":{"$table":["a"]}})", kBig, "MissingKey"},
      {"other table members ignored", JSN R"("data":{"$table":["a"],"rows":[[1]],"x":2}})", kBig, R"(=[{"a":1}])"},
  };
  // In the nested row, column k receives "long" through a reference in the first record and a
  // whole inner table in the second, so cells are decoded like any other value.
  for (const Case& c : cases) check(c);
}

// Wraps the number 1 in `depth` lists as the data of a JSON envelope; a depth of 2 gives
// "data":[[1]].
std::string nested_list(int depth) {
  std::string s = JSN R"("data":)";
  s += std::string(static_cast<std::size_t>(depth), '[') + "1" + std::string(static_cast<std::size_t>(depth), ']');
  return s + "}";
}

TEST(Decode, NestingLimit) {
  // The innermost value of `depth` lists sits at depth `depth`.
  EXPECT_EQ(outcome(J(nested_list(100)), kBig), "=" + std::string(100, '[') + "1" + std::string(100, ']'));
  // With 101 lists the number sits at depth 101, one past the deepest level accepted.
  EXPECT_EQ(outcome(J(nested_list(101)), kBig), "InvalidValue: encoding nested too deeply");
  // Table cells count one level below the table object.
  const std::string in_table =
      JSN R"("data":)" + std::string(99, '[') + R"({"$table":["a"],"rows":[[[1]]]})" + std::string(99, ']') + "}";
  // The 99 outer lists put the table object at depth 99. Its cell [1] is then at 100 and the
  // number inside at 101, which is refused. The `rows` list and the row itself add no levels.
  EXPECT_EQ(outcome(J(in_table), kBig), "InvalidValue: encoding nested too deeply");
}

// Five encodings share one table, and each group starts with a working example followed by rows
// that break a single part of it. Where two parts are broken, the expected message shows which is
// examined first.
TEST(Decode, TextEncodings) {
  // A dictionary part without `repeat` counts once, so "x", three times "ab" and once more "ab"
  // give "xabababab". A reference's position is checked before its repeat, and even when the
  // repeat is zero. A template needs one segment more than the row has values, and that count is
  // checked before the values' types. Search groups put the path and a colon before every rest.
  // ANSI parts must number one more than `seq`, as the codes go between them.
  const Case cases[] = {
      // line_runs
      {"runs", TXT R"("line_runs","runs":[["a\n",2],["b",1],["x",0]]})", kBig, R"(="a\na\nb")"},
      {"negative count", TXT R"("line_runs","runs":[["x",-1]]})", kBig, "InvalidValue: invalid repeat count"},
      {"fraction count", TXT R"("line_runs","runs":[["x",2.0]]})", kBig, "InvalidValue: invalid repeat count"},
      {"boolean count", TXT R"("line_runs","runs":[["x",true]]})", kBig, "InvalidValue: invalid repeat count"},
      {"run text not a text", TXT R"("line_runs","runs":[[5,1]]})", kBig, "InvalidValue: expected text"},
      {"run of three", TXT R"("line_runs","runs":[["x",1,1]]})", kBig, "InvalidValue"},
      {"run that is a number", TXT R"("line_runs","runs":[5]})", kBig, "WrongType"},
      {"runs not a list", TXT R"("line_runs","runs":5})", kBig, "WrongType"},
      {"runs missing", TXT R"("line_runs"})", kBig, "MissingKey"},
      // dictionary
      {"parts", TXT R"("dictionary","dictionary":["ab"],"parts":["x",{"ref":0,"repeat":3},{"ref":0}]})", kBig,
       R"(="xabababab")"},
      {"repeat zero still checks the position", TXT R"("dictionary","dictionary":["ab"],"parts":[{"ref":1,"repeat":0}]})",
       kBig, "InvalidValue: invalid reference"},
      {"repeat zero", TXT R"("dictionary","dictionary":["ab"],"parts":[{"ref":0,"repeat":0}]})", kBig, R"(="")"},
      {"reference checked before repeat", TXT R"("dictionary","dictionary":[],"parts":[{"ref":0,"repeat":-1}]})",
       kBig, "InvalidValue: invalid reference"},
      {"bad repeat", TXT R"("dictionary","dictionary":["a"],"parts":[{"ref":0,"repeat":null}]})", kBig,
       "InvalidValue: invalid repeat count"},
      {"entry not a text", TXT R"("dictionary","dictionary":[1],"parts":[{"ref":0}]})", kBig,
       "InvalidValue: expected text"},
      {"dictionary needed only for references", TXT R"("dictionary","parts":["a","b"]})", kBig, R"(="ab")"},
      {"dictionary missing at a reference", TXT R"("dictionary","parts":["a",{"ref":0}]})", kBig, "MissingKey"},
      {"ref missing", TXT R"("dictionary","dictionary":["a"],"parts":[{"repeat":1}]})", kBig, "MissingKey"},
      {"part that is a number", TXT R"("dictionary","dictionary":["a"],"parts":[3]})", kBig, "WrongType"},
      // numeric_lines
      {"rows", TXT R"("numeric_lines","templates":[["took "," ms\n"],["x"]],"lines":[[0,"5"],"literal\n",[0,"-1.5"],[1]]})",
       kBig, R"(="took 5 ms\nliteral\ntook -1.5 ms\nx")"},
      {"arity before value types", TXT R"("numeric_lines","templates":[["a","b"]],"lines":[[0,1,2]]})", kBig,
       "InvalidValue: template arity mismatch"},
      {"value not a text", TXT R"("numeric_lines","templates":[["a","b"]],"lines":[[0,1]]})", kBig,
       "InvalidValue: expected text"},
      {"segment not a text", TXT R"("numeric_lines","templates":[["a",2]],"lines":[[0,"1"]]})", kBig,
       "InvalidValue: expected text"},
      {"template position out of range", TXT R"("numeric_lines","templates":[["a"]],"lines":[[1]]})", kBig,
       "InvalidValue: invalid reference"},
      {"empty row", TXT R"("numeric_lines","templates":[["a"]],"lines":[[]]})", kBig, "OutOfRange"},
      {"object row", TXT R"("numeric_lines","templates":[["a"]],"lines":[{}]})", kBig, "MissingKey"},
      {"number row", TXT R"("numeric_lines","templates":[["a"]],"lines":[7]})", kBig, "WrongType"},
      {"templates missing", TXT R"("numeric_lines","lines":[[0]]})", kBig, "MissingKey"},
      {"row charge is checked whole", TXT R"("numeric_lines","templates":[["ab","cd"]],"lines":[[0,"xy"]]})", 5,
       "InvalidValue: decoded evidence exceeds limit"},
      // search_groups
      {"groups", TXT R"("search_groups","entries":["head\n",["src/a.py",["1: x\n","2: y"]]]})", kBig,
       R"(="head\nsrc/a.py:1: x\nsrc/a.py:2: y")"},
      {"empty group", TXT R"("search_groups","entries":[["a",[]]]})", kBig, R"(="")"},
      {"rests not a list", TXT R"("search_groups","entries":[["a","x"]]})", kBig, "InvalidValue: invalid search group"},
      {"group of three", TXT R"("search_groups","entries":[["a",[],1]]})", kBig, "InvalidValue: invalid search group"},
      {"object entry", TXT R"("search_groups","entries":[{}]})", kBig, "InvalidValue: invalid search group"},
      {"path checked even without rests", TXT R"("search_groups","entries":[[7,[]]]})", kBig,
       "InvalidValue: expected text"},
      {"rest not a text", TXT R"("search_groups","entries":[["a",[1]]]})", kBig, "InvalidValue: expected text"},
      // ansi_codes
      {"interleave", TXT R"("ansi_codes","codes":["<1>","<2>"],"parts":["a","b","c",""],"seq":[0,1,0]})", kBig,
       R"(="a<1>b<2>c<1>")"},
      {"no codes looked up", TXT R"("ansi_codes","codes":[],"parts":["a"],"seq":[]})", kBig, R"(="a")"},
      {"codes must be present", TXT R"("ansi_codes","parts":["a"],"seq":[]})", kBig, "MissingKey"},
      {"one part too many", TXT R"("ansi_codes","codes":[],"parts":["a","b"],"seq":[]})", kBig,
       "InvalidValue: ansi shape mismatch"},
      {"seq not a list", TXT R"("ansi_codes","codes":[],"parts":["a"],"seq":3})", kBig,
       "InvalidValue: ansi shape mismatch"},
      {"seq out of range", TXT R"("ansi_codes","codes":["x"],"parts":["a","b"],"seq":[1]})", kBig,
       "InvalidValue: invalid reference"},
      {"code not a text", TXT R"("ansi_codes","codes":[1],"parts":["a","b"],"seq":[0]})", kBig,
       "InvalidValue: expected text"},
  };
  // Some members are looked up only on use: a dictionary may be absent while no part refers to it,
  // but `codes` must be there even if `seq` is empty. The row with limit 5 has segments of 4
  // characters and a value of 2, and its 6 are refused.
  for (const Case& c : cases) check(c);
}

TEST(Decode, LimitMustBeAnInteger) {
  const Json envelope = J(TXT R"("line_runs","runs":[]})");
  EXPECT_EQ(testing::kind_of(failure_of([&] { decode(envelope, Json("5")); })), "WrongType");
  EXPECT_EQ(testing::kind_of(failure_of([&] { decode(envelope, Json(true)); })), "WrongType");
  // Both arguments are bad here, and the envelope's failure is the one reported, so the envelope
  // is examined before the limit.
  EXPECT_EQ(failure_of([&] { decode(J("[]"), Json("5")); }), "InvalidValue: expected encoding envelope");
  // A limit beyond 64 bits is simply large.
  EXPECT_EQ(decode(J(TXT R"("line_runs","runs":[["ab",3]]})"), J("100000000000000000000000")), Json("ababab"));
}

TEST(Decode, DefaultLimitIsTwoMillion) {
  // One million times "ab" is exactly 2,000,000 characters, which passes without an explicit
  // limit. The single "c" added below makes it one too many.
  const Json at_limit = J(TXT R"("line_runs","runs":[["ab",1000000]]})");
  EXPECT_EQ(decode(at_limit).as_string().size(), 2000000u);
  EXPECT_EQ(failure_of([&] { decode(J(TXT R"("line_runs","runs":[["ab",1000000],["c",1]]})")); }),
            "InvalidValue: decoded evidence exceeds limit");
}

}  // namespace
}  // namespace brindlecoast::standalone::codec
