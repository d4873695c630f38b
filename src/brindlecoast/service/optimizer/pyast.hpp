#pragma once
// A parser of Python 3.12 source into the abstract syntax tree that Python
// publishes (the ast module): the same node kinds, fields, field order and
// positions, and the same verdict on what is valid syntax.
//
//   Tree tree = pyast::parse(source);           // throws on bad input
//   for (const Stmt* s : tree.module().body) ...
//   pyast::recognise(source);                    // same verdict, no tree
//
// Failures:
// - SyntaxError: text the grammar rejects (bad tokens, bad literals, bad
//   targets, argument order, bytes mixed with str, inconsistent tabs, more
//   than 100 indents or 200 open brackets). Constructs that Python refuses
//   only when it compiles (a module-level return, `x = *a`, duplicate
//   parameters) parse.
// - core::InvalidValue: a source holding a NUL character or a surrogate
//   code point, which Python refuses before parsing.
// - core::RecursionExhausted: a tree deeper than kMaxDepth. The parser
//   never recurses more than the bracket, indentation and lambda nesting it
//   allows, and it runs on a stack of its own size when the caller's thread
//   has less left, so no input exhausts the caller's stack.
//
// Positions: lines count from 1 (LF, CR LF and a lone CR end a line),
// columns count UTF-8 bytes from the start of the line. A statement ends
// just past its last token, so comments after it lie outside.
//
// A Tree owns all its nodes in one arena; they are plain structures that
// refer to each other by pointer and to the source through string views,
// and are released together, without recursion, when the Tree goes away.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::optimizer::pyast {

// Deepest nesting of nodes that a tree may have (the module counts 1).
inline constexpr int kMaxDepth = 2996;

class SyntaxError : public core::Error {
 public:
  SyntaxError(std::string msg, int lineno, int col_offset);
  // The problem without its position.
  const std::string& msg() const noexcept { return msg_; }
  int lineno() const noexcept { return lineno_; }
  // 0-based UTF-8 byte column.
  int col_offset() const noexcept { return col_offset_; }

 private:
  std::string msg_;
  int lineno_;
  int col_offset_;
};

enum class Kind : std::uint8_t {
  // mod
  Module,
  // stmt
  FunctionDef, AsyncFunctionDef, ClassDef, Return, Delete, Assign, TypeAlias, AugAssign, AnnAssign, For,
  AsyncFor, While, If, With, AsyncWith, Match, Raise, Try, TryStar, Assert, Import, ImportFrom, Global,
  Nonlocal, Expr, Pass, Break, Continue,
  // expr
  BoolOp, NamedExpr, BinOp, UnaryOp, Lambda, IfExp, Dict, Set, ListComp, SetComp, DictComp, GeneratorExp,
  Await, Yield, YieldFrom, Compare, Call, FormattedValue, JoinedStr, Constant, Attribute, Subscript, Starred,
  Name, List, Tuple, Slice,
  // helpers
  comprehension, ExceptHandler, arguments, arg, keyword, alias, withitem, match_case,
  // pattern
  MatchValue, MatchSingleton, MatchSequence, MatchMapping, MatchClass, MatchStar, MatchAs, MatchOr,
  // type_param
  TypeVar, ParamSpec, TypeVarTuple,
};

// The class name Python gives the kind ("FunctionDef", "comprehension").
std::string_view kind_name(Kind kind) noexcept;

bool is_stmt(Kind kind) noexcept;
bool is_expr(Kind kind) noexcept;
bool is_pattern(Kind kind) noexcept;

enum class ExprContext : std::uint8_t { Load, Store, Del };
enum class BoolOperator : std::uint8_t { And, Or };
enum class Operator : std::uint8_t {
  Add, Sub, Mult, MatMult, Div, Mod, Pow, LShift, RShift, BitOr, BitXor, BitAnd, FloorDiv
};
enum class UnaryOperator : std::uint8_t { Invert, Not, UAdd, USub };
enum class CmpOperator : std::uint8_t { Eq, NotEq, Lt, LtE, Gt, GtE, Is, IsNot, In, NotIn };

std::string_view name(ExprContext v) noexcept;
std::string_view name(BoolOperator v) noexcept;
std::string_view name(Operator v) noexcept;
std::string_view name(UnaryOperator v) noexcept;
std::string_view name(CmpOperator v) noexcept;

// A list field. Elements may be null only where Python allows None in a
// list: Dict.keys (for `**mapping`) and arguments.kw_defaults.
template <typename T>
struct Seq {
  T* const* items = nullptr;
  std::uint32_t count = 0;

  std::size_t size() const noexcept { return count; }
  bool empty() const noexcept { return count == 0; }
  T* operator[](std::size_t i) const noexcept { return items[i]; }
  T* const* begin() const noexcept { return items; }
  T* const* end() const noexcept { return items + count; }
};

// Every node. Positions are 0 on the kinds that Python gives none
// (Module, comprehension, arguments, withitem, match_case).
struct Node {
  Kind kind;
  std::int32_t lineno = 0;
  std::int32_t col_offset = 0;
  std::int32_t end_lineno = 0;
  std::int32_t end_col_offset = 0;

  Node() noexcept : kind(Kind::Module) {}
  explicit Node(Kind k) noexcept : kind(k) {}
};

struct Stmt : Node {
  using Node::Node;
};
struct Expr : Node {
  using Node::Node;
};
struct Pattern : Node {
  using Node::Node;
};
struct TypeParam : Node {
  using Node::Node;
};

// Identifiers are NFKC-normalised, as Python stores them. An absent optional
// identifier is an empty view with a null data pointer (see has()).
using Identifier = std::string_view;
inline bool has(Identifier id) noexcept { return id.data() != nullptr; }

// ---- helper nodes ----------------------------------------------------------

struct Arg : Node {
  Identifier arg;
  Expr* annotation = nullptr;
  Arg() noexcept : Node(Kind::arg) {}
};

struct Arguments : Node {
  Seq<Arg> posonlyargs;
  Seq<Arg> args;
  Arg* vararg = nullptr;
  Seq<Arg> kwonlyargs;
  Seq<Expr> kw_defaults;  // one per kwonlyarg, null where it has no default
  Arg* kwarg = nullptr;
  Seq<Expr> defaults;
  Arguments() noexcept : Node(Kind::arguments) {}
};

struct Keyword : Node {
  Identifier arg;  // absent for **mapping
  Expr* value = nullptr;
  Keyword() noexcept : Node(Kind::keyword) {}
};

struct Alias : Node {
  Identifier name;  // dotted for `import a.b`
  Identifier asname;
  Alias() noexcept : Node(Kind::alias) {}
};

struct WithItem : Node {
  Expr* context_expr = nullptr;
  Expr* optional_vars = nullptr;
  WithItem() noexcept : Node(Kind::withitem) {}
};

struct Comprehension : Node {
  Expr* target = nullptr;
  Expr* iter = nullptr;
  Seq<Expr> ifs;
  int is_async = 0;
  Comprehension() noexcept : Node(Kind::comprehension) {}
};

struct ExceptHandler : Node {
  Expr* type = nullptr;
  Identifier name;
  Seq<Stmt> body;
  ExceptHandler() noexcept : Node(Kind::ExceptHandler) {}
};

struct MatchCase : Node {
  Pattern* pattern = nullptr;
  Expr* guard = nullptr;
  Seq<Stmt> body;
  MatchCase() noexcept : Node(Kind::match_case) {}
};

// ---- module and statements -------------------------------------------------

struct Module : Node {
  Seq<Stmt> body;
  Module() noexcept : Node(Kind::Module) {}
};

// FunctionDef and AsyncFunctionDef.
struct FunctionDef : Stmt {
  Identifier name;
  Arguments* args = nullptr;
  Seq<Stmt> body;
  Seq<Expr> decorator_list;
  Expr* returns = nullptr;
  Seq<TypeParam> type_params;
  using Stmt::Stmt;
};

struct ClassDef : Stmt {
  Identifier name;
  Seq<Expr> bases;
  Seq<Keyword> keywords;
  Seq<Stmt> body;
  Seq<Expr> decorator_list;
  Seq<TypeParam> type_params;
  ClassDef() noexcept : Stmt(Kind::ClassDef) {}
};

struct Return : Stmt {
  Expr* value = nullptr;
  Return() noexcept : Stmt(Kind::Return) {}
};

struct Delete : Stmt {
  Seq<Expr> targets;
  Delete() noexcept : Stmt(Kind::Delete) {}
};

struct Assign : Stmt {
  Seq<Expr> targets;
  Expr* value = nullptr;
  Assign() noexcept : Stmt(Kind::Assign) {}
};

struct TypeAlias : Stmt {
  Expr* name = nullptr;
  Seq<TypeParam> type_params;
  Expr* value = nullptr;
  TypeAlias() noexcept : Stmt(Kind::TypeAlias) {}
};

struct AugAssign : Stmt {
  Expr* target = nullptr;
  Operator op = Operator::Add;
  Expr* value = nullptr;
  AugAssign() noexcept : Stmt(Kind::AugAssign) {}
};

struct AnnAssign : Stmt {
  Expr* target = nullptr;
  Expr* annotation = nullptr;
  Expr* value = nullptr;
  int simple = 0;
  AnnAssign() noexcept : Stmt(Kind::AnnAssign) {}
};

// For and AsyncFor.
struct For : Stmt {
  Expr* target = nullptr;
  Expr* iter = nullptr;
  Seq<Stmt> body;
  Seq<Stmt> orelse;
  using Stmt::Stmt;
};

struct While : Stmt {
  Expr* test = nullptr;
  Seq<Stmt> body;
  Seq<Stmt> orelse;
  While() noexcept : Stmt(Kind::While) {}
};

struct If : Stmt {
  Expr* test = nullptr;
  Seq<Stmt> body;
  Seq<Stmt> orelse;
  If() noexcept : Stmt(Kind::If) {}
};

// With and AsyncWith.
struct With : Stmt {
  Seq<WithItem> items;
  Seq<Stmt> body;
  using Stmt::Stmt;
};

struct Match : Stmt {
  Expr* subject = nullptr;
  Seq<MatchCase> cases;
  Match() noexcept : Stmt(Kind::Match) {}
};

struct Raise : Stmt {
  Expr* exc = nullptr;
  Expr* cause = nullptr;
  Raise() noexcept : Stmt(Kind::Raise) {}
};

// Try and TryStar.
struct Try : Stmt {
  Seq<Stmt> body;
  Seq<ExceptHandler> handlers;
  Seq<Stmt> orelse;
  Seq<Stmt> finalbody;
  using Stmt::Stmt;
};

struct Assert : Stmt {
  Expr* test = nullptr;
  Expr* msg = nullptr;
  Assert() noexcept : Stmt(Kind::Assert) {}
};

struct Import : Stmt {
  Seq<Alias> names;
  Import() noexcept : Stmt(Kind::Import) {}
};

struct ImportFrom : Stmt {
  Identifier module;  // absent for `from . import x`
  Seq<Alias> names;
  int level = 0;
  ImportFrom() noexcept : Stmt(Kind::ImportFrom) {}
};

// Global and Nonlocal.
struct Global : Stmt {
  const Identifier* names = nullptr;
  std::uint32_t count = 0;
  using Stmt::Stmt;
};

struct ExprStmt : Stmt {
  Expr* value = nullptr;
  ExprStmt() noexcept : Stmt(Kind::Expr) {}
};

// Pass, Break and Continue are bare Stmt nodes.

// ---- expressions ------------------------------------------------------------

struct BoolOp : Expr {
  BoolOperator op = BoolOperator::And;
  Seq<Expr> values;
  BoolOp() noexcept : Expr(Kind::BoolOp) {}
};

struct NamedExpr : Expr {
  Expr* target = nullptr;
  Expr* value = nullptr;
  NamedExpr() noexcept : Expr(Kind::NamedExpr) {}
};

struct BinOp : Expr {
  Expr* left = nullptr;
  Operator op = Operator::Add;
  Expr* right = nullptr;
  BinOp() noexcept : Expr(Kind::BinOp) {}
};

struct UnaryOp : Expr {
  UnaryOperator op = UnaryOperator::Not;
  Expr* operand = nullptr;
  UnaryOp() noexcept : Expr(Kind::UnaryOp) {}
};

struct Lambda : Expr {
  Arguments* args = nullptr;
  Expr* body = nullptr;
  Lambda() noexcept : Expr(Kind::Lambda) {}
};

struct IfExp : Expr {
  Expr* test = nullptr;
  Expr* body = nullptr;
  Expr* orelse = nullptr;
  IfExp() noexcept : Expr(Kind::IfExp) {}
};

struct Dict : Expr {
  Seq<Expr> keys;  // null for `**mapping`
  Seq<Expr> values;
  Dict() noexcept : Expr(Kind::Dict) {}
};

struct SetExpr : Expr {
  Seq<Expr> elts;
  SetExpr() noexcept : Expr(Kind::Set) {}
};

// ListComp, SetComp and GeneratorExp.
struct Comp : Expr {
  Expr* elt = nullptr;
  Seq<Comprehension> generators;
  using Expr::Expr;
};

struct DictComp : Expr {
  Expr* key = nullptr;
  Expr* value = nullptr;
  Seq<Comprehension> generators;
  DictComp() noexcept : Expr(Kind::DictComp) {}
};

// Await, Yield (value may be null) and YieldFrom.
struct UnaryExpr : Expr {
  Expr* value = nullptr;
  using Expr::Expr;
};

struct Compare : Expr {
  Expr* left = nullptr;
  const CmpOperator* ops = nullptr;
  Seq<Expr> comparators;  // one per operator
  Compare() noexcept : Expr(Kind::Compare) {}
};

struct Call : Expr {
  Expr* func = nullptr;
  Seq<Expr> args;
  Seq<Keyword> keywords;
  Call() noexcept : Expr(Kind::Call) {}
};

struct FormattedValue : Expr {
  Expr* value = nullptr;
  int conversion = -1;  // -1, or the code of 's', 'r' or 'a'
  Expr* format_spec = nullptr;
  FormattedValue() noexcept : Expr(Kind::FormattedValue) {}
};

struct JoinedStr : Expr {
  Seq<Expr> values;
  JoinedStr() noexcept : Expr(Kind::JoinedStr) {}
};

enum class ConstantKind : std::uint8_t { None, True, False, Ellipsis, Str, Bytes, Int, Float, Complex };

// A literal. The value depends on the kind:
// - Str: `text` holds the string after escape processing (generalized
//   UTF-8: "\ud800" escapes give surrogate code points); `u_prefix` when
//   the first piece of a plain string was written u'...' (Python's kind 'u').
// - Bytes: `text` holds the bytes.
// - Int: `text` holds the digits without prefix and underscores, in
//   `base` (2, 8, 10 or 16).
// - Float, Complex: `number` holds the value (the imaginary part for
//   Complex).
struct Constant : Expr {
  ConstantKind value_kind = ConstantKind::None;
  bool u_prefix = false;
  int base = 10;
  double number = 0;
  std::string_view text;
  Constant() noexcept : Expr(Kind::Constant) {}
};

struct Attribute : Expr {
  Expr* value = nullptr;
  Identifier attr;
  ExprContext ctx = ExprContext::Load;
  Attribute() noexcept : Expr(Kind::Attribute) {}
};

struct Subscript : Expr {
  Expr* value = nullptr;
  Expr* slice = nullptr;
  ExprContext ctx = ExprContext::Load;
  Subscript() noexcept : Expr(Kind::Subscript) {}
};

struct Starred : Expr {
  Expr* value = nullptr;
  ExprContext ctx = ExprContext::Load;
  Starred() noexcept : Expr(Kind::Starred) {}
};

struct Name : Expr {
  Identifier id;
  ExprContext ctx = ExprContext::Load;
  Name() noexcept : Expr(Kind::Name) {}
};

// List and Tuple.
struct Sequence : Expr {
  Seq<Expr> elts;
  ExprContext ctx = ExprContext::Load;
  using Expr::Expr;
};

struct Slice : Expr {
  Expr* lower = nullptr;
  Expr* upper = nullptr;
  Expr* step = nullptr;
  Slice() noexcept : Expr(Kind::Slice) {}
};

// ---- patterns ---------------------------------------------------------------

struct MatchValue : Pattern {
  Expr* value = nullptr;
  MatchValue() noexcept : Pattern(Kind::MatchValue) {}
};

struct MatchSingleton : Pattern {
  ConstantKind value = ConstantKind::None;  // None, True or False
  MatchSingleton() noexcept : Pattern(Kind::MatchSingleton) {}
};

// MatchSequence and MatchOr.
struct MatchPatterns : Pattern {
  Seq<Pattern> patterns;
  using Pattern::Pattern;
};

struct MatchMapping : Pattern {
  Seq<Expr> keys;
  Seq<Pattern> patterns;
  Identifier rest;
  MatchMapping() noexcept : Pattern(Kind::MatchMapping) {}
};

struct MatchClass : Pattern {
  Expr* cls = nullptr;
  Seq<Pattern> patterns;
  const Identifier* kwd_attrs = nullptr;
  std::uint32_t kwd_count = 0;
  Seq<Pattern> kwd_patterns;  // one per kwd_attr
  MatchClass() noexcept : Pattern(Kind::MatchClass) {}
};

struct MatchStar : Pattern {
  Identifier name;
  MatchStar() noexcept : Pattern(Kind::MatchStar) {}
};

struct MatchAs : Pattern {
  Pattern* pattern = nullptr;
  Identifier name;
  MatchAs() noexcept : Pattern(Kind::MatchAs) {}
};

// ---- type parameters ---------------------------------------------------------

// TypeVar (with an optional bound), ParamSpec and TypeVarTuple.
struct TypeParamNode : TypeParam {
  Identifier name;
  Expr* bound = nullptr;
  using TypeParam::TypeParam;
};

// ---- traversal ----------------------------------------------------------------

// Calls `visit(child)` for every child node of `node`, in the order in which
// Python's abstract grammar lists the fields, list fields element by element,
// absent values skipped. Identifiers, constants, operators and contexts are
// no children. For FunctionDef: args, body, decorator_list, returns,
// type_params; for arguments: posonlyargs, args, vararg, kwonlyargs,
// kw_defaults, kwarg, defaults; for Call: func, args, keywords; for Dict:
// keys, then values.
template <typename Visit>
void for_each_child(const Node& node, Visit&& visit);

// The decorators of FunctionDef, AsyncFunctionDef and ClassDef; empty for
// every other kind.
Seq<Expr> decorators_of(const Node& node) noexcept;
// The body of a node that has one (definitions, compound statements,
// except handlers, match cases); empty otherwise.
Seq<Stmt> body_of(const Node& node) noexcept;
// The identifier of FunctionDef, AsyncFunctionDef and ClassDef; absent
// otherwise.
Identifier name_of(const Node& node) noexcept;

// ---- parsing --------------------------------------------------------------------

namespace detail {
class Arena;
}

class Tree {
 public:
  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  ~Tree();

  const Module& module() const noexcept { return *module_; }

 private:
  friend Tree parse(std::string_view source);
  Tree();
  std::unique_ptr<detail::Arena> arena_;
  const Module* module_ = nullptr;
};

// Parses a whole module. `source` is a text (generalized UTF-8, see
// core/text.hpp).
Tree parse(std::string_view source);

// The verdict of parse() without building the tree: returns normally when
// parse() would succeed and throws what it would throw.
void recognise(std::string_view source);

}  // namespace brindlecoast::service::optimizer::pyast

#include "brindlecoast/service/optimizer/pyast/children.hpp"
