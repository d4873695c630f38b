// Statements, blocks and the parser's bookkeeping.

#include "brindlecoast/service/optimizer/pyast/parser.hpp"

#include <algorithm>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/unicode.hpp"

namespace brindlecoast::service::optimizer::pyast::detail {

// A null arena switches building off. The grammar methods still walk the tokens and return N
// records with kinds, spans and depths, but their nodes are null, so every field write sits behind
// a null test. Ask the N itself, not its node, whether a rule matched.
Parser::Parser(Arena* arena, std::string_view source, const std::vector<Token>& tokens)
    : arena_(arena), build_(arena != nullptr), src_(source), toks_(tokens) {
  items_.reserve(256);
}

// Looking past the end yields the last token's type, so lookahead needs no bounds check by the
// caller. The token list must not be empty, since the clamp computes size() - 1.
T Parser::peek_type(int ahead) const noexcept {
  std::size_t i = static_cast<std::size_t>(pos_) + static_cast<std::size_t>(ahead);
  if (i >= toks_.size()) i = toks_.size() - 1;
  return toks_[i].type;
}

// The position stops at EndMarker, however often this is called. furthest_ only ever grows: a
// caller that rewinds pos_ to try another reading leaves it alone, and parse_module() reports its
// syntax error at that furthest token rather than where the last attempt began.
void Parser::advance() noexcept {
  if (toks_[static_cast<std::size_t>(pos_)].type != T::EndMarker) ++pos_;
  if (pos_ > furthest_) furthest_ = pos_;
}

// Index of the last token before pos_ that is not layout. block() has already consumed the newline
// and the dedent when a compound statement asks for its end, so the plain previous token would lie
// beyond the body. For "if x:" with the body "y" on its own line, the tokens are if, x, :,
// Newline, Indent, y, Newline, Dedent; pos_ is 8 and the answer is 5, the y.
std::int32_t Parser::last_nonws_token() const noexcept {
  std::int32_t i = pos_ - 1;
  while (i > 0) {
    const T t = toks_[static_cast<std::size_t>(i)].type;
    if (t != T::Newline && t != T::Indent && t != T::Dedent) break;
    --i;
  }
  return i;
}

void Parser::syntax_error(const std::string& msg, const Token& at) const {
  throw SyntaxError(msg, at.lineno, at.col);
}

// Both indices are inclusive: the start comes from the first token and the end from the last one.
void Parser::place(Node* n, std::int32_t first, std::int32_t last) const noexcept {
  if (n == nullptr) return;
  const Token& a = tok_at(first);
  const Token& b = tok_at(last);
  n->lineno = a.lineno;
  n->col_offset = a.col;
  n->end_lineno = b.end_lineno;
  n->end_col_offset = b.end_col;
}

// Every node's depth is settled here: the caller passes the depth of its deepest child, or 0 for a
// leaf, and gets that plus one. The depth travels in the N and not in the node, so it is known
// even when no tree is built.
N Parser::result(Node* node, Kind kind, std::int32_t first, std::int32_t last, std::int32_t child_depth,
                 std::uint8_t flags) noexcept {
  place(node, first, last);
  N n;
  n.node = node;
  n.first = first;
  n.last = last;
  n.depth = child_depth + 1;
  n.kind = kind;
  n.flags = flags;
  return n;
}

// A name with non-ASCII characters is folded to NFKC, as Python compares identifiers, so the
// ligature U+FB01 becomes "fi". The folded string is a temporary and has to be copied into the
// arena. Other names are returned as the view text() gave, so that text must outlive the tree.
Identifier Parser::identifier(const Token& t) {
  const std::string_view raw = text(t);
  if (!build_) return raw;
  if ((t.flags & kNonAscii) != 0) return arena_->copy(core::unicode::nfkc(raw));
  return raw;
}

// Depth of the deepest item pushed since `mark`, or 0 if there is none. Call it before
// take_items() with the same mark, while the items are still on the stack.
std::int32_t Parser::items_depth(std::size_t mark) const noexcept {
  std::int32_t d = 0;
  for (std::size_t i = mark; i < items_.size(); ++i) d = std::max(d, items_[i].depth);
  return d;
}

Parser::Nesting::Nesting(Parser& parser) : p(parser) {
  // A constructor that throws gets no destructor call, so the count must be taken back here or it
  // would stay one too high. Exactly kMaxNesting levels are accepted; the next one throws.
  if (++p.nesting_ > kMaxNesting) {
    --p.nesting_;
    throw core::RecursionExhausted("Python source nested too deeply to parse");
  }
}

// ---- module, statements, blocks ---------------------------------------------------

Module* Parser::parse_module() {
  const std::size_t mark = mark_items();
  // Failing rules only return false or an empty N; this is where such a failure becomes an
  // exception, placed at the furthest token any attempt reached.
  if (!statements_until(T::EndMarker, mark)) syntax_error("invalid syntax", tok_at(furthest_));
  // The extra one is the level of the module node itself. The sum is compared with kMaxDepth
  // below, apart from the nesting limit, because a tree can grow deep without nested blocks: each
  // elif adds a level.
  const std::int32_t depth = items_depth(mark) + 1;
  Module* m = make<Module>();
  const Seq<Stmt> body = take_items<Stmt>(mark);
  if (m != nullptr) m->body = body;
  if (depth > kMaxDepth) throw core::RecursionExhausted("Python syntax tree nested too deeply");
  return m;
}

// Stops in front of `end` without consuming it; block() steps over its Dedent itself. On failure,
// items already pushed stay on the stack for the caller to drop.
bool Parser::statements_until(T end, std::size_t mark) {
  while (!at(end)) {
    if (!statement(mark)) return false;
  }
  return true;
}

bool Parser::statement(std::size_t mark) {
  const std::int32_t start = pos_;
  switch (type()) {
    case T::KwDef:
    case T::At:
    case T::KwAsync:
    case T::KwIf:
    case T::KwClass:
    case T::KwWith:
    case T::KwFor:
    case T::KwTry:
    case T::KwWhile: {
      // These tokens are reserved words that cannot begin a simple statement, so a failure here is
      // final and no second reading is tried.
      const N s = compound_stmt();
      if (!s) return false;
      push_item(s);
      return true;
    }
    case T::Name:
      // "match" is a keyword only in context. The match statement is tried first, and if it fails
      // the position goes back and the same tokens are read as a simple statement, which is how a
      // call such as match(x) or an assignment to match gets through. Only pos_ is restored, so
      // match_stmt() must leave no items behind when it fails.
      if ((tok().flags & kSoftMatch) != 0) {
        const N s = match_stmt();
        if (s) {
          push_item(s);
          return true;
        }
        pos_ = start;
      }
      break;
    default:
      break;
  }
  (void)mark;
  return simple_stmts(mark);
}

// Reads one logical line and pushes one item per statement. In "a; b;" the second semicolon is
// followed by Newline, which ends the loop, so two statements are pushed. If a later statement
// fails, the earlier ones remain pushed until the caller drops back to its mark.
bool Parser::simple_stmts(std::size_t) {
  N s = simple_stmt();
  if (!s) return false;
  push_item(s);
  while (accept(T::Semi)) {
    if (at(T::Newline)) break;
    s = simple_stmt();
    if (!s) return false;
    push_item(s);
  }
  return accept(T::Newline);
}

N Parser::simple_stmt() {
  switch (type()) {
    case T::KwReturn:
      return return_stmt();
    case T::KwImport:
      return import_name();
    case T::KwFrom:
      return import_from();
    case T::KwRaise:
      return raise_stmt();
    case T::KwPass:
      return keyword_stmt(Kind::Pass);
    case T::KwBreak:
      return keyword_stmt(Kind::Break);
    case T::KwContinue:
      return keyword_stmt(Kind::Continue);
    case T::KwDel:
      return del_stmt();
    case T::KwYield: {
      const N y = yield_expr();
      if (!y) return fail();
      ExprStmt* s = make<ExprStmt>();
      if (s != nullptr) s->value = y.expr();
      return result(s, Kind::Expr, y.first, y.last, y.depth);
    }
    case T::KwAssert:
      return assert_stmt();
    case T::KwGlobal:
    case T::KwNonlocal:
      return global_stmt();
    case T::Name:
      // Two names in a row cannot begin an expression, so one token of lookahead decides and no
      // rewind is needed. "type = 1" and "type(x)" fall through to the ordinary path.
      if ((tok().flags & kSoftType) != 0 && peek_type(1) == T::Name) return type_alias();
      return assignment_or_expr();
    default:
      return assignment_or_expr();
  }
}

// Pass, Break and Continue have no fields, so they share the bare Stmt node and the kind has to be
// written by hand.
N Parser::keyword_stmt(Kind kind) {
  const std::int32_t first = pos_;
  advance();
  Stmt* s = make<Stmt>();
  if (s != nullptr) s->kind = kind;
  return result(s, kind, first, first, 0);
}

namespace {

// Leaves *op unset when it returns false, so the caller may read it only after true.
bool aug_operator(T t, Operator* op) {
  switch (t) {
    case T::PlusEqual: *op = Operator::Add; return true;
    case T::MinEqual: *op = Operator::Sub; return true;
    case T::StarEqual: *op = Operator::Mult; return true;
    case T::AtEqual: *op = Operator::MatMult; return true;
    case T::SlashEqual: *op = Operator::Div; return true;
    case T::PercentEqual: *op = Operator::Mod; return true;
    case T::AmperEqual: *op = Operator::BitAnd; return true;
    case T::VBarEqual: *op = Operator::BitOr; return true;
    case T::CircumflexEqual: *op = Operator::BitXor; return true;
    case T::LeftShiftEqual: *op = Operator::LShift; return true;
    case T::RightShiftEqual: *op = Operator::RShift; return true;
    case T::DoubleStarEqual: *op = Operator::Pow; return true;
    case T::DoubleSlashEqual: *op = Operator::FloorDiv; return true;
    default: return false;
  }
}

}  // namespace

N Parser::assignment_or_expr() {
  const std::int32_t first = pos_;
  // NAME ':' annotation ['=' value]: a simple annotated assignment.
  if (at(T::Name) && peek_type(1) == T::Colon) {
    // name_node() builds from a token index and does not move the position; the two calls to
    // advance() below step over the name and the colon.
    const N target = name_node(pos_, ExprContext::Store);
    advance();
    advance();
    const N annotation = expression();
    if (!annotation) return fail();
    N value;
    if (accept(T::Equal)) {
      value = at(T::KwYield) ? yield_expr() : star_expressions();
      if (!value) return fail();
    }
    AnnAssign* s = make<AnnAssign>();
    if (s != nullptr) {
      s->target = target.expr();
      s->annotation = annotation.expr();
      s->value = value.expr();
      s->simple = 1;
    }
    return result(s, Kind::AnnAssign, first, last_token(),
                  std::max({target.depth, annotation.depth, value.depth}));
  }

  // The left side is read as an ordinary expression before it is known to be a target. The
  // operator that follows decides, and the flags in e then tell whether this expression may stand
  // there. Its context is changed to Store only once it is accepted as a target.
  N e = star_expressions();
  if (!e) return fail();

  if (at(T::Colon)) {
    if ((e.flags & kSingleTarget) == 0) return fail();
    advance();
    const N annotation = expression();
    if (!annotation) return fail();
    N value;
    if (accept(T::Equal)) {
      value = at(T::KwYield) ? yield_expr() : star_expressions();
      if (!value) return fail();
    }
    set_context(e.node, ExprContext::Store);
    AnnAssign* s = make<AnnAssign>();
    if (s != nullptr) {
      s->target = e.expr();
      s->annotation = annotation.expr();
      s->value = value.expr();
      // A bare name before the colon was handled above, so what arrives here is a form like (x),
      // a.b or a[0]. The parentheses alone make "(x): int" non-simple, although its target is a
      // Name node.
      s->simple = (e.kind == Kind::Name && (e.flags & kParenthesized) == 0) ? 1 : 0;
    }
    return result(s, Kind::AnnAssign, first, last_token(), std::max({e.depth, annotation.depth, value.depth}));
  }

  Operator op;
  if (aug_operator(type(), &op)) {
    if ((e.flags & kSingleTarget) == 0) return fail();
    advance();
    const N value = at(T::KwYield) ? yield_expr() : star_expressions();
    if (!value) return fail();
    set_context(e.node, ExprContext::Store);
    AugAssign* s = make<AugAssign>();
    if (s != nullptr) {
      s->target = e.expr();
      s->op = op;
      s->value = value.expr();
    }
    return result(s, Kind::AugAssign, first, last_token(), std::max(e.depth, value.depth));
  }

  // Each right-hand side is a value until another '=' shows that it was a target. For "a = b = 1",
  // a is pushed first; b is read, found to be followed by '=', and becomes e for the next round,
  // where it is checked and pushed; 1 is followed by no '=' and becomes the value. The last
  // expression therefore never gets the Store context.
  if (at(T::Equal)) {
    const std::size_t mark = mark_items();
    N value;
    for (;;) {
      if ((e.flags & kStarTarget) == 0) {
        drop_items(mark);
        return fail();
      }
      set_context(e.node, ExprContext::Store);
      push_item(e);
      advance();  // '='
      const N rhs = at(T::KwYield) ? yield_expr() : star_expressions();
      if (!rhs) {
        drop_items(mark);
        return fail();
      }
      if (at(T::Equal)) {
        e = rhs;
        continue;
      }
      value = rhs;
      break;
    }
    // The depth has to be read before take_items() removes the targets from the stack.
    const std::int32_t depth = std::max(items_depth(mark), value.depth);
    const Seq<Expr> targets = take_items<Expr>(mark);
    Assign* s = make<Assign>();
    if (s != nullptr) {
      s->targets = targets;
      s->value = value.expr();
    }
    return result(s, Kind::Assign, first, last_token(), depth);
  }

  ExprStmt* s = make<ExprStmt>();
  if (s != nullptr) s->value = e.expr();
  return result(s, Kind::Expr, e.first, e.last, e.depth);
}

N Parser::return_stmt() {
  const std::int32_t first = pos_;
  advance();
  N value;
  // The star is tested separately so that "return *a, b" is read as a value. For a bare return
  // nothing is consumed, the value stays null, and simple_stmts() checks what follows.
  if (starts_expression() || at(T::Star)) {
    value = star_expressions();
    if (!value) return fail();
  }
  Return* s = make<Return>();
  if (s != nullptr) s->value = value.expr();
  return result(s, Kind::Return, first, last_token(), value.depth);
}

N Parser::raise_stmt() {
  const std::int32_t first = pos_;
  advance();
  N exc;
  N cause;
  // The cause is looked for only after an exception. In "raise from x" the "from" is left unread,
  // and the line fails in simple_stmts(), which expects a semicolon or Newline there.
  if (starts_expression()) {
    exc = expression();
    if (!exc) return fail();
    if (accept(T::KwFrom)) {
      cause = expression();
      if (!cause) return fail();
    }
  }
  Raise* s = make<Raise>();
  if (s != nullptr) {
    s->exc = exc.expr();
    s->cause = cause.expr();
  }
  return result(s, Kind::Raise, first, last_token(), std::max(exc.depth, cause.depth));
}

// Global and Nonlocal share one node type and differ only in kind. At least one name is required,
// and a trailing comma fails because the loop then expects another name.
N Parser::global_stmt() {
  const std::int32_t first = pos_;
  const Kind kind = at(T::KwGlobal) ? Kind::Global : Kind::Nonlocal;
  advance();
  std::vector<Identifier> names;
  for (;;) {
    if (!at(T::Name)) return fail();
    names.push_back(identifier(tok()));
    advance();
    if (!accept(T::Comma)) break;
  }
  Global* s = make<Global>();
  if (s != nullptr) {
    s->kind = kind;
    // The names were gathered in a local vector because their number was not known; the arena
    // array is what lives on with the node.
    Identifier* arr = arena_->array<Identifier>(names.size());
    std::copy(names.begin(), names.end(), arr);
    s->names = arr;
    s->count = static_cast<std::uint32_t>(names.size());
  }
  return result(s, kind, first, last_token(), 0);
}

N Parser::del_stmt() {
  const std::int32_t first = pos_;
  advance();
  const std::size_t mark = mark_items();
  for (;;) {
    const N t = expression();
    if (!t || (t.flags & kDelTarget) == 0) {
      drop_items(mark);
      return fail();
    }
    set_context(t.node, ExprContext::Del);
    push_item(t);
    if (!accept(T::Comma)) break;
    // Permits a trailing comma: in "del a, b," nothing that starts an expression follows, so the
    // list ends there.
    if (!starts_expression()) break;
  }
  // The end of the statement is checked here, so that leftovers after the targets, as in "del a
  // b", fail the rule and drop the targets already pushed.
  if (!at(T::Semi) && !at(T::Newline)) {
    drop_items(mark);
    return fail();
  }
  const std::int32_t depth = items_depth(mark);
  const Seq<Expr> targets = take_items<Expr>(mark);
  Delete* s = make<Delete>();
  if (s != nullptr) s->targets = targets;
  return result(s, Kind::Delete, first, last_token(), depth);
}

N Parser::assert_stmt() {
  const std::int32_t first = pos_;
  advance();
  const N test = expression();
  if (!test) return fail();
  N msg;
  if (accept(T::Comma)) {
    msg = expression();
    if (!msg) return fail();
  }
  Assert* s = make<Assert>();
  if (s != nullptr) {
    s->test = test.expr();
    s->msg = msg.expr();
  }
  return result(s, Kind::Assert, first, last_token(), std::max(test.depth, msg.depth));
}

// dotted_name ['as' NAME] as an alias node; the dotted name joined without
// the spaces the source may hold around its dots.
N Parser::dotted_name(bool with_as) {
  const std::int32_t first = pos_;
  if (!at(T::Name)) return fail();
  std::string joined;
  Identifier single = identifier(tok());
  bool dotted = false;
  advance();
  // A dot is taken only together with a name after it, so a dangling dot stays unread and makes
  // the caller fail. The joined string is started only when a first dot turns up; a plain name
  // needs no joining.
  while (at(T::Dot) && peek_type(1) == T::Name) {
    if (build_) {
      if (!dotted) joined.assign(single);
      joined.push_back('.');
      joined.append(identifier(tok_at(pos_ + 1)));
    }
    dotted = true;
    advance();
    advance();
  }
  Identifier asname;
  if (with_as && accept(T::KwAs)) {
    if (!at(T::Name)) return fail();
    asname = identifier(tok());
    advance();
  }
  Alias* a = make<Alias>();
  if (a != nullptr) {
    // `joined` dies with this call, so the dotted form must be copied into the arena.
    a->name = dotted ? arena_->copy(joined) : single;
    a->asname = asname;
  }
  return result(a, Kind::alias, first, last_token(), 0);
}

N Parser::import_name() {
  const std::int32_t first = pos_;
  advance();
  const std::size_t mark = mark_items();
  for (;;) {
    const N a = dotted_name(true);
    if (!a) {
      drop_items(mark);
      return fail();
    }
    push_item(a);
    if (!accept(T::Comma)) break;
  }
  const std::int32_t depth = items_depth(mark);
  const Seq<Alias> names = take_items<Alias>(mark);
  Import* s = make<Import>();
  if (s != nullptr) s->names = names;
  return result(s, Kind::Import, first, last_token(), depth);
}

N Parser::import_from() {
  const std::int32_t first = pos_;
  advance();
  int level = 0;
  // Three dots in a row arrive as one Ellipsis token, so it counts for three levels. "from ....
  // import x" is Ellipsis plus Dot, which gives level 4.
  for (;;) {
    if (accept(T::Dot)) {
      level += 1;
    } else if (accept(T::Ellipsis)) {
      level += 3;
    } else {
      break;
    }
  }
  Identifier module;
  // "from . import x" has no module name, and then module stays empty. Without at least one
  // leading dot the name is mandatory.
  if (at(T::Name)) {
    const N m = dotted_name(false);
    if (!m) return fail();
    // The alias node serves here only to carry the name out of dotted_name(); it is not linked
    // into the statement. It is null when no tree is being built.
    if (m.node != nullptr) module = static_cast<Alias*>(m.node)->name;
  } else if (level == 0) {
    return fail();
  }
  if (!accept(T::KwImport)) return fail();
  const std::size_t mark = mark_items();
  if (at(T::Star)) {
    const std::int32_t star = pos_;
    advance();
    Alias* a = make<Alias>();
    if (a != nullptr) a->name = text(tok_at(star));
    push_item(result(a, Kind::alias, star, star, 0));
  } else {
    const bool parens = accept(T::LPar);
    for (;;) {
      const std::int32_t name_first = pos_;
      if (!at(T::Name)) {
        drop_items(mark);
        return fail();
      }
      const Identifier name = identifier(tok());
      advance();
      Identifier asname;
      if (accept(T::KwAs)) {
        if (!at(T::Name)) {
          drop_items(mark);
          return fail();
        }
        asname = identifier(tok());
        advance();
      }
      Alias* a = make<Alias>();
      if (a != nullptr) {
        a->name = name;
        a->asname = asname;
      }
      push_item(result(a, Kind::alias, name_first, last_token(), 0));
      if (!accept(T::Comma)) break;
      // A trailing comma is allowed just before the closing parenthesis. An empty pair of
      // parentheses still fails, since the loop demands a name first.
      if (parens && at(T::RPar)) break;
      if (!parens && !at(T::Name)) {
        // a trailing comma needs parentheses
        drop_items(mark);
        return fail();
      }
    }
    if (parens && !accept(T::RPar)) {
      drop_items(mark);
      return fail();
    }
  }
  const std::int32_t depth = items_depth(mark);
  const Seq<Alias> names = take_items<Alias>(mark);
  ImportFrom* s = make<ImportFrom>();
  if (s != nullptr) {
    s->module = module;
    s->names = names;
    s->level = level;
  }
  return result(s, Kind::ImportFrom, first, last_token(), depth);
}

// The caller has already seen that both this token and the next are names, so neither is checked
// again.
N Parser::type_alias() {
  const std::int32_t first = pos_;
  advance();  // "type"
  const N name = name_node(pos_, ExprContext::Store);
  advance();
  const std::size_t mark = mark_items();
  std::int32_t params_depth = 0;
  if (at(T::LSqb)) {
    // The parameters stay on the item stack while the value is parsed. That works because nested
    // rules take or drop only what lies above their own mark.
    const N tp = type_params();
    if (!tp) {
      drop_items(mark);
      return fail();
    }
    params_depth = tp.depth;
  }
  if (!accept(T::Equal)) {
    drop_items(mark);
    return fail();
  }
  const N value = expression();
  if (!value) {
    drop_items(mark);
    return fail();
  }
  const Seq<TypeParam> params = take_items<TypeParam>(mark);
  TypeAlias* s = make<TypeAlias>();
  if (s != nullptr) {
    s->name = name.expr();
    s->type_params = params;
    s->value = value.expr();
  }
  return result(s, Kind::TypeAlias, first, last_token(), std::max({name.depth, params_depth, value.depth}));
}

// ---- compound statements -----------------------------------------------------------

N Parser::compound_stmt() {
  switch (type()) {
    case T::At:
      return decorated();
    case T::KwDef:
      return function_def(pos_, mark_items(), 0);
    case T::KwAsync: {
      const std::int32_t first = pos_;
      const T next = peek_type(1);
      // function_def() consumes "async" itself, whereas with_stmt() and for_stmt() expect to start
      // at their own keyword, so it is skipped for them. In all three cases `first` still points
      // at "async", where the statement's span has to begin.
      if (next == T::KwDef) return function_def(first, mark_items(), 0);
      if (next == T::KwWith) {
        advance();
        return with_stmt(first, true);
      }
      if (next == T::KwFor) {
        advance();
        return for_stmt(first, true);
      }
      return fail();
    }
    case T::KwIf:
      return if_stmt();
    case T::KwClass:
      return class_def(pos_, mark_items(), 0);
    case T::KwWith:
      return with_stmt(pos_, false);
    case T::KwFor:
      return for_stmt(pos_, false);
    case T::KwTry:
      return try_stmt();
    case T::KwWhile:
      return while_stmt();
    default:
      return fail();
  }
}

// Setting ok is what tells a parsed block from the Block{} returned on failure.
Parser::Block Parser::take_block(std::size_t mark) {
  Block b;
  b.depth = items_depth(mark);
  b.stmts = take_items<Stmt>(mark);
  b.ok = true;
  return b;
}

// Reads the body after a colon, either an indented suite or simple statements on the same line, as
// in "if x: a; b". Statements nest through here, so the guard bounds the recursion. On failure the
// stack is back at its mark, so callers drop only the items they pushed themselves.
Parser::Block Parser::block() {
  Nesting guard(*this);
  const std::size_t mark = mark_items();
  if (accept(T::Newline)) {
    if (!accept(T::Indent)) return Block{};
    if (!statements_until(T::Dedent, mark) || at(T::EndMarker)) {
      drop_items(mark);
      return Block{};
    }
    advance();  // DEDENT
    return take_block(mark);
  }
  if (!simple_stmts(mark)) {
    drop_items(mark);
    return Block{};
  }
  return take_block(mark);
}

Parser::Block Parser::else_block() {
  advance();  // 'else'
  if (!accept(T::Colon)) return Block{};
  return block();
}

// The decorators stay on the stack, and their mark passes to function_def() or class_def(), which
// from then on must take or drop them. Their depth is measured now, before type parameters are
// pushed above them. The definition gets pos_ as its first token, so its span starts at "def",
// "async" or "class" and not at the '@'.
N Parser::decorated() {
  const std::size_t mark = mark_items();
  while (accept(T::At)) {
    const N d = named_expression();
    if (!d || !accept(T::Newline)) {
      drop_items(mark);
      return fail();
    }
    push_item(d);
  }
  const std::int32_t depth = items_depth(mark);
  if (at(T::KwDef) || (at(T::KwAsync) && peek_type(1) == T::KwDef)) return function_def(pos_, mark, depth);
  if (at(T::KwClass)) return class_def(pos_, mark, depth);
  drop_items(mark);
  return fail();
}

N Parser::function_def(std::int32_t first, std::size_t decorators, std::int32_t decorators_depth) {
  const bool is_async = accept(T::KwAsync);
  if (!accept(T::KwDef) || !at(T::Name)) {
    drop_items(decorators);
    return fail();
  }
  const Identifier name = identifier(tok());
  advance();
  // The stack now holds the decorators from `decorators` up and the type parameters from here up.
  // Dropping back to `decorators` on failure therefore clears both.
  const std::size_t params_mark = mark_items();
  std::int32_t params_depth = 0;
  if (at(T::LSqb)) {
    const N tp = type_params();
    if (!tp) {
      drop_items(decorators);
      return fail();
    }
    params_depth = tp.depth;
  }
  if (!accept(T::LPar)) {
    drop_items(decorators);
    return fail();
  }
  const N args = parameters(false, T::RPar);
  if (!args || !accept(T::RPar)) {
    drop_items(decorators);
    return fail();
  }
  N returns;
  if (accept(T::RArrow)) {
    returns = expression();
    if (!returns) {
      drop_items(decorators);
      return fail();
    }
  }
  if (!accept(T::Colon)) {
    drop_items(decorators);
    return fail();
  }
  const Block body = block();
  if (!body.ok) {
    drop_items(decorators);
    return fail();
  }
  // The order matters: the type parameters lie on top and must be taken first, or taking the
  // decorators would sweep them up as expressions.
  const Seq<TypeParam> type_params_seq = take_items<TypeParam>(params_mark);
  const Seq<Expr> decorator_list = take_items<Expr>(decorators);
  const Kind kind = is_async ? Kind::AsyncFunctionDef : Kind::FunctionDef;
  FunctionDef* f = make<FunctionDef>();
  if (f != nullptr) {
    f->kind = kind;
    f->name = name;
    f->args = static_cast<Arguments*>(args.node);
    f->body = body.stmts;
    f->decorator_list = decorator_list;
    f->returns = returns.expr();
    f->type_params = type_params_seq;
  }
  return result(f, kind, first, last_nonws_token(),
                std::max({args.depth, body.depth, decorators_depth, returns.depth, params_depth}));
}

N Parser::class_def(std::int32_t first, std::size_t decorators, std::int32_t decorators_depth) {
  advance();  // 'class'
  if (!at(T::Name)) {
    drop_items(decorators);
    return fail();
  }
  const Identifier name = identifier(tok());
  advance();
  const std::size_t params_mark = mark_items();
  std::int32_t params_depth = 0;
  if (at(T::LSqb)) {
    const N tp = type_params();
    if (!tp) {
      drop_items(decorators);
      return fail();
    }
    params_depth = tp.depth;
  }
  N bases_call;
  if (at(T::LPar)) {
    // The bases read like the arguments of a call, without a generator.
    N dummy;
    dummy.first = pos_;
    bases_call = call(dummy, false);
    if (!bases_call) {
      drop_items(decorators);
      return fail();
    }
  }
  if (!accept(T::Colon)) {
    drop_items(decorators);
    return fail();
  }
  const Block body = block();
  if (!body.ok) {
    drop_items(decorators);
    return fail();
  }
  const Seq<TypeParam> type_params_seq = take_items<TypeParam>(params_mark);
  const Seq<Expr> decorator_list = take_items<Expr>(decorators);
  ClassDef* c = make<ClassDef>();
  if (c != nullptr) {
    c->name = name;
    if (bases_call.node != nullptr) {
      const Call* call_node = static_cast<const Call*>(bases_call.node);
      c->bases = call_node->args;
      c->keywords = call_node->keywords;
    }
    c->body = body.stmts;
    c->decorator_list = decorator_list;
    c->type_params = type_params_seq;
  }
  // The bases count one level below the class, not two.
  const std::int32_t bases_depth = bases_call ? bases_call.depth - 1 : 0;
  return result(c, Kind::ClassDef, first, last_nonws_token(),
                std::max({bases_depth, body.depth, decorators_depth, params_depth}));
}

N Parser::if_stmt() {
  struct Clause {
    std::int32_t first;
    N test;
    Block body;
  };
  // Clauses are collected in a loop and linked afterwards, so a long elif chain does not recurse.
  // Nodes are made from the last clause to the first because each one needs its finished else
  // part.
  std::vector<Clause> clauses;
  do {
    Clause c;
    c.first = pos_;
    advance();  // 'if' / 'elif'
    c.test = named_expression();
    if (!c.test || !accept(T::Colon)) return fail();
    c.body = block();
    if (!c.body.ok) return fail();
    clauses.push_back(c);
  } while (at(T::KwElif));
  Block orelse;
  // A missing else is a valid, empty block, hence ok is set by hand.
  orelse.ok = true;
  if (at(T::KwElse)) {
    orelse = else_block();
    if (!orelse.ok) return fail();
  }
  const std::int32_t last = last_nonws_token();
  N chain;
  // With "if a", "elif b" and "else", the first round builds the If for b with the else statements
  // as its orelse; the second builds the If for a with that node as its single orelse statement.
  // Both end at the same token, the last of the whole chain. The depth grows by at least one per
  // round.
  for (std::size_t i = clauses.size(); i-- > 0;) {
    const Clause& c = clauses[i];
    If* s = make<If>();
    std::int32_t else_depth = orelse.depth;
    if (s != nullptr) {
      s->test = c.test.expr();
      s->body = c.body.stmts;
      s->orelse = orelse.stmts;
    }
    chain = result(s, Kind::If, c.first, last, std::max({c.test.depth, c.body.depth, else_depth}));
    // This if becomes the whole else part of the clause before it.
    orelse = Block{};
    orelse.ok = true;
    orelse.depth = chain.depth;
    if (s != nullptr) {
      Stmt** one = arena_->array<Stmt*>(1);
      one[0] = s;
      orelse.stmts.items = one;
      orelse.stmts.count = 1;
    }
  }
  return chain;
}

N Parser::while_stmt() {
  const std::int32_t first = pos_;
  advance();
  const N test = named_expression();
  if (!test || !accept(T::Colon)) return fail();
  const Block body = block();
  if (!body.ok) return fail();
  Block orelse;
  if (at(T::KwElse)) {
    orelse = else_block();
    if (!orelse.ok) return fail();
  }
  While* s = make<While>();
  if (s != nullptr) {
    s->test = test.expr();
    s->body = body.stmts;
    s->orelse = orelse.stmts;
  }
  return result(s, Kind::While, first, last_nonws_token(), std::max({test.depth, body.depth, orelse.depth}));
}

N Parser::for_stmt(std::int32_t first, bool is_async) {
  advance();  // 'for'
  // The target needs its own rule: read as a general expression, "x in y" would be one comparison
  // and no "in" would be left to accept.
  const N target = star_targets();
  if (!target || !accept(T::KwIn)) return fail();
  const N iter = star_expressions();
  if (!iter || !accept(T::Colon)) return fail();
  const Block body = block();
  if (!body.ok) return fail();
  Block orelse;
  if (at(T::KwElse)) {
    orelse = else_block();
    if (!orelse.ok) return fail();
  }
  const Kind kind = is_async ? Kind::AsyncFor : Kind::For;
  For* s = make<For>();
  if (s != nullptr) {
    s->kind = kind;
    s->target = target.expr();
    s->iter = iter.expr();
    s->body = body.stmts;
    s->orelse = orelse.stmts;
  }
  return result(s, kind, first, last_nonws_token(),
                std::max({target.depth, iter.depth, body.depth, orelse.depth}));
}

N Parser::with_item() {
  const N context = expression();
  if (!context) return fail();
  N target;
  if (accept(T::KwAs)) {
    target = target_element();
    if (!target || (target.flags & kStarTarget) == 0) return fail();
    // The target must be followed by something that can end an item. Otherwise only the front part
    // of a longer expression would have been taken as the target.
    if (!at(T::Comma) && !at(T::RPar) && !at(T::Colon)) return fail();
    set_context(target.node, ExprContext::Store);
  }
  WithItem* w = make<WithItem>();
  if (w != nullptr) {
    w->context_expr = context.expr();
    w->optional_vars = target.expr();
  }
  N n = result(w, Kind::withitem, context.first, last_token(), std::max(context.depth, target.depth));
  // A withitem carries no positions in Python's tree, so those set by result() are cleared. The N
  // keeps its token range.
  if (w != nullptr) w->lineno = w->col_offset = w->end_lineno = w->end_col_offset = 0;
  return n;
}

// '(' with_item (',' with_item)* [','] ')' ':'
bool Parser::with_items_parenthesized(std::size_t mark) {
  advance();  // '('
  for (;;) {
    const N item = with_item();
    if (!item) return false;
    push_item(item);
    if (!accept(T::Comma)) break;
    if (at(T::RPar)) break;
  }
  (void)mark;
  // The colon is part of the test. In "with (a, b) as c:" the parentheses close but "as" follows,
  // so this reading fails and the caller falls back to one item whose context is the tuple. On
  // failure neither the position nor the items are restored here.
  return accept(T::RPar) && accept(T::Colon);
}

bool Parser::with_items(std::size_t) {
  for (;;) {
    const N item = with_item();
    if (!item) return false;
    push_item(item);
    if (!accept(T::Comma)) break;
  }
  return accept(T::Colon);
}

N Parser::with_stmt(std::int32_t first, bool is_async) {
  advance();  // 'with'
  const std::size_t mark = mark_items();
  bool ok = false;
  // The parenthesized list is tried first, so "with (a, b):" gives two items and not one tuple. If
  // that fails, both the position and the item stack are reset before the plain form is read from
  // the same parenthesis.
  if (at(T::LPar)) {
    const std::int32_t save = pos_;
    ok = with_items_parenthesized(mark);
    if (!ok) {
      pos_ = save;
      drop_items(mark);
    }
  }
  if (!ok && !with_items(mark)) {
    drop_items(mark);
    return fail();
  }
  const std::int32_t items_d = items_depth(mark);
  const Block body = block();
  if (!body.ok) {
    drop_items(mark);
    return fail();
  }
  const Seq<WithItem> items = take_items<WithItem>(mark);
  const Kind kind = is_async ? Kind::AsyncWith : Kind::With;
  With* s = make<With>();
  if (s != nullptr) {
    s->kind = kind;
    s->items = items;
    s->body = body.stmts;
  }
  return result(s, kind, first, last_nonws_token(), std::max(items_d, body.depth));
}

N Parser::except_block(bool star) {
  const std::int32_t first = pos_;
  advance();  // 'except'
  if (star) advance();  // '*'
  N type_expr;
  Identifier name;
  // A bare "except:" is accepted, but "except*" must name a type. "as" is looked for only after a
  // type, so a name cannot stand alone, and since just one expression is read, "except A, B:"
  // fails at the comma.
  if (!at(T::Colon)) {
    type_expr = expression();
    if (!type_expr) return fail();
    if (accept(T::KwAs)) {
      if (!at(T::Name)) return fail();
      name = identifier(tok());
      advance();
    }
  } else if (star) {
    return fail();
  }
  if (!accept(T::Colon)) return fail();
  const Block body = block();
  if (!body.ok) return fail();
  ExceptHandler* h = make<ExceptHandler>();
  if (h != nullptr) {
    h->type = type_expr.expr();
    h->name = name;
    h->body = body.stmts;
  }
  return result(h, Kind::ExceptHandler, first, last_nonws_token(), std::max(type_expr.depth, body.depth));
}

N Parser::try_stmt() {
  const std::int32_t first = pos_;
  advance();
  if (!accept(T::Colon)) return fail();
  const Block body = block();
  if (!body.ok) return fail();
  const std::size_t mark = mark_items();
  bool star = false;
  if (at(T::KwExcept)) {
    // The first clause decides between Try and TryStar, and every later clause must agree; mixing
    // "except" and "except*" fails the whole statement.
    star = peek_type(1) == T::Star;
    while (at(T::KwExcept)) {
      if ((peek_type(1) == T::Star) != star) {
        drop_items(mark);
        return fail();
      }
      const N h = except_block(star);
      if (!h) {
        drop_items(mark);
        return fail();
      }
      push_item(h);
    }
  } else if (!at(T::KwFinally)) {
    return fail();
  }
  const std::int32_t handlers_depth = items_depth(mark);
  Block orelse;
  if (at(T::KwElse)) {
    // An unchanged mark means that no handler was pushed, which happens in the form with only
    // "finally". There is nothing to drop in that case.
    if (mark_items() == mark) {
      return fail();  // else needs an except clause
    }
    orelse = else_block();
    if (!orelse.ok) {
      drop_items(mark);
      return fail();
    }
  }
  Block finalbody;
  if (at(T::KwFinally)) {
    advance();
    if (!accept(T::Colon)) {
      drop_items(mark);
      return fail();
    }
    finalbody = block();
    if (!finalbody.ok) {
      drop_items(mark);
      return fail();
    }
  }
  // The handlers have stayed on the stack while the else and finally blocks were parsed above
  // them; each block has taken its own statements off, so only handlers remain here.
  const Seq<ExceptHandler> handlers = take_items<ExceptHandler>(mark);
  const Kind kind = star ? Kind::TryStar : Kind::Try;
  Try* s = make<Try>();
  if (s != nullptr) {
    s->kind = kind;
    s->body = body.stmts;
    s->handlers = handlers;
    s->orelse = orelse.stmts;
    s->finalbody = finalbody.stmts;
  }
  return result(s, kind, first, last_nonws_token(),
                std::max({body.depth, handlers_depth, orelse.depth, finalbody.depth}));
}

}  // namespace brindlecoast::service::optimizer::pyast::detail
