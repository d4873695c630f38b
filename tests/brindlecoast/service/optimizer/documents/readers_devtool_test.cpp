// The developer tool's document reader commands end to end, the document as
// base64 inside a JSON request on standard input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/documents/zip_builder.hpp"
#include "support/process.hpp"

namespace {

namespace core = brindlecoast::core;
using core::Json;
using documents_testing::zip;
using documents_testing::ZipEntry;

// The document travels as base64, so NUL bytes and invalid UTF-8 survive inside the JSON request.
// `more` is spliced in unescaped just before the closing brace, so it must be empty or start with
// a comma, as in `,"end":1`. Only standard output is returned; the tests compare it whole.
std::string devtool(const std::string& command, const std::string& bytes, const std::string& more = "") {
  const std::vector<std::string> argv{test_support::built_executable("tests/devtool"), command};
  const std::string input = "{\"data_base64\":\"" + core::base64_encode(bytes) + "\"" + more + "}";
  const test_support::ProcessResult r = test_support::run_process(argv, input);
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// `row` lands inside the sheet's single <row>. `target` changes only the relationship, while the
// sheet part keeps its name, so another target points away from it. Tests reach the parts by
// position: 0 is the workbook, 2 the sheet.
std::vector<ZipEntry> workbook_with(const std::string& row, const std::string& target = "worksheets/sheet1.xml") {
  return {
      {.name = "xl/workbook.xml",
       .data = "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel +
               "\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
      {.name = "xl/_rels/workbook.xml.rels",
       .data = "<Relationships><Relationship Id=\"rId1\" Target=\"" + target + "\"/></Relationships>"},
      {.name = "xl/worksheets/sheet1.xml",
       .data = "<worksheet xmlns=\"" + kMain + "\"><sheetData><row>" + row + "</row></sheetData></worksheet>"},
  };
}

// The message is inserted without JSON escaping, so it must hold no quotes or backslashes.
std::string error(const std::string& kind, const std::string& message) {
  return "{\"error\":{\"kind\":\"" + kind + "\",\"message\":\"" + message + "\"}}";
}

TEST(DocumentsReadersDevtool, Tables) {
  EXPECT_EQ(devtool("table", "a,\"b,\"\"c\"\"\"\r\n\r\nx,"),
            R"({"kind":"table","delimiter":",","rows":[["a","b,\"c\""],[],["x",""]],"cell_semantics":"literal_strings"})");
  EXPECT_EQ(devtool("table", "a", ",\"delimiter\":\":\""), error("InvalidValue", "unsupported delimiter"));
  // The filter matches rows 1 and 3, hence a total of 2; `end` 1 keeps the first match, and column
  // 1 is the one cell shown.
  EXPECT_EQ(devtool("query-table", "k,v\na,1\nb,2\na,3", R"(,"columns":[1],"where":{"column":0,"equals":"a"},"end":1)"),
            R"({"total_matching":2,"rows":[{"row":1,"cells":{"1":"1"}}]})");
  // A JSON true is no integer here, so it is refused rather than read as 1.
  EXPECT_EQ(devtool("query-table", "a", R"(,"start":true)"), error("InvalidValue", "invalid row range"));
}

TEST(DocumentsReadersDevtool, Workbooks) {
  EXPECT_EQ(devtool("workbook", zip(workbook_with("<c r=\"A1\" t=\"b\"><v>1</v></c>"))),
            R"({"kind":"workbook","sheets":[{"name":"S","state":"visible","cells":[)"
            R"({"address":"A1","type":"b","raw_or_cached":"1","formula":null,"style_index":null}]}],)"
            R"("display_values":"not_calculated","macros_executed":false})");
  std::vector<ZipEntry> empties;
  // One member more than the 2000 allowed. The archive has no xl/workbook.xml either, so this also
  // shows that the count is tested before that part is looked up.
  for (int i = 0; i < 2001; ++i) empties.push_back({.name = std::to_string(i), .data = ""});
  EXPECT_EQ(devtool("workbook", zip(empties)), error("InvalidValue", "expanded workbook limit"));
  auto twice = workbook_with("");
  twice.push_back(twice[2]);
  EXPECT_EQ(devtool("workbook", zip(twice)), error("InvalidValue", "duplicate ZIP members"));
  EXPECT_EQ(devtool("workbook", zip(workbook_with("", "../x.xml"))), error("InvalidValue", "invalid sheet relationship"));
  auto utf16 = workbook_with("");
  // A little-endian UTF-16 mark, then each ASCII character followed by a zero byte. A plain byte
  // search for the declaration would miss it, because the zeros stand between its letters.
  utf16[0].data = "\xFF\xFE";
  for (char c : std::string("<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>")) {
    utf16[0].data += c;
    utf16[0].data += '\0';
  }
  EXPECT_EQ(devtool("workbook", zip(utf16)), error("InvalidValue", "XML entities forbidden"));
}

TEST(DocumentsReadersDevtool, Xml) {
  // The prefix is replaced by its namespace in braces, an element without text gets null, and the
  // text after <c/> does not appear in the result.
  EXPECT_EQ(devtool("xml", "<r xmlns:p=\"urn:p\" p:a=\"1\">t<c/>tail</r>"),
            R"({"tag":"r","attrib":{"{urn:p}a":"1"},"text":"t","children":[{"tag":"c","attrib":{},"text":null,"children":[]}]})");
  EXPECT_EQ(devtool("xml", "<!doctype r><r/>"), error("InvalidValue", "XML entities forbidden"));
}

}  // namespace
