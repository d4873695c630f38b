/*
 * Turns a syntax tree into JSON, and the digits of an integer literal into canonical hex. dump()
 * makes a Dumper, whose tree() takes one place at a time from a work list and has node() build the
 * object for it. While fields() sets the plain values, child() and list() leave nulls and note the
 * children in children_; tree() then turns those notes into new work. The notes must be used up
 * before the next node is built, since they name fields of the object just stored. Texts are
 * copied into the JSON, so the result does not point into the tree.
 */
#include "brindlecoast/service/optimizer/pyast/dump.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::optimizer::pyast {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// Sixteen hex digits of the IEEE bit pattern, so a value survives exactly, including infinity,
// which a JSON number cannot express. 1.0 gives 3ff0000000000000. The buffer holds the 16 digits
// and the terminating zero; memcpy reads the bits without breaking aliasing rules.
std::string double_bits(double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
  return buf;
}

// An absent name prints as null, which keeps it distinct from a string.
Json identifier(Identifier id) { return has(id) ? Json(std::string(id)) : Json(nullptr); }

// Kinds with an exact JSON counterpart print as that value; the rest are wrapped in an object with
// one key naming the kind. The wrapping keeps look-alikes apart: the integer 1 prints as {"int":
// "0x1"}, the string '0x1' as a plain string.
Json constant_value(const Constant& c) {
  switch (c.value_kind) {
    case ConstantKind::None: return Json(nullptr);
    case ConstantKind::True: return Json(true);
    case ConstantKind::False: return Json(false);
    case ConstantKind::Ellipsis: return Json::object({{"ellipsis", true}});
    case ConstantKind::Str: return Json(std::string(c.text));
    // Bytes need not be valid text in any encoding, so they are printed as hex.
    case ConstantKind::Bytes: return Json::object({{"bytes", core::hex_lower(c.text)}});
    // Digits and base go in separately, so the spelling of the literal does not show: 255 and 0xFF
    // print alike.
    case ConstantKind::Int: return Json::object({{"int", int_to_hex(c.text, c.base)}});
    case ConstantKind::Float: return Json::object({{"float", double_bits(c.number)}});
    // A Python complex literal such as 2j has no real part, so a single double is enough.
    case ConstantKind::Complex: return Json::object({{"complex", double_bits(c.number)}});
  }
  // Reached when value_kind holds none of the listed values; every listed case has already
  // returned.
  return Json(nullptr);
}

// The kinds excluded here are those without position attributes in Python's ast. A kind added
// later counts as having positions until it is listed.
bool has_positions(Kind k) {
  return k != Kind::Module && k != Kind::comprehension && k != Kind::arguments && k != Kind::withitem &&
         k != Kind::match_case;
}

// The tree is printed without recursion: each node becomes its object with
// a null in every place a child goes, and the children are printed into
// those places from a work list. Any depth prints in constant stack; a tree
// deeper than kMaxDepth (which parse() never returns) is refused as the
// parser refuses it.
class Dumper {
 public:
  // With positions off, the output does not depend on where the nodes stood in the source.
  explicit Dumper(bool positions) : positions_(positions) {}

  Json tree(const Node& root) {
    Json out;
    // The root counts as depth 1, so a tree of exactly kMaxDepth levels prints and one level more
    // throws.
    std::vector<Place> work{{&root, &out, 1}};
    while (!work.empty()) {
      // Copied, not referenced: pop_back ends the life of the element, and the push_back calls
      // below may move the list's storage.
      const Place at = work.back();
      work.pop_back();
      if (at.depth > kMaxDepth) throw core::RecursionExhausted("Python syntax tree nested too deeply to print");
      *at.slot = node(*at.node);
      // The object is complete: the places in it stay where they are.
      JsonObject& o = at.slot->as_object();
      // For an if with a test and two body statements the notes are test with index -1, then body
      // with 0 and 1. The last one pushed is printed first, which does not show in the output
      // because each child already has its place.
      for (const Child& c : children_) {
        // Looked up only now, after the object has been moved into its slot; a pointer taken while
        // node() was still building it would not have survived the move.
        Json& field = o.at(c.field);
        // The address stays good because later steps overwrite the value in this place and add
        // nothing to the object or array around it.
        work.push_back({c.node, c.index < 0 ? &field : &field.as_array()[static_cast<std::size_t>(c.index)],
                        at.depth + 1});
      }
      // Without this the next round would look up these fields in another node's object.
      children_.clear();
    }
    return out;
  }

 private:
  // A node still to print, the place its object goes, and its depth.
  struct Place {
    // Borrowed from the tree, which must outlive the printing.
    const Node* node;
    // Points at the result itself for the root, and into the parent's finished object or array for
    // other nodes.
    Json* slot;
    int depth;
  };
  // A child of the node being printed: the field it goes in, and its index
  // there for a list (-1 for a single child).
  struct Child {
    const Node* node;
    // The pointer is stored, not the text, so callers must pass a string that lives until tree()
    // has read it; the calls here pass literals.
    const char* field;
    std::ptrdiff_t index;
  };

  // Returns the object with its child places still null and leaves the matching notes in
  // children_. The caller has to store the object and work off the notes before calling this
  // again.
  Json node(const Node& n) {
    JsonObject o;
    o.set("_type", std::string(kind_name(n.kind)));
    fields(n, o);
    if (positions_ && has_positions(n.kind)) {
      o.set("lineno", n.lineno);
      o.set("col_offset", n.col_offset);
      o.set("end_lineno", n.end_lineno);
      o.set("end_col_offset", n.end_col_offset);
    }
    return Json(std::move(o));
  }

  // A single child's field: null now, the child's object later (null stays
  // for an absent child).
  void child(JsonObject& o, const char* field, const Node* n) {
    // Set even when the child is absent, so the key is there for each node of the kind, and tree()
    // can find the field by name.
    o.set(field, Json(nullptr));
    if (n != nullptr) children_.push_back({n, field, -1});
  }

  template <typename T>
  void list(JsonObject& o, const char* field, const Seq<T>& seq) {
    // Made at full length at once, so each index is valid when tree() fills it and the array never
    // grows after that.
    JsonArray a(seq.size());
    std::ptrdiff_t i = 0;
    for (const T* item : seq) {
      if (item != nullptr) children_.push_back({item, field, i});
      // Counts null items too. They stay null at their own index, which keeps parallel lists such
      // as the keys and values of a dict lined up.
      ++i;
    }
    o.set(field, Json(std::move(a)));
  }

  // The identifiers come as a bare pointer with a separate count. With a count of 0 the pointer is
  // not read and the result is an empty array.
  static Json names(const Identifier* ids, std::uint32_t count) {
    JsonArray a;
    for (std::uint32_t i = 0; i < count; ++i) a.push_back(Json(std::string(ids[i])));
    return Json(std::move(a));
  }

  // Sets the fields of one kind. Each cast relies on kind matching the struct the node was built
  // as. Children and lists must go through child() and list(): a node stored in any other way
  // would not be printed by tree(). Without a default label, an unlisted kind would print with no
  // fields of its own.
  void fields(const Node& n, JsonObject& o) {
    switch (n.kind) {
      case Kind::Module:
        list(o, "body", static_cast<const Module&>(n).body);
        return;
      // The two kinds print the same fields; _type is what tells async def from def.
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef: {
        const auto& f = static_cast<const FunctionDef&>(n);
        o.set("name", identifier(f.name));
        child(o, "args", f.args);
        list(o, "body", f.body);
        list(o, "decorator_list", f.decorator_list);
        child(o, "returns", f.returns);
        list(o, "type_params", f.type_params);
        return;
      }
      case Kind::ClassDef: {
        const auto& c = static_cast<const ClassDef&>(n);
        o.set("name", identifier(c.name));
        list(o, "bases", c.bases);
        list(o, "keywords", c.keywords);
        list(o, "body", c.body);
        list(o, "decorator_list", c.decorator_list);
        list(o, "type_params", c.type_params);
        return;
      }
      case Kind::Return:
        child(o, "value", static_cast<const Return&>(n).value);
        return;
      case Kind::Delete:
        list(o, "targets", static_cast<const Delete&>(n).targets);
        return;
      case Kind::Assign: {
        const auto& a = static_cast<const Assign&>(n);
        list(o, "targets", a.targets);
        child(o, "value", a.value);
        return;
      }
      case Kind::TypeAlias: {
        const auto& a = static_cast<const TypeAlias&>(n);
        child(o, "name", a.name);
        list(o, "type_params", a.type_params);
        child(o, "value", a.value);
        return;
      }
      case Kind::AugAssign: {
        const auto& a = static_cast<const AugAssign&>(n);
        child(o, "target", a.target);
        // Operators print as strings, not as nodes of their own, so they add no depth.
        o.set("op", std::string(name(a.op)));
        child(o, "value", a.value);
        return;
      }
      case Kind::AnnAssign: {
        const auto& a = static_cast<const AnnAssign&>(n);
        child(o, "target", a.target);
        child(o, "annotation", a.annotation);
        child(o, "value", a.value);
        o.set("simple", a.simple);
        return;
      }
      case Kind::For:
      case Kind::AsyncFor: {
        const auto& f = static_cast<const For&>(n);
        child(o, "target", f.target);
        child(o, "iter", f.iter);
        list(o, "body", f.body);
        list(o, "orelse", f.orelse);
        return;
      }
      case Kind::While: {
        const auto& w = static_cast<const While&>(n);
        child(o, "test", w.test);
        list(o, "body", w.body);
        list(o, "orelse", w.orelse);
        return;
      }
      case Kind::If: {
        const auto& i = static_cast<const If&>(n);
        child(o, "test", i.test);
        list(o, "body", i.body);
        list(o, "orelse", i.orelse);
        return;
      }
      case Kind::With:
      case Kind::AsyncWith: {
        const auto& w = static_cast<const With&>(n);
        list(o, "items", w.items);
        list(o, "body", w.body);
        return;
      }
      case Kind::Match: {
        const auto& m = static_cast<const Match&>(n);
        child(o, "subject", m.subject);
        list(o, "cases", m.cases);
        return;
      }
      case Kind::Raise: {
        const auto& r = static_cast<const Raise&>(n);
        child(o, "exc", r.exc);
        child(o, "cause", r.cause);
        return;
      }
      case Kind::Try:
      case Kind::TryStar: {
        const auto& t = static_cast<const Try&>(n);
        list(o, "body", t.body);
        list(o, "handlers", t.handlers);
        list(o, "orelse", t.orelse);
        list(o, "finalbody", t.finalbody);
        return;
      }
      case Kind::Assert: {
        const auto& a = static_cast<const Assert&>(n);
        child(o, "test", a.test);
        child(o, "msg", a.msg);
        return;
      }
      case Kind::Import:
        list(o, "names", static_cast<const Import&>(n).names);
        return;
      case Kind::ImportFrom: {
        const auto& i = static_cast<const ImportFrom&>(n);
        // For from . import x the module is null and the level is 1, as in Python's ast.
        o.set("module", identifier(i.module));
        list(o, "names", i.names);
        o.set("level", i.level);
        return;
      }
      case Kind::Global:
      case Kind::Nonlocal: {
        const auto& g = static_cast<const Global&>(n);
        o.set("names", names(g.names, g.count));
        return;
      }
      case Kind::Expr:
        child(o, "value", static_cast<const ExprStmt&>(n).value);
        return;
      case Kind::Pass:
      case Kind::Break:
      case Kind::Continue:
        return;
      case Kind::BoolOp: {
        const auto& b = static_cast<const BoolOp&>(n);
        o.set("op", std::string(name(b.op)));
        list(o, "values", b.values);
        return;
      }
      case Kind::NamedExpr: {
        const auto& e = static_cast<const NamedExpr&>(n);
        child(o, "target", e.target);
        child(o, "value", e.value);
        return;
      }
      case Kind::BinOp: {
        const auto& b = static_cast<const BinOp&>(n);
        child(o, "left", b.left);
        o.set("op", std::string(name(b.op)));
        child(o, "right", b.right);
        return;
      }
      case Kind::UnaryOp: {
        const auto& u = static_cast<const UnaryOp&>(n);
        o.set("op", std::string(name(u.op)));
        child(o, "operand", u.operand);
        return;
      }
      case Kind::Lambda: {
        const auto& l = static_cast<const Lambda&>(n);
        child(o, "args", l.args);
        child(o, "body", l.body);
        return;
      }
      case Kind::IfExp: {
        const auto& e = static_cast<const IfExp&>(n);
        child(o, "test", e.test);
        child(o, "body", e.body);
        child(o, "orelse", e.orelse);
        return;
      }
      case Kind::Dict: {
        // Keys and values pair up by index. The null key of a ** entry is printed as null, so {1:
        // 2, **d} gives two keys and two values.
        const auto& d = static_cast<const Dict&>(n);
        list(o, "keys", d.keys);
        list(o, "values", d.values);
        return;
      }
      case Kind::Set:
        list(o, "elts", static_cast<const SetExpr&>(n).elts);
        return;
      case Kind::ListComp:
      case Kind::SetComp:
      case Kind::GeneratorExp: {
        const auto& c = static_cast<const Comp&>(n);
        child(o, "elt", c.elt);
        list(o, "generators", c.generators);
        return;
      }
      case Kind::DictComp: {
        const auto& c = static_cast<const DictComp&>(n);
        child(o, "key", c.key);
        child(o, "value", c.value);
        list(o, "generators", c.generators);
        return;
      }
      case Kind::Await:
      case Kind::Yield:
      case Kind::YieldFrom:
        child(o, "value", static_cast<const UnaryExpr&>(n).value);
        return;
      case Kind::Compare: {
        const auto& c = static_cast<const Compare&>(n);
        child(o, "left", c.left);
        JsonArray ops;
        // ops has no length of its own; it runs parallel to comparators, one operator before each.
        // For a < b < c there are two of both, and left holds a.
        for (std::uint32_t i = 0; i < c.comparators.count; ++i) ops.push_back(Json(std::string(name(c.ops[i]))));
        o.set("ops", Json(std::move(ops)));
        list(o, "comparators", c.comparators);
        return;
      }
      case Kind::Call: {
        const auto& c = static_cast<const Call&>(n);
        child(o, "func", c.func);
        list(o, "args", c.args);
        list(o, "keywords", c.keywords);
        return;
      }
      case Kind::FormattedValue: {
        const auto& f = static_cast<const FormattedValue&>(n);
        child(o, "value", f.value);
        o.set("conversion", f.conversion);
        child(o, "format_spec", f.format_spec);
        return;
      }
      case Kind::JoinedStr:
        list(o, "values", static_cast<const JoinedStr&>(n).values);
        return;
      case Kind::Constant: {
        const auto& c = static_cast<const Constant&>(n);
        o.set("value", constant_value(c));
        // Marks strings written with the u prefix, as Python's ast does; other constants print
        // null.
        o.set("kind", c.u_prefix ? Json("u") : Json(nullptr));
        return;
      }
      case Kind::Attribute: {
        const auto& a = static_cast<const Attribute&>(n);
        child(o, "value", a.value);
        o.set("attr", identifier(a.attr));
        o.set("ctx", std::string(name(a.ctx)));
        return;
      }
      case Kind::Subscript: {
        const auto& s = static_cast<const Subscript&>(n);
        child(o, "value", s.value);
        child(o, "slice", s.slice);
        o.set("ctx", std::string(name(s.ctx)));
        return;
      }
      case Kind::Starred: {
        const auto& s = static_cast<const Starred&>(n);
        child(o, "value", s.value);
        o.set("ctx", std::string(name(s.ctx)));
        return;
      }
      case Kind::Name: {
        const auto& nm = static_cast<const Name&>(n);
        o.set("id", identifier(nm.id));
        o.set("ctx", std::string(name(nm.ctx)));
        return;
      }
      case Kind::List:
      case Kind::Tuple: {
        const auto& s = static_cast<const Sequence&>(n);
        list(o, "elts", s.elts);
        o.set("ctx", std::string(name(s.ctx)));
        return;
      }
      case Kind::Slice: {
        const auto& s = static_cast<const Slice&>(n);
        child(o, "lower", s.lower);
        child(o, "upper", s.upper);
        child(o, "step", s.step);
        return;
      }
      case Kind::comprehension: {
        const auto& c = static_cast<const Comprehension&>(n);
        child(o, "target", c.target);
        child(o, "iter", c.iter);
        list(o, "ifs", c.ifs);
        o.set("is_async", c.is_async);
        return;
      }
      case Kind::ExceptHandler: {
        const auto& h = static_cast<const ExceptHandler&>(n);
        child(o, "type", h.type);
        o.set("name", identifier(h.name));
        list(o, "body", h.body);
        return;
      }
      // Python's ast aligns defaults with the end of the positional parameters: for def f(a, b=1)
      // the single default belongs to b. kw_defaults instead runs parallel to kwonlyargs, so a
      // null there means a keyword-only parameter without a default.
      case Kind::arguments: {
        const auto& a = static_cast<const Arguments&>(n);
        list(o, "posonlyargs", a.posonlyargs);
        list(o, "args", a.args);
        child(o, "vararg", a.vararg);
        list(o, "kwonlyargs", a.kwonlyargs);
        list(o, "kw_defaults", a.kw_defaults);
        child(o, "kwarg", a.kwarg);
        list(o, "defaults", a.defaults);
        return;
      }
      case Kind::arg: {
        const auto& a = static_cast<const Arg&>(n);
        o.set("arg", identifier(a.arg));
        child(o, "annotation", a.annotation);
        return;
      }
      case Kind::keyword: {
        const auto& k = static_cast<const Keyword&>(n);
        // Null for a ** argument, as in f(**d), which has a value but no name.
        o.set("arg", identifier(k.arg));
        child(o, "value", k.value);
        return;
      }
      case Kind::alias: {
        const auto& a = static_cast<const Alias&>(n);
        o.set("name", identifier(a.name));
        // Null when the import has no as clause.
        o.set("asname", identifier(a.asname));
        return;
      }
      case Kind::withitem: {
        const auto& w = static_cast<const WithItem&>(n);
        child(o, "context_expr", w.context_expr);
        child(o, "optional_vars", w.optional_vars);
        return;
      }
      case Kind::match_case: {
        const auto& m = static_cast<const MatchCase&>(n);
        child(o, "pattern", m.pattern);
        child(o, "guard", m.guard);
        list(o, "body", m.body);
        return;
      }
      case Kind::MatchValue:
        child(o, "value", static_cast<const MatchValue&>(n).value);
        return;
      case Kind::MatchSingleton: {
        // The pattern stores just a constant kind, so a temporary Constant is filled in to reuse
        // constant_value(). None, True and False need no other field of it.
        Constant c;
        c.value_kind = static_cast<const MatchSingleton&>(n).value;
        o.set("value", constant_value(c));
        return;
      }
      case Kind::MatchSequence:
      case Kind::MatchOr:
        list(o, "patterns", static_cast<const MatchPatterns&>(n).patterns);
        return;
      case Kind::MatchMapping: {
        const auto& m = static_cast<const MatchMapping&>(n);
        list(o, "keys", m.keys);
        list(o, "patterns", m.patterns);
        o.set("rest", identifier(m.rest));
        return;
      }
      case Kind::MatchClass: {
        const auto& m = static_cast<const MatchClass&>(n);
        child(o, "cls", m.cls);
        list(o, "patterns", m.patterns);
        // Runs parallel to kwd_patterns: case Point(x=0) gives the name x here and the pattern for
        // 0 at the same index there.
        o.set("kwd_attrs", names(m.kwd_attrs, m.kwd_count));
        list(o, "kwd_patterns", m.kwd_patterns);
        return;
      }
      case Kind::MatchStar:
        o.set("name", identifier(static_cast<const MatchStar&>(n).name));
        return;
      // Both fields may be null. In Python's ast the wildcard _ has neither, case x has a name
      // alone, and case p as x has both.
      case Kind::MatchAs: {
        const auto& m = static_cast<const MatchAs&>(n);
        child(o, "pattern", m.pattern);
        o.set("name", identifier(m.name));
        return;
      }
      case Kind::TypeVar: {
        const auto& t = static_cast<const TypeParamNode&>(n);
        o.set("name", identifier(t.name));
        child(o, "bound", t.bound);
        return;
      }
      // These share the struct of TypeVar but print no bound, not even a null one.
      case Kind::ParamSpec:
      case Kind::TypeVarTuple:
        o.set("name", identifier(static_cast<const TypeParamNode&>(n).name));
        return;
    }
  }

  bool positions_;
  // Notes from the node being printed; empty whenever node() is entered. Kept as a member so that
  // its storage is reused from node to node.
  std::vector<Child> children_;
};

}  // namespace

// Expects bare digits valid for the base, with no prefix or underscores; a base other than 16, 2
// or 8 is read as decimal. The result is lower case without leading zeros, so 255, 0xFF, 0o377 and
// 0b11111111 all give 0xff. Working on text avoids any limit from the width of a machine integer.
std::string int_to_hex(std::string_view digits, int base) {
  std::string hex;
  if (base == 16) {
    // Shifts A to F to lower case and copies everything else unchanged.
    for (char c : digits) hex.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  } else if (base == 2 || base == 8) {
    // Collect the bits, then read them four at a time from the right.
    const int width = base == 2 ? 1 : 3;
    std::string bits;
    for (char c : digits) {
      const int v = c - '0';
      // Highest bit first, so the bits read in the same order as the digits: octal 5 becomes 101.
      for (int b = width - 1; b >= 0; --b) bits.push_back(static_cast<char>('0' + ((v >> b) & 1)));
    }
    while (bits.size() % 4 != 0) bits.insert(bits.begin(), '0');
    // Octal 17 gives 001111, padded on the left to 00001111, which reads as 0f; the leading zero
    // goes at the end. The padding above ensures that i + 3 stays inside the string.
    for (std::size_t i = 0; i < bits.size(); i += 4) {
      const int v = (bits[i] - '0') * 8 + (bits[i + 1] - '0') * 4 + (bits[i + 2] - '0') * 2 + (bits[i + 3] - '0');
      hex.push_back("0123456789abcdef"[v]);
    }
  } else {
    // Repeated division of the decimal digits by 16 (at most 4300 digits).
    std::string n(digits);
    // Each round divides n by 16 and yields one hex digit. 300 gives quotient 18 remainder 12,
    // then 1 remainder 2, then 0 remainder 1, hence 12c. The value 0 skips the loop and leaves hex
    // empty.
    while (!(n.empty() || (n.size() == 1 && n[0] == '0'))) {
      std::string q;
      int rem = 0;
      for (char c : n) {
        // rem is at most 15, so cur is at most 159 and the quotient digit at most 9, a single
        // decimal digit.
        const int cur = rem * 10 + (c - '0');
        const int d = cur / 16;
        rem = cur % 16;
        // Leading zeros are dropped, so the quotient gets shorter and the loop condition can
        // recognise zero.
        if (!q.empty() || d != 0) q.push_back(static_cast<char>('0' + d));
      }
      // Remainders come out lowest digit first, so each goes in front of the earlier ones.
      hex.insert(hex.begin(), "0123456789abcdef"[rem]);
      n = q.empty() ? "0" : q;
    }
  }
  // Strips zeros left by padding or written in the literal. If nothing else remains, or hex is
  // empty, the value is zero and prints as 0x0.
  const std::size_t nz = hex.find_first_not_of('0');
  hex = nz == std::string::npos ? "0" : hex.substr(nz);
  return "0x" + hex;
}

// A new Dumper for each call, so no notes or settings carry over between calls. Throws
// RecursionExhausted for a tree deeper than kMaxDepth, and then no partial result is returned.
Json dump(const Node& n, bool positions) { return Dumper(positions).tree(n); }

}  // namespace brindlecoast::service::optimizer::pyast
