// Line-number gutters: what reads as a rendering, strictly and leniently,
// and numbering a skeleton so every surviving line keeps its number.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/service/optimizer/code_elision/gutter.hpp"

namespace brindlecoast::service::optimizer::code_elision {
namespace {

// `lines` numbered from `first` in a field of `width` (0: unpadded).
std::string numbered(const std::vector<std::string>& lines, int first, int width) {
  std::string out;
  for (const std::string& line : lines) {
    std::string number = std::to_string(first++);
    // The size check comes first because the subtraction is unsigned: a number wider than the
    // field would wrap to a huge count of blanks. In a field of 6, 9 gets five blanks and 10 gets
    // four; a width of 0 adds none.
    if (number.size() < static_cast<std::size_t>(width)) number.insert(0, width - number.size(), ' ');
    out += number + "\t" + line + "\n";
  }
  return out;
}

TEST(SplitGutter, WhatReadsAsARendering) {
  struct Case {
    std::string text;
    // Strict reading wants at least two lines, each numbered one above the last. Lenient reading
    // also takes gaps and blank number fields, as an elided skeleton has them, but the numbers
    // must still rise and at least one must be present.
    bool strict;
    std::optional<Gutter> expected;
  };
  // The width is 0 when no number field is padded. With "1", three blanks and "4" as fields, the
  // blank field of the marker line is what sets it to 3.
  const std::vector<Case> cases = {
      {"1\tonly one line\n", true, std::nullopt},
      {"1\ta\n2\tb\n", true, Gutter{"a\nb\n", 1, 0}},
      {"1\ta\n2\tb", true, Gutter{"a\nb", 1, 0}},
      {"120\tx = 1\n121\ty = 2\n", true, Gutter{"x = 1\ny = 2\n", 120, 0}},
      {"     1\ta\n     2\tb\n", true, Gutter{"a\nb\n", 1, 6}},
      // Tab-separated data counting up by one is a rendering too.
      {"7\tred\t0.5\n8\tblue\t0.25\n", true, Gutter{"red\t0.5\nblue\t0.25\n", 7, 0}},
      // Content keeps carriage returns and further tabs.
      {"1\ta\r\n2\t\tb\r\n", true, Gutter{"a\r\n\tb\r\n", 1, 0}},
      // Any script's digits count, by their value.
      {"\xd9\xa1\ta\n\xd9\xa2\tb\n", true, Gutter{"a\nb\n", 1, 0}},
      {"1\ta\n2\tb\n4\tc\n", true, std::nullopt},
      {"1\ta\n2\tb\n4\tc\n", false, Gutter{"a\nb\nc\n", 1, 0}},
      {"1\ta\n\tmarker\n4\tc\n", true, std::nullopt},
      {"1\ta\n   \tmarker\n4\tc\n", false, Gutter{"a\nmarker\nc\n", 1, 3}},
      {"1\ta\n1\tb\n", false, std::nullopt},
      {"2\ta\n1\tb\n", false, std::nullopt},
      {"\ta\n\tb\n", false, std::nullopt},
      {"1\ta\n2 b\n", false, std::nullopt},
      {"1\ta\nx2\tb\n", true, std::nullopt},
      {"1234567890123456789\ta\n1234567890123456790\tb\n", true, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Gutter> got = split_gutter(c.text, c.strict);
    // A fatal check, because the comparisons below dereference both optionals. Once it passes, an
    // empty result means that an empty one was expected, and the case is done.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->source, c.expected->source) << c.text;
    EXPECT_EQ(got->first, c.expected->first) << c.text;
    EXPECT_EQ(got->width, c.expected->width) << c.text;
  }
}

// Gutter numbers and marker line counts read up to 999,999,999,999,999,999:
// a gutter past it is no gutter, a marker's count stops there, and leading
// zeros add nothing.
TEST(SplitGutter, NumbersEndAtEighteenNines) {
  struct Case {
    std::string line;
    std::optional<std::int64_t> number;
    // Counts the digits as written, leading zeros included: the padded 42 has 29 digits though its
    // value needs two.
    std::size_t digits;
  };
  const Case cases[] = {
      {"999999999999999999\tx", 999'999'999'999'999'999, 18},
      {"1000000000000000000\tx", std::nullopt, 0},
      {"9223372036854775807\tx", std::nullopt, 0},
      {"00000000000000000000000000042\tx", 42, 29},
      {std::string(5000, '9') + "\tx", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const std::optional<detail::LineGutter> got = detail::line_gutter(c.line, detail::TAB_GUTTER);
    // Only the first 40 characters are printed, since one case is 5000 digits long.
    ASSERT_EQ(got.has_value(), c.number.has_value()) << c.line.substr(0, 40);
    if (!got) continue;
    EXPECT_EQ(got->number, *c.number) << c.line;
    EXPECT_EQ(got->digits, c.digits) << c.line;
  }
  // Builds the smallest line that holds a marker and returns its count, or nothing if no marker is
  // found, so a rejected marker can't pass for a capped one.
  const auto lines_of = [](const std::string& count) -> std::optional<std::int64_t> {
    const std::string line = "# " + std::string(MARK) + " h=abc lines=" + count;
    const std::optional<detail::Marker> marker = detail::find_marker(line);
    if (!marker) return std::nullopt;
    return marker->lines;
  };
  EXPECT_EQ(lines_of("999999999999999999"), 999'999'999'999'999'999);
  // One past the limit still gives a marker, with the count held at the limit, whereas a gutter
  // with the same number is refused. The 300 sevens below would overflow 64 bits if the digits
  // were simply accumulated.
  EXPECT_EQ(lines_of("1000000000000000000"), 999'999'999'999'999'999);
  EXPECT_EQ(lines_of(std::string(300, '7')), 999'999'999'999'999'999);
  EXPECT_EQ(lines_of("0000000000000000000000012"), 12);
}

TEST(SplitGutter, CanonicalRenderingsComeBackByteForByte) {
  const std::vector<std::string> lines = {"def f():", "    return 1", "", "x = f()", "y", "z", "a", "b", "c", "d",
                                          "e"};
  for (int width : {0, 6}) {
    // Eleven lines from 9 run to 19, so the numbers grow from one digit to two inside the text.
    // Unpadded, the field changes size there and the width must still read as 0.
    for (int first : {1, 9, 120}) {
      const std::string text = numbered(lines, first, width);
      const std::optional<Gutter> g = split_gutter(text);
      ASSERT_TRUE(g) << text;
      EXPECT_EQ(g->width, static_cast<std::size_t>(width));
      // Nothing is elided here, so splitting and applying must be exact inverses, the blank line
      // included.
      EXPECT_EQ(apply_gutter(g->source, g->first, nullptr, g->width), text);
    }
  }
  // Numbers not aligned in one field come back in the width of the first
  // padded line.
  const std::string ragged = "1\ta\n  2\tb\n 3\tc\n";
  const std::optional<Gutter> g = split_gutter(ragged);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 3u);
  // The first padded field, "  2", is three wide, so 1 and 3 are re-padded to match. The numbers
  // survive but the original spacing doesn't.
  EXPECT_EQ(apply_gutter(g->source, g->first, nullptr, g->width), "  1\ta\n  2\tb\n  3\tc\n");
}

TEST(ApplyGutter, MarkersTakeAnEmptyGutterAndAdvanceByTheirLines) {
  const std::string skeleton = "def f(a):\n    ...  # pelmora:body h=7b598e906636 lines=4\n\n";
  EXPECT_EQ(apply_gutter(skeleton, 1, nullptr, 6),
            "     1\tdef f(a):\n      \t    ...  # pelmora:body h=7b598e906636 lines=4\n     6\t\n");
  const Table table{{"7b598e906636", "x\ny\nz\nw\n", 4}};
  struct Case {
    std::string line;
    // With a table, a marker counts only if its handle is listed there. With null, a well-formed
    // marker counts whatever its handle.
    const Table* table;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"  // pelmora:body h=7b598e906636 lines=4", &table, true},
      {"#pelmora:body h=7b598e906636 lines=4 calls=a", &table, true},
      {"x = '//pelmora:body h=7b598e906636 lines=4'", &table, true},
      {"    ...  # pelmora:body h=000000000000 lines=4", &table, false},
      {"    ...  # pelmora:body h=000000000000 lines=4", nullptr, true},
      {"    ...  #  pelmora:body h=7b598e906636 lines=4", &table, false},  // two blanks
      {"    ...  / pelmora:body h=7b598e906636 lines=4", &table, false},
      {"    ...  # pelmora:body h=7b598e906636 lines=", &table, false},
      {"    ...  # pelmora:body h= lines=4", nullptr, false},
      // The leftmost marker of a line counts.
      {"# pelmora:body h=7b598e906636 lines=4 # pelmora:body h=x lines=9", nullptr, true},
  };
  for (const Case& c : cases) {
    const std::string expected = c.counted ? "1\ta\n\t" + c.line + "\n6\tb\n" : "1\ta\n2\t" + c.line + "\n3\tb\n";
    EXPECT_EQ(apply_gutter("a\n" + c.line + "\nb\n", 1, c.table, 0), expected) << c.line;
  }
  // The width is a minimum: 100 outgrows the field of 2 and is written in full. A missing final
  // newline isn't added, and an empty text gets no numbered line.
  EXPECT_EQ(apply_gutter("a\nb", 99, nullptr, 2), "99\ta\n100\tb");
  EXPECT_EQ(apply_gutter("", 1, nullptr, 6), "");
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::code_elision
