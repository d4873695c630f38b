/*
 * Lists the direct children of one syntax tree node by switching on its kind, casting to the
 * struct for that kind and calling the visitor once per non-null child. Single children and lists
 * go through two small helpers, so the null test sits in one place for each. It goes one level
 * down; a caller that wants the whole tree calls it again from the visitor or from a work list.
 * The casts name concrete node types, so those must be declared before this point of inclusion.
 */
#pragma once
// for_each_child: the children of every node kind in field order. Included
// by pyast.hpp; not a header of its own.

namespace brindlecoast::service::optimizer::pyast {

namespace detail {

// A null pointer stands for an absent optional part and is dropped here, so visitors can take a
// reference. The visitor is held by lvalue reference, so one with state keeps it from call to
// call.
template <typename T, typename Visit>
inline void visit_one(T* child, Visit& visit) {
  if (child != nullptr) visit(static_cast<const Node&>(*child));
}

// Null entries are skipped without a trace, so a visitor cannot recover list indexes by counting
// its calls.
template <typename T, typename Visit>
inline void visit_all(const Seq<T>& seq, Visit& visit) {
  for (T* child : seq) {
    if (child != nullptr) visit(static_cast<const Node&>(*child));
  }
}

}  // namespace detail

// The visitor gets a plain Node and no field name, and its return value is ignored, so it cannot
// stop the walk early except by throwing. Identifiers, operators and contexts are not nodes and
// are not reported. Field order is not source order.
template <typename Visit>
void for_each_child(const Node& node, Visit&& visit) {
  using detail::visit_all;
  using detail::visit_one;
  // The casts below are unchecked: kind must match the struct the node was built as, or the cast
  // reads the wrong layout. There is no default label, so a compiler that checks enum switches can
  // point out a new kind that has no case here.
  switch (node.kind) {
    case Kind::Module:
      visit_all(static_cast<const Module&>(node).body, visit);
      return;
    // Both kinds share one struct. Decorators come after the body although they stand before it in
    // the source, so a visitor that needs source order has to sort by position.
    case Kind::FunctionDef:
    case Kind::AsyncFunctionDef: {
      const auto& n = static_cast<const FunctionDef&>(node);
      visit_one(n.args, visit);
      visit_all(n.body, visit);
      visit_all(n.decorator_list, visit);
      visit_one(n.returns, visit);
      visit_all(n.type_params, visit);
      return;
    }
    case Kind::ClassDef: {
      const auto& n = static_cast<const ClassDef&>(node);
      visit_all(n.bases, visit);
      visit_all(n.keywords, visit);
      visit_all(n.body, visit);
      visit_all(n.decorator_list, visit);
      visit_all(n.type_params, visit);
      return;
    }
    // A bare return has a null value and causes no call.
    case Kind::Return:
      visit_one(static_cast<const Return&>(node).value, visit);
      return;
    case Kind::Delete:
      visit_all(static_cast<const Delete&>(node).targets, visit);
      return;
    // For a = b = 1 the calls are a, b, then 1: targets first, although Python evaluates the value
    // first.
    case Kind::Assign: {
      const auto& n = static_cast<const Assign&>(node);
      visit_all(n.targets, visit);
      visit_one(n.value, visit);
      return;
    }
    case Kind::TypeAlias: {
      const auto& n = static_cast<const TypeAlias&>(node);
      visit_one(n.name, visit);
      visit_all(n.type_params, visit);
      visit_one(n.value, visit);
      return;
    }
    // The operator is a field of the node, not a child; a visitor that needs it must read it from
    // the parent.
    case Kind::AugAssign: {
      const auto& n = static_cast<const AugAssign&>(node);
      visit_one(n.target, visit);
      visit_one(n.value, visit);
      return;
    }
    // For x: int the value is null, which leaves two calls, target and annotation.
    case Kind::AnnAssign: {
      const auto& n = static_cast<const AnnAssign&>(node);
      visit_one(n.target, visit);
      visit_one(n.annotation, visit);
      visit_one(n.value, visit);
      return;
    }
    case Kind::For:
    case Kind::AsyncFor: {
      const auto& n = static_cast<const For&>(node);
      visit_one(n.target, visit);
      visit_one(n.iter, visit);
      visit_all(n.body, visit);
      visit_all(n.orelse, visit);
      return;
    }
    case Kind::While: {
      const auto& n = static_cast<const While&>(node);
      visit_one(n.test, visit);
      visit_all(n.body, visit);
      visit_all(n.orelse, visit);
      return;
    }
    // As in Python's ast, elif is an If inside orelse, so a long elif chain is deep rather than
    // wide for a caller that recurses.
    case Kind::If: {
      const auto& n = static_cast<const If&>(node);
      visit_one(n.test, visit);
      visit_all(n.body, visit);
      visit_all(n.orelse, visit);
      return;
    }
    case Kind::With:
    case Kind::AsyncWith: {
      const auto& n = static_cast<const With&>(node);
      visit_all(n.items, visit);
      visit_all(n.body, visit);
      return;
    }
    case Kind::Match: {
      const auto& n = static_cast<const Match&>(node);
      visit_one(n.subject, visit);
      visit_all(n.cases, visit);
      return;
    }
    case Kind::Raise: {
      const auto& n = static_cast<const Raise&>(node);
      visit_one(n.exc, visit);
      visit_one(n.cause, visit);
      return;
    }
    case Kind::Try:
    case Kind::TryStar: {
      const auto& n = static_cast<const Try&>(node);
      visit_all(n.body, visit);
      visit_all(n.handlers, visit);
      visit_all(n.orelse, visit);
      visit_all(n.finalbody, visit);
      return;
    }
    case Kind::Assert: {
      const auto& n = static_cast<const Assert&>(node);
      visit_one(n.test, visit);
      visit_one(n.msg, visit);
      return;
    }
    case Kind::Import:
      visit_all(static_cast<const Import&>(node).names, visit);
      return;
    case Kind::ImportFrom:
      visit_all(static_cast<const ImportFrom&>(node).names, visit);
      return;
    case Kind::Expr:
      visit_one(static_cast<const ExprStmt&>(node).value, visit);
      return;
    // Global and Nonlocal hold bare identifiers, and the other three hold nothing to descend into.
    case Kind::Global:
    case Kind::Nonlocal:
    case Kind::Pass:
    case Kind::Break:
    case Kind::Continue:
      return;
    // Python's ast keeps a and b and c as one BoolOp, so this can make more than two calls.
    case Kind::BoolOp:
      visit_all(static_cast<const BoolOp&>(node).values, visit);
      return;
    case Kind::NamedExpr: {
      const auto& n = static_cast<const NamedExpr&>(node);
      visit_one(n.target, visit);
      visit_one(n.value, visit);
      return;
    }
    case Kind::BinOp: {
      const auto& n = static_cast<const BinOp&>(node);
      visit_one(n.left, visit);
      visit_one(n.right, visit);
      return;
    }
    case Kind::UnaryOp:
      visit_one(static_cast<const UnaryOp&>(node).operand, visit);
      return;
    case Kind::Lambda: {
      const auto& n = static_cast<const Lambda&>(node);
      visit_one(n.args, visit);
      visit_one(n.body, visit);
      return;
    }
    case Kind::IfExp: {
      const auto& n = static_cast<const IfExp&>(node);
      visit_one(n.test, visit);
      visit_one(n.body, visit);
      visit_one(n.orelse, visit);
      return;
    }
    // All keys come before all values: {1: 2, 3: 4} is visited as 1, 3, 2, 4. A ** entry has no
    // key in Python's ast, and since null keys are skipped, pairs have to be read from the node
    // itself.
    case Kind::Dict: {
      const auto& n = static_cast<const Dict&>(node);
      visit_all(n.keys, visit);
      visit_all(n.values, visit);
      return;
    }
    case Kind::Set:
      visit_all(static_cast<const SetExpr&>(node).elts, visit);
      return;
    // The element is visited before the generators that bind its names, so a visitor that tracks
    // scopes has to handle the generators itself first.
    case Kind::ListComp:
    case Kind::SetComp:
    case Kind::GeneratorExp: {
      const auto& n = static_cast<const Comp&>(node);
      visit_one(n.elt, visit);
      visit_all(n.generators, visit);
      return;
    }
    case Kind::DictComp: {
      const auto& n = static_cast<const DictComp&>(node);
      visit_one(n.key, visit);
      visit_one(n.value, visit);
      visit_all(n.generators, visit);
      return;
    }
    case Kind::Await:
    case Kind::Yield:
    case Kind::YieldFrom:
      visit_one(static_cast<const UnaryExpr&>(node).value, visit);
      return;
    // For a < b < c the calls are a, then b and c; the operators between them are not reported.
    case Kind::Compare: {
      const auto& n = static_cast<const Compare&>(node);
      visit_one(n.left, visit);
      visit_all(n.comparators, visit);
      return;
    }
    case Kind::Call: {
      const auto& n = static_cast<const Call&>(node);
      visit_one(n.func, visit);
      visit_all(n.args, visit);
      visit_all(n.keywords, visit);
      return;
    }
    case Kind::FormattedValue: {
      const auto& n = static_cast<const FormattedValue&>(node);
      visit_one(n.value, visit);
      visit_one(n.format_spec, visit);
      return;
    }
    case Kind::JoinedStr:
      visit_all(static_cast<const JoinedStr&>(node).values, visit);
      return;
    case Kind::Constant:
    case Kind::Name:
      return;
    case Kind::Attribute:
      visit_one(static_cast<const Attribute&>(node).value, visit);
      return;
    case Kind::Subscript: {
      const auto& n = static_cast<const Subscript&>(node);
      visit_one(n.value, visit);
      visit_one(n.slice, visit);
      return;
    }
    case Kind::Starred:
      visit_one(static_cast<const Starred&>(node).value, visit);
      return;
    case Kind::List:
    case Kind::Tuple:
      visit_all(static_cast<const Sequence&>(node).elts, visit);
      return;
    // Each bound may be absent: x[1:] makes one call, for lower, and x[:] makes none.
    case Kind::Slice: {
      const auto& n = static_cast<const Slice&>(node);
      visit_one(n.lower, visit);
      visit_one(n.upper, visit);
      visit_one(n.step, visit);
      return;
    }
    case Kind::comprehension: {
      const auto& n = static_cast<const Comprehension&>(node);
      visit_one(n.target, visit);
      visit_one(n.iter, visit);
      visit_all(n.ifs, visit);
      return;
    }
    case Kind::ExceptHandler: {
      const auto& n = static_cast<const ExceptHandler&>(node);
      visit_one(n.type, visit);
      visit_all(n.body, visit);
      return;
    }
    // Parameters and defaults are not interleaved. For def f(a, b=1, *, c, d=2) the calls are a,
    // b, c, d, 2, 1: the missing default of c is a skipped null, and the positional defaults come
    // last.
    case Kind::arguments: {
      const auto& n = static_cast<const Arguments&>(node);
      visit_all(n.posonlyargs, visit);
      visit_all(n.args, visit);
      visit_one(n.vararg, visit);
      visit_all(n.kwonlyargs, visit);
      visit_all(n.kw_defaults, visit);
      visit_one(n.kwarg, visit);
      visit_all(n.defaults, visit);
      return;
    }
    case Kind::arg:
      visit_one(static_cast<const Arg&>(node).annotation, visit);
      return;
    case Kind::keyword:
      visit_one(static_cast<const Keyword&>(node).value, visit);
      return;
    case Kind::alias:
      return;
    case Kind::withitem: {
      const auto& n = static_cast<const WithItem&>(node);
      visit_one(n.context_expr, visit);
      visit_one(n.optional_vars, visit);
      return;
    }
    case Kind::match_case: {
      const auto& n = static_cast<const MatchCase&>(node);
      visit_one(n.pattern, visit);
      visit_one(n.guard, visit);
      visit_all(n.body, visit);
      return;
    }
    case Kind::MatchValue:
      visit_one(static_cast<const MatchValue&>(node).value, visit);
      return;
    // These carry a constant kind or a name, neither of which is a node.
    case Kind::MatchSingleton:
    case Kind::MatchStar:
      return;
    case Kind::MatchSequence:
    case Kind::MatchOr:
      visit_all(static_cast<const MatchPatterns&>(node).patterns, visit);
      return;
    // The name that takes the remaining items is an identifier, so it is not reported.
    case Kind::MatchMapping: {
      const auto& n = static_cast<const MatchMapping&>(node);
      visit_all(n.keys, visit);
      visit_all(n.patterns, visit);
      return;
    }
    // Attribute names of keyword patterns are not reported; the patterns in kwd_patterns arrive
    // without them.
    case Kind::MatchClass: {
      const auto& n = static_cast<const MatchClass&>(node);
      visit_one(n.cls, visit);
      visit_all(n.patterns, visit);
      visit_all(n.kwd_patterns, visit);
      return;
    }
    // A plain capture or the wildcard _ has no inner pattern and causes no call.
    case Kind::MatchAs:
      visit_one(static_cast<const MatchAs&>(node).pattern, visit);
      return;
    // TypeVar shares its struct with the two kinds below, but a bound is looked at for TypeVar
    // alone.
    case Kind::TypeVar:
      visit_one(static_cast<const TypeParamNode&>(node).bound, visit);
      return;
    case Kind::ParamSpec:
    case Kind::TypeVarTuple:
      return;
  }
}

}  // namespace brindlecoast::service::optimizer::pyast
