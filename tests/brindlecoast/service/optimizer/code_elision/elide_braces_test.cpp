// The brace-language pass of elide(): lone braces, nesting, names to keep,
// the share cap, line breaks, callees and refusals, in all five languages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"

namespace brindlecoast::service::optimizer::code_elision {
namespace {

// Writes each 12-character handle as H, so that expected skeletons need no hashes:
// "h=c13b7c6d1afe" becomes "h=H". It goes by " h=" alone, so a sample must not hold that text
// outside its markers.
std::string shape(std::string skeleton) {
  for (std::size_t at = skeleton.find(" h="); at != std::string::npos; at = skeleton.find(" h=", at + 1)) {
    skeleton.replace(at + 3, 12, "H");
  }
  return skeleton;
}

// Returns the message elide() refuses the text with, or "" when it accepts it. Other kinds of
// exception pass through and fail the test.
std::string refusal(const std::string& text, std::string_view language) {
  try {
    elide(text, {}, language);
  } catch (const core::InvalidValue& e) {
    return e.what();
  }
  return "";
}

// One elision and its expected result. The trailing fields have defaults, so a row spells out only
// the options it is about.
struct Case {
  const char* name;
  std::string_view language;
  std::string text;
  std::string skeleton;  // handles written as H; "" for the text unchanged
  // Names of functions whose own bodies must stay.
  std::set<std::string> keep = {};
  std::int64_t min_body_lines = MIN_BODY_LINES;
  // nullopt sets no cap.
  std::optional<double> max_body_share = std::nullopt;
};

// Runs each row through elide() and, where something was elided, through recover() too, so every
// expected skeleton is also shown to lead back to its text.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Elided e = elide(c.text, c.keep, c.language, c.min_body_lines, c.max_body_share);
    if (c.skeleton.empty()) {
      EXPECT_EQ(e.skeleton, c.text) << c.name;
      // An unchanged text must leave no entry behind either.
      EXPECT_TRUE(e.table.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(shape(e.skeleton), c.skeleton) << c.name;
    EXPECT_EQ(recover(e.skeleton, e.table), c.text) << c.name;
  }
}

// Exactly the default minimum of interior lines: one fewer and a body stays.
const std::string kFour = "  a;\n  b;\n  c;\n  d;\n";

TEST(ElideBraces, TheSampleInEveryLanguage) {
  const std::string js = "function f(a) {\n  const x = a + 1;\n  const y = x * 2;\n  const z = y - 3;\n  return z;\n}\n";
  const Elided e = elide(js, {}, "javascript");
  EXPECT_EQ(e.skeleton, "function f(a) {\n  // pelmora:body h=c13b7c6d1afe lines=4\n}\n");
  ASSERT_EQ(e.table.size(), 1u);
  // The body runs from after the opening line, 16 bytes with its line feed, to before the final
  // "}\n", hence the size less 18. Neither brace line is part of it.
  EXPECT_EQ(e.table[0], (Elision{"c13b7c6d1afe", js.substr(16, js.size() - 18), 4}));
  check({
      {"typescript", "typescript",
       "function f(a: number): number {\n  const x = a + 1;\n  const y = x * 2;\n  const z = y - 3;\n  return z;\n}\n",
       "function f(a: number): number {\n  // pelmora:body h=H lines=4\n}\n"},
      {"tsx", "tsx",
       "function F(a: number) {\n  const x = a + 1;\n  const y = x * 2;\n  const z = y - 3;\n"
       "  return <b>{z}</b>;\n}\n",
       "function F(a: number) {\n  // pelmora:body h=H lines=4\n}\n"},
      {"go, tab-indented", "go", "package m\n\nfunc F(a int) int {\n\tx := a + 1\n\ty := x * 2\n\tz := y - 3\n\treturn z\n}\n",
       "package m\n\nfunc F(a int) int {\n\t// pelmora:body h=H lines=4\n}\n"},
      {"rust", "rust", "fn f(a: i32) -> i32 {\n    let x = a + 1;\n    let y = x * 2;\n    let z = y - 3;\n    z\n}\n",
       "fn f(a: i32) -> i32 {\n    // pelmora:body h=H lines=4\n}\n"},
  });
}

// A body goes only if nothing but white space follows { on its line and nothing but white space
// precedes } on its own. What follows } does not matter, as that line stays in the skeleton. With
// minimum 0 an empty body still gets a marker, with lines=0, while a function written on one line
// does not.
TEST(ElideBraces, BracesMustStandAlone) {
  check({
      {"three lines stay", "javascript", "function f() {\n  a;\n  b;\n  c;\n}\n", ""},
      {"one line stays whatever the minimum", "javascript", "function f() { a; b; c; d; }\n", "", {}, 0},
      {"an empty body elides with minimum 0", "javascript", "function f() {\n  }\n",
       "function f() {\n  // pelmora:body h=H lines=0\n  }\n", {}, 0},
      {"nothing to elide", "javascript", "const x = 1;\n", ""},
      {"empty text", "javascript", "", ""},
      {"a comment after {", "javascript", "function f() { // note\n" + kFour + "}\n", ""},
      {"code before }", "javascript", "function f() {\n" + kFour + "  e; }\n", ""},
      {"{ on a line of its own", "javascript", "function f()\n{\n" + kFour + "}\n",
       "function f()\n{\n  // pelmora:body h=H lines=4\n}\n"},
      {"), ; and , after }", "javascript",
       "run(function () {\n" + kFour + "});\nconst o = {\n  m() {\n" + kFour + "  },\n};\n",
       "run(function () {\n  // pelmora:body h=H lines=4\n});\nconst o = {\n  m() {\n  // pelmora:body h=H lines=4\n"
       "  },\n};\n"},
      {"white space of every kind after {", "javascript", "function f() {\t \u00a0\n" + kFour + "}\n",
       "function f() {\t \u00a0\n  // pelmora:body h=H lines=4\n}\n"},
  });
}

TEST(ElideBraces, OuterFunctionsWin) {
  // Seven lines, five of them interior. With x, y and z around them the outer body has ten, which
  // is the count its marker must show.
  const std::string inner = "  function inner() {\n    a;\n    b;\n    c;\n    d;\n    e;\n  }\n";
  const std::string outer = "function outer() {\n  x;\n  y;\n" + inner + "  z;\n}\n";
  // A function inside an elided body gets no marker of its own; it is considered only when the
  // outer body stays, by name or because its braces do not stand alone. In the Go row the calls
  // are listed last first and stop at four, so a() is left out.
  check({
      {"one marker for the outer body", "javascript", outer, "function outer() {\n  // pelmora:body h=H lines=10\n}\n"},
      {"a kept outer body lets the inner one go", "javascript", outer,
       "function outer() {\n  x;\n  y;\n  function inner() {\n    // pelmora:body h=H lines=5\n  }\n  z;\n}\n", {"outer"}},
      {"a refused outer body lets the inner one go", "javascript",
       "function outer() { x;\n" + inner + "  z; }\n",
       "function outer() { x;\n  function inner() {\n    // pelmora:body h=H lines=5\n  }\n  z; }\n"},
      {"a closure inside a Go function", "go",
       "package m\n\nfunc F() {\n\tg := func() {\n\t\ta()\n\t\tb()\n\t\tc()\n\t\td()\n\t}\n\tg()\n}\n",
       "package m\n\nfunc F() {\n\t// pelmora:body h=H lines=7 calls=g,d,c,b\n}\n"},
  });
}

TEST(ElideBraces, NamesToKeep) {
  const std::string body = "{\n" + kFour + "}";
  // A function without a name of its own takes that of the constant or key it is assigned to. An
  // empty string in the set keeps no anonymous function. A kept name protects a function only from
  // being elided itself, not from going with an outer body that is not kept.
  check({
      {"an arrow function is named by its constant", "javascript", "const load = () => " + body + ";\n",
       "", {"load"}},
      {"a quoted key names its function", "javascript", "const o = {\n  'save': function () " + body + ",\n};\n",
       "", {"save"}},
      {"a method by its own name, in every class", "typescript",
       "class A {\n  save() " + body + "\n}\nclass B {\n  save() " + body + "\n}\n", "", {"save"}},
      {"an anonymous callback is never kept", "javascript", "run(function () " + body + ");\n",
       "run(function () {\n  // pelmora:body h=H lines=4\n});\n", {""}},
      {"names match exactly", "go", "package m\n\nfunc Load() " + body + "\n",
       "package m\n\nfunc Load() {\n  // pelmora:body h=H lines=4\n}\n", {"load"}},
      {"a kept function inside an elided one goes with it", "rust",
       "fn outer() {\n    fn keep() {\n        a;\n        b;\n        c;\n        d;\n    }\n}\n",
       "fn outer() {\n    // pelmora:body h=H lines=6\n}\n", {"keep"}},
  });
}

TEST(ElideBraces, WhatNeverElides) {
  // Each of these spans enough lines, so it is the kind of function that keeps it whole, not its
  // length. A plain JavaScript function expression, by contrast, does elide, as the callback rows
  // above show.
  check({
      {"an arrow function with an expression body", "javascript",
       "const f = (a) =>\n  a +\n  1 +\n  2 +\n  3 +\n  4;\n", ""},
      {"a generator function expression", "javascript", "const g = function* () {\n" + kFour + "};\n", ""},
      {"a Go function literal", "go", "package m\n\nvar f = func() {\n\ta()\n\tb()\n\tc()\n\td()\n}\n", ""},
      {"a Rust closure", "rust", "const F: fn() = || {\n    a();\n    b();\n    c();\n    d();\n};\n", ""},
  });
}

TEST(ElideBraces, TheShareCap) {
  // 20 lines: a function with 10 interior lines and one with 11.
  const auto function = [](const std::string& name, int interior) {
    // Gives interior + 2 lines, as the two brace lines are added.
    std::string out = "function " + name + "() {\n";
    for (int i = 0; i < interior; ++i) out += "  s" + std::to_string(i) + ";\n";
    return out + "}\n";
  };
  // The trailing blank lines pad each text to 20 and count towards the share. Ten interior lines
  // are 10 / 20 = 0.5, which equals the cap and passes; eleven are 0.55 and stay, unless there is
  // no cap.
  check({
      {"ten of twenty lines elide", "javascript", function("f", 10) + std::string(8, '\n'),
       "function f() {\n  // pelmora:body h=H lines=10\n}\n" + std::string(8, '\n'), {}, 4, 0.5},
      {"eleven stay", "javascript", function("f", 11) + std::string(7, '\n'), "", {}, 4, 0.5},
      {"no cap", "javascript", function("f", 11) + std::string(7, '\n'),
       "function f() {\n  // pelmora:body h=H lines=11\n}\n" + std::string(7, '\n'), {}, 4, std::nullopt},
  });
}

TEST(ElideBraces, LineBreaksIndentsAndHandles) {
  // The marker takes the blanks at the start of the first interior line as its indent, even when
  // that line holds nothing else. A blank line counts towards lines=N, but U+2028 does not end a
  // line: the last row has four lines, not five. Line breaks inside a body are kept in the table,
  // so CR LF comes back although the marker ends in LF.
  check({
      {"CR LF lines; the marker ends in LF", "javascript", "function f() {\r\n  a;\r\n  b;\r\n  c;\r\n  d;\r\n}\r\n",
       "function f() {\r\n  // pelmora:body h=H lines=4\n}\r\n"},
      {"a blank first interior line indents the marker by its blanks", "go",
       "package m\n\nfunc F() {\n   \n\ta()\n\tb()\n\tc()\n}\n", "package m\n\nfunc F() {\n   // pelmora:body h=H lines=4 calls=c,b,a\n}\n"},
      {"an empty first interior line: no indent", "rust", "fn f() {\n\n    a();\n    b();\n    c();\n}\n",
       "fn f() {\n// pelmora:body h=H lines=4 calls=c,b,a\n}\n"},
      {"a line separator in the indent ends it", "javascript", "function f() {\n \u2028\n  a;\n  b;\n  c;\n}\n",
       "function f() {\n // pelmora:body h=H lines=4\n}\n"},
  });
  const std::string twins =
      "function f() {\n" + kFour + "}\nfunction g() {\n" + kFour + "}\n";
  const Elided e = elide(twins, {}, "javascript");
  // Equal bodies have equal handles and share one entry, which recover() must put back at both
  // markers.
  ASSERT_EQ(e.table.size(), 1u);
  EXPECT_EQ(e.skeleton, "function f() {\n  // pelmora:body h=" + e.table[0].handle + " lines=4\n}\nfunction g() {\n" +
                            "  // pelmora:body h=" + e.table[0].handle + " lines=4\n}\n");
  EXPECT_EQ(recover(e.skeleton, e.table), twins);
  const Elided called = elide("function f() {\n  a();\n  b();\n  c();\n  d();\n  e();\n  this.run();\n}\n", {},
                              "javascript");
  // Six calls, of which the last four are named, last first; a method call is named by its member,
  // so this.run() gives run.
  EXPECT_NE(called.skeleton.find(" lines=6 calls=run,e,d,c\n"), std::string::npos) << called.skeleton;
}

// Shapes untrusted text can take: 10^5 nested blocks on one line and on lines
// of their own, a 1 MB line, 10^5 blocks left open. Each either elides and
// comes back exactly, or is refused; none crashes or runs unbounded.
TEST(ElideBraces, DeepNestingAndLongLines) {
  constexpr int kDepth = 100'000;
  const std::vector<std::pair<std::string_view, std::string>> openings = {
      {"javascript", "function f() {\n"}, {"typescript", "function f(): void {\n"}, {"tsx", "function f() {\n"},
      {"go", "package m\nfunc f() {\n"}, {"rust", "fn f() {\n"}};
  for (const auto& [language, opening] : openings) {
    // Names the language in each failure of this round, as the expectations below do not.
    SCOPED_TRACE(language);
    std::string nested_lines = opening;
    for (int i = 0; i < kDepth; ++i) nested_lines += "{\n";
    for (int i = 0; i < kDepth; ++i) nested_lines += "}\n";
    nested_lines += "}\n";
    const Elided lines = elide(nested_lines, {}, language);
    ASSERT_EQ(lines.table.size(), 1u);
    // One line for each opening and each closing brace; the function's own two are not interior.
    EXPECT_EQ(lines.table[0].lines, 2 * kDepth);
    // Compared inside EXPECT_TRUE, here and below, so that a failure does not print texts of this
    // size.
    EXPECT_TRUE(recover(lines.skeleton, lines.table) == nested_lines);

    const std::string nested_line = opening + std::string(kDepth, '{') + std::string(kDepth, '}') + "\n}\n";
    const Elided line = elide(nested_line, {}, language);
    EXPECT_TRUE(line.table.empty());  // one interior line: too short
    EXPECT_TRUE(line.skeleton == nested_line);
    // With minimum 1 the single line of 200,000 braces is a body and must be cut out and put back
    // whole.
    const Elided line_cut = elide(nested_line, {}, language, 1);
    ASSERT_EQ(line_cut.table.size(), 1u);
    EXPECT_TRUE(recover(line_cut.skeleton, line_cut.table) == nested_line);

    // Four interior lines, so the body meets the default minimum and the long line is inside what
    // would be elided.
    const std::string long_line = opening + "  s = \"" + std::string(1'000'000, 'x') + "\";\n  a();\n  b();\n  c();\n}\n";
    // Both outcomes are accepted for the long line, but a refusal must be the ordinary parse
    // message.
    try {
      const Elided e = elide(long_line, {}, language);
      EXPECT_TRUE(recover(e.skeleton, e.table) == long_line);
    } catch (const core::InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), "not parseable " + std::string(language));
    }

    // Here only a refusal will do: neither these blocks nor the function around them is closed.
    EXPECT_EQ(refusal(opening + std::string(kDepth, '{') + "\n", language), "not parseable " + std::string(language));
  }
}

// The message names the language but gives no place or cause.
TEST(ElideBraces, Refusals) {
  EXPECT_EQ(refusal("function f( {\n}\n", "javascript"), "not parseable javascript");
  EXPECT_EQ(refusal("package m\nfunc F() {\n", "go"), "not parseable go");
  EXPECT_EQ(refusal("fn f() -> {}\n", "rust"), "not parseable rust");
  EXPECT_EQ(refusal("let x: = 1;\n", "typescript"), "not parseable typescript");
  // The bytes ed a0 80 encode a surrogate, which is not valid UTF-8. Only the fact of a refusal is
  // checked, not its wording.
  EXPECT_EQ(refusal("const x = '\xed\xa0\x80';\n", "javascript").empty(), false);
  // The text itself is valid Go; the language name is refused because it must match in case.
  EXPECT_EQ(refusal("package m\n", "Go"), "unsupported elision language: Go");
  // A numbered rendering of text that does not parse fails as the text does.
  EXPECT_EQ(refusal("1\tfunc F( {\n2\t}\n", "go"), "not parseable go");
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::code_elision
