/*
 * Checks the index that diff_index builds from patch text: a list of file records, each holding
 * the hunk headers found under it. Expected results are mostly serialised JSON compared as
 * strings, so key order and number formatting count as well as values. The tests go from an
 * ordinary git diff through odd header shapes and line endings to numbers wider than 64 bits.
 */
#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"

namespace documents = brindlecoast::service::optimizer::documents;
using brindlecoast::core::dumps;
using brindlecoast::core::Json;

namespace {

// Serialises the file list alone, so the table cases need not repeat the flag stored beside it.
std::string files_of(std::string_view text) { return dumps(documents::diff_index(text).at("files")); }

TEST(DiffIndex, FilesAndHunksWithTheirLines) {
  const std::string patch =
      "diff --git a/x.py b/x.py\n"
      "index 1..2 100644\n"
      "--- a/x.py\n"
      "+++ b/x.py\n"
      "@@ -1,3 +1,4 @@ def f():\n"
      " a\n"
      "+b\n"
      "@@ -10 +11 @@\n"
      "-c\n"
      "diff --git a/bin b/bin\n"
      "Binary files a/bin and b/bin differ\n";
  auto index = documents::diff_index(patch);
  // An omitted count means 1, so "-10 +11" gives old_count 1 and new_count 1. The context keeps
  // its leading space, and a binary file still gets a record, with no hunks.
  EXPECT_EQ(dumps(Json(index)),
            "{\"files\":["
            "{\"header\":\"diff --git a/x.py b/x.py\",\"line\":1,\"hunks\":["
            "{\"source_line\":5,\"old_start\":1,\"old_count\":3,\"new_start\":1,\"new_count\":4,\"context\":\" def f():\"},"
            "{\"source_line\":8,\"old_start\":10,\"old_count\":1,\"new_start\":11,\"new_count\":1,\"context\":\"\"}]},"
            "{\"header\":\"diff --git a/bin b/bin\",\"line\":10,\"hunks\":[]}],"
            "\"exact_source_required_for_patch\":true}");
  EXPECT_EQ(dumps(Json(documents::diff_index(""))), "{\"files\":[],\"exact_source_required_for_patch\":true}");
}

TEST(DiffIndex, HeaderShapesAndLineBoundaries) {
  struct Case {
    std::string text;
    std::string files;
  } cases[] = {
      // A plain unified diff: its hunks go to the implicit record, later
      // ones to the file header that precedes them.
      {"--- a\n+++ b\n\n@@ -0,0 +1 @@\n+x\ndiff --git a/y b/y\n@@ -2,0 +3,2 @@ g\n",
       "[{\"header\":\"\",\"line\":1,\"hunks\":[{\"source_line\":4,\"old_start\":0,\"old_count\":0,\"new_start\":1,"
       "\"new_count\":1,\"context\":\"\"}]},{\"header\":\"diff --git a/y b/y\",\"line\":6,\"hunks\":[{\"source_line\":7,"
       "\"old_start\":2,\"old_count\":0,\"new_start\":3,\"new_count\":2,\"context\":\" g\"}]}]"},
      // Not hunk headers: three at signs, two spaces, no ranges, a missing
      // space before the closing pair, an indented one.
      {"@@@ -1 +1 @@@\n@@  -1 +1 @@\n@@ x @@\n@@ -1 +1@@\n @@ -1 +1 @@\n", "[]"},
      // Carriage returns alone, and the other Unicode boundaries, end lines.
      {"diff --git a b\r@@ -1 +1 @@\x0b@@ -2 +2 @@\xe2\x80\xa8@@ -3 +3 @@\xc2\x85x",
       "[{\"header\":\"diff --git a b\",\"line\":1,\"hunks\":[{\"source_line\":2,\"old_start\":1,\"old_count\":1,"
       "\"new_start\":1,\"new_count\":1,\"context\":\"\"},{\"source_line\":3,\"old_start\":2,\"old_count\":1,"
       "\"new_start\":2,\"new_count\":1,\"context\":\"\"},{\"source_line\":4,\"old_start\":3,\"old_count\":1,"
       "\"new_start\":3,\"new_count\":1,\"context\":\"\"}]}]"},
      // Any script's decimal digits count by their value (Arabic-Indic and
      // fullwidth ones), leading zeros dropped.
      {"@@ -\xd9\xa1\xd9\xa2,007 +\xef\xbc\x93 @@",
       "[{\"header\":\"\",\"line\":1,\"hunks\":[{\"source_line\":1,\"old_start\":12,\"old_count\":7,\"new_start\":3,"
       "\"new_count\":1,\"context\":\"\"}]}]"},
  };
  for (const auto& c : cases) {
    // The input is printed on failure because the cases have no names.
    EXPECT_EQ(files_of(c.text), c.files) << c.text;
  }
}

TEST(DiffIndex, NumbersOfAnyLengthStayExact) {
  // Thirty digits, too many for a 64-bit integer.
  const std::string big = "123456789012345678901234567890";
  auto hunk = documents::diff_index("@@ -" + big + ",9223372036854775807 +9223372036854775808,0 @@")
                  .at("files").at(0).at("hunks").at(0);
  EXPECT_EQ(dumps(hunk.at("old_start")), big);
  // The largest signed 64-bit value; the next check goes one above it, so it compares digits as
  // text.
  EXPECT_EQ(hunk.at("old_count"), Json(9223372036854775807LL));
  EXPECT_EQ(dumps(hunk.at("new_start")), "9223372036854775808");
  EXPECT_TRUE(hunk.at("new_start").is_integer());
}

}  // namespace
