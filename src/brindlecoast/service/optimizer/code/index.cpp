// The symbol index.

#include <algorithm>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/code.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"

namespace brindlecoast::service::optimizer::code {

namespace {

// Lists the definitions and imports of one source text, each with its byte range, line, first-line
// signature and digest, and renders the list as JSON. index() checks size, language and encoding
// before anything is parsed, then takes Python through pyast and the other languages through
// tree-sitter. Both walks append to one vector through make_symbol(), and a final sort by byte
// range makes the result independent of the order of the walk. Both tables here are looked up with
// a binary search, so a new entry must go in at its sorted place.
constexpr std::string_view kLanguages[] = {"c",   "c_sharp", "cpp",  "go",  "java", "javascript",
                                           "perl", "php",    "python", "rust", "tsx", "typescript"};

// Node types of several grammars share this one list, and a type matches whatever the language.
// Byte order decides the place: type_alias_declaration stands before type_declaration because 'a'
// sorts before 'd'.
constexpr std::string_view kDeclarations[] = {
    "class_declaration", "class_definition", "enum_item", "function_declaration", "function_definition",
    "function_item", "impl_item", "import_declaration", "import_statement", "interface_declaration",
    "method_declaration", "method_definition", "struct_item", "subroutine_declaration_statement", "trait_item",
    "type_alias_declaration", "type_declaration", "use_declaration",
};

bool is_declaration(std::string_view type) {
  return std::binary_search(std::begin(kDeclarations), std::end(kDeclarations), type);
}

// The symbol's bytes up to the first line boundary (LF, CR, CR LF, VT, FF,
// U+001C..U+001E, NEL, LS, PS), decoded strictly. The source is valid UTF-8
// and symbols start and end between characters, so the first line is all
// that needs decoding.
std::string signature_of(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // A break is recognised at its first byte, so the cut never splits a multi-byte one such as
    // NEL. "def f():\n    pass" stops at pos 8 and gives "def f():".
    if (core::pychars::line_break_at(bytes, pos) > 0) break;
    ++pos;
  }
  return core::text::decode_utf8_strict(bytes.substr(0, pos));
}

Symbol make_symbol(std::string_view source, std::string kind, std::string name, std::size_t start, std::size_t end,
                   int line) {
  Symbol s;
  s.kind = std::move(kind);
  s.name = std::move(name);
  s.start_byte = start;
  s.end_byte = end;
  s.line = line;
  // The range is half-open. The digest covers all of these bytes while the signature shows just
  // the first line, so a change deep in a body alters sha256 and leaves signature as it was.
  const std::string_view bytes = source.substr(start, end - start);
  s.signature = signature_of(bytes);
  s.sha256 = core::sha256_hex(bytes);
  return s;
}

// Offsets of the line starts of `source`, lines ending at LF, CR LF or CR.
std::vector<std::size_t> line_starts(std::string_view source) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\n') {
      starts.push_back(i + 1);
    } else if (source[i] == '\r') {
      // Stepping over the LF makes CR LF count as one line end; otherwise every later line number
      // would be off by one.
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      starts.push_back(i + 1);
    }
  }
  return starts;
}

// Definitions and imports are statements, and statements sit only in the
// statement lists of other statements (and of except handlers and match
// cases), so the walk follows those lists and never enters an expression.
// The order found does not matter: the records are sorted afterwards.
void python_symbols(std::string_view source, std::vector<Symbol>& out) {
  const pyast::Tree tree = pyast::parse(source);
  const std::vector<std::size_t> starts = line_starts(source);
  auto offset = [&](int line, int col) {
    return starts.at(static_cast<std::size_t>(line - 1)) + static_cast<std::size_t>(col);
  };
  std::vector<const pyast::Node*> stack{&tree.module()};
  auto push_all = [&](const auto& seq) {
    for (const auto* n : seq) stack.push_back(n);
  };
  while (!stack.empty()) {
    const pyast::Node* n = stack.back();
    stack.pop_back();
    switch (n->kind) {
      case pyast::Kind::FunctionDef:
      case pyast::Kind::AsyncFunctionDef:
      case pyast::Kind::ClassDef:
      case pyast::Kind::Import:
      case pyast::Kind::ImportFrom:
        out.push_back(make_symbol(source, std::string(pyast::kind_name(n->kind)), std::string(pyast::name_of(*n)),
                                  offset(n->lineno, n->col_offset), offset(n->end_lineno, n->end_col_offset),
                                  n->lineno));
        break;
      default:
        break;
    }
    // Queues the statement lists a node has besides its body, which is pushed after the switch for
    // every node.
    switch (n->kind) {
      case pyast::Kind::For:
      case pyast::Kind::AsyncFor:
        push_all(static_cast<const pyast::For*>(n)->orelse);
        break;
      case pyast::Kind::While:
        push_all(static_cast<const pyast::While*>(n)->orelse);
        break;
      case pyast::Kind::If:
        // An elif is an If inside orelse, so a chain is followed one link at a time.
        push_all(static_cast<const pyast::If*>(n)->orelse);
        break;
      case pyast::Kind::Try:
      case pyast::Kind::TryStar: {
        const auto* t = static_cast<const pyast::Try*>(n);
        // Handlers are no statements themselves; they go on the stack so that their bodies are
        // reached when they are popped.
        push_all(t->handlers);
        push_all(t->orelse);
        push_all(t->finalbody);
        break;
      }
      case pyast::Kind::Match:
        push_all(static_cast<const pyast::Match*>(n)->cases);
        break;
      default:
        break;
    }
    // This also runs for a node that was just recorded, which is how methods and nested functions
    // get records of their own.
    push_all(pyast::body_of(*n));
  }
}

void tree_sitter_symbols(std::string_view source, std::string_view language, const grammars::Collection* collection,
                         std::vector<Symbol>& out) {
  // index() reads the collection's id and version after this function returns, and relies on null
  // being refused here.
  if (collection == nullptr) throw core::InvalidValue("tree-sitter language pack is not installed");
  // Only the grammar lookup and its error message use "csharp"; the finished index keeps the
  // caller's "c_sharp".
  const std::string_view name = language == "c_sharp" ? std::string_view("csharp") : language;
  const grammars::ParserPtr parser = grammars::make_parser(collection->language(name));
  if (!parser) throw core::InvalidValue("tree-sitter grammar not available: " + std::string(name));
  const grammars::TreePtr tree = grammars::parse(parser.get(), source);
  if (!tree) throw core::InvalidValue("unsupported or invalid syntax: original preserved");
  const TSNode root = ts_tree_root_node(tree.get());
  // Tree-sitter recovers from syntax errors and still returns a tree, so a non-null tree alone
  // does not mean the source parsed.
  if (ts_node_has_error(root)) throw core::InvalidValue("unsupported or invalid syntax: original preserved");

  // Depth first, pre-order, children left to right, on an explicit stack.
  std::vector<TSNode> stack{root};
  std::vector<TSNode> children;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  // Frees the cursor on every way out, including an exception from decoding or from make_symbol().
  struct CursorGuard {
    TSTreeCursor* c;
    ~CursorGuard() { ts_tree_cursor_delete(c); }
  } guard{&cursor};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    children.clear();
    // The reset makes `node` the cursor's root, so the loop below collects its direct children and
    // cannot wander to its siblings.
    ts_tree_cursor_reset(&cursor, node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do {
        children.push_back(ts_tree_cursor_current_node(&cursor));
      } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    // Pushed in reverse so that the leftmost child is popped next: children A, B, C go on as C, B,
    // A, and all of A's subtree is visited before B.
    stack.insert(stack.end(), children.rbegin(), children.rend());
    const std::string_view type = ts_node_type(node);
    // The children are already on the stack, so skipping a node drops only its own record, not the
    // declarations inside it.
    if (!is_declaration(type)) continue;
    std::string symbol_name;
    TSNode name_node;
    // A declaration without a "name" field is still recorded, with an empty name.
    if (grammars::field_child(node, "name", &name_node)) {
      const std::uint32_t a = ts_node_start_byte(name_node);
      const std::uint32_t b = ts_node_end_byte(name_node);
      symbol_name = core::text::decode_utf8_strict(source.substr(a, b - a));
    }
    out.push_back(make_symbol(source, std::string(type), std::move(symbol_name), ts_node_start_byte(node),
                              ts_node_end_byte(node), static_cast<int>(ts_node_start_point(node).row) + 1));
  }
}

}  // namespace

const std::vector<std::string_view>& languages() {
  static const std::vector<std::string_view> names(std::begin(kLanguages), std::end(kLanguages));
  return names;
}

// Python records are not filtered through this list; their kinds come from pyast::kind_name().
const std::vector<std::string_view>& declarations() {
  static const std::vector<std::string_view> types(std::begin(kDeclarations), std::end(kDeclarations));
  return types;
}

Index index(std::string_view source, std::string_view language, const grammars::Collection* collection) {
  // A source of exactly kMaxSourceBytes is accepted. The test comes first so that hashing and
  // parsing work on bounded input.
  if (source.size() > kMaxSourceBytes ||
      !std::binary_search(std::begin(kLanguages), std::end(kLanguages), language)) {
    throw core::InvalidValue("unsupported source");
  }
  core::text::check_utf8_strict(source);
  Index out;
  out.source_sha256 = core::sha256_hex(source);
  out.source_bytes = source.size();
  out.language = std::string(language);
  if (language == "python") {
    python_symbols(source, out.symbols);
    out.parser = "python-ast";
  } else {
    tree_sitter_symbols(source, language, collection, out.symbols);
    out.parser = collection->id + "/" + collection->version;
  }
  // With equal starts the shorter range comes first: (0, 12) before (0, 40). Identical ranges keep
  // the order in which the walk found them.
  std::stable_sort(out.symbols.begin(), out.symbols.end(), [](const Symbol& a, const Symbol& b) {
    return a.start_byte != b.start_byte ? a.start_byte < b.start_byte : a.end_byte < b.end_byte;
  });
  return out;
}

core::Json to_json(const Index& index) {
  core::JsonArray symbols;
  symbols.reserve(index.symbols.size());
  for (const Symbol& s : index.symbols) {
    core::JsonObject o;
    o.set("kind", s.kind);
    o.set("name", s.name);
    o.set("start_byte", static_cast<std::int64_t>(s.start_byte));
    o.set("end_byte", static_cast<std::int64_t>(s.end_byte));
    o.set("line", s.line);
    o.set("signature", s.signature);
    o.set("sha256", s.sha256);
    symbols.push_back(core::Json(std::move(o)));
  }
  core::JsonObject o;
  o.set("schema", std::string(kSchema));
  // This is the digest retrieve() compares its revision with, so a reader can pass it back along
  // with a symbol's start_byte and end_byte.
  o.set("source_sha256", index.source_sha256);
  o.set("source_bytes", static_cast<std::int64_t>(index.source_bytes));
  o.set("language", index.language);
  o.set("parser", index.parser);
  o.set("symbols", core::Json(std::move(symbols)));
  o.set("outline_only", true);
  return core::Json(std::move(o));
}

}  // namespace brindlecoast::service::optimizer::code
