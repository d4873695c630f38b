#include "brindlecoast/service/optimizer/chunk_select/patterns.hpp"

#include <array>

namespace brindlecoast::service::optimizer::chunk_select::patterns {

namespace {

bool starts_with(View s, std::size_t at, std::string_view lit) noexcept {
  if (at > s.size() || s.size() - at < lit.size()) return false;
  for (std::size_t i = 0; i < lit.size(); ++i) {
    if (s[at + i] != static_cast<char32_t>(lit[i])) return false;
  }
  return true;
}

std::size_t digits_at(View s, std::size_t at) noexcept {
  std::size_t end = at;
  while (end < s.size() && digit(s[end])) ++end;
  return end - at;
}

bool word_at(View s, std::size_t at) noexcept { return at < s.size() && word(s[at]); }

}  // namespace

bool banner(View line) noexcept {
  static constexpr std::array<std::string_view, 10> kPrefixes = {
      "Chunk ID:",      "Wall time",        "Process exited", "Original token count", "Output:",
      "Total output lines", "Script completed", "Script running", "Exit code:",           "Command:"};
  for (std::string_view prefix : kPrefixes) {
    if (starts_with(line, 0, prefix)) return true;
  }
  return false;
}

std::optional<std::size_t> search(View line) noexcept {
  // Group 1 lies inside the leading run of characters that are neither white
  // space nor a colon and must be followed by a colon, so it is that whole
  // run; it must end in a dot and word characters after at least one other.
  std::size_t run = 0;
  while (run < line.size() && line[run] != ':' && !space(line[run])) ++run;
  if (run == 0 || run >= line.size() || line[run] != ':') return std::nullopt;
  std::size_t dot = run;
  while (dot > 0 && word(line[dot - 1])) --dot;
  // line[dot..run) are word characters; a dot must stand just before them.
  if (dot == run || dot < 2 || line[dot - 1] != '.') return std::nullopt;
  const std::size_t number = digits_at(line, run + 1);
  if (number == 0) return std::nullopt;
  const std::size_t after = run + 1 + number;
  if (after >= line.size() || (line[after] != ':' && line[after] != '-')) return std::nullopt;
  return run;
}

bool error_word(View text) noexcept {
  // The words by their first letter, so each position tries only its own.
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hit = false;
    switch (fold(text[i])) {
      case U'e':
        hit = folded_at(text, i, "error") || folded_at(text, i, "exception");
        break;
      case U'f':
        hit = folded_at(text, i, "fail") || folded_at(text, i, "fatal");
        break;
      case U't':
        hit = folded_at(text, i, "traceback") || folded_at(text, i, "timeout");
        break;
      case U'p':
        hit = folded_at(text, i, "panic");
        break;
      case U'd':
        hit = folded_at(text, i, "denied");
        break;
      case U'n':
        hit = folded_at(text, i, "not found");
        break;
      case U'w':
        hit = folded_at(text, i, "warn");
        break;
      case U'a':
        hit = folded_at(text, i, "assert");
        break;
      case U'r':
        hit = folded_at(text, i, "refused");
        break;
      case U'k':
        hit = folded_at(text, i, "killed");
        break;
      default:
        break;
    }
    if (hit) return true;
  }
  return false;
}

bool error_token(View text) noexcept {
  // Every alternative is made of word characters, so the boundary before
  // means "no word character before" and the one after "none after".
  static constexpr std::array<std::string_view, 8> kWords = {
      "error", "failed", "failure", "fail", "exception", "traceback", "panic", "fatal"};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && word(text[i - 1])) continue;
    const char32_t c = fold(text[i]);
    if (c >= 0x80) continue;
    for (std::string_view w : kWords) {
      if (static_cast<char32_t>(w[0]) == c && folded_at(text, i, w) && !word_at(text, i + w.size())) return true;
    }
  }
  return false;
}

bool timestamp(View line) noexcept {
  std::size_t p = 0;
  // No alternative begins with white space, so the leading run is taken whole.
  while (p < line.size() && space(line[p])) ++p;
  {
    std::size_t q = p;
    if (q < line.size() && line[q] == '[') ++q;
    const auto d = [&](std::size_t at) { return at < line.size() && digit(line[at]); };
    const auto is = [&](std::size_t at, char32_t c) { return at < line.size() && line[at] == c; };
    if (d(q) && d(q + 1) && d(q + 2) && d(q + 3) && is(q + 4, '-') && d(q + 5) && d(q + 6) && is(q + 7, '-') &&
        d(q + 8) && d(q + 9)) {
      return true;
    }
    // [A-Z][a-z]{2}\s+\d+\s\d\d:
    if (p + 3 <= line.size() && ascii_upper(line[p]) && ascii_lower(line[p + 1]) && ascii_lower(line[p + 2])) {
      std::size_t r = p + 3;
      const std::size_t spaces_start = r;
      while (r < line.size() && space(line[r])) ++r;
      if (r > spaces_start) {
        const std::size_t n = digits_at(line, r);
        r += n;
        if (n > 0 && r < line.size() && space(line[r]) && d(r + 1) && d(r + 2) && is(r + 3, ':')) return true;
      }
    }
    if (d(p) && d(p + 1) && is(p + 2, ':') && d(p + 3) && d(p + 4) && is(p + 5, ':') && d(p + 6) && d(p + 7)) {
      return true;
    }
  }
  static constexpr std::array<std::string_view, 5> kLevels = {"INFO", "DEBUG", "WARN", "WARNING", "ERROR"};
  for (std::string_view level : kLevels) {
    if (starts_with(line, p, level) && !word_at(line, p + level.size())) return true;
  }
  return false;
}

std::size_t url_count(View text) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 7 <= text.size(); ++i) {
    if (text[i] != 'h' || !starts_with(text, i, "http")) continue;
    if (starts_with(text, i + 4, "s://")) {
      ++count;
      i += 7;
    } else if (starts_with(text, i + 4, "://")) {
      ++count;
      i += 6;
    }
  }
  return count;
}

namespace {

bool path_head(char32_t c) noexcept { return word(c) || c == '.' || c == '-'; }
bool path_body(char32_t c) noexcept { return path_head(c) || c == '/'; }
bool path_open(char32_t c) noexcept { return space(c) || c == '"' || c == '\'' || c == '('; }

// The end of a match of [\w.-]*/[\w./-]+\.\w+ starting at `p`, or nothing.
// The first run stops at the first character outside [\w.-], which must be
// the slash; the second run is then given back from its right end until a
// dot followed by a word character is found, the largest such dot.
std::optional<std::size_t> path_tail(View s, std::size_t p) noexcept {
  std::size_t slash = p;
  while (slash < s.size() && path_head(s[slash])) ++slash;
  if (slash >= s.size() || s[slash] != '/') return std::nullopt;
  std::size_t end = slash + 1;
  while (end < s.size() && path_body(s[end])) ++end;
  // The dot needs at least one character of the run before it.
  for (std::size_t dot = end; dot-- > slash + 2;) {
    if (s[dot] == '.' && dot + 1 < s.size() && word(s[dot + 1])) {
      std::size_t stop = dot + 1;
      while (stop < s.size() && word(s[stop])) ++stop;
      return stop;
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t path_count(View text) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
  if (std::optional<std::size_t> end = path_tail(text, 0)) {
    ++count;
    i = *end;
  }
  for (; i < text.size(); ++i) {
    if (!path_open(text[i])) continue;
    if (std::optional<std::size_t> end = path_tail(text, i + 1)) {
      ++count;
      i = *end - 1;
    }
  }
  return count;
}

std::size_t number_count(View text) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!digit(text[i])) {
      ++i;
      continue;
    }
    i += digits_at(text, i);
    if (i + 1 < text.size() && text[i] == '.' && digit(text[i + 1])) i += 1 + digits_at(text, i + 1);
    ++count;
  }
  return count;
}

}  // namespace brindlecoast::service::optimizer::chunk_select::patterns
