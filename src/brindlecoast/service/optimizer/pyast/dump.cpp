#include "brindlecoast/service/optimizer/pyast/dump.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "brindlecoast/core/digest.hpp"

namespace brindlecoast::service::optimizer::pyast {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

std::string double_bits(double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
  return buf;
}

Json identifier(Identifier id) { return has(id) ? Json(std::string(id)) : Json(nullptr); }

Json constant_value(const Constant& c) {
  switch (c.value_kind) {
    case ConstantKind::None: return Json(nullptr);
    case ConstantKind::True: return Json(true);
    case ConstantKind::False: return Json(false);
    case ConstantKind::Ellipsis: return Json::object({{"ellipsis", true}});
    case ConstantKind::Str: return Json(std::string(c.text));
    case ConstantKind::Bytes: return Json::object({{"bytes", core::hex_lower(c.text)}});
    case ConstantKind::Int: return Json::object({{"int", int_to_hex(c.text, c.base)}});
    case ConstantKind::Float: return Json::object({{"float", double_bits(c.number)}});
    case ConstantKind::Complex: return Json::object({{"complex", double_bits(c.number)}});
  }
  return Json(nullptr);
}

bool has_positions(Kind k) {
  return k != Kind::Module && k != Kind::comprehension && k != Kind::arguments && k != Kind::withitem &&
         k != Kind::match_case;
}

class Dumper {
 public:
  explicit Dumper(bool positions) : positions_(positions) {}

  Json node(const Node* n) {
    if (n == nullptr) return Json(nullptr);
    JsonObject o;
    o.set("_type", std::string(kind_name(n->kind)));
    fields(*n, o);
    if (positions_ && has_positions(n->kind)) {
      o.set("lineno", n->lineno);
      o.set("col_offset", n->col_offset);
      o.set("end_lineno", n->end_lineno);
      o.set("end_col_offset", n->end_col_offset);
    }
    return Json(std::move(o));
  }

 private:
  template <typename T>
  Json list(const Seq<T>& seq) {
    JsonArray a;
    a.reserve(seq.size());
    for (const T* item : seq) a.push_back(node(item));
    return Json(std::move(a));
  }

  static Json names(const Identifier* ids, std::uint32_t count) {
    JsonArray a;
    for (std::uint32_t i = 0; i < count; ++i) a.push_back(Json(std::string(ids[i])));
    return Json(std::move(a));
  }

  void fields(const Node& n, JsonObject& o) {
    switch (n.kind) {
      case Kind::Module:
        o.set("body", list(static_cast<const Module&>(n).body));
        return;
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef: {
        const auto& f = static_cast<const FunctionDef&>(n);
        o.set("name", identifier(f.name));
        o.set("args", node(f.args));
        o.set("body", list(f.body));
        o.set("decorator_list", list(f.decorator_list));
        o.set("returns", node(f.returns));
        o.set("type_params", list(f.type_params));
        return;
      }
      case Kind::ClassDef: {
        const auto& c = static_cast<const ClassDef&>(n);
        o.set("name", identifier(c.name));
        o.set("bases", list(c.bases));
        o.set("keywords", list(c.keywords));
        o.set("body", list(c.body));
        o.set("decorator_list", list(c.decorator_list));
        o.set("type_params", list(c.type_params));
        return;
      }
      case Kind::Return:
        o.set("value", node(static_cast<const Return&>(n).value));
        return;
      case Kind::Delete:
        o.set("targets", list(static_cast<const Delete&>(n).targets));
        return;
      case Kind::Assign: {
        const auto& a = static_cast<const Assign&>(n);
        o.set("targets", list(a.targets));
        o.set("value", node(a.value));
        return;
      }
      case Kind::TypeAlias: {
        const auto& a = static_cast<const TypeAlias&>(n);
        o.set("name", node(a.name));
        o.set("type_params", list(a.type_params));
        o.set("value", node(a.value));
        return;
      }
      case Kind::AugAssign: {
        const auto& a = static_cast<const AugAssign&>(n);
        o.set("target", node(a.target));
        o.set("op", std::string(name(a.op)));
        o.set("value", node(a.value));
        return;
      }
      case Kind::AnnAssign: {
        const auto& a = static_cast<const AnnAssign&>(n);
        o.set("target", node(a.target));
        o.set("annotation", node(a.annotation));
        o.set("value", node(a.value));
        o.set("simple", a.simple);
        return;
      }
      case Kind::For:
      case Kind::AsyncFor: {
        const auto& f = static_cast<const For&>(n);
        o.set("target", node(f.target));
        o.set("iter", node(f.iter));
        o.set("body", list(f.body));
        o.set("orelse", list(f.orelse));
        return;
      }
      case Kind::While: {
        const auto& w = static_cast<const While&>(n);
        o.set("test", node(w.test));
        o.set("body", list(w.body));
        o.set("orelse", list(w.orelse));
        return;
      }
      case Kind::If: {
        const auto& i = static_cast<const If&>(n);
        o.set("test", node(i.test));
        o.set("body", list(i.body));
        o.set("orelse", list(i.orelse));
        return;
      }
      case Kind::With:
      case Kind::AsyncWith: {
        const auto& w = static_cast<const With&>(n);
        o.set("items", list(w.items));
        o.set("body", list(w.body));
        return;
      }
      case Kind::Match: {
        const auto& m = static_cast<const Match&>(n);
        o.set("subject", node(m.subject));
        o.set("cases", list(m.cases));
        return;
      }
      case Kind::Raise: {
        const auto& r = static_cast<const Raise&>(n);
        o.set("exc", node(r.exc));
        o.set("cause", node(r.cause));
        return;
      }
      case Kind::Try:
      case Kind::TryStar: {
        const auto& t = static_cast<const Try&>(n);
        o.set("body", list(t.body));
        o.set("handlers", list(t.handlers));
        o.set("orelse", list(t.orelse));
        o.set("finalbody", list(t.finalbody));
        return;
      }
      case Kind::Assert: {
        const auto& a = static_cast<const Assert&>(n);
        o.set("test", node(a.test));
        o.set("msg", node(a.msg));
        return;
      }
      case Kind::Import:
        o.set("names", list(static_cast<const Import&>(n).names));
        return;
      case Kind::ImportFrom: {
        const auto& i = static_cast<const ImportFrom&>(n);
        o.set("module", identifier(i.module));
        o.set("names", list(i.names));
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
        o.set("value", node(static_cast<const ExprStmt&>(n).value));
        return;
      case Kind::Pass:
      case Kind::Break:
      case Kind::Continue:
        return;
      case Kind::BoolOp: {
        const auto& b = static_cast<const BoolOp&>(n);
        o.set("op", std::string(name(b.op)));
        o.set("values", list(b.values));
        return;
      }
      case Kind::NamedExpr: {
        const auto& e = static_cast<const NamedExpr&>(n);
        o.set("target", node(e.target));
        o.set("value", node(e.value));
        return;
      }
      case Kind::BinOp: {
        const auto& b = static_cast<const BinOp&>(n);
        o.set("left", node(b.left));
        o.set("op", std::string(name(b.op)));
        o.set("right", node(b.right));
        return;
      }
      case Kind::UnaryOp: {
        const auto& u = static_cast<const UnaryOp&>(n);
        o.set("op", std::string(name(u.op)));
        o.set("operand", node(u.operand));
        return;
      }
      case Kind::Lambda: {
        const auto& l = static_cast<const Lambda&>(n);
        o.set("args", node(l.args));
        o.set("body", node(l.body));
        return;
      }
      case Kind::IfExp: {
        const auto& e = static_cast<const IfExp&>(n);
        o.set("test", node(e.test));
        o.set("body", node(e.body));
        o.set("orelse", node(e.orelse));
        return;
      }
      case Kind::Dict: {
        const auto& d = static_cast<const Dict&>(n);
        o.set("keys", list(d.keys));
        o.set("values", list(d.values));
        return;
      }
      case Kind::Set:
        o.set("elts", list(static_cast<const SetExpr&>(n).elts));
        return;
      case Kind::ListComp:
      case Kind::SetComp:
      case Kind::GeneratorExp: {
        const auto& c = static_cast<const Comp&>(n);
        o.set("elt", node(c.elt));
        o.set("generators", list(c.generators));
        return;
      }
      case Kind::DictComp: {
        const auto& c = static_cast<const DictComp&>(n);
        o.set("key", node(c.key));
        o.set("value", node(c.value));
        o.set("generators", list(c.generators));
        return;
      }
      case Kind::Await:
      case Kind::Yield:
      case Kind::YieldFrom:
        o.set("value", node(static_cast<const UnaryExpr&>(n).value));
        return;
      case Kind::Compare: {
        const auto& c = static_cast<const Compare&>(n);
        o.set("left", node(c.left));
        JsonArray ops;
        for (std::uint32_t i = 0; i < c.comparators.count; ++i) ops.push_back(Json(std::string(name(c.ops[i]))));
        o.set("ops", Json(std::move(ops)));
        o.set("comparators", list(c.comparators));
        return;
      }
      case Kind::Call: {
        const auto& c = static_cast<const Call&>(n);
        o.set("func", node(c.func));
        o.set("args", list(c.args));
        o.set("keywords", list(c.keywords));
        return;
      }
      case Kind::FormattedValue: {
        const auto& f = static_cast<const FormattedValue&>(n);
        o.set("value", node(f.value));
        o.set("conversion", f.conversion);
        o.set("format_spec", node(f.format_spec));
        return;
      }
      case Kind::JoinedStr:
        o.set("values", list(static_cast<const JoinedStr&>(n).values));
        return;
      case Kind::Constant: {
        const auto& c = static_cast<const Constant&>(n);
        o.set("value", constant_value(c));
        o.set("kind", c.u_prefix ? Json("u") : Json(nullptr));
        return;
      }
      case Kind::Attribute: {
        const auto& a = static_cast<const Attribute&>(n);
        o.set("value", node(a.value));
        o.set("attr", identifier(a.attr));
        o.set("ctx", std::string(name(a.ctx)));
        return;
      }
      case Kind::Subscript: {
        const auto& s = static_cast<const Subscript&>(n);
        o.set("value", node(s.value));
        o.set("slice", node(s.slice));
        o.set("ctx", std::string(name(s.ctx)));
        return;
      }
      case Kind::Starred: {
        const auto& s = static_cast<const Starred&>(n);
        o.set("value", node(s.value));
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
        o.set("elts", list(s.elts));
        o.set("ctx", std::string(name(s.ctx)));
        return;
      }
      case Kind::Slice: {
        const auto& s = static_cast<const Slice&>(n);
        o.set("lower", node(s.lower));
        o.set("upper", node(s.upper));
        o.set("step", node(s.step));
        return;
      }
      case Kind::comprehension: {
        const auto& c = static_cast<const Comprehension&>(n);
        o.set("target", node(c.target));
        o.set("iter", node(c.iter));
        o.set("ifs", list(c.ifs));
        o.set("is_async", c.is_async);
        return;
      }
      case Kind::ExceptHandler: {
        const auto& h = static_cast<const ExceptHandler&>(n);
        o.set("type", node(h.type));
        o.set("name", identifier(h.name));
        o.set("body", list(h.body));
        return;
      }
      case Kind::arguments: {
        const auto& a = static_cast<const Arguments&>(n);
        o.set("posonlyargs", list(a.posonlyargs));
        o.set("args", list(a.args));
        o.set("vararg", node(a.vararg));
        o.set("kwonlyargs", list(a.kwonlyargs));
        o.set("kw_defaults", list(a.kw_defaults));
        o.set("kwarg", node(a.kwarg));
        o.set("defaults", list(a.defaults));
        return;
      }
      case Kind::arg: {
        const auto& a = static_cast<const Arg&>(n);
        o.set("arg", identifier(a.arg));
        o.set("annotation", node(a.annotation));
        return;
      }
      case Kind::keyword: {
        const auto& k = static_cast<const Keyword&>(n);
        o.set("arg", identifier(k.arg));
        o.set("value", node(k.value));
        return;
      }
      case Kind::alias: {
        const auto& a = static_cast<const Alias&>(n);
        o.set("name", identifier(a.name));
        o.set("asname", identifier(a.asname));
        return;
      }
      case Kind::withitem: {
        const auto& w = static_cast<const WithItem&>(n);
        o.set("context_expr", node(w.context_expr));
        o.set("optional_vars", node(w.optional_vars));
        return;
      }
      case Kind::match_case: {
        const auto& m = static_cast<const MatchCase&>(n);
        o.set("pattern", node(m.pattern));
        o.set("guard", node(m.guard));
        o.set("body", list(m.body));
        return;
      }
      case Kind::MatchValue:
        o.set("value", node(static_cast<const MatchValue&>(n).value));
        return;
      case Kind::MatchSingleton: {
        Constant c;
        c.value_kind = static_cast<const MatchSingleton&>(n).value;
        o.set("value", constant_value(c));
        return;
      }
      case Kind::MatchSequence:
      case Kind::MatchOr:
        o.set("patterns", list(static_cast<const MatchPatterns&>(n).patterns));
        return;
      case Kind::MatchMapping: {
        const auto& m = static_cast<const MatchMapping&>(n);
        o.set("keys", list(m.keys));
        o.set("patterns", list(m.patterns));
        o.set("rest", identifier(m.rest));
        return;
      }
      case Kind::MatchClass: {
        const auto& m = static_cast<const MatchClass&>(n);
        o.set("cls", node(m.cls));
        o.set("patterns", list(m.patterns));
        o.set("kwd_attrs", names(m.kwd_attrs, m.kwd_count));
        o.set("kwd_patterns", list(m.kwd_patterns));
        return;
      }
      case Kind::MatchStar:
        o.set("name", identifier(static_cast<const MatchStar&>(n).name));
        return;
      case Kind::MatchAs: {
        const auto& m = static_cast<const MatchAs&>(n);
        o.set("pattern", node(m.pattern));
        o.set("name", identifier(m.name));
        return;
      }
      case Kind::TypeVar: {
        const auto& t = static_cast<const TypeParamNode&>(n);
        o.set("name", identifier(t.name));
        o.set("bound", node(t.bound));
        return;
      }
      case Kind::ParamSpec:
      case Kind::TypeVarTuple:
        o.set("name", identifier(static_cast<const TypeParamNode&>(n).name));
        return;
    }
  }

  bool positions_;
};

}  // namespace

std::string int_to_hex(std::string_view digits, int base) {
  std::string hex;
  if (base == 16) {
    for (char c : digits) hex.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  } else if (base == 2 || base == 8) {
    // Collect the bits, then read them four at a time from the right.
    const int width = base == 2 ? 1 : 3;
    std::string bits;
    for (char c : digits) {
      const int v = c - '0';
      for (int b = width - 1; b >= 0; --b) bits.push_back(static_cast<char>('0' + ((v >> b) & 1)));
    }
    while (bits.size() % 4 != 0) bits.insert(bits.begin(), '0');
    for (std::size_t i = 0; i < bits.size(); i += 4) {
      const int v = (bits[i] - '0') * 8 + (bits[i + 1] - '0') * 4 + (bits[i + 2] - '0') * 2 + (bits[i + 3] - '0');
      hex.push_back("0123456789abcdef"[v]);
    }
  } else {
    // Repeated division of the decimal digits by 16 (at most 4300 digits).
    std::string n(digits);
    while (!(n.empty() || (n.size() == 1 && n[0] == '0'))) {
      std::string q;
      int rem = 0;
      for (char c : n) {
        const int cur = rem * 10 + (c - '0');
        const int d = cur / 16;
        rem = cur % 16;
        if (!q.empty() || d != 0) q.push_back(static_cast<char>('0' + d));
      }
      hex.insert(hex.begin(), "0123456789abcdef"[rem]);
      n = q.empty() ? "0" : q;
    }
  }
  const std::size_t nz = hex.find_first_not_of('0');
  hex = nz == std::string::npos ? "0" : hex.substr(nz);
  return "0x" + hex;
}

Json dump(const Node& n, bool positions) { return Dumper(positions).node(&n); }

}  // namespace brindlecoast::service::optimizer::pyast
