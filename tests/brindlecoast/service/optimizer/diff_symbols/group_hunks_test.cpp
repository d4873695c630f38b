/*
 * Checks how diff hunks are grouped by the symbols they change. Tests build hunk and source
 * records, joined by file_index, pass them to group_hunks and mostly compare either the line that
 * summary makes of each group or the message that failure_message returns. The refusal tests
 * largely start from a valid record and spoil one part. The limit tests generate revisions
 * together with the hunk that fits them, so line numbers, header counts and texts have to change
 * together.
 */
#include "brindlecoast/service/optimizer/diff_symbols.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::optimizer::diff_symbols {
namespace {

using core::Json;
using test_support::failure_message;

// The digests are computed from the given texts, so a record made here passes the revision check
// until a test replaces one of its fields.
Json source(std::int64_t file_index, const std::string& before, const std::string& after,
            const std::string& language = "python") {
  return Json::object({{"file_index", file_index},
                       {"language", language},
                       {"before", before},
                       {"before_sha256", core::sha256_hex(before)},
                       {"after", after},
                       {"after_sha256", core::sha256_hex(after)}});
}

// A group lists this index under hunks, and it need not match the hunk's place in the array.
// file_index picks the source.
Json hunk(std::int64_t index, std::int64_t file_index, const std::string& text) {
  return Json::object({{"index", index}, {"file_index", file_index}, {"text", text}});
}

Json group(const std::vector<Json>& hunks, const std::vector<Json>& sources) {
  return group_hunks("", Json(core::JsonArray(hunks.begin(), hunks.end())),
                     Json(core::JsonArray(sources.begin(), sources.end())));
}

// "symbol [hunks] ranges: side start-end ... deps: side kind name ..." per group.
std::vector<std::string> summary(const Json& groups) {
  std::vector<std::string> out;
  for (const Json& g : groups.as_array()) {
    std::string s = std::to_string(g.at("file_index").as_int()) + " " + g.at("symbol").as_string() + " [";
    for (const Json& h : g.at("hunks").as_array()) s += std::to_string(h.as_int()) + ",";
    s += "] ranges:";
    for (const Json& r : g.at("ranges").as_array()) {
      s += " " + r.at("side").as_string() + " " + std::to_string(r.at("start_byte").as_int()) + "-" +
           std::to_string(r.at("end_byte").as_int());
    }
    s += " deps:";
    for (const Json& d : g.at("dependencies").as_array()) {
      // Imports have an empty name here, which leaves the two spaces seen in the expected lines.
      s += " " + d.at("side").as_string() + " " + d.at("kind").as_string() + " " + d.at("name").as_string();
    }
    out.push_back(s);
  }
  return out;
}

// The texts differ in one digit, so the ranges are equal on both sides: the import and the blank
// line take 11 bytes, and the function ends at 32, before its final line break.
const std::string kBefore = "import os\n\ndef f():\n    return 1\n";
const std::string kAfter = "import os\n\ndef f():\n    return 2\n";

TEST(GroupHunks, AChangedFunctionWithItsRangesAndImports) {
  const Json groups = group({hunk(0, 0, "@@ -4 +4 @@ def f():\n-    return 1\n+    return 2\n")},
                            {source(0, kBefore, kAfter)});
  EXPECT_EQ(summary(groups),
            (std::vector<std::string>{"0 f [0,] ranges: before 11-32 after 11-32 deps: before Import  after Import "}));
  const Json& g = groups.at(std::size_t{0});
  EXPECT_EQ(g.at("ranges").at(std::size_t{0}).at("text").as_string(), "def f():\n    return 1");
  EXPECT_EQ(g.at("ranges").at(std::size_t{1}).at("source_sha256").as_string(), core::sha256_hex(kAfter));
  EXPECT_EQ(g.at("dependencies").at(std::size_t{0}).at("text").as_string(), "import os");
  EXPECT_EQ(g.at("dependency_method").as_string(), "imports_and_lexical_local_symbols");
}

TEST(GroupHunks, GroupsBySymbol) {
  const std::string before =
      "from a import b\n"
      "import c\n"
      "class K:\n"
      "    def m(self):\n"
      "        return helper()\n"
      "def helper():\n"
      "    x = 1\n"
      "    y = 2\n"
      "    return x\n";
  std::string after = before;
  // This replacement adds one byte and the next two keep the length. K therefore ends at 74 before
  // and 75 after, and helper starts at 75 before and 76 after.
  after.replace(after.find("return helper()"), 15, "return helper(0)");
  after.replace(after.find("y = 2"), 5, "y = 3");
  after.replace(after.find("return x"), 8, "return y");
  // Hunks 11 and 3 hold context only and change no symbol, so each gets a top-level group named by
  // its index; 11 sorts before 3 because names compare as text. Hunk 1 removes and adds the same
  // two lines, which still counts as a change to both imports.
  const Json groups = group(
      {
          hunk(10, 0, "@@ -4,2 +4,2 @@\n     def m(self):\n-        return helper()\n+        return helper(0)\n"),
          hunk(2, 0, "@@ -8 +8 @@\n-    y = 2\n+    y = 3\n"),
          hunk(9, 0, "@@ -9,1 +9,1 @@\n-    return x\n+    return y\n"),
          hunk(1, 0, "@@ -1,2 +1,2 @@\n-from a import b\n-import c\n+from a import b\n+import c\n"),
          hunk(11, 0, "@@ -7 +7 @@\n     x = 1\n"),
          hunk(3, 0, "@@ -7 +7 @@\n     x = 1\n"),
      },
      {source(0, before, after)});
  // A group does not list its own symbol as a dependency: m lists helper but not m, and Import:2
  // lists just the ImportFrom. Import:2 sorts before ImportFrom:1 because the colon comes before
  // F.
  EXPECT_EQ(summary(groups),
            (std::vector<std::string>{
                // Top-level groups first, their names compared by code point.
                "0 <top-level:11> [11,] ranges: deps: before ImportFrom  before Import  after ImportFrom  after Import ",
                "0 <top-level:3> [3,] ranges: deps: before ImportFrom  before Import  after ImportFrom  after Import ",
                // Unnamed symbols go by kind and line.
                "0 Import:2 [1,] ranges: before 16-24 after 16-24 deps: before ImportFrom  after ImportFrom ",
                "0 ImportFrom:1 [1,] ranges: before 0-15 after 0-15 deps: before Import  after Import ",
                // A change in a method gives the class and the method a group
                // each; their texts name m and helper, found in both revisions.
                "0 K [10,] ranges: before 25-74 after 25-75 deps: before ImportFrom  before Import  before FunctionDef "
                "m before FunctionDef helper after ImportFrom  after Import  after FunctionDef m after FunctionDef helper",
                // Two hunks in one function: one group, both hunks.
                "0 helper [2,9,] ranges: before 75-121 after 76-122 deps: before ImportFrom  before Import  after "
                "ImportFrom  after Import ",
                "0 m [10,] ranges: before 38-74 after 38-75 deps: before ImportFrom  before Import  before FunctionDef "
                "helper after ImportFrom  after Import  after FunctionDef helper",
            }));
}

TEST(GroupHunks, HunkLinesMatchTheRevisionsExactly) {
  struct Case {
    std::string before, after, hunk, outcome;  // outcome: a group summary or the message
  };
  // A context line must match both revisions, so one fails against an empty before. What follows a
  // form feed needs its own marker: b has none and is refused, while two spaces and b read as a
  // context marker and a line that starts with a space. One literal is split after \x0c because a
  // hex escape would take the b as a further digit.
  const Case cases[] = {
      // A new file: the before cursor is never used.
      {"", "def f():\n    pass\n", "@@ -0,0 +1,2 @@\n+def f():\n+    pass\n", "f"},
      {"", "x = 1\n", "@@ -0,0 +1 @@\n x = 1\n", "patch does not match supplied revision"},
      // Text after the closing @@ is ignored; so is "\ No newline" anywhere.
      {"x = 1\n", "x = 2", "@@ -1 +1 @@ section\n-x = 1\n\\ No newline at end of file\n+x = 2\n\\ No newline at end of file",
       "<top-level:0>"},
      // One final line break is no empty line; two are.
      {"x = 1\n", "x = 2\n", "@@ -1 +1 @@\n-x = 1\n+x = 2\n\n", "unsupported diff line"},
      {"x = 1\n", "x = 2\n", "@@ -1 +1 @@\n-x = 1\n*x = 2\n", "unsupported diff line"},
      // Line terminators play no part; trailing spaces do.
      {"x = 1\r\ny = 1\r\n", "x = 1\r\ny = 2\r\n", "@@ -1,2 +1,2 @@\n x = 1\n-y = 1\n+y = 2\n", "<top-level:0>"},
      {"x = 1 \n", "x = 2\n", "@@ -1 +1 @@\n-x = 1\n+x = 2\n", "patch does not match supplied revision"},
      // A form feed splits a line in the revision and in the hunk alike.
      {"s = '''a\x0c b'''\n", "s = '''a\x0c c'''\n", "@@ -1,2 +1,2 @@\n s = '''a\x0c" "b'''\n",
       "unsupported diff line"},
      {"s = '''a\x0c b'''\n", "s = '''a\x0c b'''\n", "@@ -1,2 +1,2 @@\n s = '''a\x0c  b'''\n",
       "<top-level:0>"},
      // Unicode digits count by value.
      {"a = 1\n", "a = 2\n", "@@ -\xd9\xa1 +\xd9\xa1 @@\n-a = 1\n+a = 2\n", "<top-level:0>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hunk);
    std::string got;
    const std::string message =
        failure_message([&] { got = summary(group({hunk(0, 0, c.hunk)}, {source(0, c.before, c.after)}))[0]; });
    if (message != "ok") {
      EXPECT_EQ(message, c.outcome);
    } else {
      // The line starts with the file index 0 and a space, so the search from position 2 finds the
      // end of the symbol, and "0 f [0,] ..." is cut to "0 f".
      EXPECT_EQ(got.substr(0, got.find(' ', 2)), "0 " + c.outcome);
    }
  }
}

TEST(GroupHunks, Refusals) {
  const Json one_hunk = Json::array({hunk(0, 0, "@@ -4 +4 @@\n-    return 1\n+    return 2\n")});
  auto with_source = [&](Json src) { return group_hunks("", one_hunk, Json::array({std::move(src)})); };
  // Replaces one field of a valid record and leaves the digests as they were. A null after is
  // still reported as a missing revision, not as a digest mismatch.
  auto changed = [&](std::string_view key, Json value) {
    Json s = source(0, kBefore, kAfter);
    s.as_object().set(std::string(key), std::move(value));
    return s;
  };
  // A boolean and 1.0 do not pass for integers. -1 does, but is out of range, hence its other
  // message.
  EXPECT_EQ(failure_message([&] { with_source(changed("file_index", true)); }), "source file index required");
  EXPECT_EQ(failure_message([&] { with_source(changed("file_index", core::JsonNumber{"1.0"})); }),
            "source file index required");
  EXPECT_EQ(failure_message([&] { with_source(Json("not a record")); }), "source file index required");
  EXPECT_EQ(failure_message([&] { with_source(changed("file_index", -1)); }), "duplicate or invalid source file index");
  EXPECT_EQ(failure_message([&] {
              group_hunks("", one_hunk, Json::array({source(0, kBefore, kAfter), source(0, kBefore, kAfter)}));
            }),
            "duplicate or invalid source file index");
  EXPECT_EQ(failure_message([&] { with_source(changed("after", nullptr)); }), "both source revisions required");
  // The digest is the same in capitals, so the comparison is by exact text.
  std::string upper = core::sha256_hex(kBefore);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(failure_message([&] { with_source(changed("before_sha256", upper)); }), "source revision mismatch");
  // Sources and patched files must pair up both ways: here source 1 has no hunk, and in the next
  // check the hunk for file 3 has no source.
  EXPECT_EQ(failure_message([&] {
              group_hunks("", one_hunk, Json::array({source(0, kBefore, kAfter), source(1, kBefore, kAfter)}));
            }),
            "exactly one revision pair required for each patched file");
  EXPECT_EQ(failure_message([&] {
              group_hunks("", Json::array({hunk(0, 0, "@@ -4 +4 @@\n-    return 1\n+    return 2\n"), hunk(1, 3, "@@ -1 +1 @@\n")}),
                          Json::array({source(0, kBefore, kAfter)}));
            }),
            "exactly one revision pair required for each patched file");
  EXPECT_EQ(failure_message([&] { group_hunks("", one_hunk, Json::object()); }), "invalid diff sources");
  // The count is refused ahead of the elements, as each of these empty records would fail with
  // another message.
  core::JsonArray many_sources(101, Json::object());
  EXPECT_EQ(failure_message([&] { group_hunks("", one_hunk, Json(many_sources)); }), "invalid diff sources");
  // Here too the count comes first, as these hunks have no source to pair with.
  core::JsonArray many_hunks(257, hunk(0, 0, "@@ -1 +1 @@\n"));
  EXPECT_EQ(failure_message([&] { group_hunks("", Json(many_hunks), Json::array({})); }), "diff hunk limit");
  // A missing field raises another exception type, whose message is the key's name.
  EXPECT_EQ(failure_message<core::MissingKey>([&] {
              Json s = source(0, kBefore, kAfter);
              s.as_object().erase("language");
              with_source(s);
            }),
            "language");
  EXPECT_THROW(group_hunks("", Json::array({hunk(0, 0, "")}), Json::array({source(0, kBefore, kAfter)})),
               core::OutOfRange);
  EXPECT_EQ(failure_message([&] { with_source(changed("language", "cobol")); }), "unsupported source");
  // A revision that does not outline fails the call the same way.
  EXPECT_THROW(with_source(source(0, "def f(:\n", kAfter)), core::Error);
}

TEST(GroupHunks, LimitsHoldExactly) {
  // Revisions up to 2,000,000 bytes in all.
  const std::string pad = "#" + std::string(999'000 - 2, 'x') + "\n";
  const std::string b = pad + "x = 1\n";
  const std::string a = pad + "x = 2\n";
  const Json tail_hunk = Json::array({hunk(0, 0, "@@ -2 +2 @@\n-x = 1\n+x = 2\n")});
  const std::string fill(2'000'000 - b.size() - a.size(), '#');
  EXPECT_NO_THROW(group_hunks("", tail_hunk, Json::array({source(0, b + fill, a)})));
  EXPECT_EQ(failure_message([&] { group_hunks("", tail_hunk, Json::array({source(0, b + fill + "#", a)})); }),
            "diff source size limit");

  // 5000 symbols in one outline, not 5001.
  auto definitions = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "def d" + std::to_string(i) + "(): pass\n";
    return s;
  };
  const Json first_hunk = Json::array({hunk(0, 0, "@@ -1 +1 @@\n-def d0(): pass\n+def d0(): return\n")});
  auto with_definitions = [&](int n) {
    const std::string before = definitions(n);
    // Just the first line is replaced, so both revisions hold n definitions. 5000 on each side
    // pass, so the limit applies to one outline and not to the pair.
    return source(0, before, "def d0(): return\n" + before.substr(before.find('\n') + 1));
  };
  EXPECT_NO_THROW(group_hunks("", first_hunk, Json::array({with_definitions(5000)})));
  EXPECT_EQ(failure_message([&] { group_hunks("", first_hunk, Json::array({with_definitions(5001)})); }),
            "diff symbol limit");
  auto imports = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "import m\n";
    return s;
  };

  // 512 groups, not 513: one hunk changing n one-line functions.
  auto functions = [](int n, const char* value) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "def f" + std::to_string(i) + "(): return " + value + "\n";
    return s;
  };
  auto many_groups = [&](int n) {
    // The header counts must equal the n removals and n additions below. Each line is a function
    // of its own, so n functions change and n groups result.
    std::string text = "@@ -1," + std::to_string(n) + " +1," + std::to_string(n) + " @@\n";
    for (int i = 0; i < n; ++i) text += "-def f" + std::to_string(i) + "(): return 1\n";
    for (int i = 0; i < n; ++i) text += "+def f" + std::to_string(i) + "(): return 2\n";
    return group_hunks("", Json::array({hunk(0, 0, text)}), Json::array({source(0, functions(n, "1"), functions(n, "2"))}));
  };
  EXPECT_EQ(many_groups(512).size(), 512u);
  EXPECT_EQ(failure_message([&] { many_groups(513); }), "diff group limit");

  // 128 dependency records, not 129: the imports of both revisions.
  auto deps = [&](int n) {
    // Identical import lines still count one by one, and both revisions have n of them, so 64
    // gives exactly 128 records and 65 gives 130.
    const std::string before = imports(n) + "def f():\n    return 1\n";
    const std::string after = imports(n) + "def f():\n    return 2\n";
    // The imports and the def line come first, so the changed return is on line n + 2.
    const std::string line = std::to_string(n + 2);
    return group_hunks("", Json::array({hunk(0, 0, "@@ -" + line + " +" + line + " @@\n-    return 1\n+    return 2\n")}),
                       Json::array({source(0, before, after)}));
  };
  EXPECT_EQ(deps(64).at(std::size_t{0}).at("dependencies").size(), 128u);
  EXPECT_EQ(failure_message([&] { deps(65); }), "diff dependency evidence limit");
}

TEST(GroupHunks, OutputTextsAreBounded) {
  // 100 small functions each name a class of about 450 KB, present in both
  // revisions: every group would carry both copies, some 90 MB in all.
  std::string big = "class Big:\n";
  while (big.size() < 450'000) big += "    value_" + std::to_string(big.size()) + " = 1\n";
  // Both revisions start with the class, about 0.9 MB of source in all, and 100 groups are well
  // under 512. The source and group limits are thus kept, and the output is what gets refused.
  std::string before = big;
  std::string after = big;
  // Each line of the class ends in a break, so the first function is on the line numbered one
  // above the count of breaks.
  std::string text = "@@ -" + std::to_string(std::count(big.begin(), big.end(), '\n') + 1) + ",100 +" +
                     std::to_string(std::count(big.begin(), big.end(), '\n') + 1) + ",100 @@\n";
  // Added lines are gathered apart, so the hunk lists its 100 removals first and the additions
  // after them.
  std::string plus;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "def g" + std::to_string(i) + "(): return Big";
    before += name + "\n";
    after += name + "()\n";
    text += "-" + name + "\n";
    plus += "+" + name + "()\n";
  }
  EXPECT_EQ(failure_message([&] {
              group_hunks("", Json::array({hunk(0, 0, text + plus)}), Json::array({source(0, before, after)}));
            }),
            "diff output size limit");
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::diff_symbols
