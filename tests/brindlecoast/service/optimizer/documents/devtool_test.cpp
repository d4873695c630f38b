// The developer tool's ingestion commands end to end: bytes go in as base64.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/documents/pdf_fixture.hpp"
#include "support/process.hpp"

namespace {

using brindlecoast::core::dumps;
using brindlecoast::core::Json;

// Arguments follow the program name in argv and input goes to the child's standard input. Only
// r.out is used, so a refusal too must arrive as JSON on standard output for message() to read it.
Json devtool(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{test_support::built_executable("tests/devtool")};
  argv.insert(argv.end(), args.begin(), args.end());
  const test_support::ProcessResult r = test_support::run_process(argv, input);
  return brindlecoast::core::strict_loads(r.out);
}

// Base64 lets bytes that are not text, such as 0xFF or a PDF, reach the tool intact. Extra options
// follow the media type.
Json ingest(const std::string& bytes, const std::string& media_type, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"ingest", media_type};
  args.insert(args.end(), more.begin(), more.end());
  return devtool(args, brindlecoast::core::base64_encode(bytes) + "\n");
}

std::string message(const Json& answer) { return answer.at("error").at("message").as_string(); }

TEST(DocumentsDevtool, IngestByMediaType) {
  Json text = ingest("\xef\xbb\xbfhi", "text/plain");
  // The byte-order mark is the text's first character, U+FEFF.
  EXPECT_EQ(text.at("view").at("text"), Json("\xef\xbb\xbfhi"));
  EXPECT_EQ(text.at("view").at("exact"), Json(true));
  // Three bytes of byte-order mark plus two letters make 5: bytes are counted, not characters.
  EXPECT_EQ(text.at("source_bytes"), Json(5));
  EXPECT_EQ(ingest("{\"a\": 1.50}", "application/json").at("view").at("canonical_json"), Json("{\"a\":1.50}"));
  EXPECT_EQ(message(ingest("a,b", "text/csv; charset=utf-8")), "unsupported media type");
  // An option given with an empty value still counts as a URL, and is refused.
  EXPECT_EQ(message(ingest("x", "text/plain", {"--source-url", ""})), "invalid document source URL");
  // 0xFF can never occur in UTF-8, and the media type is unknown too; the decoding failure is the
  // one reported.
  Json undecodable = ingest("\xff", "text/x-foo");
  EXPECT_EQ(undecodable.at("error").at("kind"), Json("DecodeError"));
  EXPECT_EQ(message(ingest(std::string(4000001, 'a'), "text/plain")), "input size");
  // The mailto link gets no number, so the second link becomes source 1; "/p" replaces the whole
  // path "/d/" of the source URL.
  Json html = ingest("<a href=\"mailto:x\">m</a><a href=\"/p\">q</a>", "text/html", {"--source-url", "https://h/d/"});
  EXPECT_EQ(html.at("view").at("text"), Json("m [source:1] q"));
  EXPECT_EQ(html.at("view").at("sources").at(0).at("resolved_url"), Json("https://h/p"));
  // Input that is not base64 is the tool's own refusal.
  EXPECT_EQ(message(devtool({"ingest", "text/plain"}, "a!")), "input is not standard base64");
}

TEST(DocumentsDevtool, PdfRefusals) {
  pdf_fixture::Document pages;
  pages.shared_content = true;
  pages.contents.assign(201, "BT /F1 9 Tf (p) Tj ET");
  EXPECT_EQ(message(ingest(pdf_fixture::file(pages), "application/pdf")), "encrypted or oversized PDF");
  pdf_fixture::Document self;
  self.resources = "<< /XObject << /X 4 0 R >> >>";
  // The form's own resources map /X to 4 0 R, the same object the page draws, so following /X Do
  // would never end.
  self.extra = {pdf_fixture::stream("/X Do", "/Type /XObject /Subtype /Form /Resources << /XObject << /X 4 0 R >> >>")};
  self.contents = {"/X Do"};
  EXPECT_EQ(message(ingest(pdf_fixture::file(self), "application/pdf")), "encrypted or oversized PDF");
  pdf_fixture::Document one;
  one.contents = {"BT /F1 9 Tf (one page) Tj ET"};
  EXPECT_EQ(ingest(pdf_fixture::file(one), "application/pdf").at("view").at("pages").at(0).at("text"), Json("one page"));
}

TEST(DocumentsDevtool, DiffIndex) {
  // "-3" has no count, which means one line, hence old_count 1; "+3,2" gives start 3 and count 2.
  Json index = devtool({"diff-index"}, "diff --git a/f b/f\n@@ -3 +3,2 @@ f()\n");
  EXPECT_EQ(dumps(index),
            "{\"files\":[{\"header\":\"diff --git a/f b/f\",\"line\":1,\"hunks\":[{\"source_line\":2,\"old_start\":3,"
            "\"old_count\":1,\"new_start\":3,\"new_count\":2,\"context\":\" f()\"}]}],"
            "\"exact_source_required_for_patch\":true}");
}

}  // namespace
