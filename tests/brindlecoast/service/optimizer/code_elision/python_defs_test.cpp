/*
 * Checks the helpers that pick definitions, docstrings, start lines and called names out of parsed
 * Python, and the handle that identifies a piece of text. Most tests parse a small source into a
 * tree, take nodes from its module and compare what a helper reads from them. Definitions and
 * callees both come in breadth-first order, so the expected lists depend on how deep a node sits
 * as well as on its place in the source. The nodes belong to the tree, which must outlive their
 * use.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"

namespace brindlecoast::service::optimizer::code_elision {
namespace {

std::vector<std::string> def_names(const std::string& source) {
  const pyast::Tree tree = pyast::parse(source);
  std::vector<std::string> names;
  // The names are copied into strings because the tree and its nodes are gone once this returns.
  for (const pyast::FunctionDef* d : defs(tree.module())) names.emplace_back(d->name);
  return names;
}

std::vector<std::string> callees_of_first_def(const std::string& source, std::size_t limit = 4) {
  const pyast::Tree tree = pyast::parse(source);
  const std::vector<const pyast::FunctionDef*> found = defs(tree.module());
  std::vector<std::string> names;
  // The first definition is the first of the shallowest level, so a top-level function comes
  // before nested ones. A source without a definition makes at() throw.
  for (std::string_view n : callees(*found.at(0), limit)) names.emplace_back(n);
  return names;
}

TEST(PythonDefs, HandleIsTheDigestPrefixOfTheExactText) {
  // The known SHA-256 test value for "abc", cut to its first 12 hex digits.
  EXPECT_EQ(handle("abc"), "ba7816bf8f01");
  const std::string body = "    x = 1\n    return x\n";
  const std::string h = handle(body);
  EXPECT_EQ(h.size(), 12u);
  // One change each: a digit, a trailing blank, a carriage return and a lost final newline. The
  // text is hashed without normalization, so each must give a new handle.
  for (const std::string& edited : {std::string("    x = 2\n    return x\n"), std::string("    x = 1\n    return x \n"),
                                    std::string("    x = 1\r\n    return x\n"), body.substr(0, body.size() - 1)}) {
    EXPECT_NE(handle(edited), h) << edited;
  }
  // These three bytes encode the surrogate U+D800, which isn't valid UTF-8, so the text is refused
  // instead of hashed.
  EXPECT_THROW(handle("x = '\xed\xa0\x80'"), core::InvalidValue);
}

TEST(PythonDefs, DefinitionsComeBreadthFirst) {
  EXPECT_EQ(def_names("def a():\n    def b(): pass\ndef c(): pass\n"), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(def_names("class K:\n    def m1(self): pass\n    async def m2(self): pass\n"),
            (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(def_names("f = lambda: 0\nif x:\n    def g(): pass\nelse:\n    try:\n        def h(): pass\n"
                      "    finally:\n        pass\n"),
            (std::vector<std::string>{"g", "h"}));
  // Handlers, match cases and with blocks hold statements too; the order is
  // that of a walk over every node, level by level.
  EXPECT_EQ(def_names("try:\n    pass\nexcept E:\n    def h(): pass\nmatch x:\n    case 1:\n        def m(): pass\n"
                      "with c:\n    def w(): pass\ndef a():\n    def b(): pass\n"),
            (std::vector<std::string>{"a", "w", "b", "h", "m"}));
}

TEST(PythonDefs, FirstDocstringLine) {
  struct Case {
    std::string source;
    std::optional<std::string> line;
  };
  // The doubled backslashes leave the escapes to the Python parser, so the line boundary appears
  // only in the decoded string. A docstring of blanks alone counts as none, and bytes and
  // f-strings aren't docstrings.
  const Case cases[] = {
      {"def f():\n    '''  \n\n   '''\n", std::nullopt},
      {"def f():\n    '''   Summary line\n    more text\n    '''\n", "Summary line"},
      {"def f():\n    'first\\x0bsecond'\n", "first"},  // any line boundary of str.splitlines
      {"def f():\n    'first\\u2028second'\n", "first"},
      {"def f():\n    b'bytes'\n", std::nullopt},
      {"def f():\n    f'{x}'\n", std::nullopt},
      {"def f():\n    x = 'not a docstring'\n", std::nullopt},
      {"class C:\n    'Class doc.'\n", "Class doc."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const pyast::Tree tree = pyast::parse(c.source);
    EXPECT_EQ(first_docstring_line(*tree.module().body[0]), c.line);
  }
  // A node without a statement list has no docstring.
  const pyast::Tree tree = pyast::parse("x = lambda: 'doc'\n");
  // The cast is unchecked and relies on the source being a single assignment. Its value is a
  // lambda, whose body is an expression, not a list of statements.
  EXPECT_EQ(first_docstring_line(*static_cast<const pyast::Assign*>(tree.module().body[0])->value), std::nullopt);
}

TEST(PythonDefs, StatementStartIncludesDecorators) {
  const pyast::Tree tree = pyast::parse("\n\n\n\n@a\n@b(\n  1)\ndef f(): pass\nx = 1\n");
  EXPECT_EQ(stmt_start(*tree.module().body[0]), 5);
  EXPECT_EQ(tree.module().body[0]->lineno, 8);
  EXPECT_EQ(stmt_start(*tree.module().body[1]), 9);
}

TEST(PythonDefs, IndentOfALine) {
  EXPECT_EQ(indent_of("    x = 1\n"), "    ");
  EXPECT_EQ(indent_of("\tx"), "\t");
  EXPECT_EQ(indent_of("   \n"), "   ");
  EXPECT_EQ(indent_of("\n"), "");
  // Unicode blanks count as indentation, but line ends don't, although they are whitespace too:
  // the carriage return below is left out.
  EXPECT_EQ(indent_of(" \u00a0\u3000y"), " \u00a0\u3000");
  EXPECT_EQ(indent_of("  \r\n"), "  ");
}

TEST(PythonDefs, CalleesBreadthFirstWithoutBuiltins) {
  // An attribute call gives its last name, "route". The decorator is a direct child of the
  // definition, while the default value sits one level down under the arguments, beside the calls
  // in the body.
  EXPECT_EQ(callees_of_first_def("@app.route('/')\n"
                                 "def view(request, limit=parse_limit()):\n"
                                 "    data = load(request)\n"
                                 "    return render(data)\n"),
            (std::vector<std::string>{"route", "parse_limit", "load", "render"}));
  // Keyword-only defaults are visited before positional ones, so "h" precedes "g". The dict's keys
  // come before its values, so "a" and "c" fill the limit of four ahead of "b" and "d". The
  // shallower len is a builtin and takes no place.
  EXPECT_EQ(callees_of_first_def("def f(a=g(), *, b=h()):\n"
                                 "    x = {a(): b(), c(): d()}\n"
                                 "    y = p() if q() else r()\n"
                                 "    z = len(x)\n"
                                 "    return z\n"),
            (std::vector<std::string>{"h", "g", "a", "c"}));
  // Builtin names are dropped even as methods, such as x.format and obj.next. A call through a
  // subscript or another call has no name to report, and repeated calls to save count once.
  EXPECT_EQ(callees_of_first_def("def f(x):\n"
                                 "    print(len(str(x)))\n"
                                 "    x.format(); next(x); obj.next()\n"
                                 "    table[0](); make()()\n"
                                 "    save(); save(); save()\n"),
            // make() sits one level below the call of its result, so the
            // later save() comes first.
            (std::vector<std::string>{"save", "make"}));
  EXPECT_EQ(callees_of_first_def("def f():\n    a(); b(); c(); d(); e(); g()\n", 10),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "g"}));
  EXPECT_EQ(callees_of_first_def("def f():\n    a(); b(); c(); d(); e(); g()\n"),
            (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(PythonDefs, BuiltinsArePython312sWithoutSite) {
  // The exact size catches an added or lost name that the samples below don't cover.
  EXPECT_EQ(builtins().size(), 151u);
  for (std::string_view name : {"print", "len", "isinstance", "format", "open", "next", "hash", "list", "super",
                                "ValueError", "__build_class__", "__debug__", "Ellipsis"}) {
    EXPECT_TRUE(is_builtin(name)) << name;
  }
  // Python's site module adds the first six at startup, so they aren't in the set. The last two
  // are only method names.
  for (std::string_view name : {"help", "exit", "quit", "copyright", "credits", "license", "append", "get"}) {
    EXPECT_FALSE(is_builtin(name)) << name;
  }
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::code_elision
