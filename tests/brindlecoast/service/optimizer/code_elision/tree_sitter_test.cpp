// The tree-sitter services: parsers per thread, missing grammars, function
// names, callees and rows.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"

namespace brindlecoast::service::optimizer::code_elision {
namespace {

// Runs `fn` on a thread of its own, whose parser cache starts empty.
template <typename Fn>
void on_fresh_thread(Fn fn) {
  // An exception that leaves a thread's function ends the process, so it is carried over and
  // thrown again on the calling thread. The join comes first, which makes it valid to read this
  // variable here and to capture it by reference.
  std::exception_ptr failure;
  std::thread([&] {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

// Only InvalidValue is turned into text; another exception type goes on to the test. The text
// returned for a working parser matches none of the expected messages, so an unexpected success
// shows up as a mismatch.
std::string unavailable_message(std::string_view language) {
  try {
    ts_parser(language);
  } catch (const core::InvalidValue& e) {
    return e.what();
  }
  return "(a parser)";
}

// A parse of `source` in `language` on this thread, kept with its source.
struct Parsed {
  Parsed(std::string_view language, std::string text) : source(std::move(text)) {
    // The parser belongs to the thread's cache and is only borrowed, while the tree is owned here.
    // The null argument means there is no earlier tree to reuse, so the source is parsed from
    // scratch.
    tree.reset(ts_parser_parse_string(ts_parser(language), nullptr, source.data(),
                                      static_cast<std::uint32_t>(source.size())));
  }
  // Every node whose type is `type`, in document order.
  std::vector<TSNode> all(std::string_view type) const {
    std::vector<TSNode> out;
    std::vector<TSNode> stack{ts_tree_root_node(tree.get())};
    while (!stack.empty()) {
      const TSNode n = stack.back();
      stack.pop_back();
      if (ts_node_type(n) == type) out.push_back(n);
      // Children are pushed from last to first, so the first child is popped next and the walk
      // keeps document order. The index counts down to one and subtracts inside, because an
      // unsigned counter could not go below zero to end the loop.
      for (std::uint32_t i = ts_node_child_count(n); i > 0; --i) stack.push_back(ts_node_child(n, i - 1));
    }
    return out;
  }
  // Nodes refer to the tree and give positions in this text, so both must live as long as nodes
  // taken from all() are in use.
  std::string source;
  grammars::TreePtr tree;
};

TEST(TsParser, OnePerThreadAndLanguage) {
  TSParser* go = ts_parser("go");
  EXPECT_EQ(ts_parser("go"), go);
  EXPECT_NE(ts_parser("rust"), go);
  TSParser* elsewhere = nullptr;
  // The other parser is only compared by address and not used after its thread has ended. This
  // thread still holds its own, so the two addresses cannot coincide by reuse.
  on_fresh_thread([&] { elsewhere = ts_parser("go"); });
  EXPECT_NE(elsewhere, nullptr);
  EXPECT_NE(elsewhere, go);
}

TEST(TsParser, UnknownLanguagesAndMissingGrammarsAreUnavailableEveryTime) {
  on_fresh_thread([] {
    EXPECT_EQ(unavailable_message("cobol"), "tree-sitter unavailable for cobol: 'cobol'");
    // A failed lookup must leave no entry behind, or a later call could mistake it for a parser.
    EXPECT_FALSE(detail::has_cached_parser("cobol"));
    // The cause travels nested.
    try {
      // Language names are case-sensitive: "go" has a parser and "Go" has none.
      ts_parser("Go");
      ADD_FAILURE() << "a parser for Go";
    } catch (const core::InvalidValue& e) {
      EXPECT_STREQ(e.what(), "tree-sitter unavailable for Go: 'Go'");
      // If no cause were nested, rethrow_if_nested would simply return and this check would fail.
      EXPECT_THROW(std::rethrow_if_nested(e), core::MissingKey);
    }
  });
  // A build without the TypeScript grammar and without a collection: both of
  // its dialects fail, at every call; the other languages still parse.
  const grammars::Collection without_typescript{"test", "1", [](std::string_view name) -> const TSLanguage* {
                                                  if (name == "typescript" || name == "tsx") return nullptr;
                                                  return grammars::bundled().language(name);
                                                }};
  on_fresh_thread([&] {
    const detail::ScopedGrammarSources seam({&without_typescript, nullptr});
    // The second round shows that the first failure changed nothing: the message is the same and
    // still nothing is cached.
    for (int round = 0; round < 2; ++round) {
      for (std::string_view language : {"typescript", "tsx"}) {
        // Searching backwards from position 0 can match only at the start, so this compares the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(unavailable_message(language).rfind("tree-sitter unavailable for " + std::string(language) + ": ", 0),
                  0u)
            << unavailable_message(language);
        EXPECT_FALSE(detail::has_cached_parser(language));
      }
    }
    EXPECT_NE(ts_parser("javascript"), nullptr);
    // Elision and inference treat it as unparseable source.
    try {
      elide("function f() {\n  a();\n  b();\n  c();\n  d();\n}\n", {}, "typescript");
      ADD_FAILURE() << "elided without a grammar";
    } catch (const core::InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()).rfind("tree-sitter unavailable for typescript: ", 0), 0u) << e.what();
    }
    // The source suits both candidates, but the one without a grammar drops out and JavaScript is
    // the answer instead of an error.
    EXPECT_EQ(infer_language("const f = (a) => {\n  return a;\n};\n",
                             core::Json::object({{".ts", "typescript"}, {".js", "javascript"}})),
              "javascript");
  });
  // With a grammar collection present, its parser serves.
  on_fresh_thread([&] {
    // The first source still lacks TypeScript, so a parser can come only from the second one.
    const detail::ScopedGrammarSources seam({&without_typescript, &grammars::bundled()});
    EXPECT_NE(ts_parser("typescript"), nullptr);
    EXPECT_TRUE(detail::has_cached_parser("typescript"));
  });
  // Without any grammar and without a collection, nothing parses.
  on_fresh_thread([&] {
    // The fresh thread matters here, since a Go parser cached by an earlier block would hide the
    // missing sources.
    const detail::ScopedGrammarSources seam({nullptr, nullptr});
    EXPECT_EQ(unavailable_message("go").rfind("tree-sitter unavailable for go: ", 0), 0u);
  });
}

TEST(TsName, DeclaredAssignedOrKeyedNames) {
  struct Case {
    std::string_view language;
    std::string source;
    std::string_view type;
    std::vector<std::string> names;  // of every node of `type`, in document order
  };
  // A function takes its name from its own declaration, from a variable it is assigned to or from
  // an object key, with the quotes removed. Callbacks passed as arguments and TypeScript class
  // fields give an empty name, which is still one entry per node.
  const std::vector<Case> cases = {
      {"javascript", "function load() {}", "function_declaration", {"load"}},
      {"javascript", "class C { save() {} static make() {} }", "method_definition", {"save", "make"}},
      {"javascript", "const run = () => 1; let go = function () {};", "arrow_function", {"run"}},
      {"javascript", "let go = function () {};", "function_expression", {"go"}},
      {"javascript", "const o = {'quoted': () => 1, \"double\": () => 2, plain: () => 3};", "arrow_function",
       {"quoted", "double", "plain"}},
      {"javascript", "list.map((x) => x); setTimeout(function () {}, 1);", "arrow_function", {""}},
      {"javascript", "setTimeout(function () {}, 1);", "function_expression", {""}},
      {"typescript", "class C { handler = () => 1; }", "arrow_function", {""}},
      {"go", "func (s *Server) Serve() {}\nfunc main() {}", "method_declaration", {"Serve"}},
      {"go", "func main() {}", "function_declaration", {"main"}},
      {"rust", "fn parse() {} impl A { fn new() -> A { A } }", "function_item", {"parse", "new"}},
      {"javascript", "const caf\xc3\xa9 = () => 1;", "arrow_function", {"caf\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    const Parsed parsed(c.language, c.source);
    std::vector<std::string> names;
    for (TSNode node : parsed.all(c.type)) names.push_back(ts_name(node, parsed.source));
    EXPECT_EQ(names, c.names) << c.source;
  }
}

TEST(TsCallees, LaterStatementsFirstCallsBeforeTheirArguments) {
  struct Case {
    std::string_view language;
    std::string body;
    std::size_t limit;
    std::vector<std::string> names;
  };
  // In the first case the last statement comes first, giving c, then its argument d, then b and a.
  // Repeated names count once, a call through table[k] has no name to give, and f()() gives f. A
  // limit of 2 keeps the first two names of that order, c and b.
  const std::vector<Case> cases = {
      {"javascript", "{ a(); b(); c(d()); }", 4, {"c", "d", "b", "a"}},
      {"javascript", "{ obj.save(); this.items.push(1); }", 4, {"push", "save"}},
      {"javascript", "{ table[k](); f()(); g(); g(); }", 4, {"g", "f"}},
      {"javascript", "{ a(); b(); c(); d(); e(); }", 4, {"e", "d", "c", "b"}},
      {"javascript", "{ a(); b(); c(); }", 2, {"c", "b"}},
      {"javascript", "{ const f = () => { inner(); }; outer(); }", 4, {"outer", "inner"}},
      {"go", "{ fmt.Println(x); helper() }", 4, {"helper", "Println"}},
      {"rust", "{ self.items.push(x); Vec::new(); run(); }", 4, {"run", "new", "push"}},
      {"javascript", "{ x = 1; }", 4, {}},
  };
  for (const Case& c : cases) {
    // A bare block is not a full program in these languages, so the body is placed in a function,
    // and for Go also behind a package clause.
    const std::string source = c.language == "go"    ? "package m\nfunc f() " + c.body
                               : c.language == "rust" ? "fn f() " + c.body
                                                      : "function f() " + c.body;
    const Parsed parsed(c.language, source);
    const std::vector<TSNode> bodies = parsed.all(c.language == "javascript" ? "statement_block" : "block");
    // Taking front() of an empty vector is undefined, so the test stops first. The front is the
    // outermost block because all() lists a parent before its children, as with the nested block
    // that calls inner.
    ASSERT_FALSE(bodies.empty()) << source;
    EXPECT_EQ(ts_callees(bodies.front(), parsed.source, c.limit), c.names) << source;
  }
}

TEST(NlLines, LineFeedsAloneSplit) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  };
  // The pieces keep their line feed, and a last piece without one still counts. The literals are
  // split before "d" and "e" because a hex escape would otherwise take those letters in as further
  // digits.
  const std::vector<Case> cases = {
      {"", {}},
      {"abc", {"abc"}},
      {"a\nb\n", {"a\n", "b\n"}},
      {"\n\n", {"\n", "\n"}},
      {"a\r\nb\rc\x0b" "d\x0c" "e\u2028f\n", {"a\r\n", "b\rc\x0b" "d\x0c" "e\u2028f\n"}},
  };
  for (const Case& c : cases) EXPECT_EQ(nl_lines(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::code_elision
