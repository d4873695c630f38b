/*
 * Checks how documents::ingest turns raw bytes, a media type and an optional source URL into a
 * record with a view, and how it refuses bad input. Accepted input is mostly compared through
 * view_of, refused input through refusal, which turns exceptions into strings that can sit in a
 * table. Where a format has its own reader, several tests call that reader directly and expect the
 * same result, so they check the routing and not the format. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/config_views.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"
#include "brindlecoast/service/optimizer/documents/zip_builder.hpp"

namespace documents = brindlecoast::service::optimizer::documents;
using brindlecoast::core::dumps;
using brindlecoast::core::Json;

namespace {

// Comparing the serialized view makes key order and the spelling of numbers part of the
// expectation, which a lookup by key would not show.
std::string view_of(std::string_view raw, std::string_view media_type,
                    const std::optional<std::string>& url = std::nullopt) {
  return dumps(documents::ingest(raw, media_type, url).at("view"));
}

// Decoding failures become a fixed marker, so their wording is not tested, while an InvalidValue
// yields its exact message. Any other exception escapes and fails the test.
std::string refusal(std::string_view raw, std::string_view media_type,
                    const std::optional<std::string>& url = std::nullopt) {
  try {
    documents::ingest(raw, media_type, url);
  } catch (const brindlecoast::core::DecodeError&) {
    return "<decode error>";
  } catch (const brindlecoast::core::InvalidValue& e) {
    return e.what();
  }
  return "<accepted>";
}

// Calls the table reader without ingest, to learn the message it gives by itself.
std::string refusal_of_table(std::string_view text) {
  try {
    documents::table(text, ",");
  } catch (const brindlecoast::core::InvalidValue& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(Ingest, SourceTextKeepsTheBytesAsSupplied) {
  auto record = documents::ingest("\xef\xbb\xbfhi", "text/plain");
  EXPECT_EQ(record.at("source_bytes"), Json(5));
  EXPECT_EQ(record.at("media_type"), Json("text/plain"));
  // The byte-order mark stays in the text as U+FEFF.
  EXPECT_EQ(dumps(record.at("view")), "{\"kind\":\"source\",\"text\":\"\xef\xbb\xbfhi\",\"exact\":true}");
  // The carriage return and line feed both survive, since a diff's line endings are part of its
  // content.
  EXPECT_EQ(view_of("@@ -1 +1 @@\r\n", "text/x-diff"), "{\"kind\":\"source\",\"text\":\"@@ -1 +1 @@\\r\\n\",\"exact\":true}");
}

TEST(Ingest, JsonIsRewrittenCompactWithNumbersAsWritten) {
  EXPECT_EQ(view_of("{\"a\": 1.50}", "application/json"), "{\"kind\":\"json\",\"canonical_json\":\"{\\\"a\\\":1.50}\"}");
  // Spaces and the line feed between tokens go, 1e5 is not expanded to 100000, and the two UTF-8
  // bytes of the accented letter are not turned into an escape.
  EXPECT_EQ(view_of(" [ 1e5 ,\n\"\xc3\xa9\" ] ", "application/json"),
            "{\"kind\":\"json\",\"canonical_json\":\"[1e5,\\\"\xc3\xa9\\\"]\"}");
  // Keeping either value would silently lose the other, so a repeated key is refused.
  EXPECT_EQ(refusal("{\"a\":1,\"a\":2}", "application/json"), "duplicate JSON key");
  EXPECT_EQ(refusal("[NaN]", "application/json"), "nonfinite JSON constant");
}

TEST(Ingest, ReadersByMediaType) {
  // The final line ending closes the row and does not start an empty second one.
  EXPECT_EQ(view_of("a,b\r\n", "text/csv"),
            "{\"kind\":\"table\",\"delimiter\":\",\",\"rows\":[[\"a\",\"b\"]],\"cell_semantics\":\"literal_strings\"}");
  // A tab-separated text is split at tabs only.
  EXPECT_EQ(view_of("a,b\tc\n", "text/tab-separated-values"),
            "{\"kind\":\"table\",\"delimiter\":\"\\t\",\"rows\":[[\"a,b\",\"c\"]],\"cell_semantics\":\"literal_strings\"}");
  // The heading puts a line feed before its text, but the structure record leaves it out. The end
  // position is where the closing tag starts: 4 characters of "<h1>" plus 5 of "Title" give column
  // 9.
  EXPECT_EQ(view_of("<h1>Title</h1>", "text/html"),
            "{\"kind\":\"document\",\"text\":\"\\nTitle\",\"sources\":[],\"scripts_omitted\":true,\"source_url\":null,"
            "\"structure\":[{\"tag\":\"h1\",\"source_start\":[1,0],\"source_end\":[1,9],\"text\":\"Title\","
            "\"position_unit\":\"line_1_column_0\"}],\"navigation_removed\":false}");
  auto html = documents::ingest("<a href=\"mailto:x\">m</a><a href=\"/p\">q</a>", "text/html", "https://h/d/").at("view");
  EXPECT_EQ(html.at("text"), Json("m [source:1] q"));
  EXPECT_EQ(html.at("sources").at(0).at("resolved_url"), Json("https://h/p"));
  EXPECT_EQ(html.at("source_url"), Json("https://h/d/"));
  // The configuration views, under each of their media types.
  for (const char* type : {"text/yaml", "application/yaml"}) {
    // The expected value comes from the YAML reader itself, so a change in its output does not
    // break this check.
    EXPECT_EQ(documents::ingest("a: 1\n", type).at("view"), Json(brindlecoast::service::optimizer::config_views::yaml_view("a: 1\n")))
        << type;
  }
  EXPECT_EQ(documents::ingest("b=1\na=2", "application/toml").at("view"),
            Json(brindlecoast::service::optimizer::config_views::toml_view("b=1\na=2")));
  // A workbook is read from its bytes, which need not be UTF-8.
  const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  // A minimal workbook in which the names must agree: the sheet's r:id "rId1" matches the
  // Relationship Id, whose target, relative to "xl/", is the worksheet entry. Renaming one part
  // means changing the others.
  const std::string book = documents_testing::zip({
      {.name = "xl/workbook.xml",
       .data = "<workbook xmlns=\"" + main_ns +
               "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
               "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {.name = "xl/_rels/workbook.xml.rels",
       .data = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
               "<Relationship Id=\"rId1\" Type=\"t\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {.name = "xl/worksheets/sheet1.xml",
       .data = "<worksheet xmlns=\"" + main_ns + "\"><sheetData><row><c r=\"A1\" t=\"b\"><v>1</v></c></row></sheetData></worksheet>"},
  });
  EXPECT_EQ(documents::ingest(book, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet").at("view"),
            documents::workbook(book));
  // Readers' failures pass through as they are.
  EXPECT_EQ(refusal("a,\"b", "text/csv"), refusal_of_table("a,\"b"));
  // Without this, the equality above would also hold if both calls accepted the unclosed quote, as
  // each would return "<accepted>".
  EXPECT_NE(refusal_of_table("a,\"b"), "<accepted>");
  EXPECT_EQ(refusal("!t 1", "text/yaml"), "custom YAML tags unsupported");
}

TEST(Ingest, RefusalsInTheirOrder) {
  // One byte over the limit. Cases with two faults show which check runs first: "x" as image/png
  // with an ftp URL has a bad URL and an unsupported type, and the URL is reported. The bytes ED
  // A0 80 would encode the surrogate U+D800, which UTF-8 forbids.
  const std::string big(documents::LIMIT + 1, 'a');
  struct Case {
    std::string raw;
    std::string media_type;
    std::optional<std::string> url;
    std::string expected;
  } cases[] = {
      // Size before everything, whatever the media type.
      {big, "text/plain", std::nullopt, "input size"},
      {big, "application/pdf", "ftp://x", "input size"},
      // The URL before the media type; only no URL means none.
      {"x", "text/plain", "", "invalid document source URL"},
      {"x", "text/plain", "ftp://h/x", "invalid document source URL"},
      {"x", "text/plain", "https:///x", "invalid document source URL"},
      {"x", "text/plain", "https://u@h/x", "invalid document source URL"},
      {"x", "text/plain", "https://:p@h/x", "invalid document source URL"},
      {"x", "image/png", "ftp://h/x", "invalid document source URL"},
      // Decoding before the media type is looked at.
      {"\xff", "text/x-foo", std::nullopt, "<decode error>"},
      {"\xed\xa0\x80", "text/plain", std::nullopt, "<decode error>"},
      // Media types compared exactly.
      {"a", "text/csv; charset=utf-8", std::nullopt, "unsupported media type"},
      {"a", "TEXT/PLAIN", std::nullopt, "unsupported media type"},
      {"a", "application/xml", std::nullopt, "unsupported media type"},
      {"a", "text/plain ", std::nullopt, "unsupported media type"},
  };
  for (const auto& c : cases) {
    // "(none)" tells a missing URL from an empty one in a failure message.
    EXPECT_EQ(refusal(c.raw, c.media_type, c.url), c.expected) << c.media_type << " " << c.url.value_or("(none)");
  }
}

TEST(Ingest, AcceptsTheLimitAndHttpUrlsInAnyCase) {
  const std::string exact(documents::LIMIT, 'a');
  // The limit itself is accepted, and the literal pins it at 4000000, so changing the constant
  // fails here.
  EXPECT_EQ(documents::ingest(exact, "text/plain").at("source_bytes"), Json(4000000));
  // These cover an upper-case scheme, a port with query and fragment, and a bracketed IPv6 host.
  for (const char* url : {"http://h/", "HTTPS://Example.org:8443/d?q#f", "https://[::1]/"}) {
    EXPECT_EQ(refusal("x", "text/plain", std::string(url)), "<accepted>") << url;
  }
  // The splitter's own refusal of an authority it cannot take apart.
  EXPECT_NE(refusal("x", "text/plain", std::string("https://[::1/")), "<accepted>");
}

}  // namespace
