/*
 * Checks the delimited-text reader, then the row query that runs on the record it returns. Results
 * are compared as dumped JSON, so cell text, empty rows and member order all count. Refusals are
 * told apart by type: CsvError for text that breaks the quoting or the field bound, InvalidValue
 * for an unsupported delimiter, too large a table or a bad query. The query tests parse one small
 * table with uneven rows afresh for each call, so no state passes between cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"

namespace documents = brindlecoast::service::optimizer::documents;
namespace core = brindlecoast::core;
using core::Json;

namespace {

std::string rows_of(std::string_view text, std::string_view delimiter = ",") {
  return core::dumps(documents::table(text, delimiter).at("rows"));
}

TEST(DocumentsTable, RecordShape) {
  EXPECT_EQ(core::dumps(documents::table("a\tb", "\t")),
            R"({"kind":"table","delimiter":"\t","rows":[["a","b"]],"cell_semantics":"literal_strings"})");
}

TEST(DocumentsTable, ParsesLiteralCells) {
  struct Case {
    std::string text;
    std::string delimiter;
    std::string rows;
  };
  // Line ends may be CR, LF or CRLF, and a final one adds no row: empty text has no rows, while a
  // lone newline has one empty row. In `a\rb\r\n\rc` the CRLF after b counts once and the next CR
  // closes an empty row, giving a, b, an empty row and c. A quote has meaning only as the first
  // character of a field, so a leading space makes it literal.
  const std::vector<Case> cases = {
      {"a,b\r\nc,d\r\n", ",", R"([["a","b"],["c","d"]])"},
      {"a,b\n\nc", ",", R"([["a","b"],[],["c"]])"},
      {"a,b,", ",", R"([["a","b",""]])"},
      {"", ",", "[]"},
      {"\n", ",", "[[]]"},
      {"a\rb\r\n\rc", ",", R"([["a"],["b"],[],["c"]])"},
      {"a,\"b,\"\"c\"\"\"\r\n\r\nx,", ",", R"([["a","b,\"c\""],[],["x",""]])"},
      {"\"x\r\ny\",z\n", ",", R"([["x\r\ny","z"]])"},
      {"\"\",,\"\"", ",", R"([["","",""]])"},
      {"a\"b,c\"", ",", R"([["a\"b","c\""]])"},
      {" \"a\",b", ",", R"([[" \"a\"","b"]])"},
      {" a , b ", ",", R"([[" a "," b "]])"},
      {"007,1.50", ",", R"([["007","1.50"]])"},
      {"a,b\tc", "\t", R"([["a,b","c"]])"},
      {"a;b|c", ";", R"([["a","b|c"]])"},
      {"a;b|c", "|", R"([["a;b","c"]])"},
      {"\"q\"", ",", R"([["q"]])"},
      {"é,\"ü\"", ",", R"([["é","ü"]])"},
  };
  // The input is printed as JSON on failure, which makes its line ends and tabs visible.
  for (const auto& c : cases) EXPECT_EQ(rows_of(c.text, c.delimiter), c.rows) << core::dumps(Json(c.text));
}

TEST(DocumentsTable, Refusals) {
  struct Case {
    std::string text;
    std::string delimiter;
    std::string message;
    // True where a CsvError is expected, false where the refusal must be an InvalidValue that is
    // not a CsvError.
    bool csv;
  };
  // After a closing quote the field must end, so even a tab is refused when the delimiter is a
  // comma. The delimiter is checked for empty text too, and neither two characters nor none will
  // do.
  const std::vector<Case> cases = {
      {"\"a\"b", ",", "',' expected after '\"'", true},
      {"\"a\"\t", ",", "',' expected after '\"'", true},
      {"x,\"never closed\n", ",", "unexpected end of data", true},
      {"\"", ",", "unexpected end of data", true},
      {"", ":", "unsupported delimiter", false},
      {"a", ",,", "unsupported delimiter", false},
      {"a", "", "unsupported delimiter", false},
  };
  // Handlers are tried in order, so the CsvError one has to stand first: a handler for a base
  // class placed above it would take the exception and the `csv` flag could not be checked.
  for (const auto& c : cases) {
    try {
      documents::table(c.text, c.delimiter);
      ADD_FAILURE() << c.text;
    } catch (const documents::CsvError& e) {
      EXPECT_TRUE(c.csv) << c.text;
      EXPECT_EQ(e.what(), c.message);
    } catch (const core::InvalidValue& e) {
      EXPECT_FALSE(c.csv) << c.text;
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(DocumentsTable, LimitsAreInclusive) {
  // Each "x\n" is one row, so this is exactly the largest accepted row count.
  EXPECT_EQ(documents::table(repeat("x\n", 100000)).at("rows").size(), 100000u);
  EXPECT_THROW(
      {
        try {
          documents::table(repeat("x\n", 100001));
        } catch (const core::InvalidValue& e) {
          EXPECT_STREQ(e.what(), "table dimensions");
          // Rethrown so that the surrounding EXPECT_THROW still sees the exception after its
          // message was checked; swallowing it here would make that assertion fail.
          throw;
        }
      },
      core::InvalidValue);
  // 9999 commas separate 10000 empty cells, the widest accepted row; one more comma makes 10001.
  const std::string wide = repeat(",", 9999);
  EXPECT_EQ(documents::table(wide).at("rows").at(0).size(), 10000u);
  EXPECT_THROW(documents::table(wide + ","), core::InvalidValue);
  // A wide row past a correct one is refused though the row count is fine.
  EXPECT_THROW(documents::table("a\n" + wide + ",\nb"), core::InvalidValue);

  // The field bound counts characters, not bytes, quoted or not.
  const std::string field = repeat("é", 131072);
  // The 131072 characters take two bytes each, so the cell is 262144 bytes long and still within
  // the bound.
  EXPECT_EQ(documents::table(field).at("rows").at(0).at(0).as_string().size(), field.size());
  // Each doubled quote counts once, as the single character it stands for: 262144 quotes between
  // the outer pair give a cell of 131072.
  EXPECT_EQ(documents::table("\"" + repeat("\"\"", 131072) + "\"").at("rows").at(0).at(0).as_string().size(),
            131072u);
  // Each text is one character over the bound: unquoted, quoted, and quoted with doubled quotes.
  for (const std::string& text : {field + "é", "\"" + field + "x\"", "\"" + repeat("\"\"", 131073) + "\""}) {
    try {
      documents::table(text);
      ADD_FAILURE();
    } catch (const documents::CsvError& e) {
      EXPECT_STREQ(e.what(), "field larger than field limit (131072)");
    }
  }
}

// The whole text is read before the limits are tested: a format error after
// too many rows is what the caller hears.
TEST(DocumentsTable, FormatErrorAfterTooManyRowsWins) {
  // The open quote sits behind 100001 rows, one too many, so a reader that stopped at the row
  // limit would throw a plain InvalidValue instead.
  EXPECT_THROW(documents::table(repeat("x\n", 100001) + "\"open"), documents::CsvError);
}

// An unclosed quote at the start of 4 MB is found with one scan.
TEST(DocumentsTable, UnclosedQuoteInALargeText) {
  EXPECT_THROW(documents::table("\"" + std::string(4000000, 'a')), documents::CsvError);
}

// ---- query_table ------------------------------------------------------------

Json sample() { return documents::table("k,v\na,1\nb,2\n\na,3\nq\na,5,extra"); }

// Members that a test leaves out of the braces keep the defaults of TableQuery.
std::string query(const documents::TableQuery& q) { return core::dumps(documents::query_table(sample(), q)); }

TEST(DocumentsTableQuery, PagesFiltersAndColumns) {
  // With nothing set, all seven rows come back. Cells are keyed by column index, and a short row
  // simply lacks the later keys, so the empty row 3 has no cells at all.
  EXPECT_EQ(query({}),
            R"({"total_matching":7,"rows":[{"row":0,"cells":{"0":"k","1":"v"}},{"row":1,"cells":{"0":"a","1":"1"}},)"
            R"({"row":2,"cells":{"0":"b","1":"2"}},{"row":3,"cells":{}},{"row":4,"cells":{"0":"a","1":"3"}},)"
            R"({"row":5,"cells":{"0":"q"}},{"row":6,"cells":{"0":"a","1":"5","2":"extra"}}]})");
  const Json where_a = Json::object({{"column", Json(0)}, {"equals", Json("a")}});
  // Row numbers are table indices, positions page through the matches.
  EXPECT_EQ(query({.columns = Json::array({Json(1)}), .start = Json(1), .end = Json(3), .where = where_a}),
            R"({"total_matching":3,"rows":[{"row":4,"cells":{"1":"3"}},{"row":6,"cells":{"1":"5"}}]})");
  EXPECT_EQ(query({.start = Json(0), .end = Json(0)}), R"({"total_matching":7,"rows":[]})");
  // A span of exactly 1000 positions is the widest accepted; starting past the last match gives an
  // empty page, not an error.
  EXPECT_EQ(query({.start = Json(500), .end = Json(1500)}), R"({"total_matching":7,"rows":[]})");
  // Repeated and out-of-row indices: first mention, skipped, in given order.
  EXPECT_EQ(query({.columns = Json::array({Json(3), Json(1), Json(3), Json(0), Json(1)}), .end = Json(2)}),
            R"({"total_matching":7,"rows":[{"row":0,"cells":{"1":"v","0":"k"}},{"row":1,"cells":{"1":"1","0":"a"}}]})");
  // An empty column list selects no columns, unlike an unset one, which selects all.
  EXPECT_EQ(query({.columns = Json::array({}), .end = Json(1)}), R"({"total_matching":7,"rows":[{"row":0,"cells":{}}]})");
  // A column beyond every row, or a filter value that differs in case, matches nothing.
  EXPECT_EQ(query({.where = Json::object({{"column", Json(2)}, {"equals", Json("extra")}})}),
            R"({"total_matching":1,"rows":[{"row":6,"cells":{"0":"a","1":"5","2":"extra"}}]})");
  EXPECT_EQ(query({.where = Json::object({{"equals", Json("A")}, {"column", Json(0)}})}),
            R"({"total_matching":0,"rows":[]})");
  // The index does not fit in 64 bits and must not wrap to a real column. The empty filter text
  // also shows that an absent cell is not treated as an empty one.
  EXPECT_EQ(query({.where = Json::object({{"column", Json(core::BigInt::from_decimal("99999999999999999999"))},
                                         {"equals", Json("")}})}),
            R"({"total_matching":0,"rows":[]})");
  // Positions far beyond any table are a valid, empty page.
  EXPECT_EQ(query({.start = Json(core::BigInt::from_decimal("99999999999999999999")),
                   .end = Json(core::BigInt::from_decimal("100000000000000000999"))}),
            R"({"total_matching":7,"rows":[]})");
}

TEST(DocumentsTableQuery, RefusalsInOrder) {
  const Json big = Json(core::BigInt::from_decimal("99999999999999999999"));
  struct Case {
    documents::TableQuery q;
    std::string message;
  };
  // Booleans, null and 1.0 do not count as integers. The range with the huge start spans 1001
  // positions, one more than allowed, so the difference has to be computed beyond 64 bits. A
  // filter needs exactly `column` and `equals`, and a third member is refused.
  const std::vector<Case> cases = {
      {{.start = Json(5), .end = Json(1006)}, "invalid row range"},
      {{.start = Json(2), .end = Json(1)}, "invalid row range"},
      {{.start = Json(-1), .end = Json(1)}, "invalid row range"},
      {{.start = Json(false), .end = Json(1)}, "invalid row range"},
      {{.start = Json(0), .end = Json(1.0)}, "invalid row range"},
      {{.start = Json(nullptr)}, "invalid row range"},
      {{.start = big, .end = Json(core::BigInt::from_decimal("100000000000000001000"))}, "invalid row range"},
      {{.columns = Json(1)}, "invalid columns"},
      {{.columns = Json::array({Json(true)})}, "invalid columns"},
      {{.columns = Json::array({Json(-1)})}, "invalid columns"},
      {{.columns = Json::array({Json(core::JsonNumber{"1.0"})})}, "invalid columns"},
      {{.columns = Json(core::JsonArray(101, Json(0)))}, "invalid columns"},
      {{.where = Json::object({{"column", Json(0)}})}, "invalid equality filter"},
      {{.where = Json::object({{"column", Json(0)}, {"equals", Json("a")}, {"x", Json(1)}})},
       "invalid equality filter"},
      {{.where = Json::object({{"column", Json(true)}, {"equals", Json("a")}})}, "invalid equality filter"},
      {{.where = Json::object({{"column", Json(0)}, {"equals", Json(1)}})}, "invalid equality filter"},
      {{.where = Json::array({})}, "invalid equality filter"},
      // The range is checked before the columns, the columns before the filter.
      {{.columns = Json(1), .start = Json(3), .end = Json(2), .where = Json(1)}, "invalid row range"},
      {{.columns = Json(1), .where = Json(1)}, "invalid columns"},
  };
  for (const auto& c : cases) {
    try {
      documents::query_table(sample(), c.q);
      ADD_FAILURE() << c.message;
    } catch (const core::InvalidValue& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // The limit of 100 applies to the list as given, before repeated indices are merged: 100 zeros
  // pass, 101 fail.
  EXPECT_EQ(documents::query_table(sample(), {.columns = Json(core::JsonArray(100, Json(0)))}).at("rows").size(), 7u);
  // A record without `rows` fails as a missing key, not as a bad query.
  EXPECT_THROW(documents::query_table(Json::object({{"kind", Json("table")}}), {}), core::MissingKey);
}

}  // namespace
