// Expressions, calls, subscripts, displays, comprehensions and targets.

#include <algorithm>

#include "brindlecoast/service/optimizer/pyast/parser.hpp"

namespace brindlecoast::service::optimizer::pyast::detail {

namespace {

// Flags of a List or Tuple from those of its elements.
struct SequenceFlags {
  // Both start true and are ANDed with the elements, so one unsuitable element rules the sequence
  // out for good. For `a, f()` the name keeps both bits set, then the call, which carries no
  // flags, clears them.
  bool star = true;
  bool del = true;
  void add(const N& e) {
    star = star && (e.flags & kStarTarget) != 0;
    del = del && (e.flags & kDelTarget) != 0;
  }
  // kSingleTarget is left out on purpose of the result: a tuple or list may be unpacked into or
  // deleted, but it never counts as a single Name, Attribute or Subscript.
  std::uint8_t flags() const {
    return static_cast<std::uint8_t>((star ? kStarTarget : 0) | (del ? kDelTarget : 0));
  }
};

// Shared by Name, Attribute and Subscript results, the three kinds that can be assigned to,
// deleted and used as a single target.
constexpr std::uint8_t kNameFlags = kStarTarget | kDelTarget | kSingleTarget;

}  // namespace

// Decides from one token whether an expression can begin here, which is how an optional operand or
// a trailing comma is recognised without trying to parse. `*` is not in the set, so
// star_expressions, yield_expr and star_targets, which also allow a starred element, test for it
// themselves.
bool Parser::starts_expression() const noexcept {
  switch (type()) {
    case T::Name:
    case T::Number:
    case T::String:
    case T::FStringStart:
    case T::LPar:
    case T::LSqb:
    case T::LBrace:
    case T::Minus:
    case T::Plus:
    case T::Tilde:
    case T::KwNot:
    case T::KwAwait:
    case T::KwLambda:
    case T::KwNone:
    case T::KwTrue:
    case T::KwFalse:
    case T::Ellipsis:
      return true;
    default:
      return false;
  }
}

// The flags and kind go into the N even when no node is built, because later decisions about
// targets read the N and must come out the same when recognising.
N Parser::name_node(std::int32_t tok_index, ExprContext ctx) {
  Name* n = make<Name>();
  if (n != nullptr) {
    n->id = identifier(tok_at(tok_index));
    n->ctx = ctx;
  }
  return result(n, Kind::Name, tok_index, tok_index, 0, kNameFlags);
}

// The result has no target flags, so `None` or `...` is refused wherever star_targets checks them.
N Parser::constant_node(ConstantKind kind, std::int32_t tok_index) {
  Constant* c = make<Constant>();
  if (c != nullptr) c->value_kind = kind;
  return result(c, Kind::Constant, tok_index, tok_index, 0);
}

// The range runs from the operator to the operand's last token, which includes a closing
// parenthesis: `-(a)` covers all four tokens, although the operand's node is just the name.
N Parser::unary_node(UnaryOperator op, std::int32_t op_tok, const N& operand) {
  UnaryOp* u = make<UnaryOp>();
  if (u != nullptr) {
    u->op = op;
    u->operand = operand.expr();
  }
  return result(u, Kind::UnaryOp, op_tok, operand.last, operand.depth);
}

// The outer edges come from the operands' N, not their nodes, so `(a) + b` starts at the
// parenthesis.
N Parser::binop_node(const N& left, Operator op, const N& right) {
  BinOp* b = make<BinOp>();
  if (b != nullptr) {
    b->left = left.expr();
    b->op = op;
    b->right = right.expr();
  }
  return result(b, Kind::BinOp, left.first, right.last, std::max(left.depth, right.depth));
}

// Expressions are read before it is known that they are targets, so their context is changed
// afterwards, in place. When recognising there is no node and nothing to change. Callers check the
// target flags first, since a kind not listed here is passed over silently.
void Parser::set_context(Node* n, ExprContext ctx) {
  if (n == nullptr) return;
  switch (n->kind) {
    case Kind::Name:
      static_cast<Name*>(n)->ctx = ctx;
      return;
    case Kind::Attribute:
      // The object keeps its own context: in `a.b = 1` the attribute is stored to, but `a` is
      // still loaded. The same holds for the value and index of a Subscript.
      static_cast<Attribute*>(n)->ctx = ctx;
      return;
    case Kind::Subscript:
      static_cast<Subscript*>(n)->ctx = ctx;
      return;
    case Kind::Starred: {
      auto* s = static_cast<Starred*>(n);
      s->ctx = ctx;
      set_context(s->value, ctx);
      return;
    }
    case Kind::List:
    case Kind::Tuple: {
      auto* s = static_cast<Sequence*>(n);
      s->ctx = ctx;
      // Nested targets are reached by recursion, so `a, (b, *c)` marks both tuples, the Starred
      // and all three names.
      for (Expr* e : s->elts) set_context(e, ctx);
      return;
    }
    default:
      return;
  }
}

// ---- expression levels --------------------------------------------------------------

N Parser::expression() {
  // Fast path: a lone name or literal that nothing can continue (the common
  // argument, element and operand) is the whole expression.
  switch (type()) {
    case T::Name:
    case T::Number:
    case T::KwNone:
    case T::KwTrue:
    case T::KwFalse:
      // None of these tokens can extend an operand, so in `f(x, 1)` both arguments go straight to
      // atom(), without the nesting guard or the walk through the precedence levels. Tokens such
      // as `.` or `(` must stay off this list, or the rest of the expression would be left unread.
      switch (peek_type(1)) {
        case T::Comma:
        case T::RPar:
        case T::RSqb:
        case T::RBrace:
        case T::Newline:
        case T::Semi:
        case T::Equal:
        case T::Colon:
          return atom();
        default:
          break;
      }
      break;
    default:
      break;
  }
  // One guard covers the whole chain: `a if b else c if d else e` and `lambda: lambda: x` go round
  // the loop below instead of recursing, so their length does not count as nesting.
  Nesting guard(*this);
  struct Frame {
    bool lambda;
    // The `lambda` token, or the first token of the conditional's body with its parentheses.
    std::int32_t first;
    N a;  // lambda: arguments; conditional: body
    N b;  // conditional: test
  };
  std::vector<Frame> frames;
  const std::int32_t start = pos_;
  N value;
  // Each round reads either a lambda head or one `body if test else` and saves it as a frame; the
  // operand that ends the chain becomes the value. For `a if b else lambda x: c` the frames are
  // the conditional and then the lambda, and the value is `c`.
  for (;;) {
    if (at(T::KwLambda)) {
      Frame f;
      f.lambda = true;
      f.first = pos_;
      advance();
      std::int32_t unused = 0;
      f.a = lambda_params(&unused);
      if (!f.a || !accept(T::Colon)) {
        pos_ = start;
        return fail();
      }
      frames.push_back(f);
      continue;
    }
    // The body and test of a conditional are disjunctions, so an unparenthesised conditional or
    // lambda can appear just after `else` or a lambda's colon.
    const N d = disjunction();
    if (!d) {
      pos_ = start;
      return fail();
    }
    if (at(T::KwIf)) {
      const std::int32_t if_pos = pos_;
      advance();
      const N test = disjunction();
      if (test && accept(T::KwElse)) {
        Frame f;
        f.lambda = false;
        f.first = d.first;
        f.a = d;
        f.b = test;
        frames.push_back(f);
        continue;
      }
      // Without its else part the `if` belongs to the caller.
      pos_ = if_pos;
    }
    value = d;
    break;
  }
  // The last frame is the innermost, so folding runs backwards and each result becomes the body or
  // else part of the frame before it. In the example above the Lambda around `c` is made first and
  // then becomes the IfExp's `orelse`.
  for (std::size_t i = frames.size(); i-- > 0;) {
    const Frame& f = frames[i];
    if (f.lambda) {
      Lambda* l = make<Lambda>();
      if (l != nullptr) {
        l->args = static_cast<Arguments*>(f.a.node);
        l->body = value.expr();
      }
      value = result(l, Kind::Lambda, f.first, value.last, std::max(f.a.depth, value.depth));
    } else {
      IfExp* e = make<IfExp>();
      if (e != nullptr) {
        e->test = f.b.expr();
        e->body = f.a.expr();
        e->orelse = value.expr();
      }
      value = result(e, Kind::IfExp, f.first, value.last, std::max({f.a.depth, f.b.depth, value.depth}));
    }
  }
  return value;
}

// Two tokens of lookahead are enough, because the target of `:=` must be a bare name. It is
// created with Store context at once, so no later set_context is needed.
N Parser::named_expression() {
  if (at(T::Name) && peek_type(1) == T::ColonEqual) {
    const std::int32_t first = pos_;
    const N target = name_node(pos_, ExprContext::Store);
    advance();
    advance();
    const N value = expression();
    if (!value) {
      pos_ = first;
      return fail();
    }
    NamedExpr* n = make<NamedExpr>();
    if (n != nullptr) {
      n->target = target.expr();
      n->value = value.expr();
    }
    return result(n, Kind::NamedExpr, first, value.last, std::max(target.depth, value.depth));
  }
  const N e = expression();
  // A `:=` still waiting here follows something other than a bare name, as in `a.b := 1` or `(x)
  // := 1`, and is refused.
  if (!e || at(T::ColonEqual)) return fail();
  return e;
}

N Parser::star_expression() {
  if (at(T::Star)) {
    const std::int32_t first = pos_;
    advance();
    // The operand is read from the `|` level down, so `*a | b` stars the whole union, while in `*a
    // or b` the `or` stays unread.
    const N v = binary(1);
    if (!v) {
      pos_ = first;
      return fail();
    }
    Starred* s = make<Starred>();
    if (s != nullptr) s->value = v.expr();
    // A starred element can be unpacked into if its operand can, but it never gets kDelTarget.
    // This is what makes `a, *b` acceptable to star_targets while its del flag stays clear.
    return result(s, Kind::Starred, first, v.last, v.depth, (v.flags & kStarTarget) ? kStarTarget : 0);
  }
  return expression();
}

N Parser::star_named_expression() {
  if (at(T::Star)) return star_expression();
  return named_expression();
}

N Parser::star_expressions() {
  const std::int32_t first = pos_;
  const N e = star_expression();
  if (!e) return fail();
  // Without a comma the expression is passed through unchanged, flags included. The comma makes
  // the tuple, so `x,` becomes a tuple of one.
  if (!at(T::Comma)) return e;
  // The scratch stack is shared by all rules. Nested rules take or drop what they pushed before
  // they return successfully, so everything above this mark belongs to this tuple when it is
  // taken.
  const std::size_t mark = mark_items();
  SequenceFlags sf;
  sf.add(e);
  push_item(e);
  while (accept(T::Comma)) {
    // A comma with no element after it is a trailing one: it has been consumed and ends the list.
    if (!starts_expression() && !at(T::Star)) break;
    const N n = star_expression();
    if (!n) {
      drop_items(mark);
      pos_ = first;
      return fail();
    }
    sf.add(n);
    push_item(n);
  }
  // The depth has to be read before take_items, which removes the elements from the stack. The
  // same order is kept wherever a list is taken.
  const std::int32_t depth = items_depth(mark);
  const Seq<Expr> elts = take_items<Expr>(mark);
  Sequence* t = make<Sequence>();
  if (t != nullptr) {
    t->kind = Kind::Tuple;
    t->elts = elts;
  }
  // The last token may be the trailing comma, so `a, b,` covers four tokens.
  return result(t, Kind::Tuple, first, last_token(), depth, sf.flags());
}

// The caller must already have seen `yield`, as the token is skipped without a test.
N Parser::yield_expr() {
  const std::int32_t first = pos_;
  advance();  // 'yield'
  if (accept(T::KwFrom)) {
    const N v = expression();
    if (!v) {
      pos_ = first;
      return fail();
    }
    UnaryExpr* y = make<UnaryExpr>();
    if (y != nullptr) {
      y->kind = Kind::YieldFrom;
      y->value = v.expr();
    }
    return result(y, Kind::YieldFrom, first, v.last, v.depth);
  }
  // For a bare `yield` this stays empty, which gives the node a null value and a child depth of
  // zero, and last_token() is then the keyword itself.
  N v;
  if (starts_expression() || at(T::Star)) {
    v = star_expressions();
    if (!v) {
      pos_ = first;
      return fail();
    }
  }
  UnaryExpr* y = make<UnaryExpr>();
  if (y != nullptr) {
    y->kind = Kind::Yield;
    y->value = v.expr();
  }
  return result(y, Kind::Yield, first, last_token(), v.depth);
}

// A lone operand is returned as it is, without a wrapper. A run of `or` becomes one flat node: `a
// or b or c` gives a single BoolOp with three values, not two nested ones.
N Parser::disjunction() {
  const N first = conjunction();
  if (!first || !at(T::KwOr)) return first;
  const std::size_t mark = mark_items();
  push_item(first);
  while (accept(T::KwOr)) {
    const N n = conjunction();
    if (!n) {
      drop_items(mark);
      return fail();
    }
    push_item(n);
  }
  // Taken from the stack now, since the operands are gone once take_items has run.
  const std::int32_t last = items_.back().last;
  const std::int32_t depth = items_depth(mark);
  const Seq<Expr> values = take_items<Expr>(mark);
  BoolOp* b = make<BoolOp>();
  if (b != nullptr) {
    b->op = BoolOperator::Or;
    b->values = values;
  }
  return result(b, Kind::BoolOp, first.first, last, depth);
}

// Sits one level below disjunction, so `a or b and c` hands `b and c` up as the second operand of
// the `or`. The list is flat here too.
N Parser::conjunction() {
  const N first = inversion();
  if (!first || !at(T::KwAnd)) return first;
  const std::size_t mark = mark_items();
  push_item(first);
  while (accept(T::KwAnd)) {
    const N n = inversion();
    if (!n) {
      drop_items(mark);
      return fail();
    }
    push_item(n);
  }
  const std::int32_t last = items_.back().last;
  const std::int32_t depth = items_depth(mark);
  const Seq<Expr> values = take_items<Expr>(mark);
  BoolOp* b = make<BoolOp>();
  if (b != nullptr) {
    b->op = BoolOperator::And;
    b->values = values;
  }
  return result(b, Kind::BoolOp, first.first, last, depth);
}

N Parser::inversion() {
  // prefix_ops_ is shared with factor() and with inversions nested in brackets, so this call works
  // only above the height it found and restores that height on both ways out.
  const std::size_t ops = prefix_ops_.size();
  while (at(T::KwNot)) {
    prefix_ops_.push_back(pos_);
    advance();
  }
  N c = comparison();
  if (!c) {
    prefix_ops_.resize(ops);
    return fail();
  }
  // The operator nearest the operand is applied first: for `not not a` the second token wraps `a`,
  // then the first token wraps that.
  for (std::size_t i = prefix_ops_.size(); i-- > ops;) c = unary_node(UnaryOperator::Not, prefix_ops_[i], c);
  prefix_ops_.resize(ops);
  return c;
}

N Parser::comparison() {
  const N left = binary(1);
  if (!left) return fail();
  // A chain is one node with parallel lists: `a < b <= c` has left `a`, operators Lt and LtE, and
  // comparators `b` and `c`. The operators gather here because items_ holds only N values.
  std::vector<CmpOperator> ops;
  std::size_t mark = 0;
  bool any = false;
  for (;;) {
    CmpOperator op;
    int width = 1;
    switch (type()) {
      case T::EqEqual: op = CmpOperator::Eq; break;
      case T::NotEqual:
        // A NotEqual token carrying kDiamond is not taken as an operator; the comparison ends in
        // front of it.
        if ((tok().flags & kDiamond) != 0) goto done;
        op = CmpOperator::NotEq;
        break;
      case T::Less: op = CmpOperator::Lt; break;
      case T::LessEqual: op = CmpOperator::LtE; break;
      case T::Greater: op = CmpOperator::Gt; break;
      case T::GreaterEqual: op = CmpOperator::GtE; break;
      case T::KwIn: op = CmpOperator::In; break;
      case T::KwNot:
        // After an operand, `not` continues the comparison only as part of `not in`; otherwise it
        // is left for the caller.
        if (peek_type(1) != T::KwIn) goto done;
        op = CmpOperator::NotIn;
        width = 2;
        break;
      case T::KwIs:
        // `is not` is taken as a pair, so `a is not b` is one IsNot comparison, never `is` applied
        // to `not b`.
        if (peek_type(1) == T::KwNot) {
          op = CmpOperator::IsNot;
          width = 2;
        } else {
          op = CmpOperator::Is;
        }
        break;
      default:
        goto done;
    }
    {
      const std::int32_t at_op = pos_;
      for (int i = 0; i < width; ++i) advance();
      const N right = binary(1);
      if (!right) {
        // PEG: the operator and what follows are not part of this comparison.
        pos_ = at_op;
        goto done;
      }
      // The mark is set when the first right operand is ready to be pushed. If there is none it
      // stays unused and the left operand is returned alone.
      if (!any) {
        mark = mark_items();
        any = true;
      }
      ops.push_back(op);
      push_item(right);
    }
  }
done:
  if (!any) return left;
  const std::int32_t last = items_.back().last;
  // The left operand is never pushed, so its depth has to be added separately.
  const std::int32_t depth = std::max(left.depth, items_depth(mark));
  const Seq<Expr> comparators = take_items<Expr>(mark);
  Compare* c = make<Compare>();
  if (c != nullptr) {
    c->left = left.expr();
    CmpOperator* arr = arena_->array<CmpOperator>(ops.size());
    std::copy(ops.begin(), ops.end(), arr);
    c->ops = arr;
    c->comparators = comparators;
  }
  return result(c, Kind::Compare, left.first, last, depth);
}

namespace {

// Higher numbers bind tighter. For zero, meaning no binary operator, *op is left unset, so the
// caller must test the result before using it. `**` is missing because factor() handles it, with
// its own rules for prefix operators.
int binary_precedence(T t, Operator* op) {
  switch (t) {
    case T::VBar: *op = Operator::BitOr; return 1;
    case T::Circumflex: *op = Operator::BitXor; return 2;
    case T::Amper: *op = Operator::BitAnd; return 3;
    case T::LeftShift: *op = Operator::LShift; return 4;
    case T::RightShift: *op = Operator::RShift; return 4;
    case T::Plus: *op = Operator::Add; return 5;
    case T::Minus: *op = Operator::Sub; return 5;
    case T::Star: *op = Operator::Mult; return 6;
    case T::Slash: *op = Operator::Div; return 6;
    case T::DoubleSlash: *op = Operator::FloorDiv; return 6;
    case T::Percent: *op = Operator::Mod; return 6;
    case T::At: *op = Operator::MatMult; return 6;
    default: return 0;
  }
}

}  // namespace

// Binary operators from `|` (1) to the multiplicative ones (6), each level
// left-associative. Recursion only climbs the six levels.
N Parser::binary(int min_prec) {
  N left = factor();
  if (!left) return fail();
  for (;;) {
    Operator op;
    const int prec = binary_precedence(type(), &op);
    // A looser operator belongs to an outer call: in `a * b + c` the call reading `b` runs with
    // minimum 7, sees `+` at 5 and returns.
    if (prec == 0 || prec < min_prec) break;
    const std::int32_t at_op = pos_;
    advance();
    // Asking for the next higher level leaves operators of equal rank to this loop, which groups
    // them to the left. In `a - b - c` the right side is just `b`, the loop builds `a - b`, and
    // the next round subtracts `c`. In `a + b * c` the call with minimum 6 reads `b * c` whole.
    const N right = binary(prec + 1);
    if (!right) {
      // With no right operand the operator is handed back unread and what was read so far is still
      // a valid result.
      pos_ = at_op;
      break;
    }
    left = binop_node(left, op, right);
  }
  return left;
}

// factor: ('+' | '-' | '~')* power; power: await_primary ['**' factor].
// Read in a loop: each '**' pushes its base and the prefix operators before
// it, and the chain is folded from the right.
N Parser::factor() {
  struct Level {
    // The half-open range of prefix_ops_ entries written directly before this base.
    std::size_t ops_begin;
    std::size_t ops_end;
    N base;
  };
  std::vector<Level> levels;
  const std::size_t ops_start = prefix_ops_.size();
  const std::int32_t start = pos_;
  N value;
  // For `-a ** -b ** c` the first round saves base `a` with operators [0, 1), the second saves `b`
  // with [1, 2), and the third ends the chain with `c`. The folds below then give `-(a ** (-(b **
  // c)))`.
  for (;;) {
    const std::size_t ops_begin = prefix_ops_.size();
    while (at(T::Minus) || at(T::Plus) || at(T::Tilde)) {
      prefix_ops_.push_back(pos_);
      advance();
    }
    const N base = await_primary();
    if (!base) {
      prefix_ops_.resize(ops_start);
      pos_ = start;
      return fail();
    }
    if (at(T::DoubleStar)) {
      const std::int32_t at_op = pos_;
      advance();
      // The `**` is kept only when the next token could begin its exponent; otherwise it is put
      // back for the caller.
      if (at(T::Minus) || at(T::Plus) || at(T::Tilde) || starts_expression()) {
        levels.push_back(Level{ops_begin, prefix_ops_.size(), base});
        continue;
      }
      pos_ = at_op;
    }
    value = base;
    // Prefix operators of this level apply to its base.
    for (std::size_t i = prefix_ops_.size(); i-- > ops_begin;) {
      const Token& t = tok_at(prefix_ops_[i]);
      const UnaryOperator op =
          t.type == T::Minus ? UnaryOperator::USub : t.type == T::Plus ? UnaryOperator::UAdd : UnaryOperator::Invert;
      value = unary_node(op, prefix_ops_[i], value);
    }
    break;
  }
  // The exponent is complete before its base is joined to it, which makes `**` group to the right.
  // The level's prefix operators are applied after the power, so `-a ** b` negates the power and
  // not `a`.
  for (std::size_t li = levels.size(); li-- > 0;) {
    const Level& l = levels[li];
    value = binop_node(l.base, Operator::Pow, value);
    for (std::size_t i = l.ops_end; i-- > l.ops_begin;) {
      const Token& t = tok_at(prefix_ops_[i]);
      const UnaryOperator op =
          t.type == T::Minus ? UnaryOperator::USub : t.type == T::Plus ? UnaryOperator::UAdd : UnaryOperator::Invert;
      value = unary_node(op, prefix_ops_[i], value);
    }
  }
  prefix_ops_.resize(ops_start);
  return value;
}

// Awaits a whole primary, trailers included: `await a.b()` awaits the call's result. The operand
// comes from primary(), so a second `await` directly after the first does not match.
N Parser::await_primary() {
  if (at(T::KwAwait)) {
    const std::int32_t first = pos_;
    advance();
    const N p = primary();
    if (!p) {
      pos_ = first;
      return fail();
    }
    UnaryExpr* a = make<UnaryExpr>();
    if (a != nullptr) {
      a->kind = Kind::Await;
      a->value = p.expr();
    }
    return result(a, Kind::Await, first, p.last, p.depth);
  }
  return primary();
}

N Parser::attribute(const N& value) {
  const std::int32_t dot = pos_;
  advance();  // '.'
  if (!at(T::Name)) {
    pos_ = dot;
    return fail();
  }
  Attribute* a = make<Attribute>();
  if (a != nullptr) {
    a->value = value.expr();
    // The name is read from the current token, so this has to come before the advance below.
    a->attr = identifier(tok());
  }
  advance();
  // The node starts where its object starts, so in `a.b.c` both attributes begin at `a`. The
  // object's own flags do not matter: `f().x` is a valid target although `f()` is not.
  return result(a, Kind::Attribute, value.first, last_token(), value.depth, kNameFlags);
}

N Parser::primary() {
  N a = atom();
  if (!a) return fail();
  // Trailers are applied from left to right, each one wrapping the result so far: `a.b(c)[d]`
  // becomes an Attribute, then a Call of it, then a Subscript of that.
  for (;;) {
    N next;
    switch (type()) {
      case T::Dot:
        next = attribute(a);
        break;
      case T::LPar:
        next = call(a);
        break;
      case T::LSqb:
        next = subscript(a);
        break;
      default:
        return a;
    }
    // A trailer that has begun must be complete. The primary fails as a whole instead of returning
    // the part in front of the bad trailer.
    if (!next) return fail();
    a = next;
  }
}

N Parser::call(const N& func, bool allow_genexp) {
  const std::int32_t lpar = pos_;
  advance();  // '('
  const std::size_t mark = mark_items();
  int phase = 0;  // 0: positional; 1: after a keyword; 2: after **
  bool genexp = false;
  // The shared way out: it drops the arguments pushed so far, including any comprehension clauses,
  // and returns to the opening parenthesis.
  auto bail = [&]() {
    drop_items(mark);
    pos_ = lpar;
    return fail();
  };
  while (!at(T::RPar)) {
    if (at(T::Star)) {
      // An iterable may still follow a keyword but not `**`: `f(a=1, *b)` is accepted and `f(**k,
      // *b)` is refused.
      if (phase == 2) return bail();
      const std::int32_t first = pos_;
      advance();
      const N v = expression();
      if (!v) return bail();
      Starred* s = make<Starred>();
      if (s != nullptr) s->value = v.expr();
      push_item(result(s, Kind::Starred, first, v.last, v.depth));
    } else if (at(T::DoubleStar)) {
      const std::int32_t first = pos_;
      advance();
      const N v = expression();
      if (!v) return bail();
      // No name is stored in `arg`, which sets a `**` argument apart from `name=value` in the same
      // keyword list.
      Keyword* k = make<Keyword>();
      if (k != nullptr) k->value = v.expr();
      push_item(result(k, Kind::keyword, first, v.last, v.depth));
      phase = 2;
    } else if (at(T::Name) && peek_type(1) == T::Equal) {
      const std::int32_t first = pos_;
      const Identifier name = identifier(tok());
      advance();
      advance();
      const N v = expression();
      if (!v) return bail();
      Keyword* k = make<Keyword>();
      if (k != nullptr) {
        k->arg = name;
        k->value = v.expr();
      }
      push_item(result(k, Kind::keyword, first, v.last, v.depth));
      // Phase 2 must not fall back to 1, or `f(**k, a=1, *b)` would be let through.
      if (phase == 0) phase = 1;
    } else {
      if (phase != 0) return bail();
      const N v = named_expression();
      // A plain `name=` was handled above, so an `=` here follows some other expression, as in
      // `f(a.b=1)`.
      if (!v || at(T::Equal)) return bail();
      // The stack check admits a generator only as the first argument, and the test for `)` below
      // makes it the only one: `f(x for x in y, 1)` fails at the comma.
      if (allow_genexp && mark_items() == mark && (at(T::KwFor) || (at(T::KwAsync) && peek_type(1) == T::KwFor))) {
        const std::size_t gens = mark_items();
        if (!comprehension_clauses(gens)) return bail();
        const std::int32_t gdepth = items_depth(gens);
        const Seq<Comprehension> generators = take_items<Comprehension>(gens);
        if (!at(T::RPar)) return bail();
        Comp* g = make<Comp>();
        if (g != nullptr) {
          g->kind = Kind::GeneratorExp;
          g->elt = v.expr();
          g->generators = generators;
        }
        // The generator takes the call's parentheses as its own.
        push_item(result(g, Kind::GeneratorExp, lpar, pos_, std::max(v.depth, gdepth)));
        genexp = true;
        // The position is still on `)`, which is what the check after the loop expects.
        break;
      }
      push_item(v);
    }
    if (!accept(T::Comma)) break;
  }
  if (!at(T::RPar)) return bail();
  (void)genexp;
  const std::int32_t rpar = pos_;
  advance();
  const std::int32_t depth = std::max(func.depth, items_depth(mark));
  // Split the items into positional and keyword arguments, each in order.
  Seq<Expr> args;
  Seq<Keyword> keywords;
  if (build_) {
    // The keywords are counted first because both arena arrays need their final size. For `f(a,
    // k=1, *b)` the counts are one keyword and two arguments, and the second pass fills args with
    // `a` and `*b`, and keywords with `k=1`.
    std::size_t n_kw = 0;
    for (std::size_t i = mark; i < items_.size(); ++i) n_kw += items_[i].kind == Kind::keyword ? 1 : 0;
    const std::size_t n_args = items_.size() - mark - n_kw;
    Expr** a = arena_->array<Expr*>(n_args);
    Keyword** k = arena_->array<Keyword*>(n_kw);
    std::size_t ia = 0;
    std::size_t ik = 0;
    for (std::size_t i = mark; i < items_.size(); ++i) {
      if (items_[i].kind == Kind::keyword) {
        k[ik++] = static_cast<Keyword*>(items_[i].node);
      } else {
        a[ia++] = items_[i].expr();
      }
    }
    args = Seq<Expr>{a, static_cast<std::uint32_t>(n_args)};
    keywords = Seq<Keyword>{k, static_cast<std::uint32_t>(n_kw)};
  }
  drop_items(mark);
  Call* c = make<Call>();
  if (c != nullptr) {
    c->func = func.expr();
    c->args = args;
    c->keywords = keywords;
  }
  return result(c, Kind::Call, func.first, rpar, depth);
}

N Parser::subscript(const N& value) {
  const std::int32_t lsqb = pos_;
  advance();  // '['
  const N slice = slices();
  if (!slice || !at(T::RSqb)) {
    pos_ = lsqb;
    return fail();
  }
  advance();
  Subscript* s = make<Subscript>();
  if (s != nullptr) {
    s->value = value.expr();
    s->slice = slice.expr();
  }
  // The closing bracket is already consumed and so is the last token. As with attributes, the
  // result is a target whatever its value is.
  return result(s, Kind::Subscript, value.first, last_token(), std::max(value.depth, slice.depth), kNameFlags);
}

N Parser::slices() {
  const std::int32_t first = pos_;
  const N e = slice_item();
  if (!e) return fail();
  // A lone index is returned bare. A comma or a star makes it a tuple, so both `a[1,]` and `a[*b]`
  // are indexed by a tuple of one.
  if (!at(T::Comma) && e.kind != Kind::Starred) return e;
  const std::size_t mark = mark_items();
  push_item(e);
  while (accept(T::Comma)) {
    if (at(T::RSqb)) break;
    const N n = slice_item();
    if (!n) {
      drop_items(mark);
      return fail();
    }
    push_item(n);
  }
  const std::int32_t depth = items_depth(mark);
  const Seq<Expr> elts = take_items<Expr>(mark);
  Sequence* t = make<Sequence>();
  if (t != nullptr) {
    t->kind = Kind::Tuple;
    t->elts = elts;
  }
  // The range excludes the brackets but includes a trailing comma. No target flags are given,
  // since an index is only ever read.
  return result(t, Kind::Tuple, first, last_token(), depth);
}

N Parser::slice_item() {
  const std::int32_t first = pos_;
  if (at(T::Star)) {
    advance();
    const N v = expression();
    if (!v) {
      pos_ = first;
      return fail();
    }
    Starred* s = make<Starred>();
    if (s != nullptr) s->value = v.expr();
    return result(s, Kind::Starred, first, v.last, v.depth);
  }
  // A missing bound stays an empty N, which gives a null node and a depth of zero. In `a[::2]`
  // lower and upper are both empty and step is `2`.
  N lower;
  if (!at(T::Colon)) {
    lower = named_expression();
    if (!lower) return fail();
    // Without a colon this is an ordinary index, where an unparenthesised `x := 1` is allowed.
    if (!at(T::Colon)) return lower;
    // As a slice bound the same expression needs parentheses: `a[x := 1:2]` is refused and `a[(x
    // := 1):2]` is accepted.
    if (lower.kind == Kind::NamedExpr && (lower.flags & kParenthesized) == 0) {
      pos_ = first;
      return fail();
    }
  }
  advance();  // ':'
  N upper;
  N step;
  // A bound is read only if one can start here, so the second colon, a comma or the closing
  // bracket simply leaves it out.
  if (starts_expression()) {
    upper = expression();
    if (!upper) {
      pos_ = first;
      return fail();
    }
  }
  if (accept(T::Colon)) {
    if (starts_expression()) {
      step = expression();
      if (!step) {
        pos_ = first;
        return fail();
      }
    }
  }
  Slice* s = make<Slice>();
  if (s != nullptr) {
    s->lower = lower.expr();
    s->upper = upper.expr();
    s->step = step.expr();
  }
  return result(s, Kind::Slice, first, last_token(), std::max({lower.depth, upper.depth, step.depth}));
}

// ---- atoms ---------------------------------------------------------------------------

N Parser::atom() {
  // Single-token atoms are consumed here and built from their index. Strings and bracketed forms
  // are entered with the position still on their first token, as the bracket rules skip it
  // themselves.
  const std::int32_t first = pos_;
  switch (type()) {
    case T::Name:
      advance();
      return name_node(first, ExprContext::Load);
    case T::KwTrue:
      advance();
      return constant_node(ConstantKind::True, first);
    case T::KwFalse:
      advance();
      return constant_node(ConstantKind::False, first);
    case T::KwNone:
      advance();
      return constant_node(ConstantKind::None, first);
    case T::Ellipsis:
      advance();
      return constant_node(ConstantKind::Ellipsis, first);
    case T::Number:
      advance();
      return number(first);
    case T::String:
    case T::FStringStart:
      return strings();
    case T::LPar:
      return paren_atom();
    case T::LSqb:
      return list_atom();
    case T::LBrace:
      return brace_atom();
    default:
      return fail();
  }
}

// Finishes a tuple or list whose first element has been read. `first` is the opening bracket,
// which gives the start of the range and the place to return to on failure. The position must be
// on a comma or the closing token; anything else fails.
N Parser::sequence_rest(const N& first_elt, std::int32_t first, T close, Kind kind) {
  const std::size_t mark = mark_items();
  SequenceFlags sf;
  sf.add(first_elt);
  push_item(first_elt);
  while (accept(T::Comma)) {
    if (at(close)) break;
    const N n = star_named_expression();
    if (!n) {
      drop_items(mark);
      pos_ = first;
      return fail();
    }
    sf.add(n);
    push_item(n);
  }
  if (!at(close)) {
    drop_items(mark);
    pos_ = first;
    return fail();
  }
  advance();
  const std::int32_t depth = items_depth(mark);
  const Seq<Expr> elts = take_items<Expr>(mark);
  Sequence* s = make<Sequence>();
  if (s != nullptr) {
    s->kind = kind;
    s->elts = elts;
  }
  // For `[a, *b]` the star flag holds and the del flag does not, because the Starred element lacks
  // it.
  return result(s, kind, first, last_token(), depth, sf.flags());
}

N Parser::paren_atom() {
  const std::int32_t first = pos_;
  advance();  // '('
  if (at(T::RPar)) {
    advance();
    Sequence* t = make<Sequence>();
    if (t != nullptr) t->kind = Kind::Tuple;
    // An empty tuple is a valid target for both unpacking and deletion, so the flags are set
    // directly, with no elements to derive them from.
    return result(t, Kind::Tuple, first, last_token(), 0, kStarTarget | kDelTarget);
  }
  if (at(T::KwYield)) {
    N y = yield_expr();
    if (!y || !at(T::RPar)) {
      pos_ = first;
      return fail();
    }
    advance();
    // Only the N is widened to the parentheses, so that enclosing nodes start and end at them.
    y.first = first;
    y.last = last_token();
    y.flags = kParenthesized;
    return y;
  }
  // One element is read before the form is known; the token after it then tells a generator, a
  // tuple and a group apart.
  const N e = star_named_expression();
  if (!e) {
    pos_ = first;
    return fail();
  }
  if (at(T::KwFor) || (at(T::KwAsync) && peek_type(1) == T::KwFor)) {
    // A starred element cannot be what a comprehension produces, so `(*a for a in b)` is refused.
    if (e.kind == Kind::Starred) {
      pos_ = first;
      return fail();
    }
    const std::size_t gens = mark_items();
    if (!comprehension_clauses(gens) || !at(T::RPar)) {
      drop_items(gens);
      pos_ = first;
      return fail();
    }
    // The closing parenthesis must be consumed before last_token() is used, or the generator would
    // end one token short.
    advance();
    const std::int32_t gdepth = items_depth(gens);
    const Seq<Comprehension> generators = take_items<Comprehension>(gens);
    Comp* g = make<Comp>();
    if (g != nullptr) {
      g->kind = Kind::GeneratorExp;
      g->elt = e.expr();
      g->generators = generators;
    }
    return result(g, Kind::GeneratorExp, first, last_token(), std::max(e.depth, gdepth));
  }
  if (at(T::Comma)) return sequence_rest(e, first, T::RPar, Kind::Tuple);
  // `(*a)` is no group; a starred element needs a comma to make it a tuple.
  if (at(T::RPar) && e.kind != Kind::Starred) {
    advance();
    N g = e;
    g.first = first;
    g.last = last_token();
    // The inner flags are kept, so `(a)` is still a target. The added bit lets slice_item and
    // brace_atom accept `(x := 1)` where the bare form is refused.
    g.flags = static_cast<std::uint8_t>(e.flags | kParenthesized);
    return g;
  }
  pos_ = first;
  return fail();
}

N Parser::list_atom() {
  const std::int32_t first = pos_;
  advance();  // '['
  if (at(T::RSqb)) {
    advance();
    Sequence* l = make<Sequence>();
    if (l != nullptr) l->kind = Kind::List;
    return result(l, Kind::List, first, last_token(), 0, kStarTarget | kDelTarget);
  }
  const N e = star_named_expression();
  if (!e) {
    pos_ = first;
    return fail();
  }
  if (at(T::KwFor) || (at(T::KwAsync) && peek_type(1) == T::KwFor)) {
    if (e.kind == Kind::Starred) {
      pos_ = first;
      return fail();
    }
    const std::size_t gens = mark_items();
    if (!comprehension_clauses(gens) || !at(T::RSqb)) {
      drop_items(gens);
      pos_ = first;
      return fail();
    }
    advance();
    const std::int32_t gdepth = items_depth(gens);
    const Seq<Comprehension> generators = take_items<Comprehension>(gens);
    Comp* c = make<Comp>();
    if (c != nullptr) {
      c->kind = Kind::ListComp;
      c->elt = e.expr();
      c->generators = generators;
    }
    return result(c, Kind::ListComp, first, last_token(), std::max(e.depth, gdepth));
  }
  // No comma test is needed here, unlike for parentheses: `[a]` is already a list of one, and
  // sequence_rest closes it at once.
  return sequence_rest(e, first, T::RSqb, Kind::List);
}

N Parser::brace_atom() {
  const std::int32_t first = pos_;
  advance();  // '{'
  auto bail = [&](std::size_t mark) {
    drop_items(mark);
    pos_ = first;
    return fail();
  };
  // Empty braces are a dict; there is no display for an empty set.
  if (at(T::RBrace)) {
    advance();
    Dict* d = make<Dict>();
    return result(d, Kind::Dict, first, last_token(), 0);
  }
  const std::size_t mark = mark_items();
  N key;
  N value;
  bool is_dict = false;
  if (at(T::DoubleStar)) {
    is_dict = true;
  } else {
    // Read in its widest form, as it may turn out to be a set element or a dict key. The token
    // after it decides.
    const N e = star_named_expression();
    if (!e) return bail(mark);
    // A key may be neither starred nor an unparenthesised `:=`. Such an element followed by a
    // colon drops to the next branch and fails.
    if (at(T::Colon) && e.kind != Kind::Starred &&
        !(e.kind == Kind::NamedExpr && (e.flags & kParenthesized) == 0)) {
      advance();
      value = expression();
      if (!value) return bail(mark);
      key = e;
      is_dict = true;
      // Tested after the first pair only, so a pair followed by a comma can no longer become a
      // comprehension.
      if (at(T::KwFor) || (at(T::KwAsync) && peek_type(1) == T::KwFor)) {
        if (!comprehension_clauses(mark) || !at(T::RBrace)) return bail(mark);
        advance();
        const std::int32_t gdepth = items_depth(mark);
        const Seq<Comprehension> generators = take_items<Comprehension>(mark);
        DictComp* dc = make<DictComp>();
        if (dc != nullptr) {
          dc->key = key.expr();
          dc->value = value.expr();
          dc->generators = generators;
        }
        return result(dc, Kind::DictComp, first, last_token(), std::max({key.depth, value.depth, gdepth}));
      }
    } else if (at(T::Colon)) {
      return bail(mark);
    } else {
      // A set, or a set comprehension.
      if (at(T::KwFor) || (at(T::KwAsync) && peek_type(1) == T::KwFor)) {
        if (e.kind == Kind::Starred) return bail(mark);
        if (!comprehension_clauses(mark) || !at(T::RBrace)) return bail(mark);
        advance();
        const std::int32_t gdepth = items_depth(mark);
        const Seq<Comprehension> generators = take_items<Comprehension>(mark);
        Comp* sc = make<Comp>();
        if (sc != nullptr) {
          sc->kind = Kind::SetComp;
          sc->elt = e.expr();
          sc->generators = generators;
        }
        return result(sc, Kind::SetComp, first, last_token(), std::max(e.depth, gdepth));
      }
      // From here it is a plain set. Its result gets no flags, so a set is never a target.
      push_item(e);
      while (accept(T::Comma)) {
        if (at(T::RBrace)) break;
        const N n = star_named_expression();
        if (!n) return bail(mark);
        push_item(n);
      }
      if (!at(T::RBrace)) return bail(mark);
      advance();
      const std::int32_t depth = items_depth(mark);
      const Seq<Expr> elts = take_items<Expr>(mark);
      SetExpr* s = make<SetExpr>();
      if (s != nullptr) s->elts = elts;
      return result(s, Kind::Set, first, last_token(), depth);
    }
  }
  // A dict display: items are pushed as key, value pairs; an absent key
  // (for `**mapping`) is an empty N.
  (void)is_dict;
  // The first pair was read while telling a dict from a set, so it is pushed here. If the display
  // begins with `**` the key is empty and the loop reads everything.
  if (key) {
    push_item(key);
    push_item(value);
    if (!accept(T::Comma)) goto close;
  }
  while (!at(T::RBrace)) {
    if (accept(T::DoubleStar)) {
      // The mapping is read from the `|` level down: `{**a | b}` spreads the union, while `{**a or
      // b}` stops at `or` and fails.
      const N v = binary(1);
      if (!v) return bail(mark);
      N absent;
      absent.kind = Kind::Module;
      push_item(absent);
      push_item(v);
    } else {
      // Later keys are read with expression(), which takes neither a star nor `:=`.
      const N k = expression();
      if (!k || !accept(T::Colon)) return bail(mark);
      const N v = expression();
      if (!v) return bail(mark);
      push_item(k);
      push_item(v);
    }
    if (!accept(T::Comma)) break;
  }
close:
  if (!at(T::RBrace)) return bail(mark);
  advance();
  {
    const std::int32_t depth = items_depth(mark);
    Seq<Expr> keys;
    Seq<Expr> values;
    if (build_) {
      // Items come in pairs, so `{a: 1, **b}` leaves four on the stack and n is 2. The keys become
      // `a` and null, the values `1` and `b`, and the null key marks the spread mapping.
      const std::size_t n = (items_.size() - mark) / 2;
      Expr** ka = arena_->array<Expr*>(n);
      Expr** va = arena_->array<Expr*>(n);
      for (std::size_t i = 0; i < n; ++i) {
        ka[i] = items_[mark + 2 * i].expr();
        va[i] = items_[mark + 2 * i + 1].expr();
      }
      keys = Seq<Expr>{ka, static_cast<std::uint32_t>(n)};
      values = Seq<Expr>{va, static_cast<std::uint32_t>(n)};
    }
    drop_items(mark);
    Dict* d = make<Dict>();
    if (d != nullptr) {
      d->keys = keys;
      d->values = values;
    }
    return result(d, Kind::Dict, first, last_token(), depth);
  }
}

// ---- comprehensions and targets ---------------------------------------------------------

bool Parser::comprehension_clauses(std::size_t mark) {
  (void)mark;
  // Stays false if no clause is found. Finished clauses are left on the stack above the caller's
  // mark; the caller takes them on success and has to drop them on failure, as this rule removes
  // only its unfinished conditions.
  bool any = false;
  while (at(T::KwFor) || (at(T::KwAsync) && peek_type(1) == T::KwFor)) {
    const bool is_async = accept(T::KwAsync);
    advance();  // 'for'
    const N target = star_targets();
    if (!target || !accept(T::KwIn)) return false;
    // A disjunction stops before `if`, so in `[x for x in y if z]` the condition remains a filter
    // instead of starting a conditional expression.
    const N iter = disjunction();
    if (!iter) return false;
    // A second mark above the clauses already pushed, so that taking the conditions leaves those
    // clauses in place.
    const std::size_t ifs_mark = mark_items();
    while (at(T::KwIf)) {
      advance();
      // Conditions stop at the next `if` as well, so `if a if b` gives two filters.
      const N cond = disjunction();
      if (!cond) {
        drop_items(ifs_mark);
        return false;
      }
      push_item(cond);
    }
    const std::int32_t depth = std::max({target.depth, iter.depth, items_depth(ifs_mark)});
    const Seq<Expr> ifs = take_items<Expr>(ifs_mark);
    Comprehension* c = make<Comprehension>();
    if (c != nullptr) {
      c->target = target.expr();
      c->iter = iter.expr();
      c->ifs = ifs;
      c->is_async = is_async ? 1 : 0;
    }
    N n;
    n.node = c;
    // The range starts at the target, not at `for` or `async`. The N is filled in by hand, so the
    // clause's own level is added to the depth here.
    n.first = target.first;
    n.last = last_token();
    n.depth = depth + 1;
    n.kind = Kind::comprehension;
    push_item(n);
    any = true;
  }
  return any;
}

// One element of star_targets: ['*'] target, read at the level of `|` so
// that `in` stays for the caller.
N Parser::target_element() {
  if (at(T::Star)) {
    const std::int32_t first = pos_;
    advance();
    if (at(T::Star)) {
      pos_ = first;
      return fail();
    }
    const N v = binary(1);
    if (!v) {
      pos_ = first;
      return fail();
    }
    Starred* s = make<Starred>();
    if (s != nullptr) s->value = v.expr();
    // Follows the rule of star_expression: the star passes on the operand's fitness for unpacking
    // and nothing else.
    return result(s, Kind::Starred, first, v.last, v.depth, (v.flags & kStarTarget) ? kStarTarget : 0);
  }
  return binary(1);
}

N Parser::star_targets() {
  const std::int32_t first = pos_;
  const N e = target_element();
  if (!e) return fail();
  if (!at(T::Comma)) {
    // The element was read as an ordinary expression, so this is where `for f() in x` is turned
    // down, before any context is changed.
    if ((e.flags & kStarTarget) == 0) {
      pos_ = first;
      return fail();
    }
    set_context(e.node, ExprContext::Store);
    return e;
  }
  const std::size_t mark = mark_items();
  SequenceFlags sf;
  sf.add(e);
  push_item(e);
  while (accept(T::Comma)) {
    // Handles the trailing comma: in `for x, in y` the `in` cannot start an element, and the
    // target is a tuple of one.
    if (!starts_expression() && !at(T::Star)) break;
    const N n = target_element();
    if (!n) {
      drop_items(mark);
      pos_ = first;
      return fail();
    }
    sf.add(n);
    push_item(n);
  }
  // One element that cannot be unpacked into fails the whole list, so the check can wait until all
  // elements are read.
  if (!sf.star) {
    drop_items(mark);
    pos_ = first;
    return fail();
  }
  const std::int32_t depth = items_depth(mark);
  const Seq<Expr> elts = take_items<Expr>(mark);
  Sequence* t = make<Sequence>();
  if (t != nullptr) {
    t->kind = Kind::Tuple;
    t->elts = elts;
  }
  const N tuple = result(t, Kind::Tuple, first, last_token(), depth, sf.flags());
  // Elements were built with Load context; this single call switches the tuple and all targets
  // nested in it to Store.
  set_context(tuple.node, ExprContext::Store);
  return tuple;
}

// Stops at the colon without consuming it, which expression() then accepts itself. first_param
// receives the position where the parameters begin, even if there are none.
N Parser::lambda_params(std::int32_t* first_param) {
  *first_param = pos_;
  return parameters(true, T::Colon);
}

}  // namespace brindlecoast::service::optimizer::pyast::detail
