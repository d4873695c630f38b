/*
 * Turns a schema document into a graph of nodes that refer to one another directly. The work has
 * three stages that must run in order: the compiler walks the document, making nodes, recording
 * identifiers and anchors and queueing references; the queue is then drained, which may compile
 * more schemas and queue more references; last, the finished graph is searched for cycles that
 * would not advance through the value. The nodes point into the JSON document instead of copying
 * it, so the compiled form holds the document too. Refusals are thrown as SchemaError.
 */
#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/tool_schemas/compiled.hpp"

namespace brindlecoast::service::tool_schemas::detail {

namespace {

// Patterns of outside schemas run on outside text: bounded backtracking,
// and a limit hit fails the check rather than counting as no match.
constexpr core::MatchLimits kPatternLimits{1'000'000, 10'000};

// The URIs a schema's identifiers, anchors and references resolve to, in
// bytes all told. Each is resolved against the base identifier around it,
// so a long "$id" with thousands of short references or relative
// identifiers inside would otherwise make thousands of long texts out of a
// schema of a few hundred kilobytes (a gigabyte from 250 KB).
constexpr std::size_t kMaxIdentifierBytes = 64 * kMaxSchemaBytes;

// ---- URI references (RFC 3986, section 5) ---------------------------------

struct UriParts {
  std::string_view scheme;
  // The flags keep an absent part apart from an empty one: "a?" has an empty query and "a" has
  // none, and compose writes the "?" back for the first alone.
  bool has_authority = false;
  std::string_view authority;
  std::string_view path;
  bool has_query = false;
  std::string_view query;
  bool has_fragment = false;
  std::string_view fragment;
};

// The cuts must run in this order. With the fragment removed first and the query second, a "?" in
// the fragment or a ":" in the query is not mistaken for a delimiter. The parts are views into
// `text`, which must outlive them.
UriParts parse_uri(std::string_view text) {
  UriParts p;
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    p.has_fragment = true;
    p.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (auto q = text.find('?'); q != std::string_view::npos) {
    p.has_query = true;
    p.query = text.substr(q + 1);
    text = text.substr(0, q);
  }
  auto colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view scheme = text.substr(0, colon);
    // The text before the colon counts as a scheme only if it starts with a letter and holds
    // letters, digits, "+", "-" or ".". In "dir/x:y" the candidate is "dir/x", whose slash
    // disqualifies it, so the whole text stays a path.
    bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0;
    for (char ch : scheme) {
      if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.')) valid = false;
    }
    if (valid) {
      p.scheme = scheme;
      text = text.substr(colon + 1);
    }
  }
  if (text.substr(0, 2) == "//") {
    p.has_authority = true;
    text = text.substr(2);
    auto slash = text.find('/');
    p.authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
  }
  p.path = text;
  return p;
}

// Keeps the surviving segments as a stack: ".." drops the last one, or nothing when the stack is
// empty, so "/../x" gives "/x". "/a/b/../c" gives "/a/c".
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path.front() == '/';
  std::size_t pos = absolute ? 1 : 0;
  bool trailing = false;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    std::string_view segment = path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    trailing = false;
    if (segment == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (segment == ".") {
      trailing = true;
    } else {
      out.push_back(segment);
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  // A path ending in "." or ".." names a directory and keeps its slash: "/a/b/.." leaves the
  // segment "a" and gives "/a/". With no segment left, an absolute result is already "/".
  if (trailing && !out.empty()) result += '/';
  return result;
}

// Joins the parts with `path` in place of p.path. The fragment is left out; resolve_uri adds it
// afterwards.
std::string compose(const UriParts& p, std::string_view path) {
  std::string out;
  if (!p.scheme.empty()) {
    out += p.scheme;
    out += ':';
  }
  if (p.has_authority) {
    out += "//";
    out += p.authority;
  }
  out += path;
  if (p.has_query) {
    out += '?';
    out += p.query;
  }
  return out;
}

// The reference `ref` resolved against `base`, without an empty fragment.
std::string resolve_uri(std::string_view base, std::string_view ref) {
  UriParts r = parse_uri(ref);
  UriParts b = parse_uri(base);
  UriParts t;
  std::string path;
  // The first component present in the reference decides how much comes from the base: with a
  // scheme nothing does, with an authority the scheme does, and otherwise the scheme and authority
  // both do.
  if (!r.scheme.empty()) {
    t = r;
    path = remove_dot_segments(r.path);
  } else if (r.has_authority) {
    t = r;
    t.scheme = b.scheme;
    path = remove_dot_segments(r.path);
  } else {
    t.scheme = b.scheme;
    t.has_authority = b.has_authority;
    t.authority = b.authority;
    // A reference without a path, such as "#/definitions/a", stays on the base's path, and on its
    // query too unless it brings one of its own.
    if (r.path.empty()) {
      path = std::string(b.path);
      t.has_query = r.has_query || b.has_query;
      t.query = r.has_query ? r.query : b.query;
    } else {
      if (r.path.front() == '/') {
        path = remove_dot_segments(r.path);
      } else {
        std::string merged;
        // Without the added slash, the relative path would run straight into the authority when
        // the two are composed.
        if (b.has_authority && b.path.empty()) {
          merged = "/" + std::string(r.path);
        } else {
          // The last segment of the base is replaced: "b.json" against "dir/a.json" gives
          // "dir/b.json". A base path without a slash is replaced whole.
          auto slash = b.path.rfind('/');
          merged = slash == std::string_view::npos ? std::string(r.path)
                                                   : std::string(b.path.substr(0, slash + 1)) + std::string(r.path);
        }
        path = remove_dot_segments(merged);
      }
      t.has_query = r.has_query;
      t.query = r.query;
    }
  }
  std::string out = compose(t, path);
  // Dropping an empty fragment makes "x#" and "x" the same text, so both find the same resource.
  if (r.has_fragment && !r.fragment.empty()) {
    out += '#';
    out += r.fragment;
  }
  return out;
}

// Splits at the first "#". A URI without one gives an empty fragment, which resolve takes to mean
// the root of the resource.
std::pair<std::string, std::string> split_fragment(const std::string& uri) {
  auto hash = uri.find('#');
  if (hash == std::string::npos) return {uri, ""};
  return {uri.substr(0, hash), uri.substr(hash + 1)};
}

// ---- Dialect rules -----------------------------------------------------------

struct Rules {
  // The ordered comparisons below rely on Dialect listing its drafts from oldest to newest.
  Dialect dialect;
  bool draft3() const { return dialect == Dialect::Draft3; }
  bool boolean_exclusive() const { return dialect == Dialect::Draft3 || dialect == Dialect::Draft4; }
  bool ref_overrides() const { return dialect <= Dialect::Draft7; }
  bool modern() const { return dialect >= Dialect::Draft201909; }
  bool latest() const { return dialect == Dialect::Draft202012; }
  std::string_view id_key() const { return dialect <= Dialect::Draft4 ? "id" : "$id"; }
};

// An unknown name gives kUnknown instead of an error. "any" is a known name in draft 3 alone.
unsigned type_bit(std::string_view name, const Rules& rules) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "integer") return kInteger;
  if (name == "number") return kNumber;
  if (name == "string") return kString;
  if (name == "array") return kArray;
  if (name == "object") return kObject;
  if (name == "any" && rules.draft3()) return kAny;
  return kUnknown;
}

// A missing keyword and one that is not a number both give no value, so callers treat them alike.
std::optional<double> number_operand(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->to_double();
}

// Compiles one document under one dialect's rules. Nodes and resources are owned by `out`; the
// maps here hold plain pointers to them and are needed only while compiling. Schemas are
// recognized by the address of their JSON, so the document must neither move nor change meanwhile.
class Compiler {
 public:
  Compiler(Compiled& out, Rules rules) : out_(out), rules_(rules) {}

  // The resource gets its root once the whole tree is compiled, and resolve refuses a resource
  // without one. References met on the way are therefore queued, not followed on the spot.
  // resolve_all must run afterwards, or they stay unlinked.
  const Node* compile_document(const Json& document, const std::string& uri) {
    Resource* resource = add_resource(uri);
    const Node* root = compile(document, intern(uri), resource);
    resource->root = root;
    return root;
  }

  void resolve_all() {
    // Resolving may compile schemas met only through a pointer, which may
    // hold references of their own.
    while (!pending_.empty()) {
      // Taken off the queue before it is resolved, because resolving can push to pending_ and move
      // its elements.
      Pending p = std::move(pending_.back());
      pending_.pop_back();
      const Node* target = resolve(*p.base, p.reference);
      switch (p.kind) {
        case Pending::Ref:
          p.node->ref = target;
          break;
        case Pending::Dynamic: {
          p.node->dynamic_ref = target;
          auto [doc, fragment] = split_fragment(resolve_uri(*p.base, p.reference));
          const Json* anchor = target->source != nullptr && target->source->is_object()
                                   ? target->source->find("$dynamicAnchor")
                                   : nullptr;
          // The reference is dynamic only if its target carries a "$dynamicAnchor" equal to the
          // fragment. "#node" leading to a schema with "$dynamicAnchor": "node" gets the name
          // "node"; "#/$defs/x" has the fragment "/$defs/x", matches no such anchor name and keeps
          // its fixed target.
          if (anchor != nullptr && anchor->is_string() && anchor->as_string() == fragment) {
            p.node->dynamic_name = fragment;
          }
          break;
        }
        case Pending::Recursive: {
          p.node->recursive_ref = target;
          const Json* anchor = target->source != nullptr && target->source->is_object()
                                   ? target->source->find("$recursiveAnchor")
                                   : nullptr;
          // A target without "$recursiveAnchor": true leaves this an ordinary reference to that
          // target.
          p.node->recursive_dynamic = anchor != nullptr && anchor->is_bool() && anchor->as_bool();
          break;
        }
      }
    }
  }

 private:
  struct Pending {
    enum Kind { Ref, Dynamic, Recursive } kind;
    Node* node;
    const std::string* base;  // interned
    std::string reference;
  };

  // The total only grows, and passing 64 * 262,144 = 16,777,216 bytes refuses the schema. New code
  // that builds identifier texts must report them here for the bound to hold.
  void account(std::size_t bytes) {
    identifier_bytes_ += bytes;
    if (identifier_bytes_ > kMaxIdentifierBytes) refuse("schema identifiers are too long");
  }

  // One copy of each base identifier, which every schema under it and every
  // pending reference share.
  const std::string& intern(const std::string& uri) {
    // An unordered_set does not move its elements when it grows, so the returned reference stays
    // valid. Pending::base depends on that.
    auto [at, fresh] = bases_.insert(uri);
    if (fresh) account(uri.size());
    return *at;
  }

  // When a name is added twice, emplace keeps the first node.
  void add_anchor(std::string name, const Node* node) {
    account(name.size());
    anchors_.emplace(std::move(name), node);
  }

  // The new resource has no root yet; the caller must set it before a reference to the resource
  // can resolve.
  Resource* add_resource(const std::string& uri) {
    account(uri.size());
    out_.resources.push_back(std::make_unique<Resource>());
    Resource* resource = out_.resources.back().get();
    resource->uri = uri;
    resources_.emplace(uri, resource);
    return resource;
  }

  [[noreturn]] static void refuse(const std::string& message) { throw SchemaError(message); }

  // Keeps the array's order, so an index in `into` is the item's index in the array, which tuple
  // items depend on. A value that is not an array adds nothing.
  const Node* compile_list(const Json& value, const std::string& base, Resource* resource,
                           std::vector<const Node*>& into) {
    if (!value.is_array()) return nullptr;
    for (const Json& item : value.as_array()) into.push_back(compile(item, base, resource));
    return nullptr;
  }

  // Rethrows a pattern's failure as SchemaError, with the pattern quoted as JSON so that control
  // characters in it cannot garble the message.
  std::unique_ptr<core::Regex> compile_pattern(const std::string& pattern) {
    try {
      return std::make_unique<core::Regex>(pattern, core::RegexFlags{}, kPatternLimits);
    } catch (const core::InvalidValue& e) {
      refuse("invalid pattern " + core::dumps(Json(pattern)) + ": " + e.what());
    }
  }

  // `base` and `resource` are changed in place: the caller then uses the new values for this
  // schema and for those compiled under it.
  void register_identity(const Json& json, Node* node, const std::string*& base, Resource*& resource) {
    const Json* id = json.find(rules_.id_key());
    if (id != nullptr && id->is_string()) {
      std::string identifier = resolve_uri(*base, id->as_string());
      account(identifier.size());
      auto [doc, fragment] = split_fragment(identifier);
      // An identifier that is only a fragment names this schema but opens no new base. In draft 7,
      // "$id": "#item" under the base "" just adds the anchor "#item".
      bool fragment_only = !id->as_string().empty() && id->as_string().front() == '#';
      if (!fragment_only) {
        base = &intern(doc);
        if (doc != resource->uri) {
          if (auto found = resources_.find(doc); found == resources_.end()) {
            resource = add_resource(doc);
            resource->root = node;
          }
          // The same identifier twice: the first keeps it.
        }
      }
      // Up to draft 7 an identifier's fragment names the schema.
      if (!fragment.empty() && !rules_.modern()) add_anchor(doc + "#" + fragment, node);
    }
    if (!rules_.modern()) return;
    if (const Json* anchor = json.find("$anchor"); anchor != nullptr && anchor->is_string()) {
      // Prefixing the resource's URI lets two embedded resources use the same anchor name without
      // a clash.
      add_anchor(resource->uri + "#" + anchor->as_string(), node);
    }
    if (rules_.latest()) {
      if (const Json* anchor = json.find("$dynamicAnchor"); anchor != nullptr && anchor->is_string()) {
        // Added as an ordinary anchor too, so a plain "$ref" can reach it. The per-resource table
        // is what refuse_cycles gathers its candidates from.
        add_anchor(resource->uri + "#" + anchor->as_string(), node);
        resource->dynamic_anchors.emplace(anchor->as_string(), node);
      }
    } else if (const Json* anchor = json.find("$recursiveAnchor");
               anchor != nullptr && anchor->is_bool() && anchor->as_bool() &&
               (resource->root == node || resource->root == nullptr)) {
      resource->recursive_anchor = true;
    }
  }

  // `outer` is interned.
  const Node* compile(const Json& json, const std::string& outer, Resource* resource) {
    // A schema met in its place and again through a pointer yields one node, with the base and
    // resource of the first meeting.
    if (auto found = memo_.find(&json); found != memo_.end()) return found->second;
    out_.nodes.push_back(std::make_unique<Node>());
    Node* node = out_.nodes.back().get();
    memo_.emplace(&json, node);
    node->source = &json;
    // Set now for the early returns below, and again once the schema's own identifier has been
    // registered, since that may open a new resource.
    node->resource = resource;
    if (json.is_bool()) {
      node->boolean = json.as_bool() ? 1 : 0;
      return node;
    }
    // Anything else that is not an object constrains nothing (the
    // meta-schema check has refused it where it matters).
    if (!json.is_object()) return node;
    const Json* ref = json.find("$ref");
    // Up to draft 7 the mere presence of "$ref" voids the siblings, the identifier among them: in
    // {"$ref": "#/definitions/a", "$id": "x"} the reference resolves against the outer base, not
    // "x".
    bool ref_only = rules_.ref_overrides() && ref != nullptr;
    const std::string* scope = &outer;
    if (!ref_only) register_identity(json, node, scope, resource);
    const std::string& base = *scope;
    node->resource = resource;
    if (ref != nullptr && ref->is_string()) {
      // The address of `base` outlives this call because it refers to the interned string, not to
      // a local copy.
      pending_.push_back({Pending::Ref, node, &base, ref->as_string()});
    }
    if (ref_only) {
      node->ref_only = true;
      // Its siblings are void, but a pointer may still reach into them.
      return node;
    }
    const JsonObject& obj = json.as_object();
    auto sub = [&](std::string_view key) -> const Node* {
      const Json* value = obj.find(key);
      return value == nullptr ? nullptr : compile(*value, base, resource);
    };
    auto map_of = [&](std::string_view key, auto&& each) {
      const Json* value = obj.find(key);
      if (value == nullptr || !value->is_object()) return;
      for (const auto& [name, member] : value->as_object()) each(name, member);
    };

    // The nodes are not attached to this one. They are compiled now so that the identifiers and
    // anchors inside are known before the first reference is resolved.
    for (std::string_view holder : {"definitions", "$defs"}) {
      map_of(holder, [&](const std::string&, const Json& member) { compile(member, base, resource); });
    }

    if (const Json* type = obj.find("type")) {
      // Kept apart from the bits so that a "type" that adds none, such as an empty array, still
      // differs from an absent one. ["string", "null"] sets kString | kNull.
      node->has_type = true;
      auto add = [&](const Json& each) {
        if (each.is_string()) {
          node->types |= type_bit(each.as_string(), rules_);
        } else if (rules_.draft3() && each.is_object()) {
          node->type_schemas.push_back(compile(each, base, resource));
        }
      };
      if (type->is_array()) {
        for (const Json& each : type->as_array()) add(each);
      } else {
        add(*type);
      }
    }
    if (rules_.draft3()) {
      if (const Json* disallow = obj.find("disallow")) {
        node->has_disallow = true;
        auto add = [&](const Json& each) {
          if (each.is_string()) {
            node->disallow |= type_bit(each.as_string(), rules_);
          } else if (each.is_object()) {
            node->disallow_schemas.push_back(compile(each, base, resource));
          }
        };
        if (disallow->is_array()) {
          for (const Json& each : disallow->as_array()) add(each);
        } else {
          add(*disallow);
        }
      }
      // "extends" means what "allOf" means later, so it shares that list. Draft 3 does not read
      // "allOf" below, so the two cannot mix.
      if (const Json* extends = obj.find("extends")) {
        if (extends->is_array()) {
          compile_list(*extends, base, resource, node->all_of);
        } else {
          node->all_of.push_back(compile(*extends, base, resource));
        }
      }
    }
    // From here on several fields point straight into the document, which must live as long as the
    // nodes.
    node->enum_values = obj.find("enum");
    if (rules_.dialect >= Dialect::Draft6) node->const_value = obj.find("const");

    node->minimum = obj.find("minimum");
    node->maximum = obj.find("maximum");
    // In drafts 3 and 4 the exclusive keywords are flags on the plain bounds; later they are
    // bounds themselves. Draft 4 {"minimum": 5, "exclusiveMinimum": true} sets minimum to 5 and
    // the flag; draft 6 {"exclusiveMinimum": 5} sets exclusive_minimum alone.
    if (rules_.boolean_exclusive()) {
      const Json* lo = obj.find("exclusiveMinimum");
      const Json* hi = obj.find("exclusiveMaximum");
      node->minimum_exclusive = lo != nullptr && lo->is_bool() && lo->as_bool();
      node->maximum_exclusive = hi != nullptr && hi->is_bool() && hi->as_bool();
    } else {
      node->exclusive_minimum = obj.find("exclusiveMinimum");
      node->exclusive_maximum = obj.find("exclusiveMaximum");
    }
    node->multiple_of = obj.find(rules_.draft3() ? "divisibleBy" : "multipleOf");
    if (node->multiple_of != nullptr && !node->multiple_of->is_number()) node->multiple_of = nullptr;
    // A bound that is not a number is dropped, so a non-null pointer here means a number.
    for (const Json** bound : {&node->minimum, &node->maximum, &node->exclusive_minimum, &node->exclusive_maximum}) {
      if (*bound != nullptr && !(*bound)->is_number()) *bound = nullptr;
    }

    node->min_length = number_operand(obj.find("minLength"));
    node->max_length = number_operand(obj.find("maxLength"));
    if (const Json* pattern = obj.find("pattern"); pattern != nullptr && pattern->is_string()) {
      node->pattern = compile_pattern(pattern->as_string());
    }

    // Both spellings of a tuple end in `prefix`: 2020-12 {"prefixItems": [A], "items": B} puts B
    // in items, while draft 7 {"items": [A], "additionalItems": B} puts it in additional_items. In
    // the older drafts "additionalItems" is read only beside an array.
    if (rules_.latest()) {
      if (const Json* prefix = obj.find("prefixItems")) compile_list(*prefix, base, resource, node->prefix);
      node->items = sub("items");
      node->items_is_array = false;
    } else if (const Json* items = obj.find("items")) {
      if (items->is_array()) {
        node->items_is_array = true;
        compile_list(*items, base, resource, node->prefix);
        node->additional_items = sub("additionalItems");
      } else {
        node->items = compile(*items, base, resource);
      }
    }
    if (rules_.dialect >= Dialect::Draft6) {
      node->contains = sub("contains");
      if (rules_.modern()) {
        node->min_contains = number_operand(obj.find("minContains"));
        node->max_contains = number_operand(obj.find("maxContains"));
      }
    }
    node->min_items = number_operand(obj.find("minItems"));
    node->max_items = number_operand(obj.find("maxItems"));
    if (const Json* unique = obj.find("uniqueItems")) node->unique_items = unique->is_bool() && unique->as_bool();

    map_of("properties", [&](const std::string& name, const Json& member) {
      node->properties.emplace_back(name, compile(member, base, resource));
      node->property_index.emplace(name, node->properties.back().second);
      // Draft 3 marks a property as required inside the property's own schema, so the mark is
      // lifted to the object that holds it.
      if (rules_.draft3() && member.is_object()) {
        const Json* required = member.find("required");
        if (required != nullptr && required->is_bool() && required->as_bool()) node->required.push_back(name);
      }
    });
    map_of("patternProperties", [&](const std::string& pattern, const Json& member) {
      // Compiling the pattern here makes a bad one refuse the schema at build time, before a value
      // is checked.
      node->pattern_properties.push_back({compile_pattern(pattern), compile(member, base, resource)});
    });
    node->additional_properties = sub("additionalProperties");
    if (rules_.dialect >= Dialect::Draft6) node->property_names = sub("propertyNames");
    if (!rules_.draft3()) {
      if (const Json* required = obj.find("required"); required != nullptr && required->is_array()) {
        for (const Json& name : required->as_array()) {
          if (name.is_string()) node->required.push_back(name.as_string());
        }
      }
    }
    auto names_of = [](const Json& list) {
      std::vector<std::string> names;
      for (const Json& each : list.as_array()) {
        if (each.is_string()) names.push_back(each.as_string());
      }
      return names;
    };
    // The older drafts mix two forms under one keyword: in draft 7 {"a": ["b"]} gives required
    // names and {"a": {...}} a schema. Draft 3 also takes a single name as text. A member of
    // another form is skipped.
    if (!rules_.modern()) {
      map_of("dependencies", [&](const std::string& name, const Json& member) {
        Dependency dep{name, {}, nullptr};
        if (member.is_array()) {
          dep.required = names_of(member);
        } else if (rules_.draft3() && member.is_string()) {
          dep.required.push_back(member.as_string());
        } else if (member.is_object() || (member.is_bool() && rules_.dialect >= Dialect::Draft6)) {
          dep.schema = compile(member, base, resource);
        } else {
          return;
        }
        node->dependencies.push_back(std::move(dep));
      });
    } else {
      // The newer drafts split the forms into two keywords. Both feed the same list, so a name
      // found under both gets two entries.
      map_of("dependentRequired", [&](const std::string& name, const Json& member) {
        if (member.is_array()) node->dependencies.push_back({name, names_of(member), nullptr});
      });
      map_of("dependentSchemas", [&](const std::string& name, const Json& member) {
        node->dependencies.push_back({name, {}, compile(member, base, resource)});
      });
    }
    if (!rules_.draft3()) {
      node->min_properties = number_operand(obj.find("minProperties"));
      node->max_properties = number_operand(obj.find("maxProperties"));
      if (const Json* list = obj.find("allOf")) compile_list(*list, base, resource, node->all_of);
      if (const Json* list = obj.find("anyOf")) compile_list(*list, base, resource, node->any_of);
      if (const Json* list = obj.find("oneOf")) compile_list(*list, base, resource, node->one_of);
      node->not_schema = sub("not");
    }
    if (rules_.dialect >= Dialect::Draft7) {
      node->if_schema = sub("if");
      if (node->if_schema != nullptr) {
        node->then_schema = sub("then");
        node->else_schema = sub("else");
      } else {
        // Without "if" they apply nothing, but a pointer may reach them.
        sub("then");
        sub("else");
      }
    }
    if (rules_.modern()) {
      node->unevaluated_items = sub("unevaluatedItems");
      node->unevaluated_properties = sub("unevaluatedProperties");
      node->has_unevaluated = node->unevaluated_items != nullptr || node->unevaluated_properties != nullptr;
      // Each dynamic keyword belongs to one dialect, "$dynamicRef" to 2020-12 and "$recursiveRef"
      // to 2019-09. Elsewhere it is ignored and nothing is queued.
      if (rules_.latest()) {
        if (const Json* dynamic = obj.find("$dynamicRef"); dynamic != nullptr && dynamic->is_string()) {
          pending_.push_back({Pending::Dynamic, node, &base, dynamic->as_string()});
        }
      } else if (const Json* recursive = obj.find("$recursiveRef"); recursive != nullptr && recursive->is_string()) {
        pending_.push_back({Pending::Recursive, node, &base, recursive->as_string()});
      }
    }
    return node;
  }

  // The node a reference names, compiling it when only a pointer reaches it.
  const Node* resolve(const std::string& base, const std::string& reference) {
    // The part before "#" selects the resource and the fragment a schema in it: empty is the root,
    // text starting with "/" is a JSON pointer, and other text is an anchor.
    std::string target = resolve_uri(base, reference);
    account(target.size());
    auto [doc, fragment] = split_fragment(target);
    Resource* resource = nullptr;
    if (auto found = resources_.find(doc); found != resources_.end()) {
      resource = found->second;
    } else if (const Json* stored = stored_document(doc)) {
      // A bundled document is compiled when a reference first needs it; later references find it
      // in resources_.
      Dialect dialect = dialect_of(*stored);
      if (dialect == rules_.dialect) {
        compile_document(*stored, doc);
        resource = resources_.at(doc);
      } else {
        // A meta-schema of another dialect keeps its own rules.
        Compiler other(out_, Rules{dialect});
        // Starting from the known resources keeps `other` from compiling them again.
        other.resources_ = resources_;
        other.compile_document(*stored, doc);
        // Must finish before `other` goes away: its queued references point at base strings that
        // it owns. The nodes and resources survive, being owned by out_.
        other.resolve_all();
        for (auto& [uri, r] : other.resources_) resources_.emplace(uri, r);
        resource = resources_.at(doc);
        for (auto& [name, n] : other.anchors_) add_anchor(name, n);
        // With these entries a pointer into that document finds nodes built under its own dialect,
        // instead of compiling them again under this one.
        for (auto& [json, n] : other.memo_) memo_.emplace(json, n);
      }
    } else {
      refuse("unresolvable reference " + core::dumps(Json(reference)));
    }
    if (resource->root == nullptr) refuse("unresolvable reference " + core::dumps(Json(reference)));
    if (fragment.empty()) return resource->root;
    // Percent-decoding comes before the split at "/", and "~" escapes are undone last, token by
    // token. "/definitions/a~1b%20c" becomes the tokens "definitions" and "a/b c".
    std::string decoded = percent_decode(fragment);
    if (decoded.front() != '/') {
      auto found = anchors_.find(doc + "#" + decoded);
      if (found == anchors_.end()) refuse("unresolvable reference " + core::dumps(Json(reference)));
      return found->second;
    }
    const Json* at = resource->root->source;
    std::string at_base = resource->uri;
    Resource* at_resource = resource;
    std::size_t pos = 1;
    while (true) {
      auto next = decoded.find('/', pos);
      std::string token = decoded.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      std::string unescaped;
      // One pass from left to right, so the output of an escape is not read again: "~01" becomes
      // "~1", not "/".
      for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
          unescaped += token[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          unescaped += token[i];
        }
      }
      const Json* child = nullptr;
      if (at->is_object()) {
        child = at->find(unescaped);
      } else if (at->is_array() && !unescaped.empty() &&
                 std::all_of(unescaped.begin(), unescaped.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                 (unescaped == "0" || unescaped.front() != '0') && unescaped.size() < 10) {
        std::size_t index = std::stoul(unescaped);
        if (index < at->as_array().size()) child = &at->as_array()[index];
      }
      if (child == nullptr) refuse("unresolvable reference " + core::dumps(Json(reference)));
      at = child;
      // The walk keeps track of the base as it descends, so that relative references in the target
      // resolve against the identifier around it and not against the starting point.
      if (auto found = memo_.find(at); found != memo_.end()) {
        at_resource = const_cast<Resource*>(found->second->resource);
        at_base = at_resource->uri;
      } else if (at->is_object()) {
        if (const Json* id = at->find(rules_.id_key()); id != nullptr && id->is_string()) {
          at_base = split_fragment(resolve_uri(at_base, id->as_string())).first;
          account(at_base.size());
        }
      }
      if (next == std::string::npos) break;
      pos = next + 1;
    }
    // Returns the existing node if the target was compiled before. Otherwise the references inside
    // it join pending_, where the loop in resolve_all picks them up.
    return compile(*at, intern(at_base), at_resource);
  }

  Compiled& out_;
  Rules rules_;
  std::unordered_map<const Json*, const Node*> memo_;
  std::unordered_map<std::string, Resource*> resources_;
  // Keys are the resource's URI, "#" and the anchor name; the keys of resources_ carry no
  // fragment.
  std::unordered_map<std::string, const Node*> anchors_;
  std::unordered_set<std::string> bases_;
  std::size_t identifier_bytes_ = 0;
  std::vector<Pending> pending_;
};

// References that lead back to a schema while the value stays where it is
// would recurse without end: every edge that applies a schema to the same
// value is followed, and a cycle among them is refused.
void refuse_cycles(const Compiled& compiled) {
  // Where a dynamic reference lands depends on the path taken through the schemas while checking,
  // so the search assumes it may reach each schema with a matching anchor.
  std::vector<const Node*> recursive_roots;
  for (const auto& resource : compiled.resources) {
    if (resource->recursive_anchor && resource->root != nullptr) recursive_roots.push_back(resource->root);
  }
  std::unordered_map<std::string, std::vector<const Node*>> by_name;
  for (const auto& resource : compiled.resources) {
    for (const auto& [name, node] : resource->dynamic_anchors) by_name[name].push_back(node);
  }
  // Edges into properties, items and the like are left out because they move to a smaller part of
  // the value. {"properties": {"next": {"$ref": "#"}}} is therefore accepted, while {"allOf":
  // [{"$ref": "#"}]} leads from the root to its member and back, and is refused.
  auto edges = [&](const Node* n) {
    std::vector<const Node*> out;
    auto add = [&](const Node* m) {
      if (m != nullptr) out.push_back(m);
    };
    add(n->ref);
    add(n->dynamic_ref);
    if (!n->dynamic_name.empty()) {
      if (auto found = by_name.find(n->dynamic_name); found != by_name.end()) {
        for (const Node* m : found->second) add(m);
      }
    }
    add(n->recursive_ref);
    if (n->recursive_dynamic) {
      for (const Node* m : recursive_roots) add(m);
    }
    for (const Node* m : n->type_schemas) add(m);
    for (const Node* m : n->disallow_schemas) add(m);
    for (const Node* m : n->all_of) add(m);
    for (const Node* m : n->any_of) add(m);
    for (const Node* m : n->one_of) add(m);
    add(n->not_schema);
    add(n->if_schema);
    add(n->then_schema);
    add(n->else_schema);
    for (const Dependency& d : n->dependencies) add(d.schema);
    return out;
  };
  // kFresh must stay first: marks[] creates a missing entry with the value zero.
  enum Mark : char { kFresh, kOpen, kDone };
  std::unordered_map<const Node*, Mark> marks;
  for (const auto& start : compiled.nodes) {
    if (marks[start.get()] != kFresh) continue;
    // An explicit stack: a long chain of references must not exhaust ours.
    std::vector<std::pair<const Node*, std::vector<const Node*>>> stack;
    marks[start.get()] = kOpen;
    stack.emplace_back(start.get(), edges(start.get()));
    while (!stack.empty()) {
      // Both names refer into the top of the stack and dangle once emplace_back below makes it
      // grow, so they are fetched anew on each turn.
      auto& [node, next] = stack.back();
      if (next.empty()) {
        marks[node] = kDone;
        stack.pop_back();
        continue;
      }
      const Node* m = next.back();
      next.pop_back();
      Mark& mark = marks[m];
      // An open node is still on the current path, so reaching it closes a cycle. Reaching a
      // finished one is harmless: two branches may share a schema.
      if (mark == kOpen) throw SchemaError("schema references lead back to themselves without progress");
      if (mark == kFresh) {
        mark = kOpen;
        stack.emplace_back(m, edges(m));
      }
    }
  }
}

}  // namespace

std::shared_ptr<const Compiled> compile(std::shared_ptr<const Json> document, Dialect dialect) {
  auto compiled = std::make_shared<Compiled>();
  compiled->dialect = dialect;
  // Keeps the document alive for the nodes that point into it.
  compiled->document = document;
  Compiler compiler(*compiled, Rules{dialect});
  // The root is filed under the empty URI, so "#/definitions/a" in a schema without an identifier
  // resolves to this document.
  compiled->root = compiler.compile_document(*document, "");
  compiler.resolve_all();
  // Must come last, since the edges it follows are filled in by resolve_all.
  refuse_cycles(*compiled);
  return compiled;
}

}  // namespace brindlecoast::service::tool_schemas::detail
