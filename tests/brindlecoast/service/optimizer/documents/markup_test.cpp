#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/html_entities.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"

namespace documents = brindlecoast::service::optimizer::documents;
namespace core = brindlecoast::core;
using core::Json;

namespace {

struct Extracted {
  std::string text;
  std::string links;
  std::string structure;
};

Extracted extract(std::string_view html, std::optional<std::string> source_url = std::nullopt) {
  documents::HTML extractor(std::move(source_url));
  extractor.feed(html);
  extractor.close();
  return {extractor.text(), core::dumps(Json(extractor.links())), core::dumps(Json(extractor.structure()))};
}

std::string text_of(std::string_view html) { return extract(html).text; }

TEST(DocumentsHtml, TextBlocksCellsAndStructure) {
  EXPECT_EQ(extract("<p>a<p>b").text, "\na\nb");
  EXPECT_EQ(extract("<p>a<p>b").structure, "[]");

  const Extracted heading = extract("<h1>Title</h1>");
  EXPECT_EQ(heading.text, "\nTitle");
  EXPECT_EQ(heading.structure,
            R"([{"tag":"h1","source_start":[1,0],"source_end":[1,9],"text":"Title","position_unit":"line_1_column_0"}])");

  const Extracted table = extract("<table><tr><td>a</td><td>b</td></tr></table>");
  EXPECT_EQ(table.text, "\n\n\ta\tb");
  EXPECT_EQ(table.structure,
            R"([{"tag":"td","source_start":[1,11],"source_end":[1,16],"text":"a","position_unit":"line_1_column_0"},)"
            R"({"tag":"td","source_start":[1,21],"source_end":[1,26],"text":"b","position_unit":"line_1_column_0"},)"
            R"({"tag":"tr","source_start":[1,7],"source_end":[1,31],"text":"\ta\tb","position_unit":"line_1_column_0"},)"
            R"({"tag":"table","source_start":[1,0],"source_end":[1,36],"text":"\n\ta\tb","position_unit":"line_1_column_0"}])");

  // An end tag closes the most recent open element of its name and every
  // element opened inside it, which get no record; a stray one does nothing.
  EXPECT_EQ(extract("</td><h2>x<td>y</h2>").structure,
            R"([{"tag":"h2","source_start":[1,5],"source_end":[1,15],"text":"x\ty","position_unit":"line_1_column_0"}])");
  EXPECT_EQ(extract("<nav><caption>c</nav></caption>").structure,
            R"([{"tag":"nav","source_start":[1,0],"source_end":[1,15],"text":"c","position_unit":"line_1_column_0"}])");

  // Lines advance at line feeds only; carriage returns stay in the text.
  // Columns count characters, not bytes.
  const Extracted lines = extract("a\r\nb\r\né<h3>x</h3>");
  EXPECT_EQ(lines.text, "a\r\nb\r\né\nx");
  EXPECT_EQ(lines.structure,
            R"([{"tag":"h3","source_start":[3,1],"source_end":[3,6],"text":"x","position_unit":"line_1_column_0"}])");
}

TEST(DocumentsHtml, Links) {
  EXPECT_EQ(extract("<a href=\"#top\">t</a>").links, R"([{"url":"#top","resolved_url":"#top","position":[1,0]}])");
  EXPECT_EQ(extract("<a href=\"#top\">t</a>").text, " [source:1] t");

  const Extracted two = extract("<a href=\"mailto:x\">m</a><a href=\"/p\">q</a> <a HREF=sub/x?y#z>r</a>", "https://h/d/");
  EXPECT_EQ(two.text, "m [source:1] q  [source:2] r");
  EXPECT_EQ(two.links,
            R"([{"url":"/p","resolved_url":"https://h/p","position":[1,24]},)"
            R"({"url":"sub/x?y#z","resolved_url":"https://h/d/sub/x?y#z","position":[1,43]}])");

  // Dropped: other schemes (also behind controls and tabs), an empty href, an
  // href without a value, a missing one; the last of repeated hrefs counts.
  for (const char* html : {"<a href=\"javascript:alert(1)\">x</a>", "<a href=\" \x01java\tscript:x\">x</a>",
                           "<a href=\"data:text/html,x\">x</a>", "<a href=\"\">x</a>", "<a href>x</a>", "<a>x</a>",
                           "<a href=\"/p\" href>x</a>", "<a href=\"/p\" href=\"FTP://h/\">x</a>"}) {
    const Extracted e = extract(html, "https://h/");
    EXPECT_EQ(e.links, "[]") << html;
    EXPECT_EQ(e.text, "x") << html;
  }
  EXPECT_EQ(extract("<a href=\"mailto:m\" href=\"HTTPS://h/\">x</a>").links,
            R"([{"url":"HTTPS://h/","resolved_url":"HTTPS://h/","position":[1,0]}])");
  // An empty source URL leaves hrefs as written.
  EXPECT_EQ(extract("<a href=\"../x\">x</a>", "").links, R"([{"url":"../x","resolved_url":"../x","position":[1,0]}])");
  // An href that cannot be split fails the extraction.
  EXPECT_THROW(extract("<a href=\"http://[::1/\">x</a>"), core::InvalidValue);
}

// Every relative link repeats the source URL in its resolved address, so a
// long source URL and many short links are bounded in all.
TEST(DocumentsHtml, ResolvedLinksAreBounded) {
  const std::string base = "https://h/" + std::string(10000, 'p') + "/";
  std::string links;
  for (int i = 0; i < 2100; ++i) links += "<a href=x>";
  EXPECT_NO_THROW(extract(links.substr(0, 10 * 1900), base));
  try {
    extract(links, base);
    ADD_FAILURE();
  } catch (const core::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "HTML structure limit");
  }
}

TEST(DocumentsHtml, HiddenContent) {
  EXPECT_EQ(text_of("a<script>if (a<b) { x = '</p><h1>'; }</script>b<style>p{}</style>c"), "abc");
  EXPECT_EQ(text_of("a<SCRIPT type=x>y</ScRiPt >b"), "ab");
  // A self-closing script opens and closes at once, and begins no raw text.
  EXPECT_EQ(text_of("<script/>a<p>b"), "a\nb");
  // Nothing is recorded while hidden, structure included.
  EXPECT_EQ(extract("<style><h1>x</h1></style><h1>y</h1>").structure,
            R"([{"tag":"h1","source_start":[1,25],"source_end":[1,30],"text":"y","position_unit":"line_1_column_0"}])");
  // Unterminated raw text runs to the end of the input.
  EXPECT_EQ(text_of("a<script>b</scrip"), "a");
  EXPECT_EQ(text_of("a<title>b</titl"), "ab</titl");
}

TEST(DocumentsHtml, TokenizerCases) {
  struct Case {
    std::string html;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Character references in text: named with and without semicolons,
      // longest prefix, numeric with the windows-1252 remap and replacements.
      {"a &amp; b", "a & b"},
      {"&amp &lt;&gt", "& <>"},
      {"&notit; &notin; &not", "\xC2\xACit; \xE2\x88\x89 \xC2\xAC"},
      {"&nosuch; &; & x &#; &#x; &#xZ", "&nosuch; &; & x &#; &#x; &#xZ"},
      {"&#65;&#x42;&#X43 &#0; &#x110000; &#xD800; &#x80;&#x81;&#150;", "ABC \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD \xE2\x82\xAC\xC2\x81\xE2\x80\x93"},
      {"&#99999999999999999999;", "\xEF\xBF\xBD"},
      {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"},
      {"&nGt;", "\xE2\x89\xAB\xE2\x83\x92"},
      // Raw text keeps references; RCDATA converts them; the title is text.
      {"<iframe>&amp;</iframe>", "&amp;"},
      {"<xmp><b>&lt;</xmp>", "<b>&lt;"},
      {"<title>a &amp; <b></title>", "a & <b>"},
      {"<textarea>&lt;p&gt;</textarea>", "<p>"},
      {"<noscript><p>x</noscript>", "\nx"},
      {"<plaintext><p>&amp;</plaintext>", "<p>&amp;</plaintext>"},
      // Comments, document types, CDATA and processing instructions vanish.
      {"a<!-- x -->b<!---->c<!-->d<!--->e<!-- --!>f", "abcdef"},
      {"a<!-- <!-- -- > -->b", "ab"},
      {"a<!DOCTYPE html>b<![CDATA[x]]>c<?php echo 1 ?>d", "abcd"},
      // Outside foreign content a CDATA section is a bogus comment: it ends at ">".
      {"<![CDATA[x>y]]>", "y]]>"},
      {"a<!-- never closed", "a"},
      // What is not a tag is text; a tag cut off by the end is nothing.
      {"a < b <3 </ >c</>d", "a < b <3 cd"},
      {"x<", "x<"},
      {"x</", "x</"},
      {"x<p class=\"never", "x"},
      {"x<p", "x"},
      {std::string("x\0y", 3), std::string("x\0y", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.html), c.text) << c.html;
}

// Attribute values: quotes, unquoted values, references under the attribute
// rules, duplicates kept (the last href counts), names lowered.
TEST(DocumentsHtml, AttributesAsTheTokenizerDeliversThem) {
  struct Case {
    std::string html;
    std::string href;
  };
  const std::vector<Case> cases = {
      {"<a href='/a?b=1&amp;c=2'>", "/a?b=1&c=2"},
      {"<a href=/a?b=1&copy=2>", "/a?b=1&copy=2"},
      {"<a href=/a?b=1&copy;=2>", "/a?b=1\xC2\xA9=2"},
      {"<a href=\"/a?&copyx\">", "/a?&copyx"},
      {"<a href=\"/a?&copy.\">", "/a?\xC2\xA9."},
      {"<a href=/p/>", "/p/"},
      {"<a\thref\n=\r\"/q\"/>", "/q"},
      {"<a x=1 href=\"/r\"y=2>", "/r"},
      {"<a href=\"/s\" HREF=\"/t\">", "/t"},
  };
  for (const auto& c : cases) {
    documents::HTML extractor;
    extractor.feed(c.html + "x</a>");
    extractor.close();
    ASSERT_EQ(extractor.links().size(), 1u) << c.html;
    EXPECT_EQ(extractor.links()[0].at("url").as_string(), c.href) << c.html;
  }
}

// The references are found by binary search: the generated table must be
// sorted, without repeats, and hold the standard's 2,231 names.
TEST(DocumentsHtml, ReferenceTableIsSorted) {
  const auto& table = brindlecoast::core::html::HTML_ENTITIES;
  EXPECT_EQ(std::size(table), 2231u);
  for (std::size_t i = 1; i < std::size(table); ++i) EXPECT_LT(table[i - 1].name, table[i].name) << table[i].name;
}

// Pieces fed in any split give the same result.
TEST(DocumentsHtml, FeedSplitsDoNotMatter) {
  const std::string html = "<h1 a=\"&amp;\">T&amp;<a href=/x>y</a></h1><script>z</script>";
  const Extracted whole = extract(html, "https://h/");
  for (std::size_t cut = 0; cut <= html.size(); ++cut) {
    documents::HTML extractor(std::string("https://h/"));
    extractor.feed(html.substr(0, cut));
    extractor.feed(html.substr(cut));
    extractor.close();
    EXPECT_EQ(extractor.text(), whole.text);
    EXPECT_EQ(core::dumps(Json(extractor.structure())), whole.structure);
  }
}

// Deep nesting and runs of stray end tags stay linear, and records that
// would repeat nested text beyond the bound are refused, not built.
TEST(DocumentsHtml, DeepNestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<th>";
  for (int i = 0; i < 200000; ++i) deep += "</td>";
  EXPECT_EQ(extract(deep + "</th>").structure,
            R"([{"tag":"th","source_start":[1,799996],"source_end":[1,1800000],"text":"",)"
            R"("position_unit":"line_1_column_0"}])");
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "<td>";
  nested += std::string(1000, 'x');
  for (int i = 0; i < 100000; ++i) nested += "</td>";
  try {
    extract(nested);
    ADD_FAILURE();
  } catch (const core::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "HTML structure limit");
  }
}

// ---- XML ----------------------------------------------------------------------

TEST(DocumentsXml, ElementTree) {
  const auto tree = documents::xml(
      "<?xml version=\"1.0\"?><r xmlns=\"urn:m\" xmlns:p=\"urn:p\" p:a=\"1\" b=\"2\">t<!--c-->u<c>x</c>tail<c/>"
      "<p:d><c>deep</c></p:d><![CDATA[<late>]]></r>");
  const auto root = tree.root();
  EXPECT_EQ(tree.name(root), "{urn:m}r");
  EXPECT_EQ(tree.text(root), "tu");
  EXPECT_EQ(tree.attribute(root, "{urn:p}a"), "1");
  EXPECT_EQ(tree.attribute(root, "b"), "2");
  EXPECT_EQ(tree.attribute(root, "a"), std::nullopt);
  const auto cs = tree.children(root, "{urn:m}c");
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(tree.text(cs[0]), "x");
  EXPECT_EQ(tree.text(cs[1]), std::nullopt);
  EXPECT_EQ(tree.descendants(root, "{urn:m}c").size(), 3u);
  EXPECT_EQ(tree.text(tree.descendants(tree.child(root, "{urn:p}d"), "{urn:m}c").at(0)), "deep");
  EXPECT_EQ(tree.child(root, "c"), documents::XmlTree::NONE);
}

std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(DocumentsXml, DeclarationsAreRefusedInEveryEncoding) {
  const std::vector<std::string> refused = {
      "<!doctype r><r/>",
      "<r><!-- <!DocType --></r>",
      "<!ENTITY e \"x\">",
      utf16le("<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>"),
      utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>"),
  };
  for (const std::string& raw : refused) {
    try {
      documents::xml(raw);
      ADD_FAILURE() << raw;
    } catch (const documents::XmlError& e) {
      EXPECT_STREQ(e.what(), "XML entities forbidden");
    }
  }
  EXPECT_EQ(documents::xml(utf16le("<r>\xe9</r>")).text(0), "\xC3\xA9");
}

TEST(DocumentsXml, SyntaxErrorsNameTheirPlace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<r><a></r>", "mismatched tag: line 1, column 8"},
      {"", "no element found: line 1, column 0"},
      {"<r>&e;</r>", "undefined entity: line 1, column 3"},
      {"<r/>\n<s/>", "junk after document element: line 2, column 0"},
  };
  for (const auto& [raw, message] : cases) {
    try {
      documents::xml(raw);
      ADD_FAILURE() << raw;
    } catch (const documents::XmlError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

// A deep tree is built and freed without recursion.
TEST(DocumentsXml, DeepNesting) {
  const std::size_t depth = 1000000;
  std::string raw;
  raw.reserve(depth * 7);
  for (std::size_t i = 0; i < depth; ++i) raw += "<a>";
  for (std::size_t i = 0; i < depth; ++i) raw += "</a>";
  const auto tree = documents::xml(raw);
  EXPECT_EQ(tree.size(), depth);
  EXPECT_EQ(tree.descendants(0, "a").size(), depth - 1);
}

}  // namespace
