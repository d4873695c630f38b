/*
 * Packs record arrays with table_candidate and checks both the text it writes and what that text
 * decodes to. Most tests go through packed_and_checked, which encodes, decodes, compares with the
 * input and returns the parsed envelope, so that a test then looks at just the parts it is about.
 * Fixed inputs pin the format, the prefix rules, the protected values and the refusals, while a
 * seeded generator relies on the round trip alone.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/compact/compact_testing.hpp"

namespace brindlecoast::service::optimizer::compact {
namespace {

using testing::invalid_value;
using testing::parse;

// The ids share user-10 and leave 01, 02, 03 and 10, of which only 10 reads back unchanged as an
// integer. The days share a prefix too but are dates, so id is the one column that gets shortened.
constexpr const char* kUsers =
    R"([{"id":"user-1001","day":"2024-05-01","name":"Ann","n":3},{"id":"user-1002","day":"2024-05-02","name":"Bob","n":4},)"
    R"({"id":"user-1003","day":"2024-05-03","name":"Cid","n":5},{"id":"user-1010","day":"2024-05-04","name":"Dee","n":6}])";

// The packed table, decoded again, gives back the input's canonical text.
Json packed_and_checked(const std::string& records, const std::vector<std::string>& protect = {}) {
  // Both texts go through dumps, so spacing in the input cannot fail the comparison, while a
  // changed value or number spelling can. EXPECT does not stop the test, so the envelope is
  // returned even after a mismatch.
  const Encoded packed = table_candidate(records, protect);
  EXPECT_EQ(packed.kind, std::string(TABLE_KIND));
  const Json envelope = parse(packed.text);
  EXPECT_EQ(core::dumps(decode(envelope)), core::dumps(parse(records)));
  return envelope;
}

// Four records with one string column holding the given values.
std::string column(const std::vector<std::string>& values) {
  core::JsonArray records;
  // v comes first, so its cell is at index 0 of a row. n is a number, which leaves v as the only
  // column that can take a prefix.
  for (const auto& v : values) records.emplace_back(core::JsonObject{{"v", Json(v)}, {"n", Json(1)}});
  return core::dumps(Json(std::move(records)));
}

TEST(TableCandidate, WorkedExample) {
  EXPECT_EQ(table_candidate(kUsers).text,
            R"({"format":"pelmora.rows.v1","decode":"Map each row to columns. Prepend prefixes to the string form of )"
            R"(the corresponding cells. All rows and values are retained.","columns":["id","day","name","n"],)"
            R"("prefixes":{"id":"user-10"},"rows":[["01","2024-05-01","Ann",3],["02","2024-05-02","Bob",4],)"
            R"(["03","2024-05-03","Cid",5],[10,"2024-05-04","Dee",6]]})");
  // user-1003 is protected, so its cell keeps the full text and is listed for the decoder. nowhere
  // matches no cell and leaves no trace.
  EXPECT_EQ(table_candidate(kUsers, {"user-1003", "nowhere"}).text,
            R"({"format":"pelmora.rows.v2","decode":"Map each row to columns. In prefixed columns, values listed in )"
            R"(literal_values are already complete; prepend the prefix to all other cells. All rows, duplicates and )"
            R"(values are retained.","columns":["id","day","name","n"],"prefixes":{"id":"user-10"},)"
            R"("rows":[["01","2024-05-01","Ann",3],["02","2024-05-02","Bob",4],["user-1003","2024-05-03","Cid",5],)"
            R"([10,"2024-05-04","Dee",6]],"literal_values":{"id":["user-1003"]}})");
  // Layout of the input text does not matter.
  EXPECT_EQ(table_candidate(std::string(" \n") + kUsers + "\t").text, table_candidate(kUsers).text);
}

TEST(TableCandidate, RefusesWhatIsNotARecordArray) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Three good records are refused like a non-array, while four are accepted elsewhere here, so
  // four rows are the least. Equal keys in another order are refused as well, as in the third
  // record with b before a.
  const Case cases[] = {
      {R"([{"a":1},{"a":2},{"a":3}])", "expected object array"},
      {R"({"a":1})", "expected object array"},
      {R"([{"a":1},{"a":2},{"a":3},"x"])", "expected object array"},
      {R"([])", "expected object array"},
      {R"("text")", "expected object array"},
      {R"([{},{},{},{}])", "ordered homogeneous keys required"},
      {R"([{"a":1,"b":2},{"a":1,"b":2},{"b":2,"a":1},{"a":1,"b":2}])", "ordered homogeneous keys required"},
      {R"([{"a":1,"b":2},{"a":1,"b":2},{"a":1},{"a":1,"b":2}])", "ordered homogeneous keys required"},
      {R"([{"a":1},{"a":1},{"a":1},{"a":1,"a":2}])", "duplicate JSON key"},
  };
  for (const auto& c : cases) EXPECT_EQ(invalid_value([&] { table_candidate(c.text); }), c.message) << c.text;
  EXPECT_THROW(table_candidate("[{"), core::InvalidValue);
}

// A column of dates keeps its values whole, even with a time or one line break after the day. With
// two line breaks the value is no date, and the column is cut to 1, 2, "3\n\n" and 4.
TEST(TableCandidate, PrefixRules) {
  struct Case {
    std::vector<std::string> values;
    const char* prefixes;
    const char* cells;  // the "v" cells, in order
  };
  // A prefix needs two code points and must leave something in each cell: a is too short, and ab
  // taken from ab and abc would leave an empty cell. Digits become an integer when they print back
  // unchanged and number at most 15, so 007 and the 16-digit remainder stay strings. xé1 and xè2
  // also share the first byte of the accented letter, but as whole code points just x.
  const Case cases[] = {
      {{"ab1", "ab2", "ab3", "ab4"}, R"({"v":"ab"})", R"([1,2,3,4])"},
      {{"a1", "a2", "a3", "a4"}, R"({})", R"(["a1","a2","a3","a4"])"},
      {{"same", "same", "same", "same"}, R"({})", R"(["same","same","same","same"])"},
      {{"ab", "abc", "abd", "abe"}, R"({})", R"(["ab","abc","abd","abe"])"},
      {{"2024-05-01", "2024-05-02", "2024-05-03", "2024-05-04"}, R"({})",
       R"(["2024-05-01","2024-05-02","2024-05-03","2024-05-04"])"},
      {{"2024-05-01T10:00", "2024-05-02 x", "2024-05-03\n", "2024-05-04"}, R"({})",
       R"(["2024-05-01T10:00","2024-05-02 x","2024-05-03\n","2024-05-04"])"},
      // Any script's decimal digits make a date.
      {{"٢٠٢٤-05-01", "٢٠٢٤-05-02", "٢٠٢٤-05-03", "٢٠٢٤-05-04"}, R"({})",
       R"(["٢٠٢٤-05-01","٢٠٢٤-05-02","٢٠٢٤-05-03","٢٠٢٤-05-04"])"},
      // One value that is not a date lets the column take its prefix.
      {{"2024-05-01", "2024-05-02", "2024-05-03", "2024-05-0x"}, R"({"v":"2024-05-0"})", R"([1,2,3,"x"])"},
      {{"2024-05-01", "2024-05-02", "2024-05-03\n\n", "2024-05-04"}, R"({"v":"2024-05-0"})", R"([1,2,"3\n\n",4])"},
      {{"id-007", "id-1e5", "id-0", "id-123456789012345"}, R"({"v":"id-"})", R"(["007","1e5",0,123456789012345])"},
      {{"id-1234567890123456", "id-x", "id-y", "id-z"}, R"({"v":"id-"})", R"(["1234567890123456","x","y","z"])"},
      // Non-ASCII digits never become integers; prefixes are whole code points.
      {{"ké٣", "ké4", "kéa", "kéb"}, R"({"v":"ké"})", R"(["٣",4,"a","b"])"},
      {{"xé1", "xè2", "xé3", "xé4"}, R"({})", R"(["xé1","xè2","xé3","xé4"])"},
  };
  for (const auto& c : cases) {
    const Json envelope = packed_and_checked(column(c.values));
    EXPECT_EQ(core::dumps(envelope.at("prefixes")), c.prefixes) << c.values[0];
    core::JsonArray cells;
    for (const auto& row : envelope.at("rows").as_array()) cells.push_back(row.at(0));
    EXPECT_EQ(core::dumps(Json(std::move(cells))), c.cells) << c.values[0];
    EXPECT_EQ(envelope.at("format").as_string(), TABLE);
  }
}

// One cell that is not a string, here the 7, is enough to keep column a whole although the others
// share xx. The spellings 1.50 and 1e3 must survive as well.
TEST(TableCandidate, ColumnsThatAreNotAllStringsKeepTheirValues) {
  const std::string records =
      R"([{"a":"xx1","b":1.50,"c":{"k":[1,2]}},{"a":"xx2","b":null,"c":"xx"},{"a":7,"b":1e3,"c":-0},)"
      R"({"a":"xx4","b":true,"c":[]}])";
  const Json envelope = packed_and_checked(records);
  EXPECT_EQ(core::dumps(envelope.at("prefixes")), "{}");
  EXPECT_EQ(core::dumps(envelope.at("rows")),
            R"([["xx1",1.50,{"k":[1,2]}],["xx2",null,"xx"],[7,1e3,-0],["xx4",true,[]]])");
}

TEST(TableCandidate, ProtectedValues) {
  // Only values of prefixed columns become literals, sorted by code point.
  const std::string records =
      R"([{"id":"job-17","tag":"red"},{"id":"job-18","tag":"blue"},{"id":"job-19","tag":"red"},)"
      R"({"id":"job-17","tag":"green"}])";
  // The ids share job-1, so job-18 becomes 8. job-17 fills two rows but is listed once; red sits
  // in a column without a prefix and job-99 in no row, so neither is listed.
  const Json v2 = packed_and_checked(records, {"job-19", "job-17", "red", "job-99"});
  EXPECT_EQ(v2.at("format").as_string(), REFERENCED_TABLE);
  EXPECT_EQ(core::dumps(v2.at("literal_values")), R"({"id":["job-17","job-19"]})");
  EXPECT_EQ(core::dumps(v2.at("rows")),
            R"([["job-17","red"],[8,"blue"],["job-19","red"],["job-17","green"]])");
  EXPECT_EQ(core::dumps(v2.at("prefixes")), R"({"id":"job-1"})");

  const Json v1 = packed_and_checked(records, {"red"});
  EXPECT_EQ(v1.at("format").as_string(), TABLE);
  EXPECT_EQ(v1.find("literal_values"), nullptr);

  // A remainder equal to a literal would read back as that literal: the
  // column gives up its prefix.
  const Json ambiguous = packed_and_checked(column({"k-1", "k-2", "k-k-1", "k-3"}), {"k-1"});
  EXPECT_EQ(ambiguous.at("format").as_string(), TABLE);
  EXPECT_EQ(core::dumps(ambiguous.at("prefixes")), "{}");
  EXPECT_EQ(ambiguous.find("literal_values"), nullptr);
}

TEST(TableCandidate, KeepsDuplicateRowsInOrder) {
  const std::string row = R"({"path":"src/app/main.py","line":10})";
  const std::string records = "[" + row + "," + row + R"(,{"path":"src/app/io.py","line":2},)" + row + "]";
  const Json envelope = packed_and_checked(records);
  EXPECT_EQ(core::dumps(envelope.at("rows")), R"([["main.py",10],["main.py",10],["io.py",2],["main.py",10]])");
}

TEST(TableCandidate, SelfCheckHonoursItsOutputLimit) {
  // A short input that restores to far more than 6 times its length cannot
  // be produced by the encoder, but the limit is what the self-check uses:
  // long records with a long prefix stay well within it.
  std::string records = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i) records += ",";
    records += R"({"url":"https://example.com/api/v2/resources/items/)" + std::to_string(i) + R"(","ok":true})";
  }
  records += "]";
  const Json envelope = packed_and_checked(records);
  EXPECT_EQ(envelope.at("prefixes").at("url").as_string(), "https://example.com/api/v2/resources/items/");
}

// Random record arrays built from a small pool of values and keys.
TEST(TableCandidate, RoundTripsGeneratedTables) {
  const std::vector<std::string> pool = {
      R"("svc-alpha-01")", R"("svc-alpha-02")", R"("svc-alpha-10")", R"("svc-beta-007")", R"("2024-01-02")",
      R"("")",             R"(0)",              R"(-0)",             R"(1.50)",            R"(null)",
      R"(true)",           R"({"x":[1,{}]})",   R"("é日本")",       R"("svc-alpha-")",    R"("\u0000\n")",
  };
  std::mt19937 rng(777);
  for (int round = 0; round < 300; ++round) {
    const int columns = 1 + static_cast<int>(rng() % 4);
    // This gives 4 to 11 rows, as fewer than four would be refused.
    const int rows = 4 + static_cast<int>(rng() % 8);
    std::string records = "[";
    for (int r = 0; r < rows; ++r) {
      records += r ? ",{" : "{";
      for (int c = 0; c < columns; ++c) {
        if (c) records += ",";
        // The first column draws from the four strings that begin with svc-, so it can take a
        // prefix unless its cells are all equal. The other columns draw from the whole pool and
        // mix types.
        records += "\"c" + std::to_string(c) + "\":" + pool[rng() % (c == 0 ? 4 : pool.size())];
      }
      records += "}";
    }
    records += "]";
    std::vector<std::string> protect;
    if (rng() % 2) protect = {"svc-alpha-01", "svc-alpha-10", "svc-beta-007"};
    packed_and_checked(records, protect);
  }
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::compact
