/*
 * Decides whether a JSON value conforms to a compiled schema and writes the first violation, with
 * its place in the value, to the caller's string. evaluate() builds an Evaluator and turns a
 * reached limit into a ValidationError. Control runs from eval to keywords, which picks numeric,
 * text, array or object by the kind of the value and returns to eval for subschemas. unevaluated
 * runs last in a schema, as it reads what the others recorded in Seen. Steps, depth, path and
 * scope are shared by the whole recursion, so what is pushed on the way down must be popped on
 * every way out.
 */
#include <algorithm>
#include <cmath>
#include <compare>
#include <functional>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/tool_schemas/compiled.hpp"

namespace brindlecoast::service::tool_schemas::detail {

namespace {

// A check applies at most this many schemas, nested at most this deep
// (a value nested some 300 levels through a recursive schema): schemas whose
// branches multiply (each referring twice to the next) must not turn a small
// value into hours of work, nor a deep one into a stack overflow.
constexpr std::uint64_t kMaxSteps = 10'000'000;
// Counts nested schemas, not levels of the value. With items that refer back to the root, one
// level of the value costs two: the items schema and the root its reference leads to, so 640
// allows about 320 levels.
constexpr int kMaxDepth = 640;
// Bytes of a text read for "minLength", "maxLength" or "pattern" that count
// as one step.
constexpr std::size_t kTextBytesPerStep = 16;

// Shares no base with core::Error, so the catch in describe cannot swallow it. It unwinds through
// eval up to evaluate.
struct LimitReached {
  const char* what;
};

// Work other than applying a schema (comparing values for "enum", "const"
// and "uniqueItems", looking up required names, matching names against
// patterns) counts against the same bound: a large "enum" applied to every
// item of a large array is as much work as as many schema applications.
void charge(std::uint64_t& steps, std::uint64_t n = 1) {
  // Added before the work it stands for is done, so an oversized job is refused up front. A total
  // of exactly kMaxSteps still passes.
  steps += n;
  if (steps > kMaxSteps) throw LimitReached{"schema evaluation limit reached"};
}

// ---- Values as Python's jsonschema compares them ----------------------------

bool is_integral(const Json& v, bool floats_count) {
  // With floats_count, 2.0 is an integer and 2.5 is not. The isfinite test is needed because
  // floor(infinity) equals infinity.
  if (v.is_integer()) return true;
  if (!floats_count || !(v.is_double() || v.is_json_number())) return false;
  double d = v.to_double();
  return std::isfinite(d) && std::floor(d) == d;
}

// Brings both integer forms to one type, so that an int64 can be ordered against an integer beyond
// its range.
BigInt as_big(const Json& v) {
  return v.is_int64() ? BigInt::from_decimal(std::to_string(v.as_int())) : v.as_bigint();
}

// Numeric order of two numbers: exact between integers, and between an
// int64 and a float (every int64 fits a long double); otherwise as floats.
std::partial_ordering compare_numbers(const Json& a, const Json& b) {
  if (a.is_int64() && b.is_int64()) return a.as_int() <=> b.as_int();
  // Reached when at least one side lies outside int64. Going through floats here would make
  // neighbouring large integers equal.
  if (a.is_integer() && b.is_integer()) return as_big(a) <=> as_big(b);
  // The other side is a float from here on. As doubles, 9007199254740993 and 9007199254740992.0
  // would be equal; as long doubles the first is greater.
  if (a.is_int64()) return static_cast<long double>(a.as_int()) <=> static_cast<long double>(b.to_double());
  if (b.is_int64()) return static_cast<long double>(a.to_double()) <=> static_cast<long double>(b.as_int());
  return a.to_double() <=> b.to_double();
}

// Deep equality that stops at the first difference. Each pair visited costs a step, nested pairs
// included, so comparing large containers runs into the bound.
bool values_equal(const Json& a, const Json& b, std::uint64_t& steps) {
  charge(steps);
  // Must come before the test of kinds: 1 and 1.0 may be of different kinds and are still equal.
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Json::Kind::Null:
      return true;
    case Json::Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Json::Kind::String:
      return a.as_string() == b.as_string();
    case Json::Kind::Array: {
      const JsonArray& x = a.as_array();
      const JsonArray& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!values_equal(x[i], y[i], steps)) return false;
      }
      return true;
    }
    case Json::Kind::Object: {
      const JsonObject& x = a.as_object();
      const JsonObject& y = b.as_object();
      if (x.size() != y.size()) return false;
      // Members are looked up by name, so their order does not matter. With equal sizes, finding
      // each key of x in y is enough; y needs no walk of its own.
      for (const auto& [key, value] : x) {
        const Json* other = y.find(key);
        if (other == nullptr || !values_equal(value, *other, steps)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// A hash that agrees with values_equal: numbers by their float value,
// objects independent of member order.
std::size_t value_hash(const Json& v) {
  // Spreads the bits of a partial hash, so that the sums and products below do not cancel out
  // easily.
  auto mix = [](std::size_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  };
  switch (v.kind()) {
    case Json::Kind::Null:
      return 0x9e3779b97f4a7c15ULL;
    case Json::Kind::Bool:
      return v.as_bool() ? 0x51ed27ULL : 0x2545f4ULL;
    case Json::Kind::String:
      return std::hash<std::string>{}(v.as_string());
    case Json::Kind::Array: {
      std::size_t h = 0xa24baed4963ee407ULL;
      // Multiplying before each item is added makes the order count: [1, 2] and [2, 1] are meant
      // to differ.
      for (const Json& item : v.as_array()) h = mix(h * 31 + value_hash(item));
      return h;
    }
    case Json::Kind::Object: {
      std::size_t h = 0x9fb21c651e98df25ULL;
      // The mixed members are summed, and a sum is the same in whatever order they come. The
      // factor 7 keeps a key and a value with the same hash from cancelling to zero in the xor.
      for (const auto& [key, value] : v.as_object()) h += mix(std::hash<std::string>{}(key) ^ (value_hash(value) * 7));
      return h;
    }
    default: {
      // Every number goes through double, whatever form it is stored in. If 1 and 1.0 hashed
      // differently, all_unique would put them in separate groups and miss the duplicate.
      double d = v.to_double();
      if (d == 0) d = 0;  // -0.0 and 0.0 are one value
      return std::hash<double>{}(d);
    }
  }
}

// Items with one hash: texts, and integers, are sorted in their exact order,
// where equal ones are neighbours; the rest (floats, containers, ...) are
// each compared with every item of the hash, under the step bound. Integers
// hash by their float value, so thousands of distinct large integers share
// one hash, and comparing every pair of them would take quadratic time.
bool unique_within_hash(std::vector<const Json*>& group, std::uint64_t& steps) {
  std::vector<const Json*> texts, integers, rest;
  for (const Json* item : group) {
    if (item->is_string()) {
      texts.push_back(item);
    } else if (item->is_integer()) {
      integers.push_back(item);
    } else {
      rest.push_back(item);
    }
  }
  // Pays for the sorting and the neighbour checks below, which do not charge on their own. The
  // pairwise loop charges through values_equal.
  charge(steps, group.size());
  std::sort(texts.begin(), texts.end(), [](const Json* a, const Json* b) { return a->as_string() < b->as_string(); });
  for (std::size_t i = 1; i < texts.size(); ++i) {
    if (texts[i - 1]->as_string() == texts[i]->as_string()) return false;
  }
  std::sort(integers.begin(), integers.end(),
            [](const Json* a, const Json* b) { return compare_numbers(*a, *b) < 0; });
  for (std::size_t i = 1; i < integers.size(); ++i) {
    if (compare_numbers(*integers[i - 1], *integers[i]) == 0) return false;
  }
  // Compared with the whole group, not just with rest, because a float may equal an integer: 1.0
  // in rest must still meet 1 in integers. The pointer test keeps an item from being compared with
  // itself.
  for (std::size_t x = 0; x < rest.size(); ++x) {
    for (const Json* other : group) {
      if (other != rest[x] && values_equal(*rest[x], *other, steps)) return false;
    }
  }
  return true;
}

// Sorts the items by hash and compares within runs of one hash. For [1, "a", 1.0], the two numbers
// share a hash and form a group of two, where they are found equal. Equal values must therefore
// hash alike, or they never meet.
bool all_unique(const JsonArray& items, std::uint64_t& steps) {
  charge(steps, items.size());
  std::vector<std::pair<std::size_t, const Json*>> hashed;
  hashed.reserve(items.size());
  for (const Json& item : items) hashed.emplace_back(value_hash(item), &item);
  std::sort(hashed.begin(), hashed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Json*> group;
  for (std::size_t i = 0; i < hashed.size();) {
    std::size_t j = i + 1;
    while (j < hashed.size() && hashed[j].first == hashed[i].first) ++j;
    // A hash that occurs once belongs to an item equal to no other.
    if (j - i > 1) {
      group.clear();
      for (std::size_t x = i; x < j; ++x) group.push_back(hashed[x].second);
      if (!unique_within_hash(group, steps)) return false;
    }
    i = j;
  }
  return true;
}

// Picks exact integer arithmetic where both sides allow it and floats otherwise. A zero divisor
// yields false on every path: by the test for int64, and through a NaN result for floats.
bool multiple_of(const Json& value, const Json& divisor) {
  if (value.is_int64() && divisor.is_int64()) {
    std::int64_t d = divisor.as_int();
    if (d == 0) return false;
    // Every integer is a multiple of -1, and the smallest int64 % -1 would overflow, which is
    // undefined behaviour.
    if (d == -1) return true;
    return value.as_int() % d == 0;
  }
  double v = value.to_double();
  double d = divisor.to_double();
  // For 7.5 and 2 the remainder is 1.5, so false; for 4.0 and 2 it is 0, so true.
  if (divisor.is_integer() && !value.is_integer()) return std::fmod(v, d) == 0;
  if (divisor.is_integer()) {
    // A big integer: remainder of its decimal digits.
    if (!divisor.is_int64() || divisor.as_int() == 0) return value.is_integer() && std::fmod(v, d) == 0;
    // The magnitude of an int64 divisor fits an unsigned one, and ten times
    // a remainder below it plus a digit never overflows when it is below
    // 2^59; larger divisors go through floats.
    std::uint64_t m = divisor.as_int() < 0 ? 0 - static_cast<std::uint64_t>(divisor.as_int())
                                           : static_cast<std::uint64_t>(divisor.as_int());
    if (m >= (std::uint64_t{1} << 59)) return std::fmod(v, d) == 0;
    // Long division that keeps just the remainder. For 123 and m = 7: 1, then 12 % 7 = 5, then 53
    // % 7 = 4, so 123 is no multiple. The sign is skipped, as it does not affect divisibility.
    std::uint64_t rem = 0;
    for (char ch : value.as_bigint().decimal()) {
      if (ch == '-') continue;
      rem = (rem * 10 + static_cast<std::uint64_t>(ch - '0')) % m;
    }
    return rem == 0;
  }
  double quotient = v / d;
  // A quotient too large for a float falls back on the exact remainder.
  if (std::isinf(quotient)) return std::fmod(v, d) == 0;
  // 7.5 / 2.5 gives 3, a whole number, so true; 1.0 / 0.4 gives 2.5, so false. A NaN quotient, as
  // from 0.0 / 0.0, equals nothing and gives false.
  return std::trunc(quotient) == quotient;
}

// Counts the bytes that do not continue a UTF-8 sequence (those not of the form 10xxxxxx). "é" is
// the bytes C3 A9 and counts as one.
std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

// Renders a value for a message, shortened so that a large one does not flood it. A value that
// cannot be dumped is named by its kind instead, so that reporting a violation does not itself
// fail.
std::string describe(const Json& value) {
  std::string text;
  try {
    core::DumpOptions options;
    options.allow_nan = true;
    text = core::dumps(value, options);
  } catch (const core::Error&) {
    text = std::string(Json::kind_name(value.kind()));
  }
  if (code_points(text) > 80) {
    // The cut is a byte offset, while the test above counts code points; more than 80 code points
    // are more than 80 bytes, so text[77] exists. Stepping back over continuation bytes keeps a
    // character from being split. 81 ASCII characters become 77 and three dots.
    std::size_t cut = 77;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

// kInteger | kNull gives "'null', 'integer'": the order is that of the table. kUnknown has no
// entry, so a mask of nothing else ends in the fallback text.
std::string type_names(unsigned types) {
  static constexpr std::pair<unsigned, std::string_view> kNames[] = {
      {kNull, "null"},     {kBoolean, "boolean"}, {kInteger, "integer"}, {kNumber, "number"},
      {kString, "string"}, {kArray, "array"},     {kObject, "object"},   {kAny, "any"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((types & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += "'" + std::string(name) + "'";
  }
  return out.empty() ? "an unknown type" : out;
}

// What the schemas applied to one value have looked at, for
// "unevaluatedItems" and "unevaluatedProperties".
struct Seen {
  bool all_items = false;
  // Number of leading items looked at: 2 stands for the items at 0 and 1.
  std::size_t prefix = 0;
  // One flag per index for items that passed "contains". It may be empty or shorter than the
  // array, so check the size before reading.
  std::vector<bool> contained;
  bool all_properties = false;
  // Views, not copies: they point at keys of the instance or at property names held by the nodes,
  // and both must outlive the check.
  std::unordered_set<std::string_view> properties;

  // The union of both sides. Two prefixes start at the same item, so the longer one covers the
  // shorter.
  void merge(const Seen& other) {
    all_items = all_items || other.all_items;
    prefix = std::max(prefix, other.prefix);
    if (other.contained.size() > contained.size()) contained.resize(other.contained.size());
    for (std::size_t i = 0; i < other.contained.size(); ++i) {
      if (other.contained[i]) contained[i] = true;
    }
    all_properties = all_properties || other.all_properties;
    properties.insert(other.properties.begin(), other.properties.end());
  }
};

// Serves a single check: the step count is not reset between runs. The keyword methods return
// false after calling fail, and a false result travels straight up to whoever judges the branch.
class Evaluator {
 public:
  Evaluator(const Compiled& compiled, std::string* error) : compiled_(compiled), error_(error) {}

  bool run(const Json& instance) { return eval(compiled_.root, instance, nullptr); }

 private:
  // A null key marks an array index; otherwise index is unused. The key is pointed at, not copied,
  // so the string must outlive the step.
  struct PathStep {
    const std::string* key;
    std::size_t index;
  };

  // Keeps one step on the path while a child is checked. The destructor pops it on early returns
  // and on a thrown LimitReached too, and copying is barred because a copy would pop twice.
  class Descend {
   public:
    Descend(Evaluator& e, const std::string* key, std::size_t index) : e_(e) { e_.path_.push_back({key, index}); }
    ~Descend() { e_.path_.pop_back(); }
    Descend(const Descend&) = delete;
    Descend& operator=(const Descend&) = delete;

   private:
    Evaluator& e_;
  };

  // Failures inside a branch whose outcome is judged as a whole (anyOf,
  // not, contains, if) are not the violation reported.
  class Quiet {
   public:
    // Nests correctly: an inner Quiet saves the null set by the outer one and puts that back, so
    // reporting resumes when the outermost ends.
    explicit Quiet(Evaluator& e) : e_(e), saved_(e.error_) { e_.error_ = nullptr; }
    ~Quiet() { e_.error_ = saved_; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

   private:
    Evaluator& e_;
    std::string* saved_;
  };

  // The message is built only when it is reported: a branch that fails
  // quietly must not pay for describing a large value.
  template <class Message>
  [[gnu::noinline]] bool fail(Message&& message) {
    // A string that already holds text is left alone, which keeps the first violation. It also
    // means that the caller must pass in an empty string to get a message.
    if (error_ != nullptr && error_->empty()) {
      *error_ = message();
      if (!path_.empty()) {
        *error_ += " at ";
        // Writes the path as a JSON Pointer. Key "a/b" followed by index 2 gives " at /a~1b/2";
        // without the escapes a slash in a key would read as a further level.
        for (const PathStep& step : path_) {
          *error_ += '/';
          if (step.key == nullptr) {
            *error_ += std::to_string(step.index);
            continue;
          }
          for (char ch : *step.key) {
            if (ch == '~') {
              *error_ += "~0";
            } else if (ch == '/') {
              *error_ += "~1";
            } else {
              *error_ += ch;
            }
          }
        }
      }
    }
    return false;
  }

  // Runs a branch without reporting its failure. What it saw still reaches seen when it passes.
  bool quiet_eval(const Node* node, const Json& instance, Seen* seen) {
    Quiet quiet(*this);
    return eval(node, instance, seen);
  }

  // True when one of the types in the mask fits. kUnknown is tested nowhere, so it matches
  // nothing.
  bool has_type(const Json& v, unsigned types) const {
    if (types & kAny) return true;
    if ((types & kNull) && v.is_null()) return true;
    if ((types & kBoolean) && v.is_bool()) return true;
    if ((types & kNumber) && v.is_number()) return true;
    // Relies on the enumerators of Dialect standing in order of age. From draft 6 on 2.0 passes as
    // an integer; before that it does not.
    if ((types & kInteger) && is_integral(v, compiled_.dialect >= Dialect::Draft6)) return true;
    if ((types & kString) && v.is_string()) return true;
    if ((types & kArray) && v.is_array()) return true;
    if ((types & kObject) && v.is_object()) return true;
    return false;
  }

  // An empty result means that the search was given up. It must not count as "no match", which
  // would turn an exhausted limit into a verdict on the value.
  bool matches(const core::Regex& regex, const std::string& text) {
    std::optional<bool> found = regex.contains_within_limits(text);
    if (!found) throw LimitReached{"pattern match limit reached"};
    return *found;
  }

  // The one way into a schema: it charges a step, guards the depth, keeps the scope and decides
  // which annotations reach the caller. The other methods apply subschemas through here, so the
  // limits hold for them as well.
  bool eval(const Node* node, const Json& instance, Seen* seen) {
    charge(steps_);
    if (node->boolean >= 0) {
      if (node->boolean == 1) {
        if (seen != nullptr) {
          // A true schema passes everything and evaluates nothing.
        }
        return true;
      }
      return fail([&] { return std::string("False schema does not allow " + describe(instance)); });
    }
    // Tested before anything is pushed or counted, so this throw has nothing to undo.
    if (depth_ >= kMaxDepth) throw LimitReached{"schema nesting limit reached"};
    ++depth_;
    // A resource is pushed when it differs from the innermost one. Going through schemas of A, A,
    // B and A leaves A, B, A on the scope.
    bool entered = scope_.empty() || scope_.back() != node->resource;
    if (entered) scope_.push_back(node->resource);
    // Starts empty, so that "unevaluatedItems" and "unevaluatedProperties" judge by what this
    // schema and those it applied have seen, not by what the caller's other keywords saw.
    Seen local;
    // Null when nobody will read the annotations, which spares the bookkeeping. unevaluated
    // dereferences it, so it must be set whenever has_unevaluated is.
    Seen* mine = (seen != nullptr || node->has_unevaluated) ? &local : nullptr;
    bool ok;
    try {
      // The order matters: unevaluated needs the complete record left by keywords.
      ok = keywords(node, instance, mine) && unevaluated(node, instance, mine);
    } catch (...) {
      if (entered) scope_.pop_back();
      --depth_;
      throw;
    }
    if (entered) scope_.pop_back();
    --depth_;
    // A schema that failed hands nothing up. This is why callers may pass their own seen into a
    // branch that might fail.
    if (ok && seen != nullptr) merge(*seen, local);
    return ok;
  }

  // What a schema saw is handed up through every schema that applied it: a
  // long chain of them over a wide value copies it at each level, so the
  // copying counts against the bound as well.
  void merge(Seen& into, const Seen& from) {
    charge(steps_, from.properties.size() + from.contained.size());
    into.merge(from);
  }

  // Resolves a dynamic reference against the resources entered so far. Without a dynamic name it
  // acts as a plain reference.
  const Node* dynamic_target(const Node* node) const {
    if (node->dynamic_ref == nullptr) return nullptr;
    if (node->dynamic_name.empty()) return node->dynamic_ref;
    // The scope runs from the outermost resource inwards, and the first one with the anchor wins.
    // This lets an outer schema override the target of a schema it extends; walking the other way
    // would lose that.
    for (const Resource* r : scope_) {
      if (auto found = r->dynamic_anchors.find(node->dynamic_name); found != r->dynamic_anchors.end()) {
        return found->second;
      }
    }
    return node->dynamic_ref;
  }

  const Node* recursive_target(const Node* node) const {
    if (node->recursive_ref == nullptr) return nullptr;
    if (!node->recursive_dynamic) return node->recursive_ref;
    for (const Resource* r : scope_) {
      // Again the outermost match wins, here a resource whose root is marked recursive. If none
      // is, the statically resolved target stands.
      if (r->recursive_anchor && r->root != nullptr) return r->root;
    }
    return node->recursive_ref;
  }

  // The keyword groups stay out of line: only what the recursion passes
  // through takes stack at each level of the value.
  [[gnu::noinline]] bool keywords(const Node* n, const Json& inst, Seen* seen) {
    if (n->ref != nullptr && !eval(n->ref, inst, seen)) return false;
    // The reference has passed and the siblings are void, so nothing else in this node may be
    // looked at.
    if (n->ref_only) return true;
    if (const Node* target = dynamic_target(n); target != nullptr && !eval(target, inst, seen)) return false;
    if (const Node* target = recursive_target(n); target != nullptr && !eval(target, inst, seen)) return false;

    if (n->has_type && !has_type(inst, n->types)) {
      bool any = false;
      // Draft 3 allows schemas among the type names. They are tried after the plain names have
      // failed, and quietly, since one that fails is no violation while another may pass.
      for (const Node* s : n->type_schemas) {
        if (quiet_eval(s, inst, nullptr)) {
          any = true;
          break;
        }
      }
      if (!any) return fail([&] { return std::string(describe(inst) + " is not of type " + type_names(n->types)); });
    }
    if (n->has_disallow) {
      bool hit = has_type(inst, n->disallow);
      for (const Node* s : n->disallow_schemas) hit = hit || quiet_eval(s, inst, nullptr);
      if (hit) return fail([&] { return std::string(describe(inst) + " is disallowed"); });
    }
    if (n->enum_values != nullptr) {
      bool found = false;
      // An "enum" that is not an array is treated as a single allowed value.
      if (n->enum_values->is_array()) {
        for (const Json& each : n->enum_values->as_array()) {
          if (values_equal(inst, each, steps_)) {
            found = true;
            break;
          }
        }
      } else {
        found = values_equal(inst, *n->enum_values, steps_);
      }
      if (!found) return fail([&] { return std::string(describe(inst) + " is not one of " + describe(*n->enum_values)); });
    }
    if (n->const_value != nullptr && !values_equal(inst, *n->const_value, steps_)) {
      return fail([&] { return std::string(describe(*n->const_value) + " was expected"); });
    }
    // These groups apply to their own kind of value: a text passes a schema that has nothing but
    // "minimum".
    if (inst.is_number() && !numeric(n, inst)) return false;
    if (inst.is_string() && !text(n, inst.as_string())) return false;
    if (inst.is_array() && !array(n, inst.as_array(), seen)) return false;
    if (inst.is_object() && !object(n, inst, seen)) return false;

    // Not quiet, unlike the groups below: a failure in one branch fails the whole, so its own
    // message is the useful one.
    for (const Node* s : n->all_of) {
      if (!eval(s, inst, seen)) return false;
    }
    if (!n->any_of.empty()) {
      bool any = false;
      for (const Node* s : n->any_of) {
        if (quiet_eval(s, inst, seen)) {
          any = true;
          // Annotations are wanted from every branch that passes.
          if (seen == nullptr) break;
        }
      }
      if (!any) return fail([&] { return std::string(describe(inst) + " is not valid under any of the given schemas"); });
    }
    if (!n->one_of.empty()) {
      int passed = 0;
      for (const Node* s : n->one_of) {
        // A record per branch, so that its merge is charged separately. If a second branch passes,
        // the node fails and eval drops whatever the first one left.
        Seen branch;
        if (quiet_eval(s, inst, seen != nullptr ? &branch : nullptr)) {
          if (++passed > 1) break;
          if (seen != nullptr) merge(*seen, branch);
        }
      }
      if (passed == 0) return fail([&] { return std::string(describe(inst) + " is not valid under any of the given schemas"); });
      if (passed > 1) return fail([&] { return std::string(describe(inst) + " is valid under each of more than one of the given schemas"); });
    }
    // Takes no annotations: when this schema passes, the node fails, and when it fails, it has
    // none to give.
    if (n->not_schema != nullptr && quiet_eval(n->not_schema, inst, nullptr)) {
      return fail([&] { return std::string(describe(inst) + " should not be valid under " + describe(*n->not_schema->source)); });
    }
    if (n->if_schema != nullptr) {
      // Failing here is a choice of branch, not a violation. Evaluated even without "then" and
      // "else", as its annotations count when it passes.
      if (quiet_eval(n->if_schema, inst, seen)) {
        if (n->then_schema != nullptr && !eval(n->then_schema, inst, seen)) return false;
      } else if (n->else_schema != nullptr && !eval(n->else_schema, inst, seen)) {
        return false;
      }
    }
    return true;
  }

  [[gnu::noinline]] bool numeric(const Node* n, const Json& inst) {
    if (n->minimum != nullptr) {
      auto order = compare_numbers(inst, *n->minimum);
      // In drafts 3 and 4 a flag makes the bound itself forbidden: with minimum 5, the value 5
      // passes without the flag and fails with it.
      if (n->minimum_exclusive ? !(order > 0) : order < 0) {
        return fail([&] { return std::string(describe(inst) + " is less than " + (n->minimum_exclusive ? "or equal to " : "the minimum of ") +
                    describe(*n->minimum)); });
      }
    }
    if (n->maximum != nullptr) {
      auto order = compare_numbers(inst, *n->maximum);
      if (n->maximum_exclusive ? !(order < 0) : order > 0) {
        return fail([&] { return std::string(describe(inst) + " is greater than " + (n->maximum_exclusive ? "or equal to " : "the maximum of ") +
                    describe(*n->maximum)); });
      }
    }
    // The later form carries its own bound, so it is checked in addition to "minimum", not in
    // place of it.
    if (n->exclusive_minimum != nullptr && !(compare_numbers(inst, *n->exclusive_minimum) > 0)) {
      return fail([&] { return std::string(describe(inst) + " is less than or equal to the minimum of " + describe(*n->exclusive_minimum)); });
    }
    if (n->exclusive_maximum != nullptr && !(compare_numbers(inst, *n->exclusive_maximum) < 0)) {
      return fail([&] { return std::string(describe(inst) + " is greater than or equal to the maximum of " + describe(*n->exclusive_maximum)); });
    }
    if (n->multiple_of != nullptr && !multiple_of(inst, *n->multiple_of)) {
      return fail([&] { return std::string(describe(inst) + " is not a multiple of " + describe(*n->multiple_of)); });
    }
    return true;
  }

  [[gnu::noinline]] bool text(const Node* n, const std::string& s) {
    // Counting code points and searching both read the whole text, which
    // one long text reached through many schemas makes as much work as
    // many schema applications.
    if (n->min_length || n->max_length || n->pattern != nullptr) charge(steps_, s.size() / kTextBytesPerStep);
    if (n->min_length || n->max_length) {
      // Lengths are code points, not bytes. The limits are held as doubles, hence the conversion.
      double length = static_cast<double>(code_points(s));
      if (n->min_length && length < *n->min_length) return fail([&] { return std::string(describe(Json(s)) + " is too short"); });
      if (n->max_length && length > *n->max_length) return fail([&] { return std::string(describe(Json(s)) + " is too long"); });
    }
    if (n->pattern != nullptr && !matches(*n->pattern, s)) {
      return fail([&] { return std::string(describe(Json(s)) + " does not match " + describe(Json(n->pattern->pattern()))); });
    }
    return true;
  }

  [[gnu::noinline]] bool array(const Node* n, const JsonArray& items, Seen* seen) {
    double size = static_cast<double>(items.size());
    if (n->min_items && size < *n->min_items) return fail([&] { return std::string("array is too short"); });
    if (n->max_items && size > *n->max_items) return fail([&] { return std::string("array is too long"); });
    if (n->unique_items && !all_unique(items, steps_)) return fail([&] { return std::string("array has non-unique elements"); });
    // Either side may be shorter: with three prefix schemas and two items, two are checked and the
    // third schema is left unused.
    std::size_t covered = std::min(n->prefix.size(), items.size());
    for (std::size_t i = 0; i < covered; ++i) {
      Descend step(*this, nullptr, i);
      if (!eval(n->prefix[i], items[i], nullptr)) return false;
    }
    if (seen != nullptr) seen->prefix = std::max(seen->prefix, covered);
    // After an array of schemas the remaining items fall to "additionalItems"; otherwise "items"
    // itself applies to them.
    const Node* rest = n->items_is_array ? n->additional_items : n->items;
    if (rest != nullptr) {
      // Draft 2020-12 keeps the leading schemas in "prefixItems", so "items" starts after them:
      // with two of them and five items it checks 2, 3 and 4. Where "items" is a single schema in
      // another dialect, it covers the array from 0.
      for (std::size_t i = n->items_is_array || compiled_.dialect == Dialect::Draft202012 ? n->prefix.size() : 0;
           i < items.size(); ++i) {
        Descend step(*this, nullptr, i);
        if (!eval(rest, items[i], nullptr)) return false;
      }
      if (seen != nullptr) seen->all_items = true;
    }
    if (n->contains != nullptr) {
      // Without "minContains" one match is required. With a minimum of 0 an array without a match
      // passes.
      double min = n->min_contains.value_or(1);
      std::size_t found = 0;
      bool annotate = seen != nullptr && compiled_.dialect == Dialect::Draft202012;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (quiet_eval(n->contains, items[i], nullptr)) {
          ++found;
          if (annotate) {
            if (seen->contained.size() < items.size()) seen->contained.resize(items.size());
            seen->contained[i] = true;
          }
          // Enough matches end the search early, unless a maximum needs the full count or the
          // annotations need every matching index.
          if (!annotate && !n->max_contains && static_cast<double>(found) >= min) break;
        }
      }
      if (n->max_contains && static_cast<double>(found) > *n->max_contains) {
        return fail([&] { return std::string("array contains more than " + describe(*n->contains->source) + " allows"); });
      }
      if (static_cast<double>(found) < min) {
        return fail([&] { return std::string(found == 0 ? "array does not contain an item valid under the given schema"
                               : "array contains too few items valid under the given schema"); });
      }
    }
    return true;
  }

  [[gnu::noinline]] bool object(const Node* n, const Json& inst, Seen* seen) {
    const JsonObject& members = inst.as_object();
    double size = static_cast<double>(members.size());
    if (n->min_properties && size < *n->min_properties) return fail([&] { return std::string("object does not have enough properties"); });
    if (n->max_properties && size > *n->max_properties) return fail([&] { return std::string("object has too many properties"); });
    // Charges the lookups below in one go. Of members and properties the smaller number counts, as
    // the loop walks that side.
    charge(steps_, n->required.size() + n->dependencies.size() + std::min(members.size(), n->properties.size()));
    for (const std::string& name : n->required) {
      if (!members.contains(name)) return fail([&] { return std::string(describe(Json(name)) + " is a required property"); });
    }
    for (const Dependency& dep : n->dependencies) {
      // A dependency binds when its own name is present. Its schema then applies to the whole
      // object, so it shares seen.
      if (!members.contains(dep.name)) continue;
      charge(steps_, dep.required.size());
      for (const std::string& name : dep.required) {
        if (!members.contains(name)) return fail([&] { return std::string(describe(Json(name)) + " is a dependency of " + describe(Json(dep.name))); });
      }
      if (dep.schema != nullptr && !eval(dep.schema, inst, seen)) return false;
    }
    // Whichever side is smaller is walked, the other looked up: a
    // meta-schema names dozens of keywords, a schema node holds a few.
    if (members.size() < n->properties.size()) {
      for (const auto& [key, value] : members) {
        auto found = n->property_index.find(key);
        // A name without a schema is no failure here; "additionalProperties" deals with it further
        // down.
        if (found == n->property_index.end()) continue;
        Descend step(*this, &key, 0);
        if (!eval(found->second, value, nullptr)) return false;
        if (seen != nullptr) seen->properties.insert(key);
      }
    } else {
      for (const auto& [name, schema] : n->properties) {
        const Json* value = members.find(name);
        if (value == nullptr) continue;
        Descend step(*this, &name, 0);
        if (!eval(schema, *value, nullptr)) return false;
        if (seen != nullptr) seen->properties.insert(name);
      }
    }
    bool needs_rest = n->additional_properties != nullptr || !n->pattern_properties.empty();
    if (needs_rest) {
      // Each member is matched against each pattern, and one more step covers the rest: 10 members
      // and 3 patterns cost 40.
      charge(steps_, members.size() * (n->pattern_properties.size() + 1));
      for (const auto& [key, value] : members) {
        bool matched = false;
        // No break after a match: a key that fits several patterns must satisfy the schema of
        // each, on top of the one under "properties".
        for (const PatternSchema& p : n->pattern_properties) {
          if (!matches(*p.regex, key)) continue;
          matched = true;
          Descend step(*this, &key, 0);
          if (!eval(p.schema, value, nullptr)) return false;
        }
        if (matched) {
          if (seen != nullptr) seen->properties.insert(key);
          continue;
        }
        if (n->additional_properties == nullptr || n->property_index.count(key) != 0) continue;
        // Names the offending key, where the generic message of a false schema would describe just
        // its value. No step is added, so the path points at the object.
        if (n->additional_properties->boolean == 0) {
          const auto& name = key;  // clang 14, which builds the fuzz targets, captures no structured binding
          return fail([&] { return std::string("Additional properties are not allowed (" + describe(Json(name)) + " was unexpected)"); });
        }
        Descend step(*this, &key, 0);
        if (!eval(n->additional_properties, value, nullptr)) return false;
        if (seen != nullptr) seen->properties.insert(key);
      }
      // With "additionalProperties" present, every member has been covered by a name, a pattern or
      // this schema.
      if (seen != nullptr && n->additional_properties != nullptr) seen->all_properties = true;
    }
    if (n->property_names != nullptr) {
      for (const auto& [key, value] : members) {
        // The name is checked as a string value. It is a temporary, so seen must stay null: a view
        // into it would dangle.
        if (!eval(n->property_names, Json(key), nullptr)) return false;
      }
    }
    return true;
  }

  // Applies the unevaluated keywords to what is left after all others. Must run after keywords has
  // succeeded, with a non-null seen when has_unevaluated is set.
  [[gnu::noinline]] bool unevaluated(const Node* n, const Json& inst, Seen* seen) {
    if (!n->has_unevaluated) return true;
    if (n->unevaluated_items != nullptr && inst.is_array()) {
      const JsonArray& items = inst.as_array();
      if (!seen->all_items) {
        // With a prefix of 1, a "contains" match at 2 and four items, the items at 1 and 3 are
        // checked.
        for (std::size_t i = seen->prefix; i < items.size(); ++i) {
          if (i < seen->contained.size() && seen->contained[i]) continue;
          Descend step(*this, nullptr, i);
          if (!eval(n->unevaluated_items, items[i], nullptr)) return false;
        }
      }
      // Everything is now accounted for, so an enclosing schema with the same keyword finds
      // nothing left over.
      seen->all_items = true;
    }
    if (n->unevaluated_properties != nullptr && inst.is_object()) {
      if (!seen->all_properties) {
        for (const auto& [key, value] : inst.as_object()) {
          if (seen->properties.count(key) != 0) continue;
          if (n->unevaluated_properties->boolean == 0) {
            const auto& name = key;  // see above
            return fail([&] { return std::string("Unevaluated properties are not allowed (" + describe(Json(name)) + " was unexpected)"); });
          }
          Descend step(*this, &key, 0);
          if (!eval(n->unevaluated_properties, value, nullptr)) return false;
        }
      }
      seen->all_properties = true;
    }
    return true;
  }

  const Compiled& compiled_;
  std::string* error_;
  std::vector<PathStep> path_;
  // Outermost resource first; dynamic_target and recursive_target depend on this order.
  std::vector<const Resource*> scope_;
  // Total for the whole check, never lowered when a branch ends, which is what bounds schemas
  // whose branches multiply.
  std::uint64_t steps_ = 0;
  int depth_ = 0;
};

}  // namespace

// Each call gets its own Evaluator, so the limits start afresh and the compiled schema is just
// read. A limit surfaces as an exception because the check has no answer then; false would claim a
// violation.
bool evaluate(const Compiled& compiled, const Json& instance, std::string* error) {
  Evaluator evaluator(compiled, error);
  try {
    return evaluator.run(instance);
  } catch (const LimitReached& limit) {
    throw ValidationError(limit.what);
  }
}

}  // namespace brindlecoast::service::tool_schemas::detail
