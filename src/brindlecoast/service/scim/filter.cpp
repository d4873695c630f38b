// The listing's filter: one equality on userName, externalId or id, read in
// one pass over the text (no backtracking: each position has one reading).

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/scim.hpp"

namespace brindlecoast::service::scim {

namespace {

// Skips one or more white-space characters (Python's \s); false when there
// is none at `pos`.
bool skip_space(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size()) {
    std::size_t after = pos;
    if (!core::pychars::is_space(core::text::next(text, after))) break;
    pos = after;
  }
  return pos > start;
}

// True when a \u escape of the quoted text names half of a surrogate pair
// without its other half: no text holds such a value.
bool lone_surrogate(std::string_view quoted) {
  auto unit = [&](std::size_t at) -> int {
    if (at + 6 > quoted.size() || quoted[at] != '\\' || quoted[at + 1] != 'u') return -1;
    int value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const char c = core::ascii::lower(quoted[i]);
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  };
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\') continue;
    const int code = unit(i);
    if (code >= 0xDC00 && code <= 0xDFFF) return true;
    if (code >= 0xD800 && code <= 0xDBFF) {
      const int low = unit(i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return true;
      i += 11;
      continue;
    }
    ++i;  // the escaped character
  }
  return false;
}

}  // namespace

std::optional<Filter> read_filter(std::string_view text) {
  if (!core::text::is_valid(text)) return std::nullopt;
  static constexpr std::string_view kNames[] = {"username", "externalid", "id"};
  std::size_t pos = 0;
  std::string attribute;
  for (const std::string_view name : kNames) {
    if (core::ascii::istarts_with(text, name)) {
      attribute = name;
      pos = name.size();
      break;
    }
  }
  if (attribute.empty() || !skip_space(text, pos)) return std::nullopt;
  if (!core::ascii::istarts_with(text.substr(pos), "eq")) return std::nullopt;
  pos += 2;
  if (!skip_space(text, pos)) return std::nullopt;
  // The quoted value: a backslash takes the next character (not a line feed)
  // with it; the closing quote must end the text.
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  const std::size_t open = pos++;
  while (true) {
    if (pos >= text.size()) return std::nullopt;
    const char c = text[pos];
    if (c == '"') break;
    if (c == '\\') {
      if (pos + 1 >= text.size() || text[pos + 1] == '\n') return std::nullopt;
      ++pos;
      core::text::next(text, pos);
      continue;
    }
    ++pos;
  }
  if (pos + 1 != text.size()) return std::nullopt;
  std::optional<core::Json> value = core::try_strict_loads(text.substr(open));
  if (!value || !value->is_string() || !core::text::is_valid(value->as_string()) ||
      lone_surrogate(text.substr(open))) {
    throw core::InvalidValue("The filter value is not a JSON string");
  }
  return Filter{std::move(attribute), std::move(value->as_string())};
}

}  // namespace brindlecoast::service::scim
