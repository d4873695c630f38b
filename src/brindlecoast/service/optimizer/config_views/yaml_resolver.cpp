// YAML 1.1's implicit scalar tags. Each pattern is matched whole (a single
// line feed may follow it, as a Python pattern's "$" allows), by a cursor
// that never backtracks more than one digit.

#include "brindlecoast/service/optimizer/config_views/yaml_resolver.hpp"

#include <initializer_list>

namespace brindlecoast::service::optimizer::config_views::yaml_resolver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads s from the left. A take that fails leaves i where it was, so the caller can try something
// else at the same place, and i never passes s.size().
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  bool take_if(bool (*pred)(char)) {
    if (i >= s.size() || !pred(s[i])) return false;
    ++i;
    return true;
  }
  bool take_any(std::string_view set) {
    if (i >= s.size() || set.find(s[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  }
  // Zero or more characters of the set.
  void skip(bool (*pred)(char)) {
    while (i < s.size() && pred(s[i])) ++i;
  }
  bool take_word(std::string_view w) {
    // Near the end substr yields a shorter view, which compares unequal instead of reading past
    // the text.
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  void sign() { take_any("-+"); }
};

bool digit_or_underscore(char c) { return is_digit(c) || c == '_'; }
bool octal_or_underscore(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool binary_or_underscore(char c) { return c == '0' || c == '1' || c == '_'; }
bool hex_or_underscore(char c) { return is_hex(c) || c == '_'; }
bool blank(char c) { return c == ' ' || c == '\t'; }
bool base60_first(char c) { return c >= '0' && c <= '5'; }

// (?::[0-5]?[0-9])+ : a two-digit group must start with 0-5, and a digit
// left over after one digit can never be followed by what the patterns
// allow next (":", ".", the end).
bool base60_groups(Cursor& c) {
  bool any = false;
  while (c.peek(':')) {
    ++c.i;
    // Of ":30" both digits are taken; of ":75" only the 7 is, and the 5 left over makes the
    // caller's next test fail.
    if (c.i + 1 < c.s.size() && base60_first(c.s[c.i]) && is_digit(c.s[c.i + 1])) {
      c.i += 2;
    } else if (!c.take_if(is_digit)) {
      return false;
    }
    any = true;
  }
  // No group means no base-60 number: "190" is matched as a plain decimal instead.
  return any;
}

bool exponent_then_end(Cursor& c) {
  if (c.take_any("eE")) {
    // An exponent needs its sign: "1.5e+3" passes, while "1.5e3" does not and ends up as a string.
    if (!c.take_any("-+") || !c.take_if(is_digit)) return false;
    c.skip(is_digit);
  }
  return c.done();
}

bool is_int(std::string_view s) {
  // Each alternative restarts at the beginning with its own cursor and must reach the end, so a
  // partial match such as the "0" of "08" does not count.
  auto alt = [s](auto body) {
    Cursor c{s};
    c.sign();
    return body(c) && c.done();
  };
  // skip returns nothing, so the comma supplies the true. One digit or underscore must follow the
  // mark, which lets "0b_" through.
  return alt([](Cursor& c) { return c.take_word("0b") && c.take_if(binary_or_underscore) && (c.skip(binary_or_underscore), true); }) ||
         alt([](Cursor& c) { return c.take('0') && c.take_if(octal_or_underscore) && (c.skip(octal_or_underscore), true); }) ||
         alt([](Cursor& c) {
           // A leading zero is a decimal only on its own: "08" matches neither this nor the octal
           // form.
           if (c.take('0')) return true;
           if (!c.take_any("123456789")) return false;
           c.skip(digit_or_underscore);
           return true;
         }) ||
         alt([](Cursor& c) { return c.take_word("0x") && c.take_if(hex_or_underscore) && (c.skip(hex_or_underscore), true); }) ||
         alt([](Cursor& c) {
           // "1:30" is an integer here, but "0:30" is not, since the first digit must be 1 to 9.
           if (!c.take_any("123456789")) return false;
           c.skip(digit_or_underscore);
           return base60_groups(c);
         });
}

bool is_float(std::string_view s) {
  {  // [-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?
    // The point is required but digits after it are not: "1." is a float, "12" is not.
    Cursor c{s};
    c.sign();
    if (c.take_if(is_digit)) {
      c.skip(digit_or_underscore);
      if (c.take('.')) {
        c.skip(digit_or_underscore);
        if (exponent_then_end(c)) return true;
      }
    }
  }
  {  // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?
    // No sign is taken, so ".5" is a float and "-.5" is not.
    Cursor c{s};
    if (c.take('.') && c.take_if(is_digit)) {
      c.skip(digit_or_underscore);
      if (exponent_then_end(c)) return true;
    }
  }
  {  // [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
    // Matches "190:20:30.15"; without the point the same groups are left to is_int, and no
    // exponent may follow.
    Cursor c{s};
    c.sign();
    if (c.take_if(is_digit)) {
      c.skip(digit_or_underscore);
      if (base60_groups(c) && c.take('.')) {
        c.skip(digit_or_underscore);
        if (c.done()) return true;
      }
    }
  }
  {  // [-+]?\.(?:inf|Inf|INF)
    Cursor c{s};
    c.sign();
    if (c.take('.') && (c.take_word("inf") || c.take_word("Inf") || c.take_word("INF")) && c.done()) return true;
  }
  // \.(?:nan|NaN|NAN)
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

// Checks the shape only, not the ranges: "2024-99-99" is a timestamp.
bool is_timestamp(std::string_view s) {
  Cursor c{s};
  for (int k = 0; k < 4; ++k) {
    if (!c.take_if(is_digit)) return false;
  }
  if (!c.take('-')) return false;
  // YYYY-MM-DD alone.
  if (s.size() == 10 && is_digit(s[5]) && is_digit(s[6]) && s[7] == '-' && is_digit(s[8]) && is_digit(s[9])) {
    // Month and day need two digits here; "2024-1-5" is accepted only with a time after it, as in
    // "2024-1-5 3:04:05".
    return true;
  }
  auto one_or_two = [&c] {
    if (!c.take_if(is_digit)) return false;
    c.take_if(is_digit);
    return true;
  };
  auto exactly_two = [&c] { return c.take_if(is_digit) && c.take_if(is_digit); };
  if (!one_or_two() || !c.take('-') || !one_or_two()) return false;
  if (!c.take_any("Tt")) {
    if (!c.take_if(blank)) return false;
    c.skip(blank);
  }
  if (!one_or_two() || !c.take(':') || !exactly_two() || !c.take(':') || !exactly_two()) return false;
  if (c.take('.')) c.skip(is_digit);
  c.skip(blank);
  if (c.done()) return true;
  if (c.take('Z')) return c.done();
  // The offset may be "+5" or "+05:30", but "+0530" fails because digits remain after the hour.
  if (!c.take_any("-+") || !one_or_two()) return false;
  if (c.take(':') && !exactly_two()) return false;
  return c.done();
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

bool is_bool(std::string_view s) {
  return one_of(s, {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE", "on",
                    "On", "ON", "off", "Off", "OFF"});
}

bool is_null(std::string_view s) { return one_of(s, {"~", "null", "Null", "NULL", ""}); }

// The repository's patterns in the order they are tried, each with the first
// characters it is tried on: the first character of the text chooses the
// candidates, so a text that begins with a line feed is never null.
struct Resolver {
  std::string_view tag;
  // Must list every character that match can start with, or a valid text is never tried.
  std::string_view first;
  bool (*match)(std::string_view);
};

constexpr Resolver kResolvers[] = {
    {"tag:yaml.org,2002:bool", "yYnNtTfFoO", is_bool},
    {"tag:yaml.org,2002:float", "-+0123456789.", is_float},
    {"tag:yaml.org,2002:int", "-+0123456789", is_int},
    {"tag:yaml.org,2002:merge", "<", [](std::string_view s) { return s == "<<"; }},
    {"tag:yaml.org,2002:null", "~nN", is_null},
    {"tag:yaml.org,2002:timestamp", "0123456789", is_timestamp},
    {"tag:yaml.org,2002:value", "=", [](std::string_view s) { return s == "="; }},
    {"tag:yaml.org,2002:yaml", "!&*", [](std::string_view s) { return s == "!" || s == "&" || s == "*"; }},
};

}  // namespace

std::string scalar_tag(std::string_view value, bool plain_implicit) {
  if (plain_implicit) {
    if (value.empty()) return "tag:yaml.org,2002:null";
    // The empty view is never matched, because chomped is used only when value ends in a line
    // feed.
    const std::string_view chomped =
        value.back() == '\n' ? value.substr(0, value.size() - 1) : std::string_view{};
    for (const Resolver& r : kResolvers) {
      if (r.first.find(value.front()) == std::string_view::npos) continue;
      // A "12" with one line feed after it is an integer through chomped; with two, one remains
      // and the text is a string.
      if (r.match(value) || (value.back() == '\n' && r.match(chomped))) return std::string(r.tag);
    }
  }
  // Also reached when plain_implicit is false, so then even an empty text is a string, not null.
  return "tag:yaml.org,2002:str";
}

}  // namespace brindlecoast::service::optimizer::config_views::yaml_resolver
