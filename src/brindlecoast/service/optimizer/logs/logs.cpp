#include "brindlecoast/service/optimizer/logs.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact/detail.hpp"
#include "brindlecoast/service/optimizer/decode_limits.hpp"
#include "brindlecoast/service/optimizer/logs/text.hpp"
#include "brindlecoast/standalone/codec/formats.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "brindlecoast/standalone/codec/wire_proof.hpp"
#include "brindlecoast/service/optimizer/proof.hpp"

namespace brindlecoast::service::optimizer::logs {
namespace {

using core::InvalidValue;
using core::JsonArray;
using core::JsonObject;
namespace codec = standalone::codec;
namespace pychars = core::pychars;

[[noreturn]] void fail(const char* message) { throw InvalidValue(message); }

// ---- Code point cursor ------------------------------------------------------

// The code point at byte `pos` (which must be < size) and the byte after it.
struct At {
  char32_t cp;
  std::size_t next;
};

At at(std::string_view s, std::size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return {c, pos + 1};
  std::size_t p = pos;
  const char32_t cp = core::text::next(s, p);
  return {cp, p};
}

bool is_space_at(std::string_view s, std::size_t pos) noexcept { return pos < s.size() && pychars::is_space(at(s, pos).cp); }
bool is_digit_at(std::string_view s, std::size_t pos) noexcept {
  return pos < s.size() && pychars::is_decimal(at(s, pos).cp);
}
bool is_word_at(std::string_view s, std::size_t pos) noexcept { return pos < s.size() && pychars::is_word(at(s, pos).cp); }

// Advances over code points of one class; returns the new position.
template <typename Pred>
std::size_t skip(std::string_view s, std::size_t pos, Pred pred) noexcept {
  while (pos < s.size()) {
    const At a = at(s, pos);
    if (!pred(a.cp)) break;
    pos = a.next;
  }
  return pos;
}

std::size_t skip_digits(std::string_view s, std::size_t pos) noexcept {
  return skip(s, pos, [](char32_t c) { return pychars::is_decimal(c); });
}
std::size_t skip_spaces(std::string_view s, std::size_t pos) noexcept {
  return skip(s, pos, [](char32_t c) { return pychars::is_space(c); });
}

bool starts_with(std::string_view s, std::size_t pos, std::string_view lit) noexcept {
  return s.substr(pos, lit.size()) == lit;
}

// ---- LOG_LINE, one alternative at a time -------------------------------------
//
// Each alternative is a sequence of classes that do not overlap where one
// repetition meets the next, so the greedy run is the only one that can
// succeed and no backtracking is needed.

// "#\d+\s+\d+(?:\.\d+)?\s"
bool build_step(std::string_view s) noexcept {
  if (!starts_with(s, 0, "#")) return false;
  std::size_t p = skip_digits(s, 1);
  if (p == 1) return false;
  const std::size_t q = skip_spaces(s, p);
  if (q == p) return false;
  p = skip_digits(s, q);
  if (p == q) return false;
  if (is_space_at(s, p)) return true;
  if (!starts_with(s, p, ".")) return false;
  const std::size_t r = skip_digits(s, p + 1);
  return r > p + 1 && is_space_at(s, r);
}

// "(?:INFO|WARNING|WARN|ERROR|DEBUG|CRITICAL)(?::|\s)" at `pos`
bool level_word(std::string_view s, std::size_t pos) noexcept {
  static constexpr std::array<std::string_view, 6> kLevels = {"INFO", "WARNING", "WARN", "ERROR", "DEBUG", "CRITICAL"};
  for (const std::string_view level : kLevels) {
    if (!starts_with(s, pos, level)) continue;
    const std::size_t p = pos + level.size();
    if (starts_with(s, p, ":") || is_space_at(s, p)) return true;
  }
  return false;
}

// "(?:\d{4}-\d\d-\d\d[ T][\d:.,]+\s+)?" followed by the level word
bool level_line(std::string_view s) noexcept {
  if (level_word(s, 0)) return true;
  std::size_t p = 0;
  auto digits = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (!is_digit_at(s, p)) return false;
      p = at(s, p).next;
    }
    return true;
  };
  if (!digits(4) || !starts_with(s, p, "-")) return false;
  ++p;
  if (!digits(2) || !starts_with(s, p, "-")) return false;
  ++p;
  if (!digits(2)) return false;
  if (!starts_with(s, p, " ") && !starts_with(s, p, "T")) return false;
  ++p;
  const std::size_t q =
      skip(s, p, [](char32_t c) { return c == ':' || c == '.' || c == ',' || pychars::is_decimal(c); });
  if (q == p) return false;
  const std::size_t r = skip_spaces(s, q);
  if (r == q) return false;
  return level_word(s, r);
}

// "test_\w+\s+\("
bool test_call(std::string_view s) noexcept {
  if (!starts_with(s, 0, "test_")) return false;
  const std::size_t p = skip(s, 5, [](char32_t c) { return pychars::is_word(c); });
  if (p == 5) return false;
  const std::size_t q = skip_spaces(s, p);
  return q > p && starts_with(s, q, "(");
}

// "\S+::\S+\s+(?:PASSED|FAILED|SKIPPED|XFAIL|XPASS|ERROR)\b": the first
// whitespace-free run must hold "::" with something on both sides, since
// only its whole length can be followed by the white space.
bool test_outcome(std::string_view s) noexcept {
  const std::size_t run = skip(s, 0, [](char32_t c) { return !pychars::is_space(c); });
  const std::size_t colons = s.substr(0, run).find("::", 1);
  if (colons == std::string_view::npos || colons + 2 >= run) return false;
  const std::size_t p = skip_spaces(s, run);
  if (p == run) return false;
  static constexpr std::array<std::string_view, 6> kOutcomes = {"PASSED", "FAILED", "SKIPPED", "XFAIL", "XPASS", "ERROR"};
  for (const std::string_view outcome : kOutcomes) {
    if (starts_with(s, p, outcome) && !is_word_at(s, p + outcome.size())) return true;
  }
  return false;
}

// "\s*File \"[^\"\n]+\", line \d+"
bool traceback(std::string_view s) noexcept {
  std::size_t p = skip_spaces(s, 0);
  if (!starts_with(s, p, "File \"")) return false;
  p += 6;
  std::size_t q = p;
  while (q < s.size() && s[q] != '"' && s[q] != '\n') ++q;
  if (q == p || !starts_with(s, q, "\", line ")) return false;
  return is_digit_at(s, q + 8);
}

// "Get:\d+\s"
bool apt_get(std::string_view s) noexcept {
  if (!starts_with(s, 0, "Get:")) return false;
  const std::size_t p = skip_digits(s, 4);
  return p > 4 && is_space_at(s, p);
}

// "(?:npm|yarn) (?:WARN|ERR|warning|error)\b"
bool package_manager(std::string_view s) noexcept {
  std::size_t p = 0;
  if (starts_with(s, 0, "npm ")) {
    p = 4;
  } else if (starts_with(s, 0, "yarn ")) {
    p = 5;
  } else {
    return false;
  }
  static constexpr std::array<std::string_view, 4> kWords = {"WARN", "ERR", "warning", "error"};
  for (const std::string_view word : kWords) {
    if (starts_with(s, p, word) && !is_word_at(s, p + word.size())) return true;
  }
  return false;
}

// ---- Templates -------------------------------------------------------------------

using Segments = std::vector<std::string>;

// Appends one segment to a template's key: its byte length, then its bytes.
void append_key_segment(std::string& key, std::string_view seg) {
  const auto n = static_cast<std::uint32_t>(seg.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(seg);
}

struct Line {
  std::string_view text;
  int group = -1;  // -1: literal
  // Its values: all_values[first_value, first_value + value_count) of the
  // candidate's one list of them.
  std::uint32_t first_value = 0;
  std::uint32_t value_count = 0;
};

struct Group {
  Segments segments;
  std::vector<std::size_t> lines;
};

struct Template {
  Segments segments;
  std::size_t first_line = 0;
  std::size_t count = 0;
  std::uint64_t score = 0;
};

}  // namespace

bool is_log_line(std::string_view line) noexcept {
  if (line.empty()) return false;
  // Most lines are no log line at all: each alternative is only tried when
  // the line has what it cannot match without (its first character, or a
  // text it must hold somewhere), so the answer is the same.
  const auto first = static_cast<unsigned char>(line.front());
  switch (first) {
    case '#':
      if (build_step(line)) return true;
      break;
    case '[':
      if (starts_with(line, 0, "[download]")) return true;
      break;
    case 't':
      if (test_call(line)) return true;
      break;
    case 'G':
      if (apt_get(line)) return true;
      break;
    case 'n':
    case 'y':
      if (package_manager(line)) return true;
      break;
    default:
      // A level word or a date: a level's initial or a decimal digit (any
      // non-ASCII character may be one).
      if ((first == 'I' || first == 'W' || first == 'E' || first == 'D' || first == 'C' ||
           (first >= '0' && first <= '9') || first >= 0x80) &&
          level_line(line)) {
        return true;
      }
      break;
  }
  return (line.find("::", 1) != std::string_view::npos && test_outcome(line)) ||
         (line.find("File \"") != std::string_view::npos && traceback(line));
}

namespace {
void find_values_into(std::string_view s, std::size_t max_matches, std::vector<Span>& out);
}  // namespace

std::vector<Span> find_values(std::string_view s, std::size_t max_matches) {
  std::vector<Span> out;
  find_values_into(s, max_matches, out);
  return out;
}

namespace {

// find_values into `out` (cleared first), so that one buffer serves every line.
void find_values_into(std::string_view s, std::size_t max_matches, std::vector<Span>& out) {
  out.clear();
  std::size_t p = 0;
  bool prev_word = false;
  std::size_t matches = 0;  // out.size(), kept in a register
  while (p < s.size() && matches < max_matches) {
    const At here = at(s, p);
    std::optional<std::size_t> end;
    if (!prev_word) {
      const char c = s[p];
      // \btest_[A-Za-z0-9_]+\b: the ASCII run must not be followed by any
      // word character, or no shorter run could end at a boundary either.
      if (c == 't' && starts_with(s, p, "test_")) {
        std::size_t q = p + 5;
        while (q < s.size() && (std::isalnum(static_cast<unsigned char>(s[q])) || s[q] == '_')) ++q;
        if (q > p + 5 && !is_word_at(s, q)) end = q;
      }
      if (!end && c == '0' && starts_with(s, p, "0x")) {
        std::size_t q = p + 2;
        while (q < s.size() && std::isxdigit(static_cast<unsigned char>(s[q]))) ++q;
        if (q > p + 2 && !is_word_at(s, q)) end = q;
      }
      if (!end && pychars::is_decimal(here.cp)) {
        // Digit runs joined by single separators. Only maximal digit runs
        // can end a match (a digit is a word character), so the candidates
        // are the whole chain, with or without an exponent, and the chain
        // without its last link, which always ends before a separator.
        std::size_t last = skip_digits(s, p);
        std::size_t before_last = std::string_view::npos;
        while (last + 1 < s.size() && std::string_view(".:,/-").find(s[last]) != std::string_view::npos &&
               is_digit_at(s, last + 1)) {
          before_last = last;
          last = skip_digits(s, last + 1);
        }
        if (last < s.size() && (s[last] == 'e' || s[last] == 'E')) {
          std::size_t q = last + 1;
          if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
          const std::size_t r = skip_digits(s, q);
          if (r > q && !is_word_at(s, r)) end = r;
        }
        if (!end && !is_word_at(s, last)) end = last;
        if (!end && before_last != std::string_view::npos) end = before_last;
      }
    }
    if (end) {
      out.push_back({p, *end});
      ++matches;
      p = *end;
      prev_word = true;  // every match ends with a word character
      continue;
    }
    prev_word = pychars::is_word(here.cp);
    p = here.next;
  }
}

}  // namespace

Json decode(const Json& envelope, std::int64_t max_output_chars) { return decode(envelope, Json(max_output_chars)); }

Json decode(const Json& envelope, const Json& max_output_chars) {
  const std::optional<std::uint64_t> limit = detail::read_limit(max_output_chars);
  if (!limit) fail("invalid expansion limit");
  if (!envelope.is_object()) fail("invalid log envelope");
  const JsonObject& object = envelope.as_object();
  const Json* format = object.find("format");
  if (format == nullptr || !format->is_string() || format->as_string() != FORMAT) fail("invalid log envelope");
  const Json* templates = object.find("templates");
  const Json* parts = object.find("parts");
  if (templates == nullptr || !templates->is_array() || templates->as_array().size() > MAX_TEMPLATES ||
      parts == nullptr || !parts->is_array()) {
    fail("invalid log arrays");
  }
  const JsonArray& table = templates->as_array();
  for (const Json& t : table) {
    if (!t.is_array() || t.as_array().size() < 2 || t.as_array().size() > MAX_VALUES + 1) fail("invalid template");
    for (const Json& seg : t.as_array()) {
      if (!seg.is_string()) fail("invalid template");
    }
  }

  detail::Budget budget(*limit);
  std::string out;
  auto piece = [&](const std::string& text) {
    budget.spend(core::text::length(text));
    out += text;
  };
  for (const Json& part : parts->as_array()) {
    if (part.is_string()) {
      piece(part.as_string());
      continue;
    }
    if (!part.is_array() || part.as_array().empty() || !part.as_array().front().is_int64()) {
      fail("invalid template reference");
    }
    const JsonArray& row = part.as_array();
    const std::int64_t index = row.front().as_int();
    if (index < 0 || static_cast<std::uint64_t>(index) >= table.size()) fail("invalid template reference");
    const JsonArray& segments = table[static_cast<std::size_t>(index)].as_array();
    if (row.size() != segments.size()) fail("invalid row");
    for (std::size_t i = 1; i < row.size(); ++i) {
      if (!row[i].is_string()) fail("invalid row");
    }
    piece(segments[0].as_string());
    for (std::size_t i = 1; i < row.size(); ++i) {
      piece(row[i].as_string());
      piece(segments[i].as_string());
    }
  }
  return Json(std::move(out));
}

namespace {

// The end of the JSON string whose opening quote is at `at` (past its
// closing quote), or npos.
std::size_t string_end(std::string_view wire, std::size_t at) {
  if (at >= wire.size() || wire[at] != '"') return std::string_view::npos;
  for (std::size_t p = at + 1; p < wire.size(); ++p) {
    if (wire[p] == '\\') {
      ++p;
    } else if (wire[p] == '"') {
      return p + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool wire_decodes_to(std::string_view wire, std::string_view text) {
  std::string head = "{\"format\":";
  core::dumps_string_to(head, FORMAT);
  head.append(",\"decode\":");
  core::dumps_string_to(head, DECODE_RULE);
  head.append(",\"templates\":[");
  if (!wire.starts_with(head)) return false;
  std::size_t at = head.size();
  const auto literal = [&](std::string_view s) {
    if (wire.substr(at, s.size()) != s) return false;
    at += s.size();
    return true;
  };
  // The templates' segments, read as the reader reads strings.
  std::vector<std::vector<std::string>> table;
  if (!literal("]")) {
    do {
      if (!literal("[") || table.size() == MAX_TEMPLATES) return false;
      std::vector<std::string>& segments = table.emplace_back();
      do {
        const std::size_t end = string_end(wire, at);
        if (end == std::string_view::npos) return false;
        const std::optional<Json> segment = core::try_strict_loads(wire.substr(at, end - at));
        if (!segment || !segment->is_string()) return false;
        segments.push_back(segment->as_string());
        at = end;
      } while (literal(","));
      if (!literal("]") || segments.size() < 2 || segments.size() > MAX_VALUES + 1) return false;
    } while (literal(","));
    if (!literal("]")) return false;
  }
  if (!literal(",\"parts\":[")) return false;
  std::size_t pos = 0;
  const auto same = [&](const std::string& s) {
    if (text.size() - pos < s.size() || text.compare(pos, s.size(), s) != 0) return false;
    pos += s.size();
    return true;
  };
  if (!literal("]")) {
    do {
      if (at < wire.size() && wire[at] == '"') {
        if (!standalone::codec::wire_string_matches(wire, at, text, pos)) return false;
        continue;
      }
      // A row: its template's index (a plain int64) and one value between
      // each two segments.
      if (!literal("[")) return false;
      const std::size_t digits = at;
      std::uint64_t index = 0;
      while (at < wire.size() && wire[at] >= '0' && wire[at] <= '9' && at - digits < 18) {
        index = index * 10 + static_cast<std::uint64_t>(wire[at] - '0');
        ++at;
      }
      if (at == digits || (wire[digits] == '0' && at - digits > 1) || index >= table.size()) return false;
      const std::vector<std::string>& segments = table[index];
      if (!same(segments[0])) return false;
      for (std::size_t k = 1; k < segments.size(); ++k) {
        if (!literal(",") || !standalone::codec::wire_string_matches(wire, at, text, pos) || !same(segments[k])) return false;
      }
      if (!literal("]")) return false;
    } while (literal(","));
    if (!literal("]")) return false;
  }
  return literal("}") && at == wire.size() && pos == text.size();
}

namespace {

// A text holds no more characters than bytes.
bool beyond_size_limit(std::string_view text) {
  return text.size() > MAX_CHARS && core::text::length(text) > MAX_CHARS;
}

std::optional<Encoded> candidate_of_lines(std::string_view text, const std::vector<std::string_view>& pieces,
                                          std::string_view* refusal);

}  // namespace

std::optional<Encoded> candidate(std::string_view text, std::string_view* refusal) {
  if (beyond_size_limit(text)) return text_support::refused(refusal, "log size limit");
  return candidate_of_lines(text, core::pychars::split_lines(text), refusal);
}

std::optional<Encoded> candidate(std::string_view text, const std::vector<std::string_view>& lines,
                                 std::string_view* refusal) {
  if (beyond_size_limit(text)) return text_support::refused(refusal, "log size limit");
  return candidate_of_lines(text, lines, refusal);
}

namespace {

std::optional<Encoded> candidate_of_lines(std::string_view text, const std::vector<std::string_view>& pieces,
                                          std::string_view* refusal) {
  // A text of too many lines is refused once three of them are log lines,
  // so its lines are looked at only that far.
  if (pieces.size() > MAX_LINES) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < pieces.size() && seen < 3; ++i) seen += is_log_line(pieces[i]) ? 1 : 0;
    return text_support::refused(refusal, seen < 3 ? "not a recognized repeated log" : "too many lines");
  }
  std::vector<std::uint8_t> recognised(pieces.size());  // one byte a line, no bit packing
  std::size_t count = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    recognised[i] = is_log_line(pieces[i]) ? 1 : 0;
    count += recognised[i];
  }
  if (count < 3) return text_support::refused(refusal, "not a recognized repeated log");

  // Classify and group by template, in order of first occurrence.
  std::vector<Line> lines(pieces.size());
  std::vector<std::string_view> all_values;  // every line's values, line after line
  const auto values_of = [&all_values](const Line& line) {
    return std::span<const std::string_view>(all_values.data() + line.first_value, line.value_count);
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, int> group_of;
  std::string key;
  std::vector<Span> found;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Line& line = lines[i];
    line.text = pieces[i];
    if (!recognised[i]) continue;
    find_values_into(line.text, MAX_VALUES + 1, found);
    if (found.empty() || found.size() > MAX_VALUES) continue;
    // The key of the line's segments (the text around its values); the
    // segments themselves are only kept for a new group.
    key.clear();
    std::size_t pos = 0;
    line.first_value = static_cast<std::uint32_t>(all_values.size());
    line.value_count = static_cast<std::uint32_t>(found.size());
    for (const Span& v : found) {
      append_key_segment(key, line.text.substr(pos, v.begin - pos));
      all_values.push_back(line.text.substr(v.begin, v.end - v.begin));
      pos = v.end;
    }
    append_key_segment(key, line.text.substr(pos));
    auto it = group_of.find(key);
    if (it == group_of.end()) {
      Segments segments;
      segments.reserve(found.size() + 1);
      pos = 0;
      for (const Span& v : found) {
        segments.emplace_back(line.text.substr(pos, v.begin - pos));
        pos = v.end;
      }
      segments.emplace_back(line.text.substr(pos));
      it = group_of.emplace(key, static_cast<int>(groups.size())).first;
      groups.push_back(Group{std::move(segments), {}});
    }
    line.group = it->second;
    groups[static_cast<std::size_t>(line.group)].lines.push_back(i);
  }

  // Constant folding: positions whose value never changes join the fixed
  // text, as long as at least one position still varies.
  std::vector<Segments> final_segments(groups.size());
  std::vector<std::vector<bool>> varying(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    Group& group = groups[g];
    const std::size_t k = group.segments.size() - 1;
    std::vector<bool> vary(k, false);
    if (group.lines.size() >= 3) {
      const Line& head = lines[group.lines.front()];
      for (const std::size_t li : group.lines) {
        for (std::size_t p = 0; p < k; ++p) {
          if (values_of(lines[li])[p] != values_of(head)[p]) vary[p] = true;
        }
      }
    }
    const auto varied = static_cast<std::size_t>(std::count(vary.begin(), vary.end(), true));
    if (group.lines.size() < 3 || varied == 0 || varied == k) {
      final_segments[g] = std::move(group.segments);  // not read again
      varying[g].assign(k, true);
      continue;
    }
    const Line& head = lines[group.lines.front()];
    Segments folded;
    folded.reserve(k + 1);
    folded.push_back(std::move(group.segments[0]));
    for (std::size_t p = 0; p < k; ++p) {
      if (vary[p]) {
        folded.push_back(std::move(group.segments[p + 1]));
      } else {
        folded.back().append(values_of(head)[p]);
        folded.back().append(group.segments[p + 1]);
      }
    }
    final_segments[g] = std::move(folded);
    varying[g] = std::move(vary);
  }

  // Templates as they now stand; folding may make two of them equal.
  std::vector<Template> templates;
  std::unordered_map<std::string, std::size_t> template_of;
  std::vector<std::size_t> line_template(lines.size(), SIZE_MAX);
  // A group's template is looked up at its first line (the lines of a
  // group share their segments), in line order as before.
  std::vector<std::size_t> template_of_group(groups.size(), SIZE_MAX);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].group < 0) continue;
    const auto g = static_cast<std::size_t>(lines[i].group);
    if (template_of_group[g] == SIZE_MAX) {
      // The key of the group's segments, written into the one buffer.
      key.clear();
      for (const std::string& seg : final_segments[g]) append_key_segment(key, seg);
      const auto [it, added] = template_of.try_emplace(key, templates.size());
      // Each group's segments are read here only, at its first line.
      if (added) templates.push_back(Template{std::move(final_segments[g]), i, 0, 0});
      template_of_group[g] = it->second;
    }
    ++templates[template_of_group[g]].count;
    line_template[i] = template_of_group[g];
  }

  std::vector<std::size_t> qualifying;
  for (std::size_t t = 0; t < templates.size(); ++t) {
    Template& tpl = templates[t];
    std::uint64_t length = 0;
    for (const std::string& seg : tpl.segments) length += core::text::length(seg);
    tpl.score = length * (tpl.count - 1);
    if (tpl.count >= 3 && tpl.score > 80) qualifying.push_back(t);
  }
  if (qualifying.empty()) return text_support::refused(refusal, "no repeated log template");
  // Templates are numbered in order of first occurrence, so a stable sort
  // keeps that order among equal scores.
  std::stable_sort(qualifying.begin(), qualifying.end(),
                   [&](std::size_t a, std::size_t b) { return templates[a].score > templates[b].score; });
  if (qualifying.size() > MAX_TEMPLATES) qualifying.resize(MAX_TEMPLATES);
  std::vector<std::int64_t> index_of(templates.size(), -1);
  for (std::size_t i = 0; i < qualifying.size(); ++i) index_of[qualifying[i]] = static_cast<std::int64_t>(i);

  // The envelope {"format", "decode", "templates", "parts"} in the wire form
  // core::dumps gives its value, written straight: a literal part is the
  // stretch of the text its lines cover, a row its template's index and
  // its varying values.
  std::string packed;
  packed.reserve(text.size() + text.size() / 8 + 1024);
  packed.append("{\"format\":");
  core::dumps_string_to(packed, FORMAT);
  packed.append(",\"decode\":");
  core::dumps_string_to(packed, DECODE_RULE);
  packed.append(",\"templates\":[");
  for (std::size_t q = 0; q < qualifying.size(); ++q) {
    if (q > 0) packed.push_back(',');
    packed.push_back('[');
    const Segments& segments = templates[qualifying[q]].segments;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      if (k > 0) packed.push_back(',');
      core::dumps_string_to(packed, segments[k]);
    }
    packed.push_back(']');
  }
  packed.append("],\"parts\":[");
  bool first_part = true;
  const auto separate = [&] {
    if (!first_part) packed.push_back(',');
    first_part = false;
  };
  for (std::size_t i = 0; i < lines.size();) {
    const std::int64_t index = line_template[i] == SIZE_MAX ? -1 : index_of[line_template[i]];
    if (index < 0) {
      // The literal lines from here on, which follow each other in the text.
      std::size_t end = i + 1;
      while (end < lines.size() && (line_template[end] == SIZE_MAX || index_of[line_template[end]] < 0)) ++end;
      const char* const from = lines[i].text.data();
      separate();
      core::dumps_string_to(
          packed, std::string_view(from, static_cast<std::size_t>(lines[end - 1].text.data() + lines[end - 1].text.size() - from)));
      i = end;
      continue;
    }
    const auto g = static_cast<std::size_t>(lines[i].group);
    separate();
    packed.push_back('[');
    packed.append(std::to_string(index));
    const std::span<const std::string_view> values = values_of(lines[i]);
    for (std::size_t p = 0; p < values.size(); ++p) {
      if (!varying[g][p]) continue;
      packed.push_back(',');
      core::dumps_string_to(packed, values[p]);
    }
    packed.push_back(']');
    ++i;
  }
  packed.append("]}");

  // The proof reads the wire text; where that reading does not say yes,
  // the decoder judges its value.
  if (!wire_decodes_to(packed, text)) {
    const std::int64_t limit =
        std::max<std::int64_t>(codec::MIN_VERIFICATION_LIMIT, 2 * static_cast<std::int64_t>(core::text::length(text)));
    const Json restored = decode(codec::strict_loads(packed), limit);
    if (!restored.is_string() || restored.as_string() != text) throw ProofFailure("log round trip mismatch");
  }
  const std::size_t before = codec::tokens(text);
  if (codec::tokens_below(packed, before) >= before) return text_support::refused(refusal, "no log token gain");
  return Encoded{std::move(packed), std::string(KIND)};
}

}  // namespace

// codec::decode hands these envelopes to this module.
namespace {
using standalone::codec::FormatRegistration;
using standalone::codec::FormatSelector;
const FormatRegistration kFormatRegistration(FormatSelector::Member, FORMAT, &decode, 30);
}  // namespace

}  // namespace brindlecoast::service::optimizer::logs
