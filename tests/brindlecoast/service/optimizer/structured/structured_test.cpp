/*
 * Packs JSON into an envelope in which rows refer to a shared table of key lists, and checks that
 * unpacking restores the value exactly. The tests call encode and decode separately on fixed
 * texts, then candidate, which works from JSON text and decodes its own result before returning
 * it. A generator finally feeds random values through candidate and the codec's general decode.
 * Decoding runs against an expansion budget and a nesting limit, and many expectations sit exactly
 * on those boundaries.
 */
#include "brindlecoast/service/optimizer/structured.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/compact/compact_testing.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace brindlecoast::service::optimizer::structured {
namespace {

using core::JsonArray;
using core::JsonObject;
using testing::invalid_value;
using testing::parse;

using testing::repeated;

// Nests `inner` in `levels` single-element arrays.
std::string nested(int levels, const std::string& inner) {
  // With levels 2 and inner "1" this gives [[1]]; the scalar adds no level of its own.
  return repeated("[", levels) + inner + repeated("]", levels);
}

// Shapes and data are pasted in as raw JSON, so callers must pass valid JSON text and quote
// strings themselves. The envelope has no decode member, which the decoder accepts.
std::string envelope_text(const char* format, const std::string& shapes, const std::string& data) {
  return std::string(R"({"format":")") + format + R"(","shapes":)" + shapes + R"(,"data":)" + data + "}";
}

TEST(StructuredEncode, WorkedExample) {
  const Json value = parse(R"([{"a":1,"b":null},{"a":2},{"a":3,"b":true},{"b":4,"a":5}])");
  const Json envelope = encode(value);
  EXPECT_EQ(core::dumps(envelope),
            R"({"format":"pelmora.structured.v1","decode":"Each $pelmora_rows row [shape_id,values...] maps in order )"
            R"(to shapes[shape_id]. Missing keys are absent; null is explicit. Retain all rows, order, duplicates and )"
            R"(number lexemes.","shapes":[["a","b"],["a"],["b","a"]],)"
            R"("data":{"$pelmora_rows":[[0,1,null],[1,2],[0,3,true],[2,4,5]]}})");
  // The decoder charges 64 for it.
  EXPECT_TRUE(decode(envelope, 64).identical(value));
  // The restored array is 57 characters long in compact form, yet 64 is the smallest budget that
  // works, so rows cost more than their plain text.
  EXPECT_EQ(invalid_value([&] { decode(envelope, 63); }), "expansion limit");

  // Three records are one short of a table: the array stays inline and no shape is registered,
  // while the fourth record above is what brings in the rows form.
  const Json three = parse(R"([{"a":1,"b":null},{"a":2},{"a":3,"b":true}])");
  EXPECT_EQ(core::dumps(encode(three).at("shapes")), "[]");
  EXPECT_TRUE(encode(three).at("data").identical(three));

  // Asking for string factoring selects the version 2 format and its longer instruction even
  // though this value holds no string to factor.
  const Json v2 = encode(value, true);
  EXPECT_EQ(v2.at("format").as_string(), STRING_FORMAT);
  EXPECT_EQ(v2.at("decode").as_string(),
            "Each $pelmora_rows row [shape_id,values...] maps in order to shapes[shape_id]. Missing keys are absent; "
            "null is explicit. Retain all rows, order, duplicates and number lexemes. A $pelmora_text object decodes "
            "its enclosed text envelope to the original string.");
}

TEST(StructuredEncode, PackedForms) {
  struct Case {
    const char* value;
    const char* shapes;
    const char* data;
  };
  // Shape ids follow first appearance. In the nested table case the outer row registers ["k"] as
  // 0, its inner rows then register ["a"] as 1 and ["b"] as 2, and the last outer record {"a":0}
  // reuses the inner id and becomes [1,0].
  const Case cases[] = {
      // Four elements, one not an object: packed element by element.
      {R"([{"a":1},{"a":2},3,{"a":4}])", "[]", R"([{"a":1},{"a":2},3,{"a":4}])"},
      // Empty objects have the shape []; duplicates stay; order of members matters.
      {R"([{},{"x":1,"y":2},{"y":2,"x":1},{},{"x":1,"y":2}])", R"([[],["x","y"],["y","x"]])",
       R"({"$pelmora_rows":[[0],[1,1,2],[2,2,1],[0],[1,1,2]]})"},
      // A table inside a row numbers its shapes after the row's shape, and
      // shares one shape table with its parent.
      {R"([{"k":[{"a":1},{"a":2},{"b":3},{"a":4}]},{"k":1},{"k":2},{"a":0}])", R"([["k"],["a"],["b"]])",
       R"({"$pelmora_rows":[[0,{"$pelmora_rows":[[1,1],[1,2],[2,3],[1,4]]}],[0,1],[0,2],[1,0]]})"},
      // Scalars and exact lexemes stand for themselves.
      {R"("top")", "[]", R"("top")"},
      {R"(1.50)", "[]", R"(1.50)"},
      {R"({"n":[1e3,-0,1.50,100000000000000000000000]})", "[]", R"({"n":[1e3,-0,1.50,100000000000000000000000]})"},
      // In version 1 the text key is an ordinary member name.
      {R"({"$pelmora_text":"x"})", "[]", R"({"$pelmora_text":"x"})"},
  };
  for (const auto& c : cases) {
    const Json value = parse(c.value);
    const Json envelope = encode(value);
    EXPECT_EQ(core::dumps(envelope.at("shapes")), c.shapes) << c.value;
    EXPECT_EQ(core::dumps(envelope.at("data")), c.data) << c.value;
    // Comparing with identical, rather than by numeric value, is what makes lexemes such as 1.50
    // and 1e3 part of the check.
    EXPECT_TRUE(decode(envelope).identical(value)) << c.value;
  }
}

TEST(StructuredEncode, RefusesReservedKeysAndDeepNesting) {
  struct Case {
    const char* value;
    bool factor;
    const char* message;
  };
  const std::string deep_ok = nested(64, "1");
  const std::string too_deep = nested(65, "1");
  // The cases keep raw pointers, so too_deep must outlive this array. The text key is refused here
  // with factoring on, whereas the packed forms test accepts the same object in version 1.
  const Case cases[] = {
      {R"({"a":{"$pelmora_rows":1}})", false, "reserved key"},
      {R"([{"$pelmora_rows":1},{"a":1},{"a":1},{"a":1}])", false, "reserved key"},
      {R"([[{"a":{"$pelmora_rows":[]}}]])", false, "reserved key"},
      {R"({"$pelmora_text":"x"})", true, "reserved key"},
      {too_deep.c_str(), false, "nesting limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_value([&] { encode(parse(c.value), c.factor); }), c.message) << c.value;
  }
  // Table rows are only checked for the rows key.
  const Json row_text = parse(R"([{"$pelmora_text":1},{"a":1},{"a":1},{"a":1}])");
  // The name moves into the shape table as [["$pelmora_text"],["a"]] and the first row becomes
  // [0,1], so the decoder meets no object that carries the text key and cannot mistake the record
  // for a text reference.
  EXPECT_TRUE(decode(encode(row_text, true)).identical(row_text));
  EXPECT_TRUE(decode(encode(parse(deep_ok))).identical(parse(deep_ok)));
}

TEST(StructuredEncode, FactorsLongStringsInVersionTwoOnly) {
  const std::string long_text = repeated("disk quota exceeded\n", 100);  // 2,000 characters
  // Dropping the first character gives 1,999 characters, so the two members lie on either side of
  // the factoring threshold, with nearly the same repetitive content.
  const Json value(JsonObject{{"log", Json(long_text)}, {"short", Json(long_text.substr(1))}});

  const Json v1 = encode(value);
  EXPECT_TRUE(v1.at("data").at("log").is_string());

  const Json v2 = encode(value, true);
  const Json& reference = v2.at("data").at("log");
  ASSERT_TRUE(reference.is_object());
  EXPECT_EQ(core::dumps(reference),
            R"({"$pelmora_text":{"pelmora.concat":[{"repeat":100,"text":"disk quota exceeded\n"}]}})");
  // 1,999 characters are never factored.
  EXPECT_TRUE(v2.at("data").at("short").is_string());
  EXPECT_TRUE(decode(v2).identical(value));

  // Source code stays as it is, however well it would pack.
  const std::string code = "def handler(event):\n" + repeated("    return process(event)  # keep going\n", 60);
  // The code text is more than 2,000 characters and highly repetitive, so neither length nor poor
  // compression explains why it stays a plain string.
  EXPECT_TRUE(encode(Json(code), true).at("data").is_string());
  // So does a long string that no encoder can shrink.
  std::string noise;
  // The standard fixes the output of mt19937 for a given seed, so the noise is the same on every
  // platform. The characters run from '!' to 'z', without spaces or line breaks that could form
  // repeated lines.
  std::mt19937 rng(5);
  for (int i = 0; i < 2100; ++i) noise.push_back(static_cast<char>('!' + rng() % 90));
  EXPECT_TRUE(encode(Json(noise), true).at("data").is_string());
}

TEST(StructuredDecode, AcceptedEnvelopes) {
  // Exactly 10,000 shapes are allowed; shapes need not be used.
  std::string shapes = "[";
  // Builds [["k0"],["k1"],...,["k9999"]]. The highest valid id is therefore 9999, and the row
  // [9999,1] must restore {"k9999":1}.
  for (int i = 0; i < 10000; ++i) shapes += i ? R"(,["k)" + std::to_string(i) + "\"]" : R"(["k0"])";
  shapes += "]";
  EXPECT_TRUE(decode(parse(envelope_text("pelmora.structured.v1", shapes, R"({"$pelmora_rows":[[9999,1]]})")))
                  .identical(parse(R"([{"k9999":1}])")));
  // Empty shape table, no decode member, extra members ignored.
  EXPECT_TRUE(decode(parse(R"({"format":"pelmora.structured.v2","shapes":[],"data":[],"x":1})")).identical(parse("[]")));
  // Depth 64 decodes.
  EXPECT_TRUE(decode(parse(envelope_text("pelmora.structured.v1", "[]", nested(64, "1")))).identical(parse(nested(64, "1"))));
  // {"k":[1,2,3]} costs exactly its canonical length, 13.
  EXPECT_TRUE(decode(parse(envelope_text("pelmora.structured.v1", "[]", R"({"k":[1,2,3]})")), 13)
                  .identical(parse(R"({"k":[1,2,3]})")));
  // One below the exact cost of 13 fails, so the budget is inclusive: spending all of it is
  // allowed.
  EXPECT_EQ(invalid_value([&] { decode(parse(envelope_text("pelmora.structured.v1", "[]", R"({"k":[1,2,3]})")), 12); }),
            "expansion limit");
  // Version 1: the text key is an ordinary member; version 2: a nested envelope.
  const std::string reference = R"({"$pelmora_text":{"pelmora.concat":["ab",{"repeat":2,"text":"c"}]}})";
  EXPECT_EQ(core::dumps(decode(parse(envelope_text("pelmora.structured.v1", "[]", reference)))), reference);
  // The nested envelope joins "ab" with "c" repeated twice, so the reference is replaced by the
  // string "abcc" instead of remaining an object.
  EXPECT_EQ(decode(parse(envelope_text("pelmora.structured.v2", "[]", reference))).as_string(), "abcc");
}

TEST(StructuredDecode, RefusesWithTheFirstFailingCheck) {
  struct Case {
    std::string envelope;
    std::int64_t limit;
    const char* message;
  };
  std::string too_many = "[";
  // The bound includes i = 10000, which yields 10,001 shapes, one over the limit.
  for (int i = 0; i <= 10000; ++i) too_many += i ? ",[]" : "[]";
  too_many += "]";
  // A shape id must be written as a plain non-negative integer, so true, -0, 1.0 and 1e0 are all
  // refused although they could be read as 0 or 1. For the shape ["a"] a row needs exactly two
  // cells, the id and one value. The 65-level case gets a budget of 1000 because its text is 131
  // characters long, which keeps size from being the reason for refusal.
  const Case cases[] = {
      {R"({"shapes":[],"data":1})", 100, "wrong format"},
      {R"({"format":"pelmora.structured.v3","shapes":[],"data":1})", 100, "wrong format"},
      {R"({"format":"pelmora.structured.v1","data":1})", 100, "invalid shapes"},
      {R"({"format":"pelmora.structured.v1","shapes":{},"data":1})", 100, "invalid shapes"},
      {envelope_text("pelmora.structured.v1", too_many, "1"), 100, "invalid shapes"},
      {envelope_text("pelmora.structured.v1", R"([["a","a"]])", "1"), 100, "invalid shape keys"},
      {envelope_text("pelmora.structured.v1", R"([["a",1]])", "1"), 100, "invalid shape keys"},
      {envelope_text("pelmora.structured.v1", R"(["a"])", "1"), 100, "invalid shape keys"},
      {envelope_text("pelmora.structured.v1", "[]", nested(65, "1")), 1000, "nesting limit"},
      {envelope_text("pelmora.structured.v1", R"([["a"]])", R"({"$pelmora_rows":[[true,1]]})"), 100, "invalid row"},
      {envelope_text("pelmora.structured.v1", R"([["a"]])", R"({"$pelmora_rows":[[-0,1]]})"), 100, "invalid row"},
      {envelope_text("pelmora.structured.v1", R"([["a"]])", R"({"$pelmora_rows":[[1.0,1]]})"), 100, "invalid row"},
      {envelope_text("pelmora.structured.v1", R"([["a"]])", R"({"$pelmora_rows":[[1e0,1]]})"), 100, "invalid row"},
      {envelope_text("pelmora.structured.v1", R"([["a"]])", R"({"$pelmora_rows":[[-1,1]]})"), 100, "invalid row"},
      {envelope_text("pelmora.structured.v1", R"([["a"]])", R"({"$pelmora_rows":[[1,1]]})"), 100, "invalid row"},
      {envelope_text("pelmora.structured.v1", R"([["a"]])", R"({"$pelmora_rows":[[]]})"), 100, "invalid row"},
      {envelope_text("pelmora.structured.v1", R"([["a"]])", R"({"$pelmora_rows":[{"0":1}]})"), 100, "invalid row"},
      {envelope_text("pelmora.structured.v1", R"([["a"]])", R"({"$pelmora_rows":[[0]]})"), 100, "row width"},
      {envelope_text("pelmora.structured.v1", R"([["a"]])", R"({"$pelmora_rows":[[0,1,2]]})"), 100, "row width"},
      {envelope_text("pelmora.structured.v1", "[]", R"({"$pelmora_rows":[],"x":1})"), 100, "invalid rows"},
      {envelope_text("pelmora.structured.v1", "[]", R"({"$pelmora_rows":{}})"), 100, "invalid rows"},
      {envelope_text("pelmora.structured.v1", "[]", R"({"$pelmora_rows":[],"$pelmora_text":1})"), 100, "invalid rows"},
      {envelope_text("pelmora.structured.v2", "[]", R"({"$pelmora_text":"x","y":1})"), 100, "invalid text reference"},
      {envelope_text("pelmora.structured.v2", "[]", R"({"$pelmora_text":{"format":"morrowgather.json.v3","data":5}})"),
       100, "expected decoded string"},
      // The nested decode fits ("abcd" is 4 characters), its quoted form (6) does not.
      {envelope_text("pelmora.structured.v2", "[]", R"({"$pelmora_text":{"pelmora.concat":["abcd"]}})"), 6,
       "expansion limit"},
      {envelope_text("pelmora.structured.v1", "[]", "1"), 0, "expansion limit"},
      {envelope_text("pelmora.structured.v1", "[]", "1"), -5, "expansion limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_value([&] { decode(parse(c.envelope), c.limit); }), c.message) << c.envelope;
  }
  // A missing data member raises a different exception type from the malformed envelopes above, so
  // it cannot be part of their table.
  EXPECT_THROW(decode(parse(R"({"format":"pelmora.structured.v1","shapes":[]})")), core::MissingKey);
  // Failures of a nested envelope pass through with their own message.
  EXPECT_EQ(invalid_value([&] {
              decode(parse(envelope_text("pelmora.structured.v2", "[]", R"({"$pelmora_text":{"pelmora.concat":[7]}})")));
            }),
            "invalid part");
  // The limit may also be given as JSON, and a fractional one is a type error rather than being
  // rounded.
  EXPECT_THROW(decode(parse(envelope_text("pelmora.structured.v1", "[]", "1")), parse("1.5")), core::WrongType);
  // Both the repeat count and the limit are beyond the 64-bit range. The limit is the larger of
  // the two and the call must still end in a refusal, not in a count that has wrapped around.
  EXPECT_EQ(invalid_value([] {
              decode(parse(envelope_text("pelmora.structured.v2", "[]",
                                         R"({"$pelmora_text":{"pelmora.concat":[{"repeat":1000000000000000000000,"text":"x"}]}})")),
                     parse("100000000000000000000000"));
            }),
            "expansion limit");
}

TEST(StructuredDecode, NestedEnvelopesShareTheBudget) {
  // A structured envelope inside a text reference decodes with what is left.
  const std::string inner = R"({"format":"pelmora.structured.v2","shapes":[],"data":"abc"})";
  const std::string outer = envelope_text("pelmora.structured.v2", "[]", R"({"$pelmora_text":)" + inner + "}");
  // The reference node costs 1 and leaves 6 for the nested decode, which
  // needs 1 + 5 of them; the quoted result is then charged 5 from the same 6.
  EXPECT_EQ(decode(parse(outer), 7).as_string(), "abc");
  // With 6, the reference node leaves 5 for a nested decode that needs 6.
  EXPECT_EQ(invalid_value([&] { decode(parse(outer), 6); }), "expansion limit");

  // A chain of text references cannot deepen without bound.
  std::string chain = R"("x")";
  // Each pass wraps the previous text in one more reference, so the chain ends up 80 deep, past
  // the limit of 64. The large budget below leaves depth as the cause of the refusal.
  for (int i = 0; i < 80; ++i) {
    chain = R"({"$pelmora_text":{"format":"pelmora.structured.v2","shapes":[],"data":)" + chain + "}}";
  }
  EXPECT_EQ(invalid_value([&] { decode(parse(envelope_text("pelmora.structured.v2", "[]", chain)), 1000000); }),
            "nesting limit");
}

TEST(StructuredCandidate, ProvesItsRoundTrip) {
  // The empty array has no records, so it passes through as plain data with an empty shape table;
  // the fixed instruction text is still included.
  const Encoded empty = candidate("[]");
  EXPECT_EQ(empty.kind, std::string(KIND));
  EXPECT_EQ(empty.text,
            R"({"format":"pelmora.structured.v1","decode":"Each $pelmora_rows row [shape_id,values...] maps in order )"
            R"(to shapes[shape_id]. Missing keys are absent; null is explicit. Retain all rows, order, duplicates and )"
            R"(number lexemes.","shapes":[],"data":[]})");
  EXPECT_THROW(candidate("[1,"), core::InvalidValue);
  // Candidate parses the text itself, so a repeated member name is caught at that stage, before
  // packing could drop one of the values.
  EXPECT_EQ(invalid_value([] { candidate(R"({"a":1,"a":2})"); }), "duplicate JSON key");
  EXPECT_EQ(invalid_value([] { candidate(R"({"$pelmora_rows":1})"); }), "reserved key");

  // More than 10,000 shapes encode, but the candidate's own decode refuses them.
  std::string records = "[";
  // Each record has its own member name, {"k0":1}, {"k1":1} and so on, so no two share a shape and
  // 10,001 shapes result.
  for (int i = 0; i <= 10000; ++i) records += (i ? R"(,{"k)" : R"({"k)") + std::to_string(i) + R"(":1})";
  records += "]";
  EXPECT_EQ(invalid_value([&] { candidate(records); }), "invalid shapes");
}

// Random JSON values with repeated shapes, duplicates, exact lexemes and long
// strings come back exactly, member order included.
class ValueMaker {
 public:
  explicit ValueMaker(unsigned seed) : rng_(seed) {}

  Json make(int depth) {
    // Beyond depth 4 the draw is limited to cases 0 to 5, which are all scalars. That ends the
    // recursion and keeps generated values far below the nesting limit of 64.
    const unsigned pick = rng_() % (depth > 4 ? 6 : 10);
    switch (pick) {
      case 0: return Json(nullptr);
      case 1: return Json(rng_() % 2 == 0);
      case 2: return Json(static_cast<long long>(rng_() % 2000) - 1000);
      case 3: return Json(core::JsonNumber{kLexemes[rng_() % std::size(kLexemes)]});
      case 4: return Json(kStrings[rng_() % std::size(kStrings)]);
      // One draw in eight gives a long string, which keeps most values small while still reaching
      // the factoring path in version 2.
      case 5: return rng_() % 8 == 0 ? Json(long_string()) : Json("s");
      case 6:
      case 7: {
        JsonArray records;
        // Zero to eight records puts arrays on both sides of the four-record minimum for a table.
        const unsigned n = rng_() % 9;
        for (unsigned k = 0; k < n; ++k) records.push_back(record(depth + 1));
        // Repeating the first record makes an exact duplicate row, which has to survive packing.
        if (n > 0 && rng_() % 3 == 0) records.push_back(records.front());
        return Json(std::move(records));
      }
      case 8: return record(depth + 1);
      default: {
        JsonArray items;
        const unsigned n = rng_() % 6;
        for (unsigned k = 0; k < n; ++k) items.push_back(make(depth + 1));
        return Json(std::move(items));
      }
    }
  }

 private:
  Json record(int depth) {
    JsonObject o;
    const unsigned n = rng_() % 4;
    // The same name can be drawn twice, so a record may end up with fewer than n members. It
    // depends on set keeping names unique, since candidate refuses duplicate keys.
    for (unsigned k = 0; k < n; ++k) o.set(kKeys[rng_() % std::size(kKeys)], make(depth + 1));
    return Json(std::move(o));
  }

  std::string long_string() {
    // Aims past the 2,000-character mark where version 2 starts factoring; the count is in bytes,
    // so multi-byte entries make the text shorter in characters. The separator adds at least one
    // byte per pass, so the loop ends even if the empty string keeps being drawn.
    std::string s;
    while (s.size() < 2100) s += kStrings[rng_() % std::size(kStrings)] + std::string(rng_() % 2 ? "\n" : ". ");
    return s;
  }

  // Number texts that a trip through a double would rewrite, such as 1.50 becoming 1.5, so any
  // loss of the original spelling shows up.
  static constexpr const char* kLexemes[] = {"1.50", "1e3", "-0", "0.0", "2E-7", "-12.5e+10"};
  static constexpr const char* kStrings[] = {"", "ok", "é日本", "line\nbreak", "quote\"s", "tab\tand\\", "\u2028",
                                             "repeat repeat repeat"};
  // "$pelmora_textual" starts with a reserved key but is not one, so it must be treated as an
  // ordinary name, as must the empty name.
  static constexpr const char* kKeys[] = {"id", "name", "", "é", "$pelmora_textual", "n"};
  std::mt19937 rng_;
};

TEST(StructuredCandidate, RoundTripsGeneratedValues) {
  // A fixed seed means that a failing round comes back on the next run of the same build.
  ValueMaker maker(2024);
  for (int round = 0; round < 400; ++round) {
    const Json value = maker.make(0);
    const std::string text = core::dumps(value);
    for (bool factor : {false, true}) {
      const Encoded packed = candidate(text, factor);
      // Decoding goes through the codec's general entry point, not this namespace's decode, so the
      // envelope must also be recognised there by its format. This also covers strings that were
      // factored when factor is true.
      const Json restored = standalone::codec::decode(parse(packed.text));
      ASSERT_TRUE(restored.identical(value)) << text;
    }
  }
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::structured
