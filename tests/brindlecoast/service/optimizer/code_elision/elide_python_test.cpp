// The Python pass of elide(): which bodies go, the marker line, docstrings,
// decorators, nesting, line breaks, numbered renderings and refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"

namespace brindlecoast::service::optimizer::code_elision {
namespace {

const std::string kSample = "def f(a):\n    x = a + 1\n    y = x * 2\n    z = y - 3\n    return z\n";
const std::string kSampleMarker = "    ...  # pelmora:body h=7b598e906636 lines=4\n";

// The message elide() refuses `text` with, or "" when it does not.
std::string refusal(const std::string& text, std::string_view language = "python", const std::set<std::string>& keep = {},
                    std::int64_t min_body_lines = MIN_BODY_LINES) {
  try {
    elide(text, keep, language, min_body_lines);
  } catch (const core::InvalidValue& e) {
    return e.what();
  }
  return "";
}

// The skeleton with every marker's handle written as "H".
std::string shape(std::string skeleton) {
  for (std::size_t at = skeleton.find(" h="); at != std::string::npos; at = skeleton.find(" h=", at + 1)) {
    skeleton.replace(at + 3, 12, "H");
  }
  return skeleton;
}

TEST(ElidePython, TheSample) {
  const Elided e = elide(kSample);
  EXPECT_EQ(e.skeleton, "def f(a):\n" + kSampleMarker);
  ASSERT_EQ(e.table.size(), 1u);
  EXPECT_EQ(e.table[0], (Elision{"7b598e906636", kSample.substr(10), 4}));
  EXPECT_EQ(recover(e.skeleton, e.table), kSample);
  // One line short of the minimum: unchanged, nothing in the table.
  for (const auto& [text, min] : {std::pair{kSample, 5}, std::pair{std::string("def f(a):\n    x = 1\n    y = 2\n"
                                                                                "    return y\n"),
                                                                    4}}) {
    const Elided same = elide(text, {}, "python", min);
    EXPECT_EQ(same.skeleton, text);
    EXPECT_TRUE(same.table.empty());
  }
  for (const std::string text : {"", "x = 1\nprint(x)\n", "class C:\n    pass\n"}) {
    EXPECT_EQ(elide(text).skeleton, text);
  }
}

TEST(ElidePython, WhichBodiesGo) {
  struct Case {
    const char* name;
    std::string text;
    std::set<std::string> keep;
    std::string skeleton;  // handles written as H
  };
  const std::string five = "    a = 1\n    b = 2\n    c = 3\n    d = 4\n    e = 5\n";
  const std::string five8 = "        a = 1\n        b = 2\n        c = 3\n        d = 4\n        e = 5\n";
  const std::vector<Case> cases = {
      {"a docstring stays whole",
       "def f():\n    \"\"\"Summary.\n\n    More.\"\"\"\n" + five,
       {},
       "def f():\n    \"\"\"Summary.\n\n    More.\"\"\"\n    ...  # pelmora:body h=H lines=5\n"},
      {"a blank string is no docstring", "def f():\n    '   '\n" + five, {},
       "def f():\n    ...  # pelmora:body h=H lines=6\n"},
      {"a docstring alone stays", "def f():\n    \"\"\"One.\n    Two.\n    Three.\n    Four.\n    \"\"\"\n", {},
       "def f():\n    \"\"\"One.\n    Two.\n    Three.\n    Four.\n    \"\"\"\n"},
      {"a decorated first statement goes from its decorator",
       "def outer():\n    @wrap\n    @wrap2\n    def inner():\n        return 1\n    return inner\n", {},
       "def outer():\n    ...  # pelmora:body h=H lines=5\n"},
      {"the outer body holds the inner ones",
       "def outer():\n    def inner():\n" + std::string("        a = 1\n        b = 2\n        c = 3\n        d = 4\n") +
           "    class K:\n        def m(self):\n            a = 1\n            b = 2\n            c = 3\n"
           "            d = 4\n    return inner\n",
       {}, "def outer():\n    ...  # pelmora:body h=H lines=12\n"},
      {"a kept outer function lets the inner one go",
       "def outer():\n    x = 0\n    def inner():\n        a = 1\n        b = 2\n        c = 3\n        d = 4\n"
       "    return inner\n",
       {"outer"},
       "def outer():\n    x = 0\n    def inner():\n        ...  # pelmora:body h=H lines=4\n    return inner\n"},
      {"methods go one by one, class lines stay",
       "class C:\n    limit = 3\n\n    def a(self):\n" + five8 + "\n    def save(self):\n" + five8, {},
       "class C:\n    limit = 3\n\n    def a(self):\n        ...  # pelmora:body h=H lines=5\n\n    def save(self):\n"
       "        ...  # pelmora:body h=H lines=5\n"},
      {"a kept name stays at every depth",
       "class A:\n    def save(self):\n" + five8 + "class B:\n    def save(self):\n" + five8, {"save"},
       "class A:\n    def save(self):\n" + five8 + "class B:\n    def save(self):\n" + five8},
      {"comments after the last statement stay",
       "def f():\n" + five + "    # trailing note\n\n# module note\ndef g():\n    pass\n", {},
       "def f():\n    ...  # pelmora:body h=H lines=5\n    # trailing note\n\n# module note\ndef g():\n    pass\n"},
      {"a body opened on its def line goes with the def line",
       "def f(): return (\n    1,\n    2,\n    3)\n", {}, "...  # pelmora:body h=H lines=4\n"},
      {"async functions too", "async def f():\n" + five, {}, "async def f():\n    ...  # pelmora:body h=H lines=5\n"},
  };
  for (const Case& c : cases) {
    const Elided e = elide(c.text, c.keep);
    EXPECT_EQ(shape(e.skeleton), c.skeleton) << c.name;
    if (!e.table.empty()) {
      EXPECT_EQ(recover(e.skeleton, e.table), c.text) << c.name;
    }
  }
}

TEST(ElidePython, TheMarkersCalls) {
  struct Case {
    std::string text;
    std::string calls;  // the marker's tail after lines=N
  };
  const std::vector<Case> cases = {
      {"def f(x):\n    print(x)\n    n = len(x)\n    s = str(n)\n    return s\n", ""},
      {"def f(x):\n    a(x)\n    b(x)\n    a(x)\n    c(x)\n    d(x)\n    e(x)\n    f(x)\n", " calls=a,b,c,d"},
      {"@app.route('/x')\ndef f(x, limit=parse_limit()):\n    data = load(x)\n    y = 1\n    z = 2\n"
       "    return render(data)\n",
       " calls=route,parse_limit,load,render"},
      {"def f(x):\n    table[x]()\n    g()()\n    x.format()\n    return next(x)\n", " calls=g"},
  };
  for (const Case& c : cases) {
    const Elided e = elide(c.text);
    ASSERT_EQ(e.table.size(), 1u) << c.text;
    const std::string note = e.skeleton.substr(e.skeleton.find("lines="));
    EXPECT_EQ(note.substr(note.find_first_not_of("0123456789", 6)), c.calls + "\n") << c.text;
  }
}

TEST(ElidePython, IdenticalBodiesShareOneEntry) {
  const std::string body = "    a = 1\n    b = 2\n    c = 3\n    d = 4\n";
  const std::string text = "def f():\n" + body + "def g():\n" + body;
  const Elided e = elide(text);
  ASSERT_EQ(e.table.size(), 1u);
  EXPECT_EQ(e.skeleton, "def f():\n" + std::string("    ...  # pelmora:body h=") + e.table[0].handle +
                            " lines=4\ndef g():\n    ...  # pelmora:body h=" + e.table[0].handle + " lines=4\n");
  EXPECT_EQ(recover(e.skeleton, e.table), text);
}

TEST(ElidePython, LineBreaksSurviveExactly) {
  const std::vector<std::string> texts = {
      "def f(a):\r\n    x = 1\r\n    y = 2\r\n    z = 3\r\n    return z\r\n",
      "def f(a):\r    x = 1\r    y = 2\r    z = 3\r    return z\r",
      "def f(a):\n    x = 1\n    y = 2\n    z = 3\n    return z",
      // Form feeds and other boundaries that Python does not end lines at:
      // the spans after them still cover their own function's lines.
      "x = 1\x0c\ndef f(a):\n    s = 'a\x0c" "b\x1c" "c\u2028d'\n    y = 2\n    z = 3\n    return z\n"
      "def g(a):\n    x = 1\n    y = 2\n    z = 3\n    return z\n",
  };
  for (const std::string& text : texts) {
    const Elided e = elide(text);
    ASSERT_FALSE(e.table.empty()) << text;
    EXPECT_EQ(recover(e.skeleton, e.table), text);
    for (const Elision& body : e.table) {
      // Every body holds whole lines of its own function only.
      EXPECT_EQ(body.original.find("def "), std::string::npos) << body.original;
      EXPECT_TRUE(body.original.starts_with("    ")) << body.original;
    }
    // The marker line always ends in a line feed.
    EXPECT_NE(e.skeleton.find("lines=4\n"), std::string::npos) << e.skeleton;
  }
}

TEST(ElidePython, NumberedRenderings) {
  std::string source = "import os\n\n\n\n\n\n\n\ndef f(path):\n";
  for (int i = 10; i <= 30; ++i) source += "    v" + std::to_string(i) + " = os.stat(path)\n";
  source += "\nx = f('.')\n";
  const auto render = [](const std::string& text, const char* format) {
    std::string out;
    int n = 1;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      char gutter[32];
      std::snprintf(gutter, sizeof gutter, format, n++);
      out += gutter + text.substr(at, end + 1 - at);
      at = end + 1;
    }
    return out;
  };
  const std::string numbered = render(source, "%6d\t");
  const Elided plain = elide(source);
  const Elided e = elide(numbered);
  EXPECT_EQ(e.table, plain.table);
  EXPECT_NE(e.skeleton.find("     9\tdef f(path):\n      \t    ...  # pelmora:body h="), std::string::npos);
  EXPECT_NE(e.skeleton.find(" lines=21 calls=stat\n    31\t\n    32\tx = f('.')\n"), std::string::npos) << e.skeleton;
  EXPECT_EQ(recover(e.skeleton, e.table), numbered);
  EXPECT_EQ(recover(e.skeleton, e.table, {}), e.skeleton);
  // Unpadded numbering comes back unpadded.
  const std::string unpadded = render(source, "%d\t");
  EXPECT_EQ(recover(elide(unpadded).skeleton, elide(unpadded).table), unpadded);
  // Nothing to elide: the numbered text itself.
  EXPECT_EQ(elide(numbered, {"f"}).skeleton, numbered);
  // A line of the file that reads like a marker of another handle keeps its
  // number.
  const std::string with_note = render(source + "# pelmora:body h=000000000000 lines=3\n", "%6d\t");
  const Elided noted = elide(with_note);
  EXPECT_NE(noted.skeleton.find("    33\t# pelmora:body h=000000000000 lines=3\n"), std::string::npos);
  EXPECT_EQ(recover(noted.skeleton, noted.table), with_note);
  // Not a rendering (a gap, a line without its number): parsed as it is.
  for (const std::string& bad : {std::string("1\tdef f():\n3\t    return 1\n"), std::string("1\tdef f():\n\t    pass\n")}) {
    EXPECT_EQ(refusal(bad).rfind("not parseable Python: ", 0), 0u) << bad;
  }
}

TEST(ElidePython, Refusals) {
  struct Case {
    std::string text;
    std::string language;
    std::string message;  // exact, or a prefix ending in ": "
  };
  const std::vector<Case> cases = {
      {kSample, "Python", "unsupported elision language: Python"},
      {kSample, "cobol", "unsupported elision language: cobol"},
      {"def f(a:\n    return 1\n", "python", "not parseable Python: "},
      {"x = '\xed\xa0\x80'\n", "python", "not parseable Python: "},
      {std::string("x = 1\0\n", 7), "python", "not parseable Python: "},
      // A decorator above a def whose body starts on its own line: replacing
      // the def line leaves the decorator above an ellipsis.
      {"@wrap\ndef f(): return (\n    1,\n    2,\n    3)\n", "python", "elided skeleton did not parse: "},
      // A line of the text that reads like the marker of a body replaced in
      // the same call would be expanded too.
      {"def g():\n" + kSampleMarker + kSample, "python", "elided text did not recover exactly"},
  };
  for (const Case& c : cases) {
    const std::string got = refusal(c.text, c.language);
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.message, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.message);
    }
  }
  // The parser's error travels nested.
  try {
    elide("def f(a:\n");
    ADD_FAILURE();
  } catch (const core::InvalidValue& e) {
    EXPECT_THROW(std::rethrow_if_nested(e), pyast::SyntaxError);
  }
  // Nesting beyond the parser's depth passes through as its own kind.
  EXPECT_THROW(elide("x = " + std::string(100000, '-') + "1\n"), core::RecursionExhausted);
  // Gutters that would not come back in the same form: digits of another
  // script, numbers that change width.
  std::string arabic;
  std::string ragged;
  const std::vector<std::string> lines = {"def f(a):", "    x = 1", "    y = 2", "    z = 3", "    return z"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    arabic += std::string("\xd9") + static_cast<char>(0xa1 + i) + "\t" + lines[i] + "\n";
    ragged += std::string(i == 0 ? "" : " ") + std::to_string(i + 1) + "\t" + lines[i] + "\n";
  }
  for (const std::string& text : {arabic, ragged}) {
    ASSERT_TRUE(split_gutter(text)) << text;
    EXPECT_EQ(refusal(text), "elided text did not recover exactly") << text;
  }
  // For Python a body share cap changes nothing.
  EXPECT_EQ(elide(kSample, {}, "python", 4, 0.1).skeleton, elide(kSample).skeleton);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::code_elision
