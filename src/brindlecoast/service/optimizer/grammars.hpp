#pragma once
// The grammar collection: the tree-sitter grammars built into the program
// (third_party/tree-sitter), addressed by grammar name, and thin owners of
// tree-sitter's parser and tree.
//
// A collection is a value: callers take the built-in one from bundled() and
// tests may pass their own (or none at all, for a program without one).

#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecoast::service::optimizer::grammars {

struct Collection {
  std::string id;       // "pelmora-grammars"
  std::string version;  // changes with any pinned grammar or runtime version
  // The grammar for a name ("c", "csharp", "go", "tsx", ...); null when the
  // collection has none by that name.
  const TSLanguage* (*language)(std::string_view name) = nullptr;
};

// The collection built into this program.
const Collection& bundled();

// The grammar names of the built-in collection, sorted.
const std::vector<std::string_view>& bundled_names();

struct ParserDeleter {
  void operator()(TSParser* p) const noexcept { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const noexcept { ts_tree_delete(t); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// A new parser set to `language`; null when the runtime refuses the grammar
// (an ABI it does not speak).
ParserPtr make_parser(const TSLanguage* language);

// Parses `source` (UTF-8 bytes). Null when tree-sitter gives up or, with
// `stop_at_error`, as soon as every way it was reading has hit a syntax
// error (the tree would hold an error node). The work is bounded by the
// length of the source: error recovery on some grammars (JavaScript,
// TypeScript, Java) takes minutes on a few megabytes of garbage, so a parse
// that needs more than kParseWorkPerByte steps a byte gives up too.
TreePtr parse(TSParser* parser, std::string_view source, bool stop_at_error = true);

// The steps of work a parse may take per byte of source (plus a constant
// allowance): well-formed code takes at most 2 (measured on system headers,
// npm packages and type declarations), so 50 leaves room.
inline constexpr std::uint64_t kParseWorkPerByte = 50;

// The node's child in grammar field `field`, when it has one.
bool field_child(TSNode node, std::string_view field, TSNode* out);

}  // namespace brindlecoast::service::optimizer::grammars
