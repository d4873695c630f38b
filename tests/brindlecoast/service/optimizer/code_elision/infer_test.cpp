// Language inference for tool outputs that name no file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/service/optimizer/code_elision.hpp"

namespace brindlecoast::service::optimizer::code_elision {
namespace {

using core::Json;

// Maps suffixes to language names, the shape in which infer_language takes the enabled languages.
Json table(std::initializer_list<std::pair<const char*, const char*>> entries) {
  core::JsonObject out;
  for (const auto& [suffix, language] : entries) out.set(suffix, language);
  return Json(std::move(out));
}

// Python needs only a clean parse, so an empty text or a bare word passes when it is enabled. The
// other grammars also need a sign of a function, which is why Go source with only a type is
// refused.
TEST(InferLanguage, OnlyEnabledLanguagesThatParseWithAFunction) {
  const Json python = table({{".py", "python"}});
  const Json go = table({{".go", "go"}});
  const Json rust = table({{".rs", "rust"}});
  const Json ts = table({{".ts", "typescript"}});
  const Json js_and_ts = table({{".js", "javascript"}, {".ts", "typescript"}});
  const Json js = table({{".js", "javascript"}});
  // Key and value are swapped here. A language is enabled by the values of the table, so the name
  // "go" as a key enables nothing.
  const Json key_only = table({{"go", ".go"}});
  // With all six languages on, the prose and the log must be refused by each of them, not just by
  // one grammar.
  const Json everything = table({{".py", "python"}, {".js", "javascript"}, {".ts", "typescript"},
                                 {".tsx", "tsx"}, {".go", "go"}, {".rs", "rust"}});
  const Json none;
  // Shared by several cases, so that only the table or the appended text differs: the same
  // function is accepted, refused for want of an enabled language, or refused because of a broken
  // line after it.
  const std::string go_function = "package m\n\nfunc F() int {\n\treturn 1\n}\n";
  struct Case {
    const char* name;
    std::string text;
    const Json* languages;
    std::optional<std::string> language;
  };
  // The NUL case passes its length, 6, because a string built from the bare literal would end
  // before the NUL and be plain valid Python.
  const std::vector<Case> cases = {
      {"an empty text is a Python module", "", &python, "python"},
      {"so is a bare word", "word", &python, "python"},
      {"and a JSON object", "{\"a\": [1, 2, null]}", &python, "python"},
      {"a NUL is not Python", std::string("x = 1\0", 6), &python, std::nullopt},
      {"a Go function", go_function, &go, "go"},
      {"Go only enabled as a key", go_function, &key_only, std::nullopt},
      {"Go types alone", "package m\n\ntype T struct{ A int }\n", &go, std::nullopt},
      {"Go with a syntax error", go_function + "func (\n", &go, std::nullopt},
      {"a TypeScript arrow function", "const f = (a: number): number => {\n  return a + 1;\n};\n", &ts, "typescript"},
      {"TypeScript wins over JavaScript", "function f(a) {\n  return a;\n}\n", &js_and_ts, "typescript"},
      {"JavaScript when TypeScript is off", "function f(a) {\n  return a;\n}\n", &js, "javascript"},
      {"a preprocessor line never reaches the grammars", "#include <x>\nfunction f() {}\n", &js, std::nullopt},
      {"nor does a hash comment", "# comment\nfunction f() {}\n", &js, std::nullopt},
      {"a shebang, line and block comments are skipped",
       "#!/usr/bin/env node\n// one\n/* two\n   lines */\nfunction f() {}\n", &js, "javascript"},
      {"an inner attribute is a #! line", "#![allow(dead_code)]\nfn f() -> i32 {\n    1\n}\n", &rust, "rust"},
      {"an outer attribute fails the opening", "#[test]\nfn f() {}\n", &rust, std::nullopt},
      {"pub(crate) async fn", "pub(crate) async fn run() {}\n", &rust, "rust"},
      {"prose that starts with use", "use the force, Luke\n", &everything, std::nullopt},
      {"a gutter is read first", "1\tfunction f() {\n2\t  return 1;\n3\t}\n", &js, "javascript"},
      {"a log", "[12:00:01] INFO started\n[12:00:02] WARN slow\n", &everything, std::nullopt},
      {"a function keyword inside a string is no signal", "x = \"function\";\n", &js, std::nullopt},
      {"no table", go_function, &none, std::nullopt},
  };
  // The case name is printed instead of the text, which may be empty or hold a NUL.
  for (const Case& c : cases) EXPECT_EQ(infer_language(c.text, *c.languages), c.language) << c.name;
}

TEST(InferLanguage, SignalsSpanLinesAndModifiers) {
  const Json ts = table({{".ts", "typescript"}});
  const Json go = table({{".go", "go"}});
  // The signal may follow modifiers over several lines; the parse decides.
  EXPECT_EQ(infer_language("export\ndefault\nasync function f() {}\n", ts), "typescript");
  // A class counts as a signal too, here behind two modifiers, with its method as the only
  // function.
  EXPECT_EQ(infer_language("export abstract class C {\n  m() {}\n}\n", ts), "typescript");
  // A word that only starts with the keyword is no signal.
  EXPECT_EQ(infer_language("funcs = 1\n", go), std::nullopt);
  // Large texts of repeated modifiers or line starts stay quick (a few
  // passes), and are not code.
  std::string modifiers;
  // About 350,000 bytes in which each line could begin a run of modifiers, but no keyword follows.
  // A scan that restarted at each line and read on to the end would take time quadratic in the
  // number of lines.
  for (int i = 0; i < 50000; ++i) modifiers += "export\n";
  EXPECT_EQ(infer_language("const x = 1;\n" + modifiers, ts), std::nullopt);
  std::string pubs = "pub x = 1\n";
  // Each "pub(" opens a visibility that isn't closed, so a search for the closing bracket from
  // each one would also run over the rest of the text again and again.
  for (int i = 0; i < 50000; ++i) pubs += "pub(\n";
  EXPECT_EQ(infer_language(pubs, table({{".rs", "rust"}})), std::nullopt);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::code_elision
