// The developer tool end to end: the checks the outline and parser work is
// accepted by, run as a person runs them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

using brindlecoast::core::Json;

// Starts the built devtool program with the given arguments and input, checks its exit status and
// parses its standard output as strict JSON. The tests compare that JSON with expected outlines,
// callees, groups and errors, with symbol_rows flattening an outline to text. A refusal is JSON
// too: status 1 and an error object with a kind or message. A status mismatch is recorded without
// stopping, so the output is still parsed.
Json devtool(const std::vector<std::string>& args, const std::string& input, int expected_status = 0) {
  std::vector<std::string> argv{test_support::built_executable("tests/devtool")};
  argv.insert(argv.end(), args.begin(), args.end());
  const test_support::ProcessResult r = test_support::run_process(argv, input);
  EXPECT_EQ(r.status, expected_status) << r.out << r.err;
  return brindlecoast::core::strict_loads(r.out);
}

// One line per symbol, fields parted by single spaces. An empty name leaves two spaces in a row,
// as in "Import  0 9 1 import os".
std::string symbol_rows(const Json& index) {
  std::string out;
  for (const Json& s : index.at("symbols").as_array()) {
    out += s.at("kind").as_string() + " " + s.at("name").as_string() + " " +
           std::to_string(s.at("start_byte").as_int()) + " " + std::to_string(s.at("end_byte").as_int()) + " " +
           std::to_string(s.at("line").as_int()) + " " + s.at("signature").as_string() + "\n";
  }
  return out;
}

TEST(Devtool, OutlinesCalleesAndVerdicts) {
  // The decorator line takes bytes 0 to 2, so the symbol starts at 3. It ends at 34, just before
  // the final newline: 3 + 9 + 10 + 12.
  EXPECT_EQ(symbol_rows(devtool({"index", "python"}, "@d\ndef f(a,\n      b):\n    return 1\n")),
            "FunctionDef f 3 34 2 def f(a,\n");
  EXPECT_EQ(symbol_rows(devtool({"index", "python"}, "import os\r\nclass C:\r\n    def m(self):\r\n        return 1\r\n")),
            "Import  0 9 1 import os\nClassDef C 11 55 2 class C:\nFunctionDef m 25 55 3 def m(self):\n");
  EXPECT_EQ(symbol_rows(devtool({"index", "perl"}, "sub hello { print \"hi\"; }\n")),
            "subroutine_declaration_statement hello 0 25 1 sub hello { print \"hi\"; }\n");
  // The expected order is not source order: h, a keyword-only default, comes before g, and the
  // dict keys a and c come with no value between them. The list holds four names although the body
  // calls more.
  EXPECT_EQ(brindlecoast::core::dumps(devtool({"callees"}, "def f(a=g(), *, b=h()):\n"
                                                          "    x = {a(): b(), c(): d()}\n"
                                                          "    y = p() if q() else r()\n"
                                                          "    z = len(x)\n"
                                                          "    return z\n")),
            "[\"h\",\"g\",\"a\",\"c\"]");
  // A Python 2 print statement is a syntax error here.
  EXPECT_EQ(devtool({"parse"}, "print \"hi\"\n", 1).at("error").at("kind").as_string(), "SyntaxError");
  // Nesting of 201 parentheses is refused, while the 200 checked next is still accepted.
  EXPECT_EQ(devtool({"parse", "--recognise"}, std::string(201, '(') + std::string(201, ')'), 1)
                .at("error")
                .at("kind")
                .as_string(),
            "SyntaxError");
  EXPECT_TRUE(devtool({"parse", "--recognise"}, std::string(200, '(') + std::string(200, ')')).at("ok").as_bool());
}

TEST(Devtool, ReadsAndGroups) {
  const test_support::ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
  // The FIFO exists, so the refusal is about its type and not a missing file.
  EXPECT_EQ(devtool({"read", dir.path().string(), "p"}, "", 1).at("error").at("message").as_string(),
            "source not a bounded regular file");

  const std::string before = "import os\n\ndef f():\n    return 1\n";
  const std::string after = "import os\n\ndef f():\n    return 2\n";
  // Only the digest of the earlier text varies, so a refusal can be traced to it alone.
  auto request = [&](const std::string& before_sha) {
    return brindlecoast::core::dumps(Json::object(
        {{"hunks", Json::array({Json::object(
                       {{"index", 0}, {"file_index", 0}, {"text", "@@ -4 +4 @@\n-    return 1\n+    return 2\n"}})})},
         {"sources", Json::array({Json::object({{"file_index", 0},
                                                {"language", "python"},
                                                {"before", before},
                                                {"before_sha256", before_sha},
                                                {"after", after},
                                                {"after_sha256", brindlecoast::core::sha256_hex(after)}})})}}));
  };
  const Json groups = devtool({"group-hunks"}, request(brindlecoast::core::sha256_hex(before)));
  ASSERT_EQ(groups.size(), 1u);
  const Json& g = groups.at(std::size_t{0});
  EXPECT_EQ(g.at("symbol").as_string(), "f");
  // The import line and the blank line fill bytes 0 to 10, and f runs from 11 to 32. Swapping 1
  // for 2 keeps the length, so the same range holds for both texts.
  for (const Json& r : g.at("ranges").as_array()) {
    EXPECT_EQ(r.at("start_byte").as_int(), 11);
    EXPECT_EQ(r.at("end_byte").as_int(), 32);
  }
  // Each text has just one import, yet two dependencies are expected for the group.
  ASSERT_EQ(g.at("dependencies").size(), 2u);
  for (const Json& d : g.at("dependencies").as_array()) EXPECT_EQ(d.at("kind").as_string(), "Import");
  // The same digest in capitals must not match: digests are compared as text, in lower case.
  std::string upper = brindlecoast::core::sha256_hex(before);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(devtool({"group-hunks"}, request(upper), 1).at("error").at("message").as_string(),
            "source revision mismatch");
}

}  // namespace
