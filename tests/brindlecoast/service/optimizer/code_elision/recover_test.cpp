// Recovery: which lines are markers, which bodies go back, and numbered
// skeletons that keep their file numbers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/service/optimizer/code_elision.hpp"

namespace brindlecoast::service::optimizer::code_elision {
namespace {

const Table kTable = {
    {"aaaaaaaaaaaa", "    a = 1\n    b = 2\n", 2},
    {"bbbbbbbbbbbb", "  x();\r\n  y();\r\n", 2},
};

TEST(Recover, WhichLinesAreReplaced) {
  const std::vector<std::string> none;
  const std::vector<std::string> only_b{"bbbbbbbbbbbb", "cccccccccccc"};
  struct Case {
    const char* name;
    std::string skeleton;
    const std::vector<std::string>* handles;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"python form", "def f():\n    ...  # pelmora:body h=aaaaaaaaaaaa lines=2\n", nullptr,
       "def f():\n    a = 1\n    b = 2\n"},
      {"brace form with calls, CR LF around", "g() {\r\n  // pelmora:body h=bbbbbbbbbbbb lines=2 calls=x,y\n}\r\n",
       nullptr, "g() {\r\n  x();\r\n  y();\r\n}\r\n"},
      {"indented by tabs", "\t\t// pelmora:body h=aaaaaaaaaaaa lines=2\n", nullptr, "    a = 1\n    b = 2\n"},
      {"last line without a break", "x\n// pelmora:body h=aaaaaaaaaaaa", nullptr, "x\n    a = 1\n    b = 2\n"},
      {"unknown handle stays", "// pelmora:body h=cccccccccccc lines=2\n", nullptr,
       "// pelmora:body h=cccccccccccc lines=2\n"},
      {"no h= word stays", "// pelmora:body lines=2 hh=aaaaaaaaaaaa\n", nullptr,
       "// pelmora:body lines=2 hh=aaaaaaaaaaaa\n"},
      {"not opened by ... or //", "x = 1  # pelmora:body h=aaaaaaaaaaaa lines=2\n", nullptr,
       "x = 1  # pelmora:body h=aaaaaaaaaaaa lines=2\n"},
      {"a source comment quoting a known handle is replaced", "// see pelmora:body h=aaaaaaaaaaaa\n", nullptr,
       "    a = 1\n    b = 2\n"},
      {"only the listed handles",
       "// pelmora:body h=aaaaaaaaaaaa lines=2\n// pelmora:body h=bbbbbbbbbbbb lines=2\n", &only_b,
       "// pelmora:body h=aaaaaaaaaaaa lines=2\n  x();\r\n  y();\r\n"},
      {"an empty list expands nothing", "// pelmora:body h=aaaaaaaaaaaa lines=2\n", &none,
       "// pelmora:body h=aaaaaaaaaaaa lines=2\n"},
      // Lines end at every boundary of the full set: a form feed ends the
      // line before the marker, a line separator the marker line.
      {"other line boundaries", "x\x0c// pelmora:body h=aaaaaaaaaaaa\u2028y\n", nullptr,
       "x\x0c    a = 1\n    b = 2\ny\n"},
      {"CR LF is one boundary", "x\r\n// pelmora:body h=aaaaaaaaaaaa\r\ny", nullptr, "x\r\n    a = 1\n    b = 2\ny"},
  };
  for (const Case& c : cases) {
    const std::string got = c.handles != nullptr ? recover(c.skeleton, kTable, *c.handles) : recover(c.skeleton, kTable);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(Recover, InsertedBodiesAreNotSearchedAgain) {
  const Table nested = {
      {"aaaaaaaaaaaa", "    // pelmora:body h=bbbbbbbbbbbb lines=1\n", 1},
      {"bbbbbbbbbbbb", "    never\n", 1},
  };
  EXPECT_EQ(recover("f() {\n  // pelmora:body h=aaaaaaaaaaaa lines=1\n}\n", nested),
            "f() {\n    // pelmora:body h=bbbbbbbbbbbb lines=1\n}\n");
}

TEST(Recover, NumberedSkeletonsKeepTheirFileNumbers) {
  const std::string skeleton =
      "     1\tdef f():\n"
      "      \t    ...  # pelmora:body h=aaaaaaaaaaaa lines=2\n"
      "     4\tdef g():\n"
      "      \t    ...  # pelmora:body h=bbbbbbbbbbbb lines=2\n"
      "     7\t# pelmora:body h=cccccccccccc lines=9 (the file's own text)\n";
  EXPECT_EQ(recover(skeleton, kTable),
            "     1\tdef f():\n"
            "     2\t    a = 1\n"
            "     3\t    b = 2\n"
            "     4\tdef g():\n"
            "     5\t  x();\r\n"
            "     6\t  y();\r\n"
            "     7\t# pelmora:body h=cccccccccccc lines=9 (the file's own text)\n");
  // The marker left in place keeps its empty gutter, and the lines after it
  // their numbers.
  const std::string only_b_recovered =
      "     1\tdef f():\n"
      "      \t    ...  # pelmora:body h=aaaaaaaaaaaa lines=2\n"
      "     4\tdef g():\n"
      "     5\t  x();\r\n"
      "     6\t  y();\r\n"
      "     7\t# pelmora:body h=cccccccccccc lines=9 (the file's own text)\n";
  EXPECT_EQ(recover(skeleton, kTable, {"bbbbbbbbbbbb"}), only_b_recovered);
  // A marker the table does not hold (a table kept in part, a skeleton of
  // an earlier elision) is still a marker: it keeps its empty gutter and
  // its lines, so the lines after it keep their file numbers too.
  const Table only_b = {kTable[1]};
  EXPECT_EQ(recover(skeleton, only_b), only_b_recovered);
  EXPECT_EQ(recover(skeleton, Table{}), skeleton);
  // A canonical rendering without markers of the table comes back as it is.
  EXPECT_EQ(recover(skeleton.substr(skeleton.find("     7")) + "     8\tend\n", kTable),
            skeleton.substr(skeleton.find("     7")) + "     8\tend\n");
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::code_elision
