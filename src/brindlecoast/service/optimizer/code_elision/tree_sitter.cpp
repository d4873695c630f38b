// Tree-sitter services of code elision: a parser per thread and language,
// the grammar table, function names and callees, and rows.

#include "brindlecoast/service/optimizer/code_elision/tree_sitter.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::service::optimizer::code_elision {

namespace {

struct GrammarRow {
  std::string_view language;
  std::string_view grammar;  // the grammar's name among the linked ones (its dialect included)
};

// Every brace language and the grammar that parses it.
constexpr GrammarRow kGrammars[] = {
    {"javascript", "javascript"}, {"typescript", "typescript"}, {"tsx", "tsx"}, {"go", "go"}, {"rust", "rust"},
};

// These strings are compared with the grammar's symbol names when a Grammar is built; one list
// serves all three JavaScript dialects.
const std::vector<std::string_view> kJavaScriptFunctions = {
    "function_declaration", "generator_function_declaration", "function_expression", "arrow_function",
    "method_definition"};
const std::vector<std::string_view> kGoFunctions = {"function_declaration", "method_declaration"};
const std::vector<std::string_view> kRustFunctions = {"function_item"};
// An empty list also serves as the sign that a language isn't a brace language, which
// is_elision_language relies on.
const std::vector<std::string_view> kNoFunctions;

// By default only the linked grammars are consulted; with no collection set, a grammar missing
// from them makes grammar_parser throw.
const detail::GrammarSources& default_sources() {
  static const detail::GrammarSources sources{&grammars::bundled(), nullptr};
  return sources;
}

// The sources this thread's parsers are built from (a test may swap them).
thread_local const detail::GrammarSources* t_sources = nullptr;

const detail::GrammarSources& sources() { return t_sources != nullptr ? *t_sources : default_sources(); }

// This thread's parsers, by language name as asked (case included); freed
// when the thread ends.
std::map<std::string, std::unique_ptr<detail::ThreadParser>, std::less<>>& thread_parsers() {
  // Each thread has its own map, so lookups need no lock and no parser is shared between threads.
  // The transparent comparison allows a search by string_view without building a string.
  thread_local std::map<std::string, std::unique_ptr<detail::ThreadParser>, std::less<>> parsers;
  return parsers;
}

TSFieldId field_id(const TSLanguage* grammar, std::string_view name) {
  // Tree-sitter answers 0 for a field the grammar doesn't have, and Grammar::child takes 0 as "no
  // such child".
  return ts_language_field_id_for_name(grammar, name.data(), static_cast<std::uint32_t>(name.size()));
}

}  // namespace

bool is_elision_language(std::string_view language) {
  // Python is named separately because it has no list of tree-sitter function types.
  return language == "python" || !function_node_types(language).empty();
}

// The match is exact and case-sensitive, so "Go" gets the empty list.
const std::vector<std::string_view>& function_node_types(std::string_view language) {
  if (language == "javascript" || language == "typescript" || language == "tsx") return kJavaScriptFunctions;
  if (language == "go") return kGoFunctions;
  if (language == "rust") return kRustFunctions;
  return kNoFunctions;
}

// Builds a new parser on each call; thread_parser is the caching way in. Linked grammars come
// first, and the collection is asked only when the linked set lacks the grammar.
grammars::ParserPtr grammar_parser(std::string_view language) {
  const GrammarRow* row = nullptr;
  for (const GrammarRow& r : kGrammars) {
    if (r.language == language) row = &r;
  }
  if (row == nullptr) throw core::MissingKey("'" + std::string(language) + "'");
  const detail::GrammarSources& from = sources();
  const TSLanguage* linked = from.linked != nullptr ? from.linked->language(row->grammar) : nullptr;
  if (linked != nullptr) {
    grammars::ParserPtr parser = grammars::make_parser(linked);
    // A linked grammar that the runtime refuses is an error at once; the collection isn't tried in
    // its place.
    if (!parser) throw core::InvalidValue("the tree-sitter runtime refuses the " + std::string(row->grammar) + " grammar");
    return parser;
  }
  if (from.collection == nullptr) {
    throw core::InvalidValue("no " + std::string(row->grammar) + " grammar in this build and no grammar collection");
  }
  // The collection is asked by language name, whereas the linked set is asked by the row's grammar
  // name.
  const TSLanguage* collected = from.collection->language(language);
  if (collected == nullptr) {
    throw core::InvalidValue("the grammar collection " + from.collection->id + " has no " + std::string(language));
  }
  grammars::ParserPtr parser = grammars::make_parser(collected);
  if (!parser) {
    throw core::InvalidValue("the tree-sitter runtime refuses the " + std::string(language) + " grammar of " +
                             from.collection->id);
  }
  return parser;
}

// The thread's cache keeps ownership: the caller must not delete the parser, nor use it after this
// thread ends.
TSParser* ts_parser(std::string_view language) { return detail::thread_parser(language).parser.get(); }

std::string ts_name(TSNode node, std::string_view source) {
  // The empty language leaves the function flags unset, which is fine as naming doesn't read them.
  // The table is rebuilt on each call, so code that walks many nodes does better with the detail
  // overload and a cached Grammar.
  const detail::Grammar grammar(ts_node_language(node), "");
  return detail::ts_name(node, ts_node_parent(node), source, grammar);
}

std::vector<std::string> ts_callees(TSNode body, std::string_view source, std::size_t limit) {
  const detail::Grammar grammar(ts_node_language(body), "");
  return detail::ts_callees(body, source, limit, grammar);
}

// Splits at "\n" alone, as tree-sitter counts rows, and leaves each feed on its line, so that the
// pieces joined give back `text`. "a\nb" gives "a\n" and "b"; "a\n" gives one line, and empty text
// none.
std::vector<std::string_view> nl_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t feed = text.find('\n', begin);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  return lines;
}

namespace detail {

Grammar::Grammar(const TSLanguage* grammar, std::string_view language) {
  const std::vector<std::string_view>& functions = function_node_types(language);
  const std::uint32_t count = ts_language_symbol_count(grammar);
  // One byte of flags per symbol id, so that a walk tests a node's type by index instead of
  // comparing strings at every node.
  flags.resize(count);
  for (std::uint32_t symbol = 0; symbol < count; ++symbol) {
    const char* symbol_name = ts_language_symbol_name(grammar, static_cast<TSSymbol>(symbol));
    // A symbol without a name keeps the zero flags that `resize` gave it.
    if (symbol_name == nullptr) continue;
    const std::string_view type(symbol_name);
    std::uint8_t f = 0;
    for (std::string_view function_type : functions) {
      if (type == function_type) f |= kFunction;
    }
    if (type == "call_expression") f |= kCall;
    if (type == "identifier") f |= kIdentifier;
    if (type == "variable_declarator") f |= kVariableDeclarator;
    if (type == "pair") f |= kPair;
    if (type == "statement_block" || type == "block") f |= kBlock;
    flags[symbol] = f;
  }
  // Grammars differ in the fields they define, so some of these ids may be 0; the lookups that use
  // them then simply fail.
  name = field_id(grammar, "name");
  key = field_id(grammar, "key");
  body = field_id(grammar, "body");
  function = field_id(grammar, "function");
  property = field_id(grammar, "property");
  field = field_id(grammar, "field");
}

// `out` is written only on success, so callers can try several fields in turn with the same
// variable.
bool Grammar::child(TSNode node, TSFieldId id, TSNode* out) const {
  if (id == 0) return false;
  const TSNode found = ts_node_child_by_field_id(node, id);
  if (ts_node_is_null(found)) return false;
  *out = found;
  return true;
}

ThreadParser& thread_parser(std::string_view language) {
  auto& parsers = thread_parsers();
  // A hit is returned whatever sources are in force now; swapped sources affect only languages
  // this thread hasn't cached yet.
  if (const auto found = parsers.find(language); found != parsers.end()) return *found->second;
  grammars::ParserPtr parser;
  // A failure leaves nothing in the cache, so the next call tries again. The original exception
  // stays nested in the new one.
  try {
    parser = grammar_parser(language);
  } catch (const std::exception& e) {
    std::throw_with_nested(
        core::InvalidValue("tree-sitter unavailable for " + std::string(language) + ": " + e.what()));
  }
  // Taken before the next statement moves the parser away, after which `parser` is null.
  const TSLanguage* grammar = ts_parser_language(parser.get());
  auto entry = std::make_unique<ThreadParser>(ThreadParser{std::move(parser), Grammar(grammar, language)});
  return *parsers.emplace(std::string(language), std::move(entry)).first->second;
}

std::string node_text(TSNode node, std::string_view source) {
  const std::uint32_t begin = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  // An empty range, or one reaching past `source`, gives an empty string; `source` must be the
  // very bytes that were parsed, since the offsets refer to them.
  if (begin >= end || end > source.size()) return {};
  return core::text::decode_utf8_replace(source.substr(begin, end - begin));
}

// A function's own name comes first, then the name its parent gives it: `const f = () => 1` yields
// "f" from the declarator, and `{ "save": function () {} }` yields "save" from the pair's key.
// Otherwise the result is empty.
std::string ts_name(TSNode node, TSNode parent, std::string_view source, const Grammar& grammar) {
  TSNode child;
  if (grammar.child(node, grammar.name, &child)) return node_text(child, source);
  // A root node has no parent, hence no symbol whose flags could be read below.
  if (ts_node_is_null(parent)) return {};
  const std::uint8_t flags = grammar.flags_of(parent);
  if ((flags & kVariableDeclarator) != 0 && grammar.child(parent, grammar.name, &child)) {
    return node_text(child, source);
  }
  if ((flags & kPair) != 0 && grammar.child(parent, grammar.key, &child)) {
    const std::string key = node_text(child, source);
    // Strips quotes from both ends: for the six characters `"save"`, `begin` is 1 and the last
    // other character is at 4, so four characters are kept. A key of quotes alone gives an empty
    // name.
    const std::size_t begin = key.find_first_not_of("\"'");
    if (begin == std::string::npos) return {};
    return key.substr(begin, key.find_last_not_of("\"'") + 1 - begin);
  }
  return {};
}

std::vector<std::string> ts_callees(TSNode body, std::string_view source, std::size_t limit, const Grammar& grammar) {
  std::vector<std::string> names;
  // The limit check below tests for equality after an addition, so a limit of 0 would never match
  // there and every name would be collected.
  if (limit == 0) return names;
  Cursor cursor(body);
  std::vector<TSNode> stack{body};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    // Children are pushed before any `continue`, so calls in arguments, or within a callee that
    // yields no name, are still reached. The stack takes the last child pushed first.
    for_each_child(*cursor, node, [&](TSNode child) { stack.push_back(child); });
    if ((grammar.flags_of(node) & kCall) == 0) continue;
    TSNode callee;
    if (!grammar.child(node, grammar.function, &callee)) continue;
    std::string name;
    TSNode part;
    // A plain identifier is the name itself; otherwise the last part of the path is taken:
    // `property` for JavaScript's `a.b()`, `field` for `x.f()` in Go and Rust, `name` for Rust's
    // `Vec::new()`, which gives "new". Unlike the Python `callees`, this leaves out no builtins.
    if ((grammar.flags_of(callee) & kIdentifier) != 0) {
      name = node_text(callee, source);
    } else if (grammar.child(callee, grammar.property, &part) || grammar.child(callee, grammar.field, &part) ||
               grammar.child(callee, grammar.name, &part)) {
      name = node_text(part, source);
    }
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
    // Later names could only follow these in the list.
    if (names.size() == limit) break;
  }
  return names;
}

}  // namespace detail

namespace detail {

// The thread's pointer leads to this object's own copy of the sources, so the object must stay in
// place while in force. The previous pointer is saved first, which lets scopes nest, provided they
// end in reverse order on the thread that opened them.
ScopedGrammarSources::ScopedGrammarSources(GrammarSources sources) : previous_(t_sources), sources_(sources) {
  t_sources = &sources_;
}

ScopedGrammarSources::~ScopedGrammarSources() { t_sources = previous_; }

// Looks without building anything; the name has to be spelled as it was when the parser was asked
// for.
bool has_cached_parser(std::string_view language) { return thread_parsers().contains(language); }

}  // namespace detail

}  // namespace brindlecoast::service::optimizer::code_elision
