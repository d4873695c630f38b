#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"
#include "brindlecoast/service/optimizer/documents/pdf.hpp"
#include "brindlecoast/service/optimizer/documents/pdf_fixture.hpp"

namespace documents = brindlecoast::service::optimizer::documents;
using brindlecoast::core::dumps;
using brindlecoast::core::Json;
using pdf_fixture::Document;

namespace {

Json view(const std::string& pdf, const documents::PdfLimits& limits = {}) { return documents::pdf_view(pdf, limits); }

std::string refusal(const std::string& pdf, const documents::PdfLimits& limits = {}) {
  try {
    documents::pdf_view(pdf, limits);
  } catch (const documents::PdfError& e) {
    return e.what();
  }
  return "<accepted>";
}

std::vector<std::string> texts(const Json& v) {
  std::vector<std::string> out;
  for (const auto& page : v.at("pages").as_array()) {
    out.push_back(page.at("text").as_string());
  }
  return out;
}

// A Helvetica with widths for the printable ASCII codes, all 500.
std::string measured_font() {
  std::string widths;
  for (int i = 32; i < 127; ++i) {
    widths += "500 ";
  }
  return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding /FirstChar 32 /Widths [" +
         widths + "] >>";
}

std::string pdf_of(std::vector<std::string> contents) {
  Document d;
  d.contents = std::move(contents);
  return pdf_fixture::file(d);
}

std::string encrypted(const char* user_password) {
  QPDF plain;
  std::string bytes = pdf_of({"BT /F1 12 Tf (secret) Tj ET"});
  plain.processMemoryFile("plain", bytes.data(), bytes.size());
  QPDFWriter writer(plain);
  writer.setOutputMemory();
  writer.setR6EncryptionParameters(user_password, "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

TEST(PdfView, PagesSpansAndTheirMatrices) {
  Document d;
  d.contents = {"BT /F1 12 Tf 72 700 Td (Hello) Tj 0 -14 Td (World) Tj ET", "0 0 m 10 10 l S"};
  d.page_tree_extra = "/Rotate 90";
  auto v = view(pdf_fixture::file(d));
  EXPECT_EQ(dumps(v.at("pages").at(0)),
            "{\"page\":1,\"text\":\"Hello\\nWorld\",\"spans\":["
            "{\"text\":\"Hello\",\"current_matrix\":[1.0,0.0,0.0,1.0,0.0,0.0],"
            "\"text_matrix\":[1.0,0.0,0.0,1.0,72.0,700.0],\"font_size\":12.0,\"font\":\"/Helvetica\"},"
            "{\"text\":\"World\",\"current_matrix\":[1.0,0.0,0.0,1.0,0.0,0.0],"
            "\"text_matrix\":[1.0,0.0,0.0,1.0,72.0,686.0],\"font_size\":12.0,\"font\":\"/Helvetica\"}],"
            "\"rotation\":90,\"coordinate_system\":\"PDF user space; matrices are not pixel bounding boxes\"}");
  // A page that shows no text (a drawing, a scan) is listed as empty.
  EXPECT_EQ(dumps(v.at("pages").at(1).at("spans")), "[]");
  EXPECT_EQ(dumps(v.at("empty_pages")), "[2]");
  EXPECT_EQ(v.at("ocr_performed"), Json(false));
  EXPECT_EQ(dumps(view(pdf_of({}))), "{\"kind\":\"document\",\"pages\":[],\"empty_pages\":[],\"ocr_performed\":false}");
}

TEST(PdfView, TextLayoutFollowsTheTextPosition) {
  struct Case {
    const char* content;
    const char* text;
  } cases[] = {
      // Widths move the position: a piece that starts where the last ended
      // continues the word; one further along starts a new word.
      {"BT /F1 12 Tf (ab) Tj (cd) Tj ET", "abcd"},
      {"BT /F1 12 Tf (ab) Tj 20 0 Td (cd) Tj ET", "ab cd"},
      {"BT /F1 10 Tf 14 TL (one) Tj T* (two) ' 1 2 (three) \" ET", "one\ntwo\nthree"},
      {"BT /F1 10 Tf [(Hel) -20 (lo) -500 (World)] TJ ET", "Hello World"},
      // Character spacing and horizontal scale count in the advance.
      {"BT /F1 10 Tf 10 Tc (ab) Tj 1 0 0 1 30 0 Tm (c) Tj ET", "abc"},
      // The text position in user space: a scaled page draws on one line.
      {"q 2 0 0 2 0 0 cm BT /F1 10 Tf 0 0 Td (a) Tj 0 -1 Td (b) Tj ET Q", "ab"},
      // Graphics state restored by Q; an unbalanced Q is harmless.
      {"Q Q q BT /F1 10 Tf (x) Tj ET Q BT 0 -20 Td (y) Tj ET", "x\ny"},
      // Inline images and unknown operators are skipped.
      {"BI /W 2 /H 1 /BPC 8 /CS /G ID \x01 EI\x02 EI BT /F1 10 Tf (after) Tj ET sh 1 2 zz", "after"},
  };
  for (const auto& c : cases) {
    Document d;
    d.font = measured_font();
    d.contents = {c.content};
    EXPECT_EQ(texts(view(pdf_fixture::file(d))), std::vector<std::string>{c.text}) << c.content;
  }
}

TEST(PdfView, EncodingsDifferencesAndToUnicode) {
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "2 beginbfchar <0001> <0048> <0002> <00E9> endbfchar\n"
      "1 beginbfrange <0010> <0012> <0061> endbfrange\n"
      "1 beginbfrange <0020> <0021> [<D83DDE00> <0041>] endbfrange\n"
      "endcmap CMapName currentdict /CMap defineresource pop end end\n";
  Document d;
  d.resources = "<< /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R /F4 6 0 R >> >>";
  d.extra = {
      "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding << /BaseEncoding /WinAnsiEncoding "
      "/Differences [65 /Adieresis /uni00E9 /a.sc 200 /u1F600] >> >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
      "<< /Type /Font /Subtype /Type0 /BaseFont /Noto#20Sans /Encoding /Identity-H /DescendantFonts [7 0 R] "
      "/ToUnicode 8 0 R >>",
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Noto /DW 1000 /W [1 [500 600]] >>",
      pdf_fixture::flate_stream(cmap),
  };
  d.contents = {
      "BT /F2 10 Tf (ABCD\\310\\200) Tj ET "        // differences over WinAnsi (0x80 is the euro)
      "BT /F3 10 Tf 0 -20 Td (it\\047s `x') Tj ET "  // the standard encoding's quotes
      "BT /F4 10 Tf 0 -40 Td <0001000200100012002000210099> Tj ET "
      "BT /F1 10 Tf 0 -60 Td (caf\\351) Tj ET"};
  auto v = view(pdf_fixture::file(d));
  EXPECT_EQ(texts(v), std::vector<std::string>{"\xc3\x84\xc3\xa9" "aD\xf0\x9f\x98\x80\xe2\x82\xac\n"
                                               "it\xe2\x80\x99s \xe2\x80\x98x\xe2\x80\x99\n"
                                               "H\xc3\xa9" "ac\xf0\x9f\x98\x80" "A\xef\xbf\xbd\n"
                                               "caf\xc3\xa9"});
  EXPECT_EQ(v.at("pages").at(0).at("spans").at(2).at("font"), Json("/Noto Sans"));
}

// A font written in the resources themselves has no object to be cached
// by and is read again at every Tf: its character map counts as content
// interpreted each time, while a font object's counts once.
TEST(PdfView, FontsReadAgainCountAsInterpretedContent) {
  std::string cmap = "begincmap 4000 beginbfchar\n";
  for (int i = 0; i < 4000; ++i) cmap += "<0041> <0042>\n";
  cmap += "endbfchar endcmap\n";
  std::string content;
  for (int i = 0; i < 100; ++i) content += "BT /F1 10 Tf (A) Tj ET\n";
  Document d;
  d.resources = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /ToUnicode 4 0 R >> >> >>";
  d.extra = {pdf_fixture::stream(cmap)};
  d.contents = {content};
  documents::PdfLimits small;
  small.content = 1 << 20;
  EXPECT_EQ(refusal(pdf_fixture::file(d), small), "encrypted or oversized PDF");
  d.resources = "<< /Font << /F1 3 0 R >> >>";
  d.font = "<< /Type /Font /Subtype /Type1 /ToUnicode 4 0 R >>";
  EXPECT_EQ(texts(view(pdf_fixture::file(d), small)), std::vector<std::string>{std::string(100, 'B')});
  // So does its name, however long the file makes it.
  Document named;
  named.resources = "<< /Font << /F1 << /Type /Font /BaseFont /" + std::string(100000, 'F') + " >> >> >>";
  named.contents = {""};
  for (int i = 0; i < 100; ++i) named.contents[0] += "/F1 10 Tf\n";
  EXPECT_EQ(refusal(pdf_fixture::file(named), small), "encrypted or oversized PDF");
}

// A page's content streams are joined before they are interpreted, and one
// stream may be named any number of times: the limit stops the joining as
// soon as it is passed, before a later stream is even read (here one that
// cannot be decoded).
TEST(PdfView, ContentStreamsNamedAgainAreBoundedAsTheyAreJoined) {
  std::string refs;
  for (int i = 0; i < 20; ++i) refs += "4 0 R ";
  const std::string pdf = pdf_fixture::file({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>",
      "<< /Type /Page /Parent 2 0 R /Contents [" + refs + "5 0 R] >>",
      pdf_fixture::stream(std::string(100000, ' ')),
      pdf_fixture::stream("x", "/Filter /DCTDecode"),
  });
  documents::PdfLimits small;
  small.content = 1 << 20;
  EXPECT_EQ(refusal(pdf, small), "encrypted or oversized PDF");
  EXPECT_EQ(refusal(pdf), "PDF stream data cannot be decoded");
}

// One code may map to thousands of characters, so the text limit holds
// while a piece is decoded, not only once it is whole: here it is passed
// before the piece could be refused for its infinite font size.
TEST(PdfView, TextLimitHoldsWithinOnePiece) {
  std::string many;
  for (int i = 0; i < 4000; ++i) many += "0041";
  Document d;
  d.font = "<< /Type /Font /Subtype /Type1 /ToUnicode 4 0 R >>";
  d.extra = {pdf_fixture::stream("1 beginbfchar <01> <" + many + "> endbfchar")};
  d.contents = {"BT /F1 1" + std::string(310, '0') + " Tf (\\001\\001\\001\\001\\001\\001) Tj ET"};
  documents::PdfLimits small;
  small.text = 20000;
  EXPECT_EQ(refusal(pdf_fixture::file(d), small), "PDF text limit");
  EXPECT_EQ(refusal(pdf_fixture::file(d)), "invalid PDF coordinates");
}

// Every span record repeats its font's name, which the file may make as
// long as it likes: the names the spans repeat are bounded in all.
TEST(PdfView, FontNamesRepeatedBySpansAreBounded) {
  std::string content = "BT /F1 9 Tf";
  for (int i = 0; i < 300; ++i) content += " (a) Tj";
  content += " ET";
  Document d;
  d.font = "<< /Type /Font /Subtype /Type1 /BaseFont /" + std::string(100000, 'F') + " >>";
  d.contents = {content};
  EXPECT_EQ(refusal(pdf_fixture::file(d)), "PDF span limit");
  documents::PdfLimits roomy;
  roomy.span_fonts = 40000000;
  EXPECT_EQ(view(pdf_fixture::file(d), roomy).at("pages").at(0).at("spans").size(), 300u);
}

TEST(PdfView, FormsDrawTheirTextUnderTheirMatrix) {
  Document d;
  d.resources = "<< /Font << /F1 3 0 R >> /XObject << /X1 4 0 R >> >>";
  d.extra = {pdf_fixture::stream("BT /F1 9 Tf (in form) Tj ET", "/Type /XObject /Subtype /Form /Matrix [2 0 0 2 10 10]")};
  d.contents = {"q 1 0 0 1 100 0 cm /X1 Do Q BT /F1 9 Tf 0 -50 Td (after) Tj ET"};
  auto v = view(pdf_fixture::file(d));
  EXPECT_EQ(texts(v), std::vector<std::string>{"in form\nafter"});
  EXPECT_EQ(dumps(v.at("pages").at(0).at("spans").at(0).at("current_matrix")), "[2.0,0.0,0.0,2.0,110.0,10.0]");
  EXPECT_EQ(dumps(v.at("pages").at(0).at("spans").at(1).at("current_matrix")), "[1.0,0.0,0.0,1.0,0.0,0.0]");
}

// A chain of `depth` forms, each drawing the next; the last shows text.
std::string form_chain(std::size_t depth) {
  Document d;
  d.resources = "<< /Font << /F1 3 0 R >> /XObject << /X 4 0 R >> >>";
  for (std::size_t i = 0; i < depth; ++i) {
    std::size_t self = 4 + i;
    bool last = i + 1 == depth;
    std::string resources = last ? "" : "/Resources << /XObject << /X " + std::to_string(self + 1) + " 0 R >> >>";
    d.extra.push_back(pdf_fixture::stream(last ? "BT /F1 9 Tf (deep) Tj ET" : "/X Do",
                                          "/Type /XObject /Subtype /Form " + resources));
  }
  d.contents = {"/X Do"};
  return pdf_fixture::file(d);
}

TEST(PdfView, FormsAreFollowedSixteenDeepAndNeverIntoThemselves) {
  EXPECT_EQ(texts(view(form_chain(16))), std::vector<std::string>{"deep"});
  EXPECT_EQ(refusal(form_chain(17)), "encrypted or oversized PDF");

  Document self;
  self.resources = "<< /XObject << /X 4 0 R >> >>";
  self.extra = {pdf_fixture::stream("/X Do", "/Type /XObject /Subtype /Form /Resources << /XObject << /X 4 0 R >> >>")};
  self.contents = {"/X Do"};
  EXPECT_EQ(refusal(pdf_fixture::file(self)), "encrypted or oversized PDF");

  // Two forms drawing each other.
  Document pair;
  pair.resources = "<< /XObject << /X 4 0 R >> >>";
  pair.extra = {pdf_fixture::stream("/X Do", "/Type /XObject /Subtype /Form /Resources << /XObject << /X 5 0 R >> >>"),
                pdf_fixture::stream("/X Do", "/Type /XObject /Subtype /Form /Resources << /XObject << /X 4 0 R >> >>")};
  pair.contents = {"/X Do"};
  EXPECT_EQ(refusal(pdf_fixture::file(pair)), "encrypted or oversized PDF");

  // The same form drawn from many places is no cycle, but each use counts:
  // four levels of a hundred uses each would be 10^8 uses.
  Document fan;
  fan.resources = "<< /XObject << /X 4 0 R >> >>";
  std::string hundred;
  for (int i = 0; i < 100; ++i) {
    hundred += "/X Do ";
  }
  for (int level = 0; level < 4; ++level) {
    fan.extra.push_back(pdf_fixture::stream(
        hundred, "/Type /XObject /Subtype /Form /Resources << /XObject << /X " + std::to_string(5 + level) + " 0 R >> >>"));
  }
  fan.extra.push_back(pdf_fixture::stream("", "/Type /XObject /Subtype /Form"));
  fan.contents = {"/X Do"};
  documents::PdfLimits small;
  small.content = 1 << 20;
  EXPECT_EQ(refusal(pdf_fixture::file(fan), small), "encrypted or oversized PDF");
}

TEST(PdfView, PageCountAndEncryptionRefusedBeforeAnyPage) {
  Document pages;
  pages.shared_content = true;
  pages.contents.assign(200, "BT /F1 9 Tf (p) Tj ET");
  EXPECT_EQ(view(pdf_fixture::file(pages)).at("pages").size(), 200u);
  pages.contents.push_back("");
  EXPECT_EQ(refusal(pdf_fixture::file(pages)), "encrypted or oversized PDF");
  // Readable with the empty password, and with none that we know.
  EXPECT_EQ(refusal(encrypted("")), "encrypted or oversized PDF");
  EXPECT_EQ(refusal(encrypted("user")), "encrypted or oversized PDF");
}

TEST(PdfView, InflatedBytesAreCountedTheDocumentsOwnStructureIncluded) {
  documents::PdfLimits small;
  small.inflated = 1 << 20;
  Document d;
  d.contents = {"BT /F1 9 Tf (x) Tj ET"};
  std::string within = pdf_fixture::file(d);
  // Content that inflates past the limit, and just within it.
  auto with_content = [&](std::size_t bytes) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                        "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /MediaBox [0 0 1 1] >>",
                                        pdf_fixture::flate_stream(std::string(bytes, ' '))};
    return pdf_fixture::file(objects);
  };
  EXPECT_EQ(refusal(with_content((1 << 20) + 1), small), "encrypted or oversized PDF");
  EXPECT_EQ(refusal(with_content(1 << 20), small), "<accepted>");
  // Object and cross-reference streams, which qpdf inflates by itself.
  QPDF plain;
  plain.processMemoryFile("plain", within.data(), within.size());
  QPDFWriter writer(plain);
  writer.setOutputMemory();
  writer.setObjectStreamMode(qpdf_o_generate);
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  std::string packed(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  EXPECT_EQ(texts(view(packed)), std::vector<std::string>{"x"});
  small.inflated = 64;
  EXPECT_EQ(refusal(packed, small), "encrypted or oversized PDF");
}

// A one-page file whose content stream is `stream`.
std::string page_with(const std::string& stream) {
  return pdf_fixture::file(std::vector<std::string>{
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /MediaBox [0 0 1 1] >>", stream,
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

TEST(PdfView, ContentThroughEachExpandingFilter) {
  // Long enough for LZW's codes to grow to 12 bits and its table to be
  // cleared more than once.
  std::string words;
  for (int i = 0; words.size() < 60000; ++i) words += "w" + std::to_string(i * 7919 % 100003) + " ";
  const std::string content = "BT /F1 9 Tf (" + words + ") Tj ET";
  // PNG rows, each "up" from the one before, then one "sub", one "average"
  // and one "Paeth" (over the row above they all predict).
  const std::size_t columns = 16;
  const std::string padded = content + std::string((columns - content.size() % columns) % columns, ' ');
  std::string rows, above(columns, '\0');
  for (std::size_t i = 0; i < padded.size(); i += columns) {
    const std::string row = padded.substr(i, columns);
    const int tags[] = {1, 3, 4};
    const int tag = i / columns % 4 == 3 ? tags[i / columns / 4 % 3] : 2;
    rows += static_cast<char>(tag);
    for (std::size_t k = 0; k < columns; ++k) {
      int left = k > 0 ? static_cast<unsigned char>(row[k - 1]) : 0, up = static_cast<unsigned char>(above[k]);
      int corner = k > 0 ? static_cast<unsigned char>(above[k - 1]) : 0;
      int p = left + up - corner, pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - corner);
      int paeth = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      int predicted = tag == 1 ? left : tag == 2 ? up : tag == 3 ? (left + up) / 2 : paeth;
      rows += static_cast<char>(static_cast<unsigned char>(row[k]) - predicted);
    }
    above = row;
  }
  for (const std::string& stream :
       {pdf_fixture::stream(pdf_fixture::lzw(content), "/Filter /LZWDecode"),
        pdf_fixture::stream(pdf_fixture::lzw(content), "/Filter [/LZWDecode] /DecodeParms [<< /EarlyChange 1 >>]"),
        pdf_fixture::stream(pdf_fixture::run_length(content), "/Filter /RunLengthDecode"),
        pdf_fixture::stream(pdf_fixture::deflate(rows),
                            "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns " + std::to_string(columns) + " >>"),
        pdf_fixture::stream(pdf_fixture::run_length(pdf_fixture::deflate(content)), "/Filter [/RunLengthDecode /FlateDecode]")}) {
    Json v;
    try {
      v = view(page_with(stream));
    } catch (const documents::PdfError& e) {
      ADD_FAILURE() << e.what() << ": " << stream.substr(0, 80);
      continue;
    }
    EXPECT_EQ(v.at("pages").at(0).at("text"), Json(words)) << stream.substr(0, 80);
  }
  // Each counts against the same limit.
  documents::PdfLimits small;
  small.inflated = content.size() - 1;
  for (const std::string& stream : {pdf_fixture::stream(pdf_fixture::lzw(content), "/Filter /LZWDecode"),
                                    pdf_fixture::stream(pdf_fixture::run_length(content), "/Filter /RunLengthDecode"),
                                    pdf_fixture::flate_stream(content)}) {
    EXPECT_EQ(refusal(page_with(stream), small), "encrypted or oversized PDF") << stream.substr(0, 80);
  }
  // Damaged compressed data is the reader's failure, not text.
  std::string damaged = pdf_fixture::deflate(content);
  damaged[5] = static_cast<char>(damaged[5] ^ 0xFF);
  EXPECT_NE(refusal(page_with(pdf_fixture::stream(damaged, "/Filter /FlateDecode"))), "<accepted>");
  EXPECT_NE(refusal(page_with(pdf_fixture::stream("\xff\xff\xff\xff", "/Filter /LZWDecode"))), "<accepted>");
}

TEST(PdfView, SpanTextAndCoordinateLimits) {
  std::string pieces;
  for (int i = 0; i < 20000; ++i) {
    pieces += "(a) Tj ";
  }
  EXPECT_EQ(view(pdf_of({"BT /F1 9 Tf " + pieces + "() Tj ET"})).at("pages").at(0).at("spans").size(), 20000u);
  EXPECT_EQ(refusal(pdf_of({"BT /F1 9 Tf " + pieces + "(b) Tj ET"})), "PDF span limit");

  // Spans count over the document too: pages sharing one content stream
  // would otherwise multiply what a small file makes us hold.
  documents::PdfLimits few;
  few.document_spans = 5;
  Document shared;
  shared.shared_content = true;
  shared.contents.assign(2, "BT /F1 9 Tf (a) Tj (b) Tj () Tj ET");
  EXPECT_EQ(refusal(pdf_fixture::file(shared), few), "<accepted>");
  shared.contents.push_back("");
  EXPECT_EQ(refusal(pdf_fixture::file(shared), few), "PDF span limit");

  // Text counts over all pages, in code points, separators included.
  documents::PdfLimits small;
  small.text = 10;
  EXPECT_EQ(refusal(pdf_of({"BT /F1 9 Tf (\\351\\351\\351\\351\\351) Tj ET", "BT /F1 9 Tf (abcde) Tj ET"}), small),
            "<accepted>");
  EXPECT_EQ(refusal(pdf_of({"BT /F1 9 Tf (abcde) Tj ET", "BT /F1 9 Tf (abcdef) Tj ET"}), small), "PDF text limit");

  // PDF numbers have no exponent: "1e400" is no number and the operator
  // goes without operands; digits beyond a double's range, or products that
  // overflow, are refused.
  const std::string huge = "1" + std::string(310, '0');
  const std::string big = "1" + std::string(200, '0');
  struct Case {
    std::string content;
    const char* expected;
  } cases[] = {
      {"1e400 0 0 1 0 0 cm BT /F1 9 Tf (a) Tj ET", "<accepted>"},
      {huge + " 0 0 1 0 0 cm BT /F1 9 Tf (a) Tj ET", "invalid PDF coordinates"},
      {big + " 0 0 1 0 0 cm " + big + " 0 0 1 0 0 cm BT /F1 9 Tf (a) Tj ET", "invalid PDF coordinates"},
      {"BT /F1 " + huge + " Tf (a) Tj ET", "invalid PDF coordinates"},
      {"BT /F1 9 Tf " + huge + " 0 Td (a) Tj ET", "invalid PDF coordinates"},
      {"BT /F1 9 Tf " + big + " 0 0 1 0 0 Tm " + big + " 0 Td (a) Tj ET", "invalid PDF coordinates"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(pdf_of({c.content})), c.expected) << c.content;
  }
}

TEST(PdfView, DamagedFilesFailAsPdfErrorsWithTheReadersMessage) {
  std::string good = pdf_of({"BT /F1 9 Tf (a) Tj ET"});
  std::string shifted = good;
  shifted.insert(shifted.find("2 0 obj"), "  ");  // every later offset off by two
  for (const std::string& bad : {std::string("not a pdf"), std::string(), shifted, good.substr(0, good.size() / 2)}) {
    try {
      documents::pdf_view(bad);
      ADD_FAILURE() << "accepted a damaged file";
    } catch (const documents::PdfError& e) {
      EXPECT_STRNE(e.what(), "");
    }
  }
}

TEST(PdfView, IngestThroughTheMediaType) {
  auto record = documents::ingest(pdf_of({"BT /F1 9 Tf (a) Tj ET"}), "application/pdf");
  EXPECT_EQ(record.at("view").at("pages").at(0).at("text"), Json("a"));
  // Bytes that are not UTF-8 are no concern of the PDF reader.
  EXPECT_THROW(documents::ingest("\xff\xfe", "application/pdf"), documents::PdfError);
}

// Each call has its own budget, also when several threads read at once.
TEST(PdfViewConcurrent, BudgetsArePerCall) {
  std::string text_pdf = pdf_of({"BT /F1 9 Tf (a) Tj ET"});
  std::string bomb = pdf_fixture::file(std::vector<std::string>{
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>", pdf_fixture::flate_stream(std::string(300000, ' '))});
  documents::PdfLimits small;
  small.inflated = 200000;
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        bool bomb_refused = refusal(bomb, small) == "encrypted or oversized PDF";
        bool text_read = texts(view(text_pdf, small)) == std::vector<std::string>{"a"};
        failures[t] += !bomb_refused + !text_read;
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
