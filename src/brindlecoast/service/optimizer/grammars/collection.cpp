/*
 * Looks up a tree-sitter grammar by name in a fixed table and wraps the runtime's parser, tree and
 * field lookup for callers. A grammar found through the collection goes to make_parser(), and the
 * parser that returns goes to parse() along with the source. Each parse carries its own work
 * budget on the stack, which the progress callback counts down. Failures come back as null or
 * false, not as exceptions.
 */
#include <algorithm>
#include <utility>

#include "brindlecoast/service/optimizer/grammars.hpp"

#ifndef PELMORA_GRAMMARS_VERSION
#error "PELMORA_GRAMMARS_VERSION is set by the build from third_party/tree-sitter/package-lock.json"
#endif

extern "C" {
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_perl(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_typescript(void);
}

namespace brindlecoast::service::optimizer::grammars {

namespace {

struct Entry {
  std::string_view name;
  const TSLanguage* (*make)(void);
};

// Sorted by name.
constexpr Entry kGrammars[] = {
    {"c", tree_sitter_c},
    {"cpp", tree_sitter_cpp},
    {"csharp", tree_sitter_c_sharp},
    {"go", tree_sitter_go},
    {"java", tree_sitter_java},
    {"javascript", tree_sitter_javascript},
    {"perl", tree_sitter_perl},
    {"php", tree_sitter_php},
    {"rust", tree_sitter_rust},
    {"tsx", tree_sitter_tsx},
    {"typescript", tree_sitter_typescript},
};

// Binary search over kGrammars, so an entry out of name order could become unfindable. The match
// is exact and case-sensitive: "cs" lands on "csharp", differs from it, and gives null.
const TSLanguage* bundled_language(std::string_view name) {
  const auto it = std::lower_bound(std::begin(kGrammars), std::end(kGrammars), name,
                                   [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kGrammars) || it->name != name) return nullptr;
  return it->make();
}

}  // namespace

const Collection& bundled() {
  static const Collection collection{"pelmora-grammars", PELMORA_GRAMMARS_VERSION, bundled_language};
  return collection;
}

// Built once from kGrammars, whose order it keeps; the views point at string literals, so they
// stay valid for the whole run.
const std::vector<std::string_view>& bundled_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> n;
    for (const Entry& e : kGrammars) n.push_back(e.name);
    return n;
  }();
  return names;
}

// A null language is passed through as a null parser, so a failed name lookup can be handed
// straight in.
ParserPtr make_parser(const TSLanguage* language) {
  if (language == nullptr) return nullptr;
  ParserPtr parser(ts_parser_new());
  // The runtime refuses (quietly) a grammar of an ABI it does not speak.
  if (!parser || !ts_parser_set_language(parser.get(), language)) return nullptr;
  return parser;
}

namespace {

struct Budget {
  bool stop_at_error;
  std::uint64_t checks_left;  // tree-sitter reports progress every 100 steps
};

// Returning true makes tree-sitter abandon the parse. Without stop_at_error only the exhausted
// budget ends it, and error recovery runs until then.
bool stop_parsing(TSParseState* state) {
  auto* budget = static_cast<Budget*>(state->payload);
  if (budget->stop_at_error && state->has_error) return true;
  if (budget->checks_left == 0) return true;
  --budget->checks_left;
  return false;
}

}  // namespace

TreePtr parse(TSParser* parser, std::string_view source, bool stop_at_error) {
  // The 4096 extra bytes keep short sources from starving: an empty one still gets 50 * 4096 / 100
  // = 2048 checks.
  Budget budget{stop_at_error, (kParseWorkPerByte * (source.size() + 4096)) / 100};
  TSInput input{};
  struct Text {
    std::string_view bytes;
  } text{source};
  input.payload = &text;
  // Hands over everything from byte_index to the end in one chunk without copying; a length of
  // zero marks the end of input.
  input.read = [](void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) -> const char* {
    const std::string_view bytes = static_cast<Text*>(payload)->bytes;
    if (byte_index >= bytes.size()) {
      *bytes_read = 0;
      return "";
    }
    *bytes_read = static_cast<uint32_t>(bytes.size() - byte_index);
    return bytes.data() + byte_index;
  };
  input.encoding = TSInputEncodingUTF8;
  TSParseOptions options{};
  options.payload = &budget;
  options.progress_callback = stop_parsing;
  TreePtr tree(ts_parser_parse_with_options(parser, nullptr, input, options));
  // A parser that stopped keeps its state for a resumption we never make.
  if (!tree) ts_parser_reset(parser);
  return tree;
}

// `out` is written only on success, so a caller's earlier value survives a false return.
bool field_child(TSNode node, std::string_view field, TSNode* out) {
  const TSNode child = ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
  if (ts_node_is_null(child)) return false;
  *out = child;
  return true;
}

}  // namespace brindlecoast::service::optimizer::grammars
