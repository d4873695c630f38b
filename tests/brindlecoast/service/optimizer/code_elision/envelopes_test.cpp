// The execution-result header split and the language of a path.

#include "brindlecoast/service/optimizer/code_elision.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlecoast::service::optimizer::code_elision {
namespace {

using core::Json;

TEST(SplitToolEnvelope, KnownHeadersSplitAndEverythingElseStaysWhole) {
  // Ordinary code after the header, so a split leaves a non-empty rest to compare.
  const std::string source = "def f():\n    return 1\n";
  struct Case {
    std::string header;
    bool splits;
  };
  // The two header shapes don't mix: the "Script completed" form has "Wall time" without a colon,
  // the "Chunk ID" form has it with one. The second form also needs a non-empty ID and exit code
  // 0, so a failed run stays whole.
  const std::vector<Case> cases = {
      {"Script completed\nWall time 0.52 seconds\nOutput:\n", true},
      {"Script completed\r\nWall time 1 seconds\r\nOutput:\r\n", true},
      {"Chunk ID: 7f3a\nWall time: 0.1 seconds\nProcess exited with code 0\nOutput:\n", true},
      {"Chunk ID: x\nWall time: 2 seconds\nProcess exited with code 0\nOriginal token count: 812\nFinal output:\n",
       true},
      {"Chunk ID: x\nWall time: 2 seconds\nProcess exited with code 1\nOutput:\n", false},
      {"Script completed\nWall time: 0.52 seconds\nOutput:\n", false},
      {"Chunk ID: x\nWall time 2 seconds\nProcess exited with code 0\nOutput:\n", false},
      {"Chunk ID: \nWall time: 2 seconds\nProcess exited with code 0\nOutput:\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::string text = c.header + source;
    const auto [envelope, rest] = split_tool_envelope(text);
    // Holds for split and unsplit texts alike: the two parts joined give the input back, with no
    // byte dropped or normalized, carriage returns included.
    EXPECT_EQ(std::string(envelope) + std::string(rest), text);
    EXPECT_EQ(envelope, c.splits ? c.header : "") << c.header;
  }
  // A truncation notice anywhere, in any case, keeps the text whole.
  for (const std::string notice : {"... Output Truncated ...", "(12 WORDS COMPRESSED)", "tokens truncated"}) {
    // The header alone would split. The 5000 filler characters put the notice far behind it, so a
    // search limited to the start of the text would miss it.
    const std::string text = "Script completed\nWall time 1 seconds\nOutput:\n" + source + std::string(5000, 'x') +
                             notice;
    EXPECT_EQ(split_tool_envelope(text).first, "") << notice;
  }
}

TEST(LanguageForPath, LastSuffixOfTheFinalComponentLowerCased) {
  const Json shipped;
  // The empty key serves names without a suffix. Keys are matched as written: ".PY" can't match a
  // lower-cased suffix, which is why "x.py" finds nothing here.
  const Json tsx = Json::object({{".tsx", "tsx"}, {".go", "go"}, {"", "make"}, {".σ", "sigma"}, {".PY", "never"}});
  struct Case {
    std::string path;
    // Null selects the default mapping, which knows ".py" but not ".go".
    const Json* table;
    std::optional<std::string> language;
  };
  const std::vector<Case> cases = {
      {"src/a.py", nullptr, "python"},
      {"SRC/A.PY", nullptr, "python"},
      {"main.go", nullptr, std::nullopt},
      {".py", nullptr, std::nullopt},
      {"README", nullptr, std::nullopt},
      {"trailing.", nullptr, std::nullopt},
      {"archive.tar.py", nullptr, "python"},
      {"pkg/a.py/", nullptr, "python"},
      {"pkg/a.py/./", nullptr, "python"},
      {"", nullptr, std::nullopt},
      {"win\\dir\\a.py", nullptr, "python"},
      {"App.TSX", &tsx, "tsx"},
      {"src/Makefile", &tsx, "make"},
      {"", &tsx, std::nullopt},
      {"x.py", &tsx, std::nullopt},
      // Full lower-casing of the suffix alone: nothing cased precedes its
      // capital sigma, so it becomes the ordinary small sigma.
      {"ΑΒ.Σ", &tsx, "sigma"},
  };
  // Trailing slashes and "." components are dropped before the final name is taken, so
  // "pkg/a.py/./" reads as "a.py". A leading dot starts a name rather than a suffix, and an empty
  // path has no name at all, so even the empty key doesn't apply to it.
  for (const Case& c : cases) EXPECT_EQ(language_for_path(c.path, c.table), c.language) << c.path;
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::code_elision
