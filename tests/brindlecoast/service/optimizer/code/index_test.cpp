/*
 * Checks the outline built by index: which symbols each language yields, their exact byte ranges,
 * lines, signatures and digests, and the JSON record made from them. Python goes through its own
 * parser, and the other languages through a grammar collection that a caller may replace or leave
 * out. Two helpers turn an index into plain tuples so that a whole outline is compared at once,
 * order included. The refusal tests fix which error wins and that parsing garbage stops early.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/code.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::optimizer::code {
namespace {

using test_support::failure_message;

using Row = std::tuple<std::string, std::string, std::size_t, std::size_t, int, std::string>;

// Every field but the digest, which has its own check below.
std::vector<Row> rows(const Index& idx) {
  std::vector<Row> out;
  for (const Symbol& s : idx.symbols) out.emplace_back(s.kind, s.name, s.start_byte, s.end_byte, s.line, s.signature);
  return out;
}

std::vector<std::pair<std::string, std::string>> kinds_and_names(const Index& idx) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Symbol& s : idx.symbols) out.emplace_back(s.kind, s.name);
  return out;
}

TEST(CodeIndex, PythonSymbolsWithExactByteRanges) {
  // A decorated definition starts at `def`; its header's first line is the signature.
  EXPECT_EQ(rows(index("@d\ndef f(a,\n      b):\n    return 1\n", "python")),
            (std::vector<Row>{{"FunctionDef", "f", 3, 34, 2, "def f(a,"}}));
  // CR LF: byte offsets count the CRs, lines count each CR LF once.
  EXPECT_EQ(rows(index("import os\r\nclass C:\r\n    def m(self):\r\n        return 1\r\n", "python")),
            (std::vector<Row>{{"Import", "", 0, 9, 1, "import os"},
                              {"ClassDef", "C", 11, 55, 2, "class C:"},
                              {"FunctionDef", "m", 25, 55, 3, "def m(self):"}}));
  // Nested symbols at every depth, by start then end; comments after a
  // body lie outside it.
  const Index nested = index(
      "class K:\n"
      "    def a(self):\n"
      "        import sys\n"
      "        def inner(): pass\n"
      "    async def b(self):  # note\n"
      "        from . import x  # tail\n"
      "\n"
      "# end\n",
      "python");
  // Sorting by start puts each enclosing symbol before what it holds: K, then a, then the import
  // and inner function within a, then b.
  EXPECT_EQ(kinds_and_names(nested),
            (std::vector<std::pair<std::string, std::string>>{{"ClassDef", "K"},
                                                              {"FunctionDef", "a"},
                                                              {"Import", ""},
                                                              {"FunctionDef", "inner"},
                                                              {"AsyncFunctionDef", "b"},
                                                              {"ImportFrom", ""}}));
  // K, b and the last import all end at the same byte, after x. The trailing comments extend none
  // of them.
  EXPECT_EQ(nested.symbols[0].end_byte, nested.symbols[5].end_byte);
  // The signature is the source line as written, so a comment on the header line stays in it.
  EXPECT_EQ(nested.symbols[4].signature, "async def b(self):  # note");
  // A form feed or U+2028 ends the signature; the digest covers the symbol's bytes.
  const std::string src = "def f(): return '\xe2\x80\xa8'\ndef g(a, \x0c b): pass\n";
  // The signature of f stops after 17 bytes, at the U+2028 inside the string, while the symbol
  // goes on for its 3 bytes and the closing quote, to byte 21. The digest is taken over all 21.
  const Index sig = index(src, "python");
  EXPECT_EQ(sig.symbols[0].signature, "def f(): return '");
  EXPECT_EQ(sig.symbols[1].signature, "def g(a, ");
  EXPECT_EQ(sig.symbols[0].sha256, core::sha256_hex(src.substr(sig.symbols[0].start_byte,
                                                               sig.symbols[0].end_byte - sig.symbols[0].start_byte)));
}

TEST(CodeIndex, TheIndexRecord) {
  // Empty source is valid and gives a record with no symbols.
  const Index empty = index("", "python");
  EXPECT_EQ(core::dumps(to_json(empty)),
            "{\"schema\":\"pelmora.code.v1\",\"source_sha256\":\"" + core::sha256_hex("") +
                "\",\"source_bytes\":0,\"language\":\"python\",\"parser\":\"python-ast\",\"symbols\":[],"
                "\"outline_only\":true}");
  const core::Json j = to_json(index("def f(): pass\n", "python"));
  // Iteration follows the order in which keys were written, so this fixes the key order as well as
  // the key set.
  const core::JsonObject& s = j.at("symbols").at(std::size_t{0}).as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "name", "start_byte", "end_byte", "line", "signature", "sha256"}));
}

TEST(CodeIndex, EveryTreeSitterLanguageOutlinesASmallFile) {
  using Names = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string language, source;
    Names symbols;
  };
  // Names are expected empty for C and C++ functions, imports and Rust impl blocks. A C++ class
  // gives no symbol of its own, though the method inside it does.
  const Case cases[] = {
      {"c", "#include <stdio.h>\nint add(int a, int b) {\n  return a + b;\n}\n", {{"function_definition", ""}}},
      {"cpp", "class Shape {\n public:\n  virtual double area() const { return 0; }\n};\n",
       {{"function_definition", ""}}},
      {"c_sharp", "namespace App {\n  class Circle {\n    public double Area() { return 3.14; }\n  }\n}\n",
       {{"class_declaration", "Circle"}, {"method_declaration", "Area"}}},
      {"go", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(1) }\n",
       {{"import_declaration", ""}, {"function_declaration", "main"}}},
      {"java", "interface Shape { double area(); }\n",
       {{"interface_declaration", "Shape"}, {"method_declaration", "area"}}},
      {"javascript", "import x from \"y\";\nfunction f(a) { return a; }\n",
       {{"import_statement", ""}, {"function_declaration", "f"}}},
      {"typescript", "type T = string;\nclass C { m(): number { return 1; } }\n",
       {{"type_alias_declaration", "T"}, {"class_declaration", "C"}, {"method_definition", "m"}}},
      {"tsx", "function App() { return <div>hi</div>; }\n", {{"function_declaration", "App"}}},
      {"rust", "use std::fmt;\nstruct P { x: i32 }\nimpl P { fn get(&self) -> i32 { self.x } }\n",
       {{"use_declaration", ""}, {"struct_item", "P"}, {"impl_item", ""}, {"function_item", "get"}}},
      {"php", "<?php\nclass C {\n  function m() { return 1; }\n}\n",
       {{"class_declaration", "C"}, {"method_declaration", "m"}}},
      {"perl", "sub hello {\n  print \"hi\";\n}\n", {{"subroutine_declaration_statement", "hello"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const Index idx = index(c.source, c.language);
    EXPECT_EQ(kinds_and_names(idx), c.symbols);
    EXPECT_EQ(idx.language, c.language);
    // The parser field is the collection's name, a slash and its version.
    EXPECT_EQ(idx.parser, "pelmora-grammars/" + grammars::bundled().version);
    EXPECT_FALSE(idx.symbols.empty() || idx.symbols[0].line < 1);
  }
}

TEST(CodeIndex, Refusals) {
  // One comment line of exactly the limit: 1 for the hash, the limit less 2 for the filler, 1 for
  // the newline. The bound is inclusive.
  const std::string at_limit = "#" + std::string(kMaxSourceBytes - 2, 'x') + "\n";
  EXPECT_EQ(index(at_limit, "python").source_bytes, kMaxSourceBytes);
  // Too long is refused before anything is decoded.
  EXPECT_EQ(failure_message([&] { index(std::string(kMaxSourceBytes + 1, '\xff'), "python"); }), "unsupported source");
  // Language names match exactly, case included: c_sharp is known, csharp is not.
  for (const char* language : {"csharp", "Python", "PYTHON", "", "kotlin"}) {
    EXPECT_EQ(failure_message([&] { index("x = 1\n", language); }), "unsupported source") << language;
  }
  // The position counts bytes from the start of the text: 13 for the first line and 3 for the
  // comment opening give 16.
  EXPECT_EQ(failure_message<core::DecodeError>([] { index("package main\n// \xff\n", "go"); }),
            "'utf-8' codec can't decode byte 0xff in position 16: invalid start byte");
  EXPECT_THROW(index("def f(:\n", "python"), pyast::SyntaxError);
  // Deep nesting that is valid Python has its own error type, apart from a syntax error.
  EXPECT_THROW(index("x = " + std::string(5000, '-') + "1\n", "python"), core::RecursionExhausted);
  EXPECT_EQ(failure_message([] { index("package main\nfunc main( {\n", "go"); }),
            "unsupported or invalid syntax: original preserved");
  // Without a grammar collection only Python outlines; a collection without
  // the grammar refuses that language as bad input.
  EXPECT_EQ(failure_message([] { index("package main\n", "go", nullptr); }),
            "tree-sitter language pack is not installed");
  // Python needs no grammar, so a null collection does not matter.
  EXPECT_EQ(index("def f(): pass\n", "python", nullptr).symbols.size(), 1u);
  // Passes each lookup to the bundled grammars except go, so one language is absent while the
  // others still parse.
  const grammars::Collection without_go{"test", "1", [](std::string_view name) -> const TSLanguage* {
                                          return name == "go" ? nullptr : grammars::bundled().language(name);
                                        }};
  EXPECT_EQ(failure_message([&] { index("package main\n", "go", &without_go); }),
            "tree-sitter grammar not available: go");
  // The parser field names the collection passed in, not the bundled one.
  EXPECT_EQ(index("fn main() {}\n", "rust", &without_go).parser, "test/1");
}

TEST(CodeIndex, GarbageIsRefusedAtItsFirstError) {
  // Error recovery alone would take minutes on this much garbage in some
  // grammars; the parse stops at the first error, or at its work bound.
  std::string garbage;
  // A fixed seed and unsigned arithmetic, which wraps at 32 bits, give the same garbage on each
  // run. Indexing uses the high bits because the low bits of such a generator repeat quickly. The
  // first step from 7 gives 3429651764; shifted right by 16 that is 52332, and modulo the 32
  // characters it is 12, a full stop.
  std::uint32_t seed = 7;
  const std::string chars = "abc(){}[];:,.=+-*/\"'<>\n \t\\$@%&|#";
  while (garbage.size() < 300'000) {
    seed = seed * 1103515245u + 12345u;
    garbage.push_back(chars[(seed >> 16) % chars.size()]);
  }
  // (PHP files are text around <?php ... ?>, so garbage is a valid one.)
  for (std::string_view language : languages()) {
    // Python reports bad syntax through its own exception type, not this message.
    if (language == "python" || language == "php") continue;
    SCOPED_TRACE(language);
    EXPECT_EQ(failure_message([&] { index(garbage, language); }), "unsupported or invalid syntax: original preserved");
  }
  // The same garbage again, straight through the parser, without the checks that index adds.
  for (std::string_view name : grammars::bundled_names()) {
    if (name == "php") continue;
    const grammars::ParserPtr parser = grammars::make_parser(grammars::bundled().language(name));
    ASSERT_TRUE(parser) << name;
    const grammars::TreePtr tree = grammars::parse(parser.get(), garbage);
    // A stopped parse returns no tree, so null is tested before the root node is read.
    EXPECT_TRUE(tree == nullptr || ts_node_has_error(ts_tree_root_node(tree.get()))) << name;
    // The parser is ready for the next text after a stopped parse.
    EXPECT_NE(grammars::parse(parser.get(), ""), nullptr) << name;
  }
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::code
