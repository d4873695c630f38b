#include "brindlecoast/service/optimizer/pyast.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/pyast/dump.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::optimizer::pyast {
namespace {

using test_support::visible;

// "ok", "syntax", "value" or "depth": how parse() ends.
std::string verdict(const std::string& source) {
  try {
    parse(source);
    return "ok";
  } catch (const SyntaxError&) {
    return "syntax";
  } catch (const core::InvalidValue&) {
    return "value";
  } catch (const core::RecursionExhausted&) {
    return "depth";
  }
}

std::string recognised(const std::string& source) {
  try {
    recognise(source);
    return "ok";
  } catch (const SyntaxError&) {
    return "syntax";
  } catch (const core::InvalidValue&) {
    return "value";
  } catch (const core::RecursionExhausted&) {
    return "depth";
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// `n` nested if statements, each indented one more space.
std::string nested_blocks(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += repeat(" ", i) + "if x:\n";
  return out + repeat(" ", n) + "pass\n";
}

struct VerdictCase {
  std::string source;
  std::string expected;
};

// Every verdict here is CPython 3.12's (ast.parse).
std::vector<VerdictCase> verdict_cases() {
  return {
      // What CPython's grammar and tokenizer reject.
      {"print \"hi\"", "syntax"},
      {"def f(a=1, b): pass", "syntax"},
      {"0777", "syntax"},
      {"1 <> 2", "syntax"},
      {"b'a' 'b'", "syntax"},
      {"b'a' f'b'", "syntax"},
      {"b'\xc3\xa9'", "syntax"},
      {"a := 1", "syntax"},
      {"f(a.b=1)", "syntax"},
      {"f(**a, *b)", "syntax"},
      {"f(**a, b)", "syntax"},
      {"f(a for a in b, c)", "syntax"},
      {"class C(x for x in y): pass", "syntax"},
      {"x = 1 if 2", "syntax"},
      {"def f(*, **k): pass", "syntax"},
      {"def f(*): pass", "syntax"},
      {"def f(/, a): pass", "syntax"},
      {"del *a", "syntax"},
      {"del a + b", "syntax"},
      {"[a] += 1", "syntax"},
      {"f() = 1", "syntax"},
      {"with (a as b), c: pass", "syntax"},
      {"if x:\npass", "syntax"},
      {"  x = 1", "syntax"},
      {"if x:\n\tpass\n        pass", "syntax"},  // inconsistent tabs
      {"if x:\n  pass\n pass", "syntax"},
      {"try:\n pass", "syntax"},
      {"try:\n pass\nexcept* A:\n pass\nexcept B:\n pass", "syntax"},
      {"match x:\n case 1 + 2: pass", "syntax"},
      {"match x:\n case 1j + 2j: pass", "syntax"},
      {"match x:\n case _ as _: pass", "syntax"},
      {"'\\xg'", "syntax"},
      {"'\\N{NOT A NAME}'", "syntax"},
      {"'\\U00110000'", "syntax"},
      {"b'\\xg'", "syntax"},
      {"x = \"abc", "syntax"},
      {"x = '''abc", "syntax"},
      {"f'{x!z}'", "syntax"},
      {"f'{x! r}'", "syntax"},
      {"f'{}'", "syntax"},
      {"f'}'", "syntax"},
      {"f'{x:{y:{z:{w}}}}'", "syntax"},
      {"0b102", "syntax"},
      {"0o8", "syntax"},
      {"1__2", "syntax"},
      {"1_", "syntax"},
      {"0x", "syntax"},
      {"1e", "syntax"},
      {"1.real", "syntax"},
      {"x = $", "syntax"},
      {"x = 1\x0b", "syntax"},
      {"\xef\xbb\xbfx = 1", "syntax"},  // a byte order mark is no whitespace
      {"a\xe2\x82\xac" "b = 1", "syntax"},  // euro sign in a name
      {"(\n", "syntax"},
      {")", "syntax"},
      {"(]", "syntax"},
      {"x = \\", "syntax"},
      {repeat("(", 201) + repeat(")", 201), "syntax"},
      {nested_blocks(100), "syntax"},
      {"1" + repeat("0", 4300), "syntax"},  // 4301 decimal digits
      // What CPython refuses only when it compiles, or not at all.
      {"return 1", "ok"},
      {"x = *a", "ok"},
      {"*a = 1", "ok"},
      {"def f(a, a): pass", "ok"},
      {"f(x=1, x=2)", "ok"},
      {"nonlocal x", "ok"},
      {"await x", "ok"},
      {"f(a=1, *b)", "ok"},
      {"1if x else y", "ok"},
      {"del ()", "ok"},
      {"with (a, *b): pass", "ok"},
      {"with a as *b: pass", "ok"},
      {"1 .real = 1", "ok"},
      {"print(match, case, type, _)", "ok"},
      {"match(x)", "ok"},
      {"type = 1", "ok"},
      {"x = 1\ry = 2\r\rz = 3", "ok"},  // lone CR ends lines
      {"x = 1\r\ny = 2\r\n", "ok"},
      {"if x:\n \x0c pass", "ok"},
      {"0" + repeat("0", 5000), "ok"},
      {"0x" + repeat("f", 5000), "ok"},
      {repeat("(", 200) + repeat(")", 200), "ok"},
      {nested_blocks(99), "ok"},
      {"f'{x:{y:{z}}}'", "ok"},
      {"\xef\xbd\x89\xef\xbd\x86 = 1", "ok"},  // fullwidth "if" is a name
      // Refused before parsing.
      {std::string("x = 1\0", 6), "value"},
      {"x = '\xed\xa0\x80'", "value"},  // a lone surrogate code point
      // Nesting deeper than the tree may be.
      {repeat("-", 2993) + "x", "ok"},
      {repeat("-", 2994) + "x", "depth"},
      {repeat("not ", 20000) + "x", "depth"},
      {"x = " + repeat("1+", 5000) + "1", "depth"},
      {"a" + repeat(".b", 5000), "depth"},
      {repeat("2**", 5000) + "2", "depth"},
      {repeat("a if b else ", 5000) + "c", "depth"},
      {repeat("lambda:", 5000) + "x", "depth"},
      {"if a:\n pass\n" + repeat("elif b:\n pass\n", 5000), "depth"},
  };
}

TEST(PyAst, VerdictsFollowCPython) {
  for (const VerdictCase& c : verdict_cases()) {
    SCOPED_TRACE(visible(c.source.substr(0, 80)));
    EXPECT_EQ(verdict(c.source), c.expected);
    EXPECT_EQ(recognised(c.source), c.expected);
  }
}

// Runs `fn` on a thread whose stack is far smaller than the parser's.
void on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

TEST(PyAst, DepthLimitsHoldOnASmallStack) {
  // The deepest accepted inputs of every kind of nesting, and one step
  // beyond each, on a 256 KiB stack.
  const std::vector<VerdictCase> cases = {
      {repeat("(", 200) + repeat(")", 200), "ok"},
      {repeat("[", 200) + repeat("]", 200), "ok"},
      {repeat("f'{", 66) + "x" + repeat("}'", 66), "ok"},
      {nested_blocks(99), "ok"},
      {"x = " + repeat("lambda a=", 600) + "1" + repeat(": 1", 600), "ok"},
      {repeat("-", 2993) + "x", "ok"},
      {repeat("-", 50000) + "x", "depth"},
      {"x = " + repeat("lambda a=", 2000) + "1" + repeat(": 1", 2000), "depth"},
      {"x = " + repeat("(1+", 200) + "1" + repeat(")", 200) + repeat("+1", 5000), "depth"},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 60));
    std::string got;
    std::string got_recognised;
    on_small_stack([&] {
      got = verdict(c.source);
      got_recognised = recognised(c.source);
    });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(got_recognised, c.expected);
  }
}

const core::Json& field(const core::Json& node, std::string_view path) {
  const core::Json* at = &node;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    const std::string_view part = path.substr(start, dot - start);
    if (!part.empty() && part[0] >= '0' && part[0] <= '9') {
      at = &at->at(static_cast<std::size_t>(std::stoul(std::string(part))));
    } else {
      at = &at->at(part);
    }
    start = dot + 1;
  }
  return *at;
}

std::vector<int> span(const core::Json& node) {
  return {static_cast<int>(node.at("lineno").as_int()), static_cast<int>(node.at("col_offset").as_int()),
          static_cast<int>(node.at("end_lineno").as_int()), static_cast<int>(node.at("end_col_offset").as_int())};
}

// The tree printer walks as deep as the parser lets a tree be: every tree
// parse() returns prints on any stack, and what parse() refuses as too deep
// never reaches it.
TEST(PyAst, TheTreePrinterHandlesTheDeepestTreesOnAnyStack) {
  const struct {
    std::string source;
    int operators;  // the UnaryOp nodes the printed tree holds; -1: parse refuses
  } cases[] = {
      {repeat("-", 420) + "x", 420},
      {repeat("-", 2993) + "x", 2993},
      {repeat("not ", 2993) + "x", 2993},
      {repeat("-", 100000) + "x", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 20) + "... " + std::to_string(c.source.size()) + " bytes");
    for (bool small_stack : {false, true}) {
      int printed = -1;
      auto print = [&] {
        try {
          const Tree tree = parse(c.source);
          const core::Json j = dump(tree.module());
          const core::Json* at = &j.at("body").at(0).at("value");
          int depth = 0;
          while (at->at("_type").as_string() == "UnaryOp") {
            ++depth;
            at = &at->at("operand");
          }
          printed = depth;
        } catch (const core::RecursionExhausted&) {
          printed = -1;
        }
      };
      if (small_stack) {
        on_small_stack(print);
      } else {
        print();
      }
      EXPECT_EQ(printed, c.operators) << (small_stack ? "small stack" : "this thread");
    }
  }
}

TEST(PyAst, PositionsCountLinesAndUtf8Bytes) {
  struct Case {
    std::string source;
    std::string path;
    std::vector<int> span;  // lineno, col_offset, end_lineno, end_col_offset
  };
  const Case cases[] = {
      // A statement ends after its last token, not after comments.
      {"def f():\n  return 1  # done\n\n# tail\n", "body.0", {1, 0, 2, 10}},
      // A decorated definition starts at `def`; its decorator at its expression.
      {"@dec\n@other(1)\ndef f(): pass", "body.0", {3, 0, 3, 13}},
      {"@dec\n@other(1)\ndef f(): pass", "body.0.decorator_list.1", {2, 1, 2, 9}},
      {"@dec\nasync def f(): pass", "body.0", {2, 0, 2, 19}},
      // Columns count UTF-8 bytes; lone CR and CR LF end lines.
      {"\xc3\xa9t\xc3\xa9 = 1; x = 2", "body.1.targets.0", {1, 11, 1, 12}},
      {"x = 1\ry = 2\r\nz = 3", "body.2", {3, 0, 3, 5}},
      // A compound statement ends at its last token, a trailing ';' included.
      {"if x: a;", "body.0", {1, 0, 1, 8}},
      // Tuples without parentheses include a trailing comma; groups keep
      // the position of what they hold; a generator owns the call's parentheses.
      {"x = 1, 2,", "body.0.value", {1, 4, 1, 9}},
      {"(a).b", "body.0.value", {1, 0, 1, 5}},
      {"(a).b", "body.0.value.value", {1, 1, 1, 2}},
      {"f(x for x in y)", "body.0.value.args.0", {1, 1, 1, 15}},
      // Strings: an implicit concatenation spans all its pieces.
      {"x = ('a'\n     'b')", "body.0.value", {1, 5, 2, 8}},
      {"f'a{x!r:>{w}}b'", "body.0.value.values.1", {1, 3, 1, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " @ " + c.path);
    const Tree tree = parse(c.source);
    EXPECT_EQ(span(field(dump(tree.module()), c.path)), c.span);
  }
}

std::vector<std::string> child_kinds(const Node& node) {
  std::vector<std::string> kinds;
  for_each_child(node, [&](const Node& child) { kinds.emplace_back(kind_name(child.kind)); });
  return kinds;
}

TEST(PyAst, ChildrenFollowTheAbstractGrammarsFieldOrder) {
  const Tree tree = parse(
      "@deco\n"
      "def f[T](p, /, a: int = g(), *args, k=h(), **kw) -> r:\n"
      "    return {a: b, **c}\n"
      "call(x, *y, z=1, **w)\n");
  const Seq<Stmt>& body = tree.module().body;
  const auto& f = static_cast<const FunctionDef&>(*body[0]);
  EXPECT_EQ(child_kinds(f), (std::vector<std::string>{"arguments", "Return", "Name", "Name", "TypeVar"}));
  // positional-only, ordinary, *, keyword-only, their defaults, **, the
  // ordinary defaults
  EXPECT_EQ(child_kinds(*f.args), (std::vector<std::string>{"arg", "arg", "arg", "arg", "Call", "arg", "Call"}));
  EXPECT_EQ(f.args->posonlyargs[0]->arg, "p");
  EXPECT_EQ(static_cast<const Name*>(static_cast<const Call*>(f.args->kw_defaults[0])->func)->id, "h");
  const auto& ret = static_cast<const Return&>(*f.body[0]);
  // keys, then values; the absent key of `**c` is no child
  EXPECT_EQ(child_kinds(*ret.value), (std::vector<std::string>{"Name", "Name", "Name"}));
  const auto& dict = static_cast<const Dict&>(*ret.value);
  EXPECT_EQ(dict.keys[1], nullptr);  // `**c`
  const auto& call = static_cast<const ExprStmt&>(*body[1]);
  EXPECT_EQ(child_kinds(*call.value), (std::vector<std::string>{"Name", "Name", "Starred", "keyword", "keyword"}));
  EXPECT_EQ(name_of(f), "f");
  EXPECT_EQ(decorators_of(f).size(), 1u);
  EXPECT_EQ(body_of(f).size(), 1u);
}

TEST(PyAst, LiteralsAndNamesHoldPythonsValues) {
  const Tree tree = parse(
      "a = '\\N{DIGIT ONE}\\x41\\u0042\\101\\q\\\n' u'x'\n"
      "b = b'\\x00\\777' rb'\\x'\n"
      "c = 0x_FF + 0o17 + 0b101 + 123_456\n"
      "\xef\xac\x81 = 1.5e3 + 2j\n"
      "d = '\\ud800'\n");
  const core::Json j = dump(tree.module(), false);
  EXPECT_EQ(field(j, "body.0.value.value").as_string(), "1ABA\\q" "x");
  EXPECT_TRUE(field(j, "body.0.value.kind").is_null());  // only the first piece's u prefix counts
  EXPECT_EQ(field(j, "body.1.value.value.bytes").as_string(), "00ff5c78");
  EXPECT_EQ(field(j, "body.2.value.left.left.left.value.int").as_string(), "0xff");
  EXPECT_EQ(field(j, "body.2.value.left.left.right.value.int").as_string(), "0xf");
  EXPECT_EQ(field(j, "body.2.value.left.right.value.int").as_string(), "0x5");
  EXPECT_EQ(field(j, "body.2.value.right.value.int").as_string(), "0x1e240");
  EXPECT_EQ(field(j, "body.3.targets.0.id").as_string(), "fi");  // NFKC
  EXPECT_EQ(field(j, "body.3.value.left.value.float").as_string(), "4097700000000000");
  EXPECT_EQ(field(j, "body.4.value.value").as_string(), "\xed\xa0\x80");  // an escaped lone surrogate
  EXPECT_EQ(int_to_hex(repeat("9", 40), 10), "0x1d6329f1c35ca4bfabb9f560ffffffffff");
}

TEST(PyAst, SyntaxErrorsCarryTheirPosition) {
  try {
    parse("x = 1\ny = (2 +\n");
    FAIL() << "no error";
  } catch (const SyntaxError& e) {
    EXPECT_EQ(e.lineno(), 2);
    EXPECT_EQ(e.msg(), "'(' was never closed");
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos);
  }
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::pyast
