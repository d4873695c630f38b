/*
 * Builds small workbooks in memory and checks either the JSON read from them or the type and
 * message of the failure. String helpers make the XML parts, one_sheet puts them in a fixed order,
 * and tests alter entries by position before zip encodes them. A good read goes from the sheet
 * list through the relationships to a sheet part, and from a cell of type s on to the shared
 * strings. The later tests make the archive's directory disagree with its data, or push it just
 * past a limit, to pin which check answers first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"
#include "brindlecoast/service/optimizer/documents/zip_builder.hpp"

namespace documents = brindlecoast::service::optimizer::documents;
namespace core = brindlecoast::core;
using core::Json;
using documents_testing::zip;
using documents_testing::ZipEntry;

namespace {

// Elements are matched by namespace as well as by name, so parts written under another one yield
// no sheets.
const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Bound to the prefix r in book(). A missing r:id is reported under this namespace in braces
// followed by "id".
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// `items` is inserted as raw XML here and in the helpers below, so callers must escape it
// themselves.
std::string rels(const std::string& items) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + items +
         "</Relationships>";
}
// `ns` changes the namespace of the workbook's own elements only; r:id keeps its meaning.
std::string book(const std::string& sheets, const std::string& ns = kMain) {
  return "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + kRel + "\"><sheets>" + sheets + "</sheets></workbook>";
}
std::string sheet_xml(const std::string& rows) {
  return "<worksheet xmlns=\"" + kMain + "\"><sheetData>" + rows + "</sheetData></worksheet>";
}
std::string shared(const std::string& items) { return "<sst xmlns=\"" + kMain + "\">" + items + "</sst>"; }

// A workbook of one sheet "S" at xl/worksheets/sheet1.xml holding `rows`.
std::vector<ZipEntry> one_sheet(const std::string& rows, std::optional<std::string> strings = std::nullopt) {
  // The order is relied on by the tests: 0 workbook, 1 relationships, 2 sheet, 3 shared strings
  // when present.
  std::vector<ZipEntry> entries = {
      {.name = "xl/workbook.xml", .data = book("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>")},
      {.name = "xl/_rels/workbook.xml.rels",
       .data = rels("<Relationship Id=\"rId1\" Type=\"t\" Target=\"worksheets/sheet1.xml\"/>")},
      {.name = "xl/worksheets/sheet1.xml", .data = sheet_xml(rows)},
  };
  // An absent value leaves the part out, while an empty string would still add a table without
  // items.
  if (strings) entries.push_back({.name = "xl/sharedStrings.xml", .data = shared(*strings)});
  return entries;
}

std::string cells(const std::string& rows, std::optional<std::string> strings = std::nullopt) {
  return core::dumps(documents::workbook(zip(one_sheet(rows, strings))).at("sheets").at(0).at("cells"));
}

// An empty `message` accepts any text, for cases where only the kind of failure matters. Catching
// by reference also accepts types derived from Failure. Other standard exceptions are reported as
// the wrong kind along with their text, so the test can go on to its next case.
template <typename Failure>
void expect_failure(const std::string& raw, const std::string& message) {
  try {
    documents::workbook(raw);
    ADD_FAILURE() << "accepted; expected " << message;
  } catch (const Failure& e) {
    if (!message.empty()) {
      EXPECT_EQ(e.what(), message);
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong kind: " << e.what() << "; expected " << message;
  }
}

TEST(DocumentsWorkbook, ReadsSheetsCellsAndStoredValues) {
  // Item 1 is split into runs and carries a phonetic text as well; all of its <t> texts are
  // joined, which gives "richph".
  const std::string strings =
      "<si><t>plain</t></si>"
      "<si><r><t>ri</t></r><r><rPr/><t>ch</t></r><rPh><t>ph</t></rPh></si>"
      "<si><t/></si>";
  // A cell without a type reads as "n", and its value stays text, so 007 keeps its zeros. D1 has a
  // formula element without text, which gives an empty formula, whereas a cell with no such
  // element gives null. G1 has no value and reads as empty.
  std::vector<ZipEntry> entries = one_sheet(
      "<row r=\"1\">"
      "<c r=\"A1\" t=\"b\"><v>1</v></c>"
      "<c r=\"B1\" t=\"s\" s=\"3\"><v>1</v></c>"
      "<c r=\"C1\"><f>SUM(A1:A2)</f><v>007</v></c>"
      "<c r=\"D1\"><f t=\"shared\" si=\"0\"/><v>2</v></c>"
      "<c r=\"E1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c>"
      "<c r=\"F1\" t=\"e\"><v>#DIV/0!</v></c>"
      "<c r=\"G1\"/>"
      "</row><row><c r=\"A2\" t=\"s\"><v>0</v></c></row>",
      strings);
  entries[0].data = book(
      "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>"
      "<sheet name=\"H\" sheetId=\"2\" state=\"hidden\" r:id=\"rId2\"/>");
  // wrong.xml is not in the archive, so using the first rId2 would end in a missing part.
  entries[1].data = rels(
      "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Target=\"wrong.xml\"/>"
      "<Relationship Id=\"rId9\" Target=\"http://x/\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId2\" Target=\"/xl/worksheets/sheet1.xml\"/>");
  // The checksum is overridden with 1, so a reader that opened this member would fail on it.
  entries.push_back({.name = "xl/vbaProject.bin", .data = "never opened", .crc = 1});
  // The hidden sheet's relationship is the later of two with its id, a
  // leading slash on the same part.
  const std::string cells =
      R"J({"address":"A1","type":"b","raw_or_cached":"1","formula":null,"style_index":null},)J"
      R"J({"address":"B1","type":"s","raw_or_cached":"richph","formula":null,"style_index":"3"},)J"
      R"J({"address":"C1","type":"n","raw_or_cached":"007","formula":"SUM(A1:A2)","style_index":null},)J"
      R"J({"address":"D1","type":"n","raw_or_cached":"2","formula":"","style_index":null},)J"
      R"J({"address":"E1","type":"inlineStr","raw_or_cached":"inline","formula":null,"style_index":null},)J"
      R"J({"address":"F1","type":"e","raw_or_cached":"#DIV/0!","formula":null,"style_index":null},)J"
      R"J({"address":"G1","type":"n","raw_or_cached":"","formula":null,"style_index":null},)J"
      R"J({"address":"A2","type":"s","raw_or_cached":"plain","formula":null,"style_index":null})J";
  // Both sheets lead to the same part, so the same cells are expected under each name.
  EXPECT_EQ(core::dumps(documents::workbook(zip(entries))),
            R"J({"kind":"workbook","sheets":[{"name":"S","state":"visible","cells":[)J" + cells +
                R"J(]},{"name":"H","state":"hidden","cells":[)J" + cells +
                R"J(]}],"display_values":"not_calculated","macros_executed":false})J");

  // Stored members read as well as deflated ones; parts in another namespace
  // give no sheets.
  auto stored = one_sheet("<row><c r=\"A1\"><v>x</v></c></row>");
  for (auto& e : stored) e.deflate = false;
  EXPECT_EQ(core::dumps(documents::workbook(zip(stored)).at("sheets").at(0).at("cells").at(0).at("raw_or_cached")),
            "\"x\"");
  auto other = one_sheet("");
  other[0].data = book("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>", "http://purl.oclc.org/ooxml/spreadsheetml/main");
  EXPECT_EQ(core::dumps(documents::workbook(zip(other)).at("sheets")), "[]");
}

TEST(DocumentsWorkbook, SharedStringIndices) {
  // Surrounding spaces, a plus sign and single underscores between digits are accepted, so " +0_0
  // " is index 0.
  EXPECT_EQ(cells("<row><c r=\"A1\" t=\"s\"><v> +0_0 </v></c></row>", "<si><t>a</t></si>"),
            R"J([{"address":"A1","type":"s","raw_or_cached":"a","formula":null,"style_index":null}])J");
  struct Case {
    std::string v;
    std::optional<std::string> strings;
    std::string message;
  };
  // A proper integer that names no item is a bad string: 1 with a single item, a negative number,
  // which does not count from the end, one too large for 64 bits, or any index without a table.
  // Text that is no integer, such as nothing, 1.0 or a doubled underscore, is an invalid index.
  const std::vector<Case> cases = {
      {"<v>1</v>", "<si><t>a</t></si>", "bad shared string"},
      {"<v>-1</v>", "<si><t>a</t></si>", "bad shared string"},
      {"<v>99999999999999999999999</v>", "<si><t>a</t></si>", "bad shared string"},
      {"<v>0</v>", std::nullopt, "bad shared string"},
      {"", "<si><t>a</t></si>", "invalid shared string index"},
      {"<v>1.0</v>", "<si><t>a</t></si>", "invalid shared string index"},
      {"<v>1__0</v>", "<si><t>a</t></si>", "invalid shared string index"},
  };
  for (const auto& c : cases)
    expect_failure<core::InvalidValue>(zip(one_sheet("<row><c r=\"A1\" t=\"s\">" + c.v + "</c></row>", c.strings)),
                                       c.message);
}

// An inline string holds the texts of everything below it, nested cells
// included; a deep nest of them is read once, not once per level.
TEST(DocumentsWorkbook, NestedInlineStrings) {
  // A1 collects a, the nested b and c, while B1 is still listed as a cell of its own, after the
  // one that holds it.
  EXPECT_EQ(cells("<row><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is><sheetData><row>"
                  "<c r=\"B1\" t=\"inlineStr\"><is><t>b</t></is></c></row></sheetData><t>c</t></c></row>"),
            R"J([{"address":"A1","type":"inlineStr","raw_or_cached":"abc","formula":null,"style_index":null},)J"
            R"J({"address":"B1","type":"inlineStr","raw_or_cached":"b","formula":null,"style_index":null}])J");
  std::string nest;
  const int depth = 20000;
  // Each level opens a row, a cell and a sheetData, and the second loop closes them. Collecting
  // text again at each level would mean about 200 million visits for 20000 levels.
  for (int i = 0; i < depth; ++i) nest += "<row><c r=\"A\" t=\"inlineStr\"><sheetData>";
  for (int i = 0; i < depth; ++i) nest += "</sheetData></c></row>";
  // The outer sheetData holds the first row; every other one is nested.
  EXPECT_EQ(documents::workbook(zip(one_sheet(nest))).at("sheets").at(0).at("cells").size(),
            static_cast<std::size_t>(depth));
}

// Cells that copy one long shared string are bounded in all.
TEST(DocumentsWorkbook, CellTextIsBounded) {
  std::string row;
  // All 21 cells name string 0, so 4,000,000 characters become 84,000,000 in the result. The parts
  // themselves stay below the 20,000,000 bytes an archive may declare, so the refusal has to come
  // from the copied text.
  for (int i = 0; i < 21; ++i) row += "<c r=\"A" + std::to_string(i) + "\" t=\"s\"><v>0</v></c>";
  expect_failure<core::InvalidValue>(zip(one_sheet("<row>" + row + "</row>", "<si><t>" + std::string(4000000, 'x') + "</t></si>")),
                                     "expanded workbook limit");
}

// Sheets that name one part read it again each time: what is read in all is
// bounded as the declared sizes are, so a small workbook.xml cannot make a
// large part be inflated and parsed thousands of times.
TEST(DocumentsWorkbook, RepeatedSheetReadsAreBounded) {
  // The part holds 2,000,000 spaces and no cells. Eleven reads make 22,000,000 bytes, over the
  // 20,000,000 allowed, although the archive declares the part once.
  auto entries = one_sheet(std::string(2000000, ' '));
  std::string sheets;
  for (int i = 0; i < 11; ++i) sheets += "<sheet name=\"S" + std::to_string(i) + "\" sheetId=\"1\" r:id=\"rId1\"/>";
  entries[0].data = book(sheets);
  expect_failure<core::InvalidValue>(zip(entries), "expanded workbook limit");
  // Read twice within the bound, the part still gives both sheets.
  entries[0].data = book("<sheet name=\"A\" r:id=\"rId1\"/><sheet name=\"B\" r:id=\"rId1\"/>");
  EXPECT_EQ(documents::workbook(zip(entries)).at("sheets").size(), 2u);
}

TEST(DocumentsWorkbook, SheetTargets) {
  // `extra` goes straight after the target's closing quote, so it must start with a space.
  auto with_target = [](const std::string& target, const std::string& extra = "") {
    auto entries = one_sheet("<row><c r=\"A1\"><v>1</v></c></row>");
    entries[1].data = rels("<Relationship Id=\"rId1\" Target=\"" + target + "\"" + extra + "/>");
    return zip(entries);
  };
  // More than one leading slash is accepted in front of a part name.
  EXPECT_NO_THROW(documents::workbook(with_target("//xl/worksheets/sheet1.xml")));
  // A ".." segment is refused wherever it stands, even in the last target, which would lead back
  // to the real sheet. /docProps/app.xml is refused because it lies outside xl/.
  for (const char* target : {"../x.xml", "worksheets/../../x.xml", "/docProps/app.xml", "/xl/../xl/worksheets/sheet1.xml"})
    expect_failure<core::InvalidValue>(with_target(target), "invalid sheet relationship");
  // Targets are looked up literally: no dot segment or escape is resolved.
  expect_failure<core::MissingKey>(with_target("worksheets/./sheet1.xml"), "xl/worksheets/./sheet1.xml");
  // A relative target gets "xl/" in front, and the missing key reported is that full name with the
  // percent sequence left as it was.
  expect_failure<core::MissingKey>(with_target("worksheets%2Fsheet1.xml"), "xl/worksheets%2Fsheet1.xml");
  // An external relationship is no relationship.
  expect_failure<core::MissingKey>(with_target("worksheets/sheet1.xml", " TargetMode=\"External\""), "rId1");
}

TEST(DocumentsWorkbook, MissingParts) {
  // Removes one part by its position in one_sheet, so 0, 1 and 2 are the workbook, the
  // relationships and the sheet.
  auto without = [](std::size_t index) {
    auto entries = one_sheet("");
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
    return zip(entries);
  };
  expect_failure<core::MissingKey>(without(0), "xl/workbook.xml");
  expect_failure<core::MissingKey>(without(1), "xl/_rels/workbook.xml.rels");
  expect_failure<core::MissingKey>(without(2), "xl/worksheets/sheet1.xml");
  // Missing attributes fail like missing parts, and the message is the attribute's name; here the
  // cell has no address.
  expect_failure<core::MissingKey>(zip(one_sheet("<row><c t=\"n\"><v>1</v></c></row>")), "r");
  auto nameless = one_sheet("");
  nameless[0].data = book("<sheet sheetId=\"1\" r:id=\"rId1\"/>");
  expect_failure<core::MissingKey>(zip(nameless), "name");
  auto no_rid = one_sheet("");
  // A plain `id` does not stand in for r:id, as the two differ in namespace.
  no_rid[0].data = book("<sheet name=\"S\" id=\"rId1\"/>");
  expect_failure<core::MissingKey>(zip(no_rid), "{" + kRel + "}id");
  auto no_target = one_sheet("");
  no_target[1].data = rels("<Relationship Id=\"rId1\"/>");
  expect_failure<core::MissingKey>(zip(no_target), "Target");
}

TEST(DocumentsWorkbook, XmlPartsAreGuarded) {
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>")) {
    utf16 += c;
    utf16 += '\0';
  }
  for (std::size_t part = 0; part < 4; ++part) {
    // Shared strings are passed so that a fourth part exists; without them entries[3] would be out
    // of range.
    auto entries = one_sheet("", "<si><t>a</t></si>");
    // The workbook gets the two-byte form, whose declaration a byte search would miss. The other
    // three get a lower-case declaration before otherwise good XML, so the guard has to cover each
    // part and ignore case.
    entries[part].data = part == 0 ? utf16 : "<!doctype x>" + entries[part].data;
    expect_failure<documents::XmlError>(zip(entries), "XML entities forbidden");
  }
  // The row is never closed. Only the kind is checked, so the parser's wording is left open.
  expect_failure<documents::XmlError>(zip(one_sheet("<row>")), "");
}

// A filler member the reader never opens: its directory entry declares
// `declared` bytes whatever it holds.
ZipEntry filler(std::size_t i, std::uint64_t declared) {
  // The index makes the name, so distinct indices avoid the duplicate check and a repeated one
  // triggers it.
  return {.name = "f/" + std::to_string(i), .data = "", .declared_size = declared};
}

TEST(DocumentsWorkbook, ArchiveLimitsFromTheDirectory) {
  const auto base = one_sheet("<row><c r=\"A1\"><v>1</v></c></row>");
  std::uint64_t used = 0;
  for (const auto& e : base) used += e.data.size();
  // Makes an archive of exactly `members` entries that declare `total` bytes in all. Each filler
  // but the first declares 1 and the first takes the rest: with 2000 members there are 1997
  // fillers, and the first declares total - used - 1996. `members` must exceed the three base
  // parts and `total` must cover the other sizes, or the unsigned subtraction wraps.
  auto archive = [&](std::size_t members, std::uint64_t total, bool zip64 = false) {
    auto entries = base;
    const std::size_t fillers = members - base.size();
    for (std::size_t i = 0; i < fillers; ++i) {
      auto f = filler(i, i == 0 ? total - used - (fillers - 1) : 1);
      f.zip64 = zip64;
      entries.push_back(f);
    }
    return zip(entries);
  };
  // Both limits are inclusive: 2000 members and 20,000,000 declared bytes still pass together,
  // with ordinary and with ZIP64 sizes.
  EXPECT_NO_THROW(documents::workbook(archive(2000, 20000000)));
  EXPECT_NO_THROW(documents::workbook(archive(2000, 20000000, true)));
  expect_failure<core::InvalidValue>(archive(2001, 20000000), "expanded workbook limit");
  expect_failure<core::InvalidValue>(archive(2000, 20000001), "expanded workbook limit");
  expect_failure<core::InvalidValue>(archive(4, 20000001, true), "expanded workbook limit");
  std::vector<ZipEntry> empties;
  for (std::size_t i = 0; i < 2001; ++i) empties.push_back(filler(i, 0));
  expect_failure<core::InvalidValue>(zip(empties), "expanded workbook limit");
  // ZIP64 sizes that would wrap a 64-bit sum.
  auto wrap = base;
  for (std::size_t i = 0; i < 2; ++i) {
    // Each size is 2^63 + 1, so two of them add up to 2^64 + 2, which wraps to 2. A plain 64-bit
    // sum would then look far below the limit.
    auto f = filler(i, UINT64_MAX / 2 + 2);
    f.zip64 = true;
    wrap.push_back(f);
  }
  expect_failure<core::InvalidValue>(zip(wrap), "expanded workbook limit");
}

TEST(DocumentsWorkbook, DuplicateMembers) {
  auto twice = one_sheet("");
  twice.push_back(filler(0, 0));
  twice.push_back(filler(0, 0));
  expect_failure<core::InvalidValue>(zip(twice), "duplicate ZIP members");
  // Names are CP437 unless flag bit 11 marks UTF-8: 0x81 is "ü" either way.
  auto spelled = one_sheet("");
  // The raw names differ in bytes and length, so only a comparison of the decoded names finds the
  // pair.
  spelled.push_back({.name = "\x81", .data = ""});
  spelled.push_back({.name = "\xC3\xBC", .data = "", .flags = 0x800});
  expect_failure<core::InvalidValue>(zip(spelled), "duplicate ZIP members");
  // The limits come first.
  auto both = twice;
  // The last entry now repeats a name and also declares too much, so the message shows which check
  // ran first.
  both.back().declared_size = 20000001;
  expect_failure<core::InvalidValue>(zip(both), "expanded workbook limit");
}

TEST(DocumentsWorkbook, MalformedArchives) {
  struct Case {
    std::string what;
    // Changes one entry in place before encoding, so that its recorded facts no longer fit its
    // data or cannot be read.
    std::function<void(ZipEntry&)> lie;
  };
  // A declared size one byte too small must stop inflation, and one byte too large must not pass
  // as a short read. In the last case xl/workbook.xml is gone as well, yet the name error has to
  // come before the missing part.
  const std::vector<Case> cases = {
      {"CRC-32 mismatch", [](ZipEntry& e) { e.crc = 0x12345678; }},
      {"stored CRC-32 mismatch", [](ZipEntry& e) {
         e.deflate = false;
         e.crc = 7;
       }},
      {"inflates past its declared size", [](ZipEntry& e) { e.declared_size = e.data.size() - 1; }},
      {"ZIP64 size below the data", [](ZipEntry& e) {
         e.zip64 = true;
         e.declared_size = 10;
       }},
      {"shorter than declared", [](ZipEntry& e) { e.declared_size = e.data.size() + 1; }},
      {"encrypted", [](ZipEntry& e) { e.flags = 1; }},
      {"bzip2", [](ZipEntry& e) { e.method = 12; }},
      {"non-UTF-8 name under bit 11", [](ZipEntry& e) {
         e.flags = 0x800;
         e.name = "xl/\xFF";
       }},
  };
  for (const auto& c : cases) {
    auto entries = one_sheet("<row><c r=\"A1\"><v>1</v></c></row>");
    // Entry 0 is the workbook part, which has to be opened for any read, so a wrong checksum or
    // size there cannot go unnoticed.
    c.lie(entries[0]);
    // The assertions run inside expect_failure, so the trace is what names the case that failed.
    SCOPED_TRACE(c.what);
    expect_failure<documents::ZipError>(zip(entries), "");
  }
  // A ZIP end record takes at least 22 bytes, so the first ten bytes of an empty archive cannot
  // contain one.
  for (const std::string& raw : {std::string(), std::string("not a zip"), zip({}).substr(0, 10)})
    expect_failure<documents::ZipError>(raw, "");
}

}  // namespace
