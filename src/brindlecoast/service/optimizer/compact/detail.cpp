/*
 * Computes how many code points a value's wire text would have by walking the value instead of
 * writing it. Containers add up their punctuation and their members recursively, strings are
 * counted by lead byte and escape width, and the less simple numbers are left to core::dumps. The
 * results are what the table decoder charges.
 */
#include "brindlecoast/service/optimizer/compact/detail.hpp"

#include <string>


namespace brindlecoast::service::optimizer::detail {
namespace {

std::size_t escaped_width(unsigned char c) noexcept {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

std::size_t wire_length_at(const core::Json& value, std::size_t depth) {
  // Bounds the recursion, so deep nesting ends in an exception rather than an exhausted stack.
  if (depth > core::kMaxJsonDepth) throw core::RecursionExhausted("JSON nested too deeply");
  switch (value.kind()) {
    case core::Json::Kind::Null:
      return 4;
    case core::Json::Kind::Bool:
      return value.as_bool() ? 4 : 5;
    case core::Json::Kind::Int: {
      std::int64_t v = value.as_int();
      // Negating after the cast to unsigned keeps the smallest int64 from overflowing.
      std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      std::size_t digits = 1;
      while (magnitude >= 10) {
        magnitude /= 10;
        ++digits;
      }
      return digits + (v < 0 ? 1 : 0);
    }
    case core::Json::Kind::String:
      return string_wire_length(value.as_string());
    case core::Json::Kind::Array: {
      const auto& items = value.as_array();
      // Brackets plus the commas between items: [1,20] gives 2 + 1 + 1 + 2 = 6.
      std::size_t n = 2 + (items.empty() ? 0 : items.size() - 1);
      for (const auto& item : items) n += wire_length_at(item, depth + 1);
      return n;
    }
    case core::Json::Kind::Object: {
      const auto& members = value.as_object();
      std::size_t n = 2 + (members.empty() ? 0 : members.size() - 1);
      for (const auto& [key, item] : members) n += string_wire_length(key) + 1 + wire_length_at(item, depth + 1);
      return n;
    }
    default:
      // BigInt, JsonNumber, double: ASCII, and dumps checks them.
      return core::dumps(value).size();
  }
}

}  // namespace

std::size_t string_wire_length(std::string_view text) noexcept {
  std::size_t n = 2;
  for (unsigned char c : text) {
    // Continuation bytes do not start a code point.
    if ((c & 0xC0) == 0x80) continue;
    // A non-ASCII character counts once, at its lead byte, since it is written unescaped.
    n += c < 0x80 ? escaped_width(c) : 1;
  }
  return n;
}

std::size_t wire_length(const core::Json& value) { return wire_length_at(value, 0); }

}  // namespace brindlecoast::service::optimizer::detail
