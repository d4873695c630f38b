#pragma once
// What the brace-language pass and language inference share beyond the
// public tree-sitter services: a thread's parser together with the grammar
// facts they look up per node (type flags by symbol, field ids), resolved
// once when the parser is built.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/optimizer/code_elision.hpp"

namespace brindlecoast::service::optimizer::code_elision::detail {

// Node types the passes test, as bits of Grammar::flags.
enum TypeFlag : std::uint8_t {
  kFunction = 1,            // a function type of the language (function_node_types)
  kCall = 2,                // "call_expression"
  kIdentifier = 4,          // "identifier"
  kVariableDeclarator = 8,  // "variable_declarator"
  kPair = 16,               // "pair"
  kBlock = 32,              // "statement_block" or "block"
};

// The facts of one grammar. `language` names the elision language whose
// function types are flagged (none for any other name).
struct Grammar {
  Grammar(const TSLanguage* grammar, std::string_view language);

  std::uint8_t flags_of(TSNode node) const {
    const TSSymbol symbol = ts_node_symbol(node);
    return symbol < flags.size() ? flags[symbol] : 0;
  }
  bool child(TSNode node, TSFieldId field, TSNode* out) const;

  std::vector<std::uint8_t> flags;  // by (public) symbol
  TSFieldId name = 0, key = 0, body = 0, function = 0, property = 0, field = 0;
};

struct ThreadParser {
  grammars::ParserPtr parser;
  Grammar grammar;
};

// This thread's parser for `language` with its grammar facts; throws as
// ts_parser does.
ThreadParser& thread_parser(std::string_view language);

// The source bytes a node spans, as a text (invalid UTF-8 replaced).
std::string node_text(TSNode node, std::string_view source);

// ts_name with the node's parent known (`parent` null: none).
std::string ts_name(TSNode node, TSNode parent, std::string_view source, const Grammar& grammar);

std::vector<std::string> ts_callees(TSNode body, std::string_view source, std::size_t limit, const Grammar& grammar);

// Calls visit(child) for every child of `node` in order, through `cursor`.
template <typename Visit>
void for_each_child(TSTreeCursor& cursor, TSNode node, Visit&& visit) {
  ts_tree_cursor_reset(&cursor, node);
  if (!ts_tree_cursor_goto_first_child(&cursor)) return;
  do {
    visit(ts_tree_cursor_current_node(&cursor));
  } while (ts_tree_cursor_goto_next_sibling(&cursor));
}

// A tree cursor that deletes itself.
class Cursor {
 public:
  explicit Cursor(TSNode node) : cursor_(ts_tree_cursor_new(node)) {}
  ~Cursor() { ts_tree_cursor_delete(&cursor_); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  TSTreeCursor& operator*() { return cursor_; }

 private:
  TSTreeCursor cursor_;
};

}  // namespace brindlecoast::service::optimizer::code_elision::detail
