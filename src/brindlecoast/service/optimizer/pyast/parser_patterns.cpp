// The match statement and its patterns.

#include <algorithm>

#include "brindlecoast/service/optimizer/pyast/parser.hpp"

namespace brindlecoast::service::optimizer::pyast::detail {

namespace {

// `number` must not be empty, because back() needs a last character.
bool is_imaginary(std::string_view number) {
  const char last = number.back();
  return last == 'j' || last == 'J';
}

}  // namespace

// "match" subject ':' NEWLINE INDENT case_block+ DEDENT. `match` is a soft
// keyword: when the header does not fit, the caller reads the line as an
// ordinary statement instead.
N Parser::match_stmt() {
  const std::int32_t first = pos_;
  advance();  // "match"
  const std::int32_t subject_first = pos_;
  N subject = star_named_expression();
  if (!subject) {
    pos_ = first;
    return fail();
  }
  // The comma, not the number of elements, makes the subject a tuple: `match x,:` matches on a
  // one-element tuple. The loop stops after a trailing comma when the next token can't begin
  // another element.
  if (at(T::Comma)) {
    const std::size_t mark = mark_items();
    push_item(subject);
    while (accept(T::Comma)) {
      if (!starts_expression() && !at(T::Star)) break;
      const N n = star_named_expression();
      if (!n) {
        drop_items(mark);
        pos_ = first;
        return fail();
      }
      push_item(n);
    }
    // The depth has to be read before take_items, which removes these entries from the stack.
    const std::int32_t depth = items_depth(mark);
    const Seq<Expr> elts = take_items<Expr>(mark);
    Sequence* t = make<Sequence>();
    if (t != nullptr) {
      t->kind = Kind::Tuple;
      t->elts = elts;
    }
    subject = result(t, Kind::Tuple, subject_first, last_token(), depth);
  } else if (subject.kind == Kind::Starred) {
    // A starred subject is valid only inside a tuple, so `match *a:` fails while `match *a,:` is
    // accepted.
    pos_ = first;
    return fail();
  }
  // This is the last point where failure goes back to "match". Once the header and INDENT are
  // consumed, later failures leave pos_ where parsing stopped.
  if (!accept(T::Colon) || !accept(T::Newline) || !accept(T::Indent)) {
    pos_ = first;
    return fail();
  }
  const std::size_t mark = mark_items();
  while (at_soft(kSoftCase)) {
    const N c = case_block();
    if (!c) {
      drop_items(mark);
      return fail();
    }
    push_item(c);
  }
  // At least one case block is required, and anything other than a DEDENT after the last one fails
  // the whole statement.
  if (mark_items() == mark || !accept(T::Dedent)) {
    drop_items(mark);
    return fail();
  }
  const std::int32_t depth = std::max(subject.depth, items_depth(mark));
  const Seq<MatchCase> cases = take_items<MatchCase>(mark);
  Match* m = make<Match>();
  if (m != nullptr) {
    m->subject = subject.expr();
    m->cases = cases;
  }
  // The DEDENT has just been consumed, so the end of the statement comes from last_nonws_token()
  // instead of last_token().
  return result(m, Kind::Match, first, last_nonws_token(), depth);
}

// Reads one `case` with its optional guard and its body. Failure does not rewind pos_, because
// match_stmt then abandons the whole statement.
N Parser::case_block() {
  const std::int32_t first = pos_;
  advance();  // "case"
  const N p = patterns();
  if (!p) return fail();
  N guard;
  if (accept(T::KwIf)) {
    guard = named_expression();
    if (!guard) return fail();
  }
  if (!accept(T::Colon)) return fail();
  const Block body = block();
  if (!body.ok) return fail();
  MatchCase* c = make<MatchCase>();
  if (c != nullptr) {
    c->pattern = static_cast<Pattern*>(p.node);
    c->guard = guard.expr();
    c->body = body.stmts;
  }
  N n;
  n.node = c;
  n.first = first;
  n.last = last_token();
  // This result is put together by hand, without result(), so it adds its own level to the deepest
  // of pattern, guard and body.
  n.depth = std::max({p.depth, guard.depth, body.depth}) + 1;
  n.kind = Kind::match_case;
  return n;
}

// The top level of a case, where a sequence may be written without brackets. `case *a:` fails,
// since a star needs a sequence around it, but `case *a,:` has a comma and goes on to
// sequence_pattern with its first element already read.
N Parser::patterns() {
  const std::int32_t first = pos_;
  const N p = maybe_star_pattern();
  if (!p) return fail();
  if (!at(T::Comma)) {
    if (p.kind == Kind::MatchStar) {
      pos_ = first;
      return fail();
    }
    return p;
  }
  return sequence_pattern(T::Colon, first, &p);
}

// Reads an or-pattern with an optional `as` name. Since `as` is looked for after all alternatives,
// `1 | 2 as x` binds x to the whole of `1 | 2`. The Nesting object lives for the entire call,
// including the recursion through bracketed, class and mapping patterns.
N Parser::pattern() {
  Nesting guard(*this);
  const N p = or_pattern();
  if (!p || !at(T::KwAs)) return p;
  advance();
  const N name = capture_name();
  // capture_name refuses "_", so `1 as _` fails.
  if (!name) return fail();
  MatchAs* m = make<MatchAs>();
  if (m != nullptr) {
    m->pattern = static_cast<Pattern*>(p.node);
    m->name = identifier(tok_at(name.first));
  }
  return result(m, Kind::MatchAs, p.first, name.last, p.depth);
}

// A NAME that binds: not "_" and not followed by '.', '(' or '='.
N Parser::capture_name() {
  if (!at(T::Name) || (tok().flags & kSoftUnderscore) != 0) return fail();
  const T next = peek_type(1);
  if (next == T::Dot || next == T::LPar || next == T::Equal) return fail();
  const std::int32_t at_name = pos_;
  advance();
  // The result has no node, only the token index in `first`. Callers use that index to look up the
  // identifier.
  N n;
  n.first = n.last = at_name;
  n.kind = Kind::Name;
  return n;
}

// Reads closed patterns separated by '|'. A single one is returned as it is, so a MatchOr holds at
// least two alternatives.
N Parser::or_pattern() {
  const N first = closed_pattern();
  if (!first || !at(T::VBar)) return first;
  const std::size_t mark = mark_items();
  push_item(first);
  while (accept(T::VBar)) {
    const N p = closed_pattern();
    if (!p) {
      drop_items(mark);
      return fail();
    }
    push_item(p);
  }
  // The end of the last alternative is read from the stack top, so this must come before
  // take_items.
  const std::int32_t last = items_.back().last;
  const std::int32_t depth = items_depth(mark);
  const Seq<Pattern> alternatives = take_items<Pattern>(mark);
  MatchPatterns* m = make<MatchPatterns>();
  if (m != nullptr) {
    m->kind = Kind::MatchOr;
    m->patterns = alternatives;
  }
  return result(m, Kind::MatchOr, first.first, last, depth);
}

// Reads a pattern that may be starred, as allowed between the elements of a sequence. Callers must
// reject a MatchStar that turns out to stand alone.
N Parser::maybe_star_pattern() {
  if (!at(T::Star)) return pattern();
  const std::int32_t first = pos_;
  advance();
  if (!at(T::Name)) {
    pos_ = first;
    return fail();
  }
  Identifier name;
  // `*_` matches without binding, so the name stays empty. It needs its own branch because
  // capture_name refuses "_".
  if ((tok().flags & kSoftUnderscore) == 0) {
    const N target = capture_name();
    if (!target) {
      pos_ = first;
      return fail();
    }
    name = identifier(tok_at(target.first));
  } else {
    advance();
  }
  MatchStar* m = make<MatchStar>();
  if (m != nullptr) m->name = name;
  return result(m, Kind::MatchStar, first, last_token(), 0);
}

// A signed number, or a complex literal `real +/- imaginary`, as an
// expression.
N Parser::signed_number_expr() {
  const std::int32_t first = pos_;
  const bool negative = accept(T::Minus);
  if (!at(T::Number)) {
    pos_ = first;
    return fail();
  }
  const std::int32_t num_tok = pos_;
  advance();
  N value = number(num_tok);
  // The sign belongs to the first number alone: `-1+2j` becomes an addition whose left side is the
  // negated 1 and whose right side is 2j.
  if (negative) value = unary_node(UnaryOperator::USub, first, value);
  // A following '+' or '-' commits to a complex literal. The left part must then be real and the
  // right part imaginary, so `1+2` is reported as an error, not read as a sum.
  if (!at(T::Plus) && !at(T::Minus)) return value;
  if (is_imaginary(text(tok_at(num_tok)))) syntax_error("real number required in complex literal", tok_at(num_tok));
  const Operator op = at(T::Plus) ? Operator::Add : Operator::Sub;
  advance();
  if (!at(T::Number)) {
    pos_ = first;
    return fail();
  }
  const std::int32_t imag_tok = pos_;
  // Checked before advancing, with the token index kept, so that the error points at the offending
  // number.
  if (!is_imaginary(text(tok_at(imag_tok)))) {
    syntax_error("imaginary number required in complex literal", tok_at(imag_tok));
  }
  advance();
  const N imag = number(imag_tok);
  return binop_node(value, op, imag);
}

// A mapping key: a literal or a dotted name.
N Parser::literal_expr(bool* is_singleton) {
  *is_singleton = false;
  const std::int32_t first = pos_;
  switch (type()) {
    case T::Minus:
    case T::Number:
      return signed_number_expr();
    case T::String:
    case T::FStringStart:
      return strings();
    case T::KwNone:
      *is_singleton = true;
      advance();
      return constant_node(ConstantKind::None, first);
    case T::KwTrue:
      *is_singleton = true;
      advance();
      return constant_node(ConstantKind::True, first);
    case T::KwFalse:
      *is_singleton = true;
      advance();
      return constant_node(ConstantKind::False, first);
    case T::Name: {
      const N attr = name_or_attr();
      // A bare name is not a value here: `{m.x: 1}` is accepted as a mapping key, but `{x: 1}` is
      // rejected and pos_ returns to the name.
      if (!attr || attr.kind != Kind::Attribute) {
        pos_ = first;
        return fail();
      }
      return attr;
    }
    default:
      return fail();
  }
}

// NAME ('.' NAME)*, as a Name or an Attribute chain.
N Parser::name_or_attr() {
  if (!at(T::Name)) return fail();
  const std::int32_t first = pos_;
  advance();
  N value = name_node(first, ExprContext::Load);
  // Looks past the dot before taking it, so a dot with no name after it stays unread and the
  // caller can see it.
  while (at(T::Dot) && peek_type(1) == T::Name) {
    value = attribute(value);
  }
  return value;
}

// Reads a pattern that needs no '|' or `as` handling of its own. The first token picks the form,
// and for a name the token after it decides between class, value and capture.
N Parser::closed_pattern() {
  const std::int32_t first = pos_;
  switch (type()) {
    case T::Minus:
    case T::Number:
    case T::String:
    case T::FStringStart: {
      bool singleton = false;
      const N v = literal_expr(&singleton);
      if (!v) return fail();
      MatchValue* m = make<MatchValue>();
      if (m != nullptr) m->value = v.expr();
      return result(m, Kind::MatchValue, v.first, v.last, v.depth);
    }
    case T::KwNone:
    case T::KwTrue:
    case T::KwFalse: {
      MatchSingleton* m = make<MatchSingleton>();
      if (m != nullptr) {
        // The constant is chosen from the current token, so this has to happen before advance().
        m->value = at(T::KwNone) ? ConstantKind::None : at(T::KwTrue) ? ConstantKind::True : ConstantKind::False;
      }
      advance();
      return result(m, Kind::MatchSingleton, first, first, 0);
    }
    case T::Name: {
      const T next = peek_type(1);
      if (next == T::Dot || next == T::LPar) {
        const N cls = name_or_attr();
        if (!cls) return fail();
        if (at(T::LPar)) return class_pattern(cls);
        // Without a '(' only a dotted name counts as a value. The kind is still Name when the dot
        // had no name after it, and a leftover '.' or '=' can't end a value pattern.
        if (cls.kind != Kind::Attribute || at(T::Equal) || at(T::Dot)) {
          pos_ = first;
          return fail();
        }
        MatchValue* m = make<MatchValue>();
        if (m != nullptr) m->value = cls.expr();
        return result(m, Kind::MatchValue, cls.first, cls.last, cls.depth);
      }
      // `name=` is meaningful only inside a class pattern, where class_pattern consumes it before
      // asking for a pattern.
      if (next == T::Equal) return fail();
      MatchAs* m = make<MatchAs>();
      // "_" gives a MatchAs with the name left empty, which is the wildcard. Another name is a
      // capture.
      if (m != nullptr && (tok().flags & kSoftUnderscore) == 0) m->name = identifier(tok());
      advance();
      return result(m, Kind::MatchAs, first, first, 0);
    }
    // Parentheses have three meanings: `()` is an empty sequence, `(p)` is just p, and `(p,)` is a
    // sequence of one. `(*a)` is rejected because the star has no sequence to belong to.
    case T::LPar: {
      advance();
      if (at(T::RPar)) {
        advance();
        MatchPatterns* m = make<MatchPatterns>();
        if (m != nullptr) m->kind = Kind::MatchSequence;
        return result(m, Kind::MatchSequence, first, last_token(), 0);
      }
      const N p = maybe_star_pattern();
      if (!p) {
        pos_ = first;
        return fail();
      }
      if (at(T::Comma)) {
        const N seq = sequence_pattern(T::RPar, first, &p);
        if (!seq) {
          pos_ = first;
          return fail();
        }
        return seq;
      }
      if (!at(T::RPar) || p.kind == Kind::MatchStar) {
        pos_ = first;
        return fail();
      }
      advance();
      // Grouping makes no new node. The copy only widens the token range, so that an enclosing
      // pattern such as `(1) | 2` starts at the parenthesis.
      N g = p;
      g.first = first;
      g.last = last_token();
      return g;
    }
    case T::LSqb: {
      advance();
      return sequence_pattern(T::RSqb, first, nullptr);
    }
    case T::LBrace:
      return mapping_pattern();
    default:
      return fail();
  }
}

// The elements of a sequence pattern up to `close`. For ']' and ')' the
// opening bracket at `first` is already consumed and the closing one is
// consumed here; for the open form (a bare `case a, b:`) `close` is ':'
// and stays for the caller. `first_elt` is an element already read.
N Parser::sequence_pattern(T close, std::int32_t first, const N* first_elt) {
  const bool open_form = close == T::Colon;
  const std::size_t mark = mark_items();
  auto bail = [&]() {
    drop_items(mark);
    pos_ = first;
    return fail();
  };
  // Needed for the open form, where a trailing comma may be followed by a guard instead of ':'. In
  // `case a, if x:` the `if` can't start a pattern, so the list ends there.
  auto starts_pattern = [&]() {
    switch (type()) {
      case T::Name: case T::Number: case T::String: case T::FStringStart: case T::Minus: case T::LPar:
      case T::LSqb: case T::LBrace: case T::KwNone: case T::KwTrue: case T::KwFalse: case T::Star:
        return true;
      default:
        return false;
    }
  };
  if (first_elt != nullptr) {
    push_item(*first_elt);
  } else if (!at(close)) {
    const N p = maybe_star_pattern();
    if (!p) return bail();
    push_item(p);
  }
  if (mark_items() > mark) {
    while (accept(T::Comma)) {
      // In the bracketed forms only the closing bracket may follow a trailing comma. Other tokens
      // go to maybe_star_pattern, which must accept them or the sequence fails.
      if (at(close) || (open_form && !starts_pattern())) break;
      const N p = maybe_star_pattern();
      if (!p) return bail();
      push_item(p);
    }
  }
  // The open form consumes no terminator, because case_block still has to look for a guard before
  // the ':'.
  if (!open_form && !accept(close)) return bail();
  const std::int32_t depth = items_depth(mark);
  const Seq<Pattern> elements = take_items<Pattern>(mark);
  MatchPatterns* m = make<MatchPatterns>();
  if (m != nullptr) {
    m->kind = Kind::MatchSequence;
    m->patterns = elements;
  }
  return result(m, Kind::MatchSequence, first, last_token(), depth);
}

// Reads the argument list of a class pattern whose name `cls` is already parsed. The current token
// must be '('.
N Parser::class_pattern(const N& cls) {
  const std::int32_t start = pos_;
  advance();  // '('
  const std::size_t mark = mark_items();
  std::vector<Identifier> names;
  std::size_t positional = 0;
  bool keywords = false;
  auto bail = [&]() {
    drop_items(mark);
    pos_ = start;
    return fail();
  };
  while (!at(T::RPar)) {
    // Two tokens of lookahead tell the keyword form `x=p` from a plain capture `x`. The two
    // advances below then skip the name and the '='.
    if (at(T::Name) && peek_type(1) == T::Equal) {
      names.push_back(identifier(tok()));
      advance();
      advance();
      const N p = pattern();
      if (!p) return bail();
      push_item(p);
      keywords = true;
    } else {
      // Positional patterns may not follow keyword ones. This also keeps the stack in two runs,
      // positional below keyword, which the split further down relies on.
      if (keywords) return bail();
      const N p = pattern();
      if (!p) return bail();
      push_item(p);
      ++positional;
    }
    if (!accept(T::Comma)) break;
  }
  if (!accept(T::RPar)) return bail();
  const std::int32_t depth = std::max(cls.depth, items_depth(mark));
  // The upper run must be taken first, since taking from `mark` would claim everything. For `P(1,
  // 2, x=3)` positional is 2, so this takes [3] and the next line takes [1, 2].
  const Seq<Pattern> kwd_patterns = take_items<Pattern>(mark + positional);
  const Seq<Pattern> pos_patterns = take_items<Pattern>(mark);
  MatchClass* m = make<MatchClass>();
  if (m != nullptr) {
    m->cls = cls.expr();
    m->patterns = pos_patterns;
    // The names are copied to the arena because the vector ends with this call. Both lists grow
    // together, so kwd_attrs[i] names the attribute for kwd_patterns[i].
    Identifier* arr = arena_->array<Identifier>(names.size());
    std::copy(names.begin(), names.end(), arr);
    m->kwd_attrs = arr;
    m->kwd_count = static_cast<std::uint32_t>(names.size());
    m->kwd_patterns = kwd_patterns;
  }
  return result(m, Kind::MatchClass, cls.first, last_token(), depth);
}

// Reads `{key: pattern, ...}` with an optional `**rest`. Keys are literals or dotted names, values
// are full patterns, and `{}` gives a mapping with no keys.
N Parser::mapping_pattern() {
  const std::int32_t first = pos_;
  advance();  // '{'
  const std::size_t mark = mark_items();
  Identifier rest;
  auto bail = [&]() {
    drop_items(mark);
    pos_ = first;
    return fail();
  };
  while (!at(T::RBrace)) {
    if (accept(T::DoubleStar)) {
      // A real name is required here: `**_` fails because capture_name refuses "_".
      const N target = capture_name();
      if (!target) return bail();
      rest = identifier(tok_at(target.first));
      accept(T::Comma);
      // `**rest` must come last. After one optional comma the loop ends, and anything but '}' then
      // fails.
      break;
    }
    bool singleton = false;
    const N key = literal_expr(&singleton);
    if (!key || !accept(T::Colon)) return bail();
    const N value = pattern();
    if (!value) return bail();
    // Keys and values alternate on the stack, and the unpacking below depends on this order.
    push_item(key);
    push_item(value);
    if (!accept(T::Comma)) break;
  }
  if (!accept(T::RBrace)) return bail();
  const std::int32_t depth = items_depth(mark);
  Seq<Expr> keys;
  Seq<Pattern> values;
  if (build_) {
    // Each entry occupies two slots. `{1: a, 2: b}` leaves four items, so n is 2, with keys at
    // offsets 0 and 2 from `mark` and values at 1 and 3.
    const std::size_t n = (items_.size() - mark) / 2;
    Expr** ka = arena_->array<Expr*>(n);
    Pattern** va = arena_->array<Pattern*>(n);
    for (std::size_t i = 0; i < n; ++i) {
      ka[i] = items_[mark + 2 * i].expr();
      va[i] = static_cast<Pattern*>(items_[mark + 2 * i + 1].node);
    }
    keys = Seq<Expr>{ka, static_cast<std::uint32_t>(n)};
    values = Seq<Pattern>{va, static_cast<std::uint32_t>(n)};
  }
  // The items were copied by index, not with take_items, so they have to be removed here. This
  // runs whether or not nodes are being built, leaving the stack as it was on entry.
  drop_items(mark);
  MatchMapping* m = make<MatchMapping>();
  if (m != nullptr) {
    m->keys = keys;
    m->patterns = values;
    m->rest = rest;
  }
  return result(m, Kind::MatchMapping, first, last_token(), depth);
}

}  // namespace brindlecoast::service::optimizer::pyast::detail
