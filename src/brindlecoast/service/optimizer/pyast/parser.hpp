#pragma once
// The recursive-descent parser behind pyast::parse and pyast::recognise.
//
// Every rule returns an N: the node (null when recognising), the token range
// it covers (its enclosing parentheses included, which matter for the
// positions of the nodes around it), the depth of its subtree, its kind and
// what it may stand for as an assignment target. A rule that does not match
// returns an empty N and leaves the token position where it was; the
// statement that cannot go on then reports the furthest token reached.
//
// The grammar is parsed predictively: expressions are read first and turned
// into targets when "=" follows, tuples, groups and generators are told
// apart after their first element, and prefix operators, power chains,
// conditional expressions, lambdas and elif chains are read in loops. Only
// the headers of `with (...)` and `match` statements are tried and, on
// failure, read again another way; both are a few tokens long, so the work
// stays linear without memoisation. Recursion follows brackets (at most 200
// open), indentation (at most 100 levels) and lambda defaults, and is
// bounded by kMaxNesting.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/optimizer/pyast.hpp"
#include "brindlecoast/service/optimizer/pyast/arena.hpp"
#include "brindlecoast/service/optimizer/pyast/tokenizer.hpp"

namespace brindlecoast::service::optimizer::pyast::detail {

// How many rule entries that can recurse (expressions, patterns, blocks)
// may be open at once.
inline constexpr int kMaxNesting = 1000;

// N flags.
inline constexpr std::uint8_t kParenthesized = 1;  // a group: `(x)`
inline constexpr std::uint8_t kStarTarget = 2;     // may stand in star_targets
inline constexpr std::uint8_t kDelTarget = 4;      // may stand in del_targets
inline constexpr std::uint8_t kSingleTarget = 8;   // Name, Attribute or Subscript

struct N {
  Node* node = nullptr;
  std::int32_t first = -1;
  std::int32_t last = -1;
  std::int32_t depth = 0;
  Kind kind = Kind::Module;
  std::uint8_t flags = 0;

  explicit operator bool() const noexcept { return first >= 0; }
  Expr* expr() const noexcept { return static_cast<Expr*>(node); }
};

class Parser {
 public:
  Parser(Arena* arena, std::string_view source, const std::vector<Token>& tokens);

  // Parses the module; throws SyntaxError or core::RecursionExhausted.
  // Returns null when recognising.
  Module* parse_module();

 private:
  // ---- tokens ----------------------------------------------------------------
  const Token& tok() const noexcept { return toks_[static_cast<std::size_t>(pos_)]; }
  const Token& tok_at(std::int32_t i) const noexcept { return toks_[static_cast<std::size_t>(i)]; }
  T type() const noexcept { return toks_[static_cast<std::size_t>(pos_)].type; }
  T peek_type(int ahead) const noexcept;
  bool at(T t) const noexcept { return type() == t; }
  bool accept(T t) noexcept {
    if (type() != t) return false;
    advance();
    return true;
  }
  void advance() noexcept;
  bool at_soft(std::uint8_t flag) const noexcept { return type() == T::Name && (tok().flags & flag) != 0; }
  std::string_view text(const Token& t) const noexcept { return src_.substr(t.start, t.end - t.start); }
  std::int32_t last_token() const noexcept { return pos_ - 1; }
  // The last consumed token that is not NEWLINE, INDENT or DEDENT.
  std::int32_t last_nonws_token() const noexcept;
  [[noreturn]] void syntax_error(const std::string& msg, const Token& at) const;

  // ---- results and nodes -------------------------------------------------------
  static N fail() noexcept { return N{}; }
  template <typename T>
  T* make() {
    return build_ ? arena_->make<T>() : nullptr;
  }
  void place(Node* n, std::int32_t first, std::int32_t last) const noexcept;
  // An N for a node spanning tokens [first, last] whose deepest child is
  // `child_depth` deep.
  N result(Node* node, Kind kind, std::int32_t first, std::int32_t last, std::int32_t child_depth,
           std::uint8_t flags = 0) noexcept;
  Identifier identifier(const Token& t);

  // Scratch stack for list fields: push, then take everything above a mark.
  std::size_t mark_items() const noexcept { return items_.size(); }
  void push_item(const N& n) { items_.push_back(n); }
  template <typename T>
  Seq<T> take_items(std::size_t mark);
  std::int32_t items_depth(std::size_t mark) const noexcept;
  void drop_items(std::size_t mark) noexcept { items_.resize(mark); }

  // ---- nesting guard -----------------------------------------------------------
  struct Nesting {
    explicit Nesting(Parser& p);
    ~Nesting() { --p.nesting_; }
    Parser& p;
  };

  // ---- statements (parser.cpp) ---------------------------------------------------
  struct Block {
    Seq<Stmt> stmts;
    std::int32_t depth = 0;
    bool ok = false;
  };
  bool statements_until(T end, std::size_t mark);
  bool statement(std::size_t mark);
  bool simple_stmts(std::size_t mark);
  N simple_stmt();
  N compound_stmt();
  Block block();
  Block take_block(std::size_t mark);
  N assignment_or_expr();
  N return_stmt();
  N raise_stmt();
  N global_stmt();
  N del_stmt();
  N assert_stmt();
  N import_name();
  N import_from();
  N type_alias();
  N keyword_stmt(Kind kind);
  N if_stmt();
  N while_stmt();
  N for_stmt(std::int32_t first, bool is_async);
  N with_stmt(std::int32_t first, bool is_async);
  bool with_items_parenthesized(std::size_t mark);
  bool with_items(std::size_t mark);
  N with_item();
  N try_stmt();
  N except_block(bool star);
  N decorated();
  N function_def(std::int32_t first, std::size_t decorators, std::int32_t decorators_depth);
  N class_def(std::int32_t first, std::size_t decorators, std::int32_t decorators_depth);
  Block else_block();
  N dotted_name(bool with_as);

  // ---- expressions (parser_expr.cpp) -------------------------------------------------
  N expression();
  N named_expression();
  N star_expression();
  N star_named_expression();
  N star_expressions();
  N yield_expr();
  N disjunction();
  N conjunction();
  N inversion();
  N comparison();
  N binary(int min_prec);
  N factor();
  N await_primary();
  N primary();
  N atom();
  N paren_atom();
  N list_atom();
  N brace_atom();
  N lambda_params(std::int32_t* first_param);
  // The arguments of a call; `allow_genexp` admits a bare generator as the
  // only argument (not in class bases).
  N call(const N& func, bool allow_genexp = true);
  N slices();
  N slice_item();
  N subscript(const N& value);
  N attribute(const N& value);
  bool comprehension_clauses(std::size_t mark);
  N star_targets();
  N target_element();
  N sequence_rest(const N& first_elt, std::int32_t first, T close, Kind kind);
  bool starts_expression() const noexcept;
  // Turns an expression into an assignment or deletion target in place.
  void set_context(Node* n, ExprContext ctx);
  N unary_node(UnaryOperator op, std::int32_t op_tok, const N& operand);
  N binop_node(const N& left, Operator op, const N& right);
  N name_node(std::int32_t tok_index, ExprContext ctx);
  N constant_node(ConstantKind kind, std::int32_t tok_index);

  // ---- parameters (parser_params.cpp) ---------------------------------------------------
  // `lambda` parameters end at ":", def parameters at ")".
  N parameters(bool lambda, T end);
  N param(bool lambda, bool star_annotation);
  N type_params();

  // ---- literals (parser_strings.cpp) -------------------------------------------------
  N number(std::int32_t tok_index);
  N strings();
  N replacement_field(std::int32_t fstring_start);
  N format_spec(std::int32_t fstring_start);
  std::string debug_text(std::int32_t lbrace, std::int32_t stop) const;
  // Decodes the escapes of a string body; bytes when `bytes`. Throws
  // SyntaxError for a bad escape, checks without decoding when recognising.
  std::string decode_escapes(std::string_view body, bool bytes, bool raw, const Token& at);

  // ---- patterns (parser_patterns.cpp) -----------------------------------------------------
  N match_stmt();
  N case_block();
  N patterns();
  N pattern();
  N or_pattern();
  N closed_pattern();
  N maybe_star_pattern();
  N literal_expr(bool* is_singleton);
  N signed_number_expr();
  N name_or_attr();
  N class_pattern(const N& cls);
  N mapping_pattern();
  N sequence_pattern(T close, std::int32_t first, const N* first_elt);
  N capture_name();

  Arena* arena_;
  bool build_;
  std::string_view src_;
  const std::vector<Token>& toks_;
  std::int32_t pos_ = 0;
  std::int32_t furthest_ = 0;
  int nesting_ = 0;
  std::vector<N> items_;
  std::vector<std::int32_t> prefix_ops_;
};

template <typename T>
Seq<T> Parser::take_items(std::size_t mark) {
  Seq<T> seq;
  const std::size_t n = items_.size() - mark;
  if (build_ && n > 0) {
    T** arr = arena_->array<T*>(n);
    for (std::size_t i = 0; i < n; ++i) arr[i] = static_cast<T*>(items_[mark + i].node);
    seq.items = arr;
    seq.count = static_cast<std::uint32_t>(n);
  }
  items_.resize(mark);
  return seq;
}

}  // namespace brindlecoast::service::optimizer::pyast::detail
