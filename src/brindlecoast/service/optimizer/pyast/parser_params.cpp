// Parameters of definitions and lambdas, and type parameters.

#include <algorithm>
#include <type_traits>

#include "brindlecoast/service/optimizer/pyast/parser.hpp"

namespace brindlecoast::service::optimizer::pyast::detail {

// NAME [':' annotation]; annotations only outside lambdas, and a starred
// annotation only for the `*` parameter.
N Parser::param(bool lambda, bool star_annotation) {
  // A lambda's ':' ends its parameter list, so it is left unread here. A failed annotation moves
  // pos_ back to the name, so failure consumes nothing.
  if (!at(T::Name)) return fail();
  const std::int32_t first = pos_;
  const Identifier name = identifier(tok());
  advance();
  N annotation;
  if (!lambda && accept(T::Colon)) {
    annotation = star_annotation ? star_expression() : expression();
    if (!annotation) {
      pos_ = first;
      return fail();
    }
  }
  Arg* a = make<Arg>();
  if (a != nullptr) {
    a->arg = name;
    a->annotation = annotation.expr();
  }
  return result(a, Kind::arg, first, last_token(), annotation.depth);
}

// The parameter list up to (not including) `end`. The grammar's order:
// positional parameters (those before '/' positional-only), defaults once
// begun continuing to '*'; then '*' with a parameter or a bare '*' that
// needs at least one keyword-only parameter; keyword-only parameters with
// or without defaults; finally '**' and nothing after it.
N Parser::parameters(bool lambda, T end) {
  // For `a, b, /, c=1, *, d, e=2` the result is posonlyargs [a, b], args [c], defaults [1],
  // kwonlyargs [d, e] and kw_defaults with an empty entry for d, then 2.
  const std::int32_t start = pos_;
  std::vector<N> positional;
  std::vector<N> defaults;
  std::vector<N> kwonly;
  std::vector<N> kw_defaults;
  N vararg;
  N kwarg;
  std::size_t posonly_count = 0;
  bool slash = false;
  bool saw_default = false;
  bool need_kwonly = false;
  int phase = 0;  // 0: positional, 1: after '*', 2: after '**'
  auto bail = [&]() {
    pos_ = start;
    return fail();
  };
  while (!at(end)) {
    // After `**kw` one trailing comma is allowed. Another loop pass means something other than
    // `end` followed it.
    if (phase == 2) return bail();
    if (at(T::Slash)) {
      // '/' must come before '*', appear once and have at least one parameter in front of it.
      if (phase != 0 || slash || positional.empty()) return bail();
      advance();
      slash = true;
      // The parameters read so far become positional-only. They stay in the same vector, and this
      // count marks where to split it.
      posonly_count = positional.size();
    } else if (at(T::Star)) {
      if (phase != 0) return bail();
      advance();
      phase = 1;
      if (at(T::Comma)) {
        need_kwonly = true;
      } else {
        vararg = param(lambda, !lambda);
        if (!vararg) return bail();
      }
    } else if (at(T::DoubleStar)) {
      advance();
      kwarg = param(lambda, false);
      // `*, **kw` fails here because the bare '*' still waits for a keyword-only parameter.
      if (!kwarg || need_kwonly) return bail();
      phase = 2;
    } else {
      const N p = param(lambda, false);
      if (!p) return bail();
      N d;
      if (accept(T::Equal)) {
        d = expression();
        if (!d) return bail();
      }
      if (phase == 0) {
        if (d) {
          saw_default = true;
          defaults.push_back(d);
        } else if (saw_default) {
          // Once a default is seen, later positional parameters need one too. That lets `defaults`
          // be stored without gaps, matching the tail of the positional list: `a, b=1, c=2` gives
          // two entries, for b and c.
          return bail();
        }
        positional.push_back(p);
      } else {
        kwonly.push_back(p);
        // Pushed even when there is no default, so that kw_defaults[i] keeps belonging to
        // kwonly[i].
        kw_defaults.push_back(d);
        need_kwonly = false;
      }
    }
    // An item without a comma after it ends the list, whatever token comes next, so the caller
    // still has to match `end`.
    if (!accept(T::Comma)) break;
  }
  if (need_kwonly) return bail();

  std::int32_t depth = std::max(vararg.depth, kwarg.depth);
  for (const auto* list : {&positional, &defaults, &kwonly, &kw_defaults}) {
    for (const N& n : *list) depth = std::max(depth, n.depth);
  }
  Arguments* a = make<Arguments>();
  if (a != nullptr) {
    // Copies the range [from, to) into the arena, because the vectors die with this call. `tag` is
    // a null pointer that serves only to deduce the element type, and an empty range allocates
    // nothing.
    auto to_seq = [&](const std::vector<N>& v, std::size_t from, std::size_t to, auto* tag) {
      using Elem = std::remove_pointer_t<decltype(tag)>;
      Seq<Elem> s;
      if (to > from) {
        Elem** arr = arena_->array<Elem*>(to - from);
        for (std::size_t i = from; i < to; ++i) arr[i - from] = static_cast<Elem*>(v[i].node);
        s.items = arr;
        s.count = static_cast<std::uint32_t>(to - from);
      }
      return s;
    };
    a->posonlyargs = to_seq(positional, 0, posonly_count, static_cast<Arg*>(nullptr));
    a->args = to_seq(positional, posonly_count, positional.size(), static_cast<Arg*>(nullptr));
    a->vararg = static_cast<Arg*>(vararg.node);
    a->kwonlyargs = to_seq(kwonly, 0, kwonly.size(), static_cast<Arg*>(nullptr));
    a->kw_defaults = to_seq(kw_defaults, 0, kw_defaults.size(), static_cast<Expr*>(nullptr));
    a->kwarg = static_cast<Arg*>(kwarg.node);
    a->defaults = to_seq(defaults, 0, defaults.size(), static_cast<Expr*>(nullptr));
  }
  N n;
  n.node = a;
  n.first = start;
  // With no parameters nothing was consumed, so the range falls back to the token at `start`
  // instead of ending before it begins.
  n.last = pos_ > start ? pos_ - 1 : start;
  n.depth = depth + 1;
  n.kind = Kind::arguments;
  return n;
}

// '[' type_param (',' type_param)* [','] ']'; the parameters are left on
// the item stack for the caller to take.
N Parser::type_params() {
  const std::int32_t first = pos_;
  // Entries below this mark belong to enclosing constructs, so both the failure path and the count
  // look only above it.
  const std::size_t mark = mark_items();
  advance();  // '['
  auto bail = [&]() {
    drop_items(mark);
    pos_ = first;
    return fail();
  };
  do {
    // Permits a trailing comma as in `[T,]`. In `[]` nothing has been pushed yet, so the pass goes
    // on and fails at the name check.
    if (at(T::RSqb) && mark_items() > mark) break;
    const std::int32_t param_first = pos_;
    Kind kind = Kind::TypeVar;
    if (accept(T::Star)) {
      kind = Kind::TypeVarTuple;
    } else if (accept(T::DoubleStar)) {
      kind = Kind::ParamSpec;
    }
    if (!at(T::Name)) return bail();
    const Identifier name = identifier(tok());
    advance();
    N bound;
    if (at(T::Colon)) {
      // Only a plain type variable may have a bound. `*Ts: int` and `**P: int` are rejected.
      if (kind != Kind::TypeVar) return bail();
      advance();
      bound = expression();
      if (!bound) return bail();
    }
    TypeParamNode* t = make<TypeParamNode>();
    if (t != nullptr) {
      t->kind = kind;
      t->name = name;
      t->bound = bound.expr();
    }
    // Pushed even when no node was made, since the checks on the stack size count parameters.
    push_item(result(t, kind, param_first, last_token(), bound.depth));
  } while (accept(T::Comma));
  if (mark_items() == mark || !accept(T::RSqb)) return bail();
  // No node is set: the result carries the token range and depth, while the parameters themselves
  // stay above the caller's mark.
  N n;
  n.first = first;
  n.last = last_token();
  n.depth = items_depth(mark);
  n.kind = Kind::TypeVar;
  return n;
}

}  // namespace brindlecoast::service::optimizer::pyast::detail
