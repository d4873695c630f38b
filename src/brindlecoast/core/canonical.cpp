#include "brindlecoast/core/canonical.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::core {

namespace {

void check_text(const std::string& s) {
  if (text::has_surrogate(s)) throw InvalidValue("text has no UTF-8 form");
}

double lexeme_value(const JsonNumber& n) {
  const double d = Json(n).to_double();
  if (!std::isfinite(d)) throw InvalidValue("Out of range float values are not JSON compliant");
  return d;
}

// True when `value` holds something that the sorted wire writer would not
// write in the digest form: a JsonNumber or a text with a lone surrogate.
// Texts are checked on the way; the walk keeps its own stack.
bool needs_rewrite(const Json& value) {
  std::vector<const Json*> todo{&value};
  bool rewrite = false;
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    switch (v->kind()) {
      case Json::Kind::Number:
        rewrite = true;
        break;
      case Json::Kind::String:
        check_text(v->as_string());
        break;
      case Json::Kind::Array:
        for (const Json& item : v->as_array()) todo.push_back(&item);
        break;
      case Json::Kind::Object:
        for (const auto& [key, member] : v->as_object()) {
          check_text(key);
          todo.push_back(&member);
        }
        break;
      default:
        break;
    }
  }
  return rewrite;
}

// A copy in which every JsonNumber is the double it reads as.
Json as_doubles(const Json& value, std::size_t depth) {
  if (depth > kMaxJsonDepth) throw RecursionExhausted("maximum recursion depth exceeded");
  switch (value.kind()) {
    case Json::Kind::Number:
      return Json(lexeme_value(value.as_json_number()));
    case Json::Kind::Array: {
      JsonArray out;
      out.reserve(value.size());
      for (const Json& item : value.as_array()) out.push_back(as_doubles(item, depth + 1));
      return Json(std::move(out));
    }
    case Json::Kind::Object: {
      JsonObject out;
      out.reserve(value.size());
      for (const auto& [key, member] : value.as_object()) out.set(key, as_doubles(member, depth + 1));
      return Json(std::move(out));
    }
    default:
      return value;
  }
}

}  // namespace

std::string canonical(const Json& value) {
  DumpOptions sorted;
  sorted.sort_keys = true;
  if (!needs_rewrite(value)) return dumps(value, sorted);
  return dumps(as_doubles(value, 0), sorted);
}

}  // namespace brindlecoast::core
