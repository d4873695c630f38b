// The diff view.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/evidence_views.hpp"

#include "support/messages.hpp"

namespace {

namespace ev = brindlecoast::service::optimizer::evidence_views;
using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;
using brindlecoast::core::loads;

// The message of the view's refusal, or an empty string when it accepts the input; the record
// itself is dropped.
std::string refusal(const Json& text, const ev::DiffOptions& options) {
  return test_support::failure_message([&] { ev::diff_view(text, options); }, "");
}

// Each hunk's own `index`, its place in the whole patch, in the order the record lists them. With
// a selection this differs from the position in the list.
std::vector<std::int64_t> hunk_indices(const JsonObject& record) {
  std::vector<std::int64_t> out;
  for (const Json& hunk : record.at("hunks").as_array()) out.push_back(hunk.as_object().at("index").as_int());
  return out;
}

const std::string kBefore = "def f():\n    a = 1\n    b = 2\n    c = 3\n    d = 4\n\ndef g():\n    return 5\n";
const std::string kAfter = "def f():\n    a = 10\n    b = 2\n    c = 3\n    d = 40\n\ndef g():\n    return 50\n";
// Three hunks without context lines: 0 and 1 change the body of f, 2 changes the body of g.
const std::string kPatch =
    "diff --git a/m.py b/m.py\n--- a/m.py\n+++ b/m.py\n"
    "@@ -2 +2 @@ def f():\n-    a = 1\n+    a = 10\n"
    "@@ -5 +5 @@ def f():\n-    d = 4\n+    d = 40\n"
    "@@ -8 +8 @@ def g():\n-    return 5\n+    return 50\n";

// One source entry for the patch's only file. Both digests are computed from the texts given, so
// an altered `before` still agrees with its own digest and can disagree only with the patch.
Json sources(const std::string& before) {
  return Json::array({Json::object({{"file_index", Json(0)},
                                    {"language", Json("python")},
                                    {"before", Json(before)},
                                    {"before_sha256", Json(brindlecoast::core::sha256_hex(before))},
                                    {"after", Json(kAfter)},
                                    {"after_sha256", Json(brindlecoast::core::sha256_hex(kAfter))}})});
}

TEST(DiffView, TwoHunksOfOneFile) {
  const JsonObject record = ev::diff_view(Json(
      "diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n@@ -1,2 +1,2 @@ def f():\n-a\n+b\n@@ -10 +10 @@\n-c\n+d\n"));
  EXPECT_EQ(record.at("source_sha256").as_string(), "32203b97752c0d4b59ed6c6cd558f66fa5ea3065364c25c45106b0cba1317a7d");
  // The hunks meet without a gap: the first ends at 78, where the second begins, and the second
  // ends at 98, the length of the patch.
  EXPECT_EQ(brindlecoast::core::dumps(record.at("hunks")),
            R"([{"index":0,"file_index":0,"symbol_hint":"def f():","start_char":47,"text":"@@ -1,2 +1,2 @@ def f():\n-a\n+b\n","end_char":78},)"
            R"({"index":1,"file_index":0,"symbol_hint":"","start_char":78,"text":"@@ -10 +10 @@\n-c\n+d\n","end_char":98}])");
  std::vector<std::string> keys;
  for (const auto& [key, value] : record) keys.push_back(key);
  // The order of the members is part of what is checked. `symbol_groups` is absent because no
  // sources were given.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "source_sha256", "files", "hunks", "omitted_hunks", "grouping",
                                            "symbol_mapping_verified", "apply_source", "offset_unit"}));
}

TEST(DiffView, FilesHunksAndCodePointRanges) {
  // Gathers the awkward shapes in one patch: blank text before the first header, a file with only
  // a mode change, CRLF line ends, characters outside ASCII, a combined-diff line, and a last line
  // without a newline.
  const std::string patch =
      "\n \ndiff --git a/\u00e9.py b/\u00e9.py\nold mode 100644\nnew mode 100755\n"
      "diff --git a/x.py b/x.py\r\n--- a/x.py\r\n+++ b/x.py\r\n@@ -1,2 +1,2 @@  def f():  \r\n-\u00e9\U0001F600\r\n"
      "\\ No newline at end of file\r\n@@@ -1 -1 +1 @@@\r\n@@ -10 +10 @@\n-c\n+d";
  const JsonObject record = ev::diff_view(Json(patch));
  const auto& files = record.at("files").as_array();
  // The file with only a mode change counts although it has no hunk, which is why the first hunk
  // below has file_index 1. Its header leaves out the blank text before it.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].as_object().at("header").as_string(), "diff --git a/\u00e9.py b/\u00e9.py\nold mode 100644\nnew mode 100755\n");
  const auto& hunks = record.at("hunks").as_array();
  ASSERT_EQ(hunks.size(), 2u);
  // The hint is trimmed on both sides: the patch has two spaces before it, and two spaces and a
  // carriage return after it.
  EXPECT_EQ(hunks[0].as_object().at("symbol_hint").as_string(), "def f():");
  EXPECT_EQ(hunks[0].as_object().at("file_index").as_int(), 1);
  EXPECT_EQ(hunks[1].as_object().at("symbol_hint").as_string(), "");
  for (const Json& hunk : hunks) {
    const JsonObject& h = hunk.as_object();
    // Offsets count code points. The accented letters and the emoji take several bytes each in
    // UTF-8, so byte offsets would cut the wrong text here.
    EXPECT_EQ(brindlecoast::core::text::slice(patch, static_cast<std::size_t>(h.at("start_char").as_int()),
                                              static_cast<std::size_t>(h.at("end_char").as_int())),
              h.at("text").as_string());
  }
  // The combined-diff line and the no-newline marker belong to the first hunk.
  EXPECT_NE(hunks[0].as_object().at("text").as_string().find("@@@ -1 -1 +1 @@@"), std::string::npos);
  EXPECT_EQ(hunks[1].as_object().at("end_char").as_int(), static_cast<std::int64_t>(brindlecoast::core::text::length(patch)));
  EXPECT_EQ(record.at("source_sha256").as_string(), brindlecoast::core::sha256_hex(patch));

  // A hunk before any file header has file_index -1; an empty text nothing.
  EXPECT_EQ(ev::diff_view(Json("@@ -1 +1 @@\n-a\n+b\n")).at("hunks").as_array()[0].as_object().at("file_index").as_int(), -1);
  const JsonObject empty = ev::diff_view(Json(""));
  EXPECT_EQ(empty.at("omitted_hunks").as_int(), 0);
  EXPECT_TRUE(empty.at("files").as_array().empty());
}

TEST(DiffView, SelectionAndRefusals) {
  ev::DiffOptions options;
  // Repeats and order in the selection do not matter: hunk 0 appears once and comes before 2,
  // leaving one of the three omitted.
  options.hunks = loads("[2, 0, 0]");
  const JsonObject record = ev::diff_view(Json(kPatch), options);
  EXPECT_EQ(hunk_indices(record), (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(record.at("omitted_hunks").as_int(), 1);
  EXPECT_EQ(record.find("symbol_groups"), nullptr);
  // An empty selection is valid and picks nothing, unlike null, which makes no selection.
  options.hunks = loads("[]");
  EXPECT_EQ(ev::diff_view(Json(kPatch), options).at("omitted_hunks").as_int(), 3);

  struct Case {
    Json text;
    const char* hunks;
    Json max_tokens;
    std::string message;
  };
  // Some rows break several rules at once to pin the order of the checks: the source comes before
  // the budget, the budget before the selection, and a bad hunk header before an unknown hunk
  // number. A budget of 8000.0 and a selection of 1.0 are refused for having a fraction part, and
  // true does not pass as the number 1.
  const Case cases[] = {
      {Json(1), "true", Json(1), "patch source limit"},
      {Json(std::string(2000001, 'a')), "null", Json(8000), "patch source limit"},
      {Json(kPatch), "true", Json(255), "invalid patch budget"},
      {Json(kPatch), "true", Json(8000.0), "invalid patch budget"},
      {Json(kPatch), "[true]", Json(8000), "invalid hunk selection"},
      {Json(kPatch), "[1.0]", Json(8000), "invalid hunk selection"},
      {Json(kPatch), "[-1]", Json(8000), "invalid hunk selection"},
      {Json(kPatch), "{}", Json(8000), "invalid hunk selection"},
      {Json("diff --git a b\n@@ -x +1 @@\n"), "[9]", Json(8000), "unsupported hunk header"},
      {Json("diff --git a b\n@@ \n"), "null", Json(8000), "unsupported hunk header"},
      {Json("--- a/x.py\n+++ b/x.py\n"), "null", Json(8000), "git patch header required"},
      {Json(kPatch), "[3]", Json(8000), "unknown hunk"},
      {Json(kPatch + "+" + std::string(40000, 'q') + "\n"), "null", Json(256),
       "patch view exceeds budget; select explicit hunks"},
  };
  for (const Case& c : cases) {
    ev::DiffOptions o;
    o.hunks = loads(c.hunks);
    o.max_tokens = c.max_tokens;
    // The expected message is printed as well, since it is what tells one row from another.
    EXPECT_EQ(refusal(c.text, o), c.message) << c.message;
  }
  // The smaller explicit selection of the same oversized patch fits.
  ev::DiffOptions small;
  // The long added line follows the last header, so it belongs to hunk 2 and choosing hunk 0
  // leaves it out. The budget of 256 is also the smallest accepted value shown here, as 255 is
  // refused above.
  small.hunks = loads("[0]");
  small.max_tokens = Json(256);
  EXPECT_NO_THROW(ev::diff_view(Json(kPatch + "+" + std::string(40000, 'q') + "\n"), small));
}

TEST(DiffView, SourcesWidenToWholeSymbolGroups) {
  ev::DiffOptions options;
  // Only hunk 0 is asked for. Hunk 1 changes the same function f, so it is brought in as well,
  // while hunk 2 in g stays out.
  options.hunks = loads("[0]");
  options.sources = sources(kBefore);
  const JsonObject record = ev::diff_view(Json(kPatch), options);
  EXPECT_EQ(hunk_indices(record), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(record.at("grouping").as_string(), "verified_source_symbols");
  EXPECT_TRUE(record.at("symbol_mapping_verified").as_bool());
  ASSERT_EQ(record.at("symbol_groups").as_array().size(), 1u);
  EXPECT_EQ(record.at("symbol_groups").as_array()[0].as_object().at("symbol").as_string(), "f");

  // A revision that does not match fails the view, even for a hunk not chosen.
  options.sources = sources("def f():\n    a = 1\n    b = 2\n    c = 3\n    d = 4\n\ndef g():\n    return 6\n");
  // The text now ends in "return 6" where hunk 2 removes "return 5". Hunk 0 is still the only one
  // chosen, so the check must cover the whole patch.
  EXPECT_NE(refusal(Json(kPatch), options), "");
  // Sources must be a list; an object is refused even when it is empty.
  options.sources = Json::object({});
  EXPECT_EQ(refusal(Json(kPatch), options), "invalid diff sources");
}

}  // namespace
