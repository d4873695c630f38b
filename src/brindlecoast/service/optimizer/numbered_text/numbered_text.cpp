/*
 * Packs text with line-number gutters into a JSON envelope and unpacks it again. On the way in,
 * candidate checks size and gutter, finds the longest numbered run, strips its gutters, offers the
 * bare lines to json_source for a row table, then decodes its own envelope and compares the result
 * with the input before weighing token cost. On the way out, decode checks the members, rebuilds a
 * table through decode_json_source if there is one, and writes a counted-up gutter before each
 * line. Both directions share Renderer, so a table is stored only if the same code can print it
 * back exactly.
 */
#include "brindlecoast/service/optimizer/numbered_text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/decode_limits.hpp"
#include "brindlecoast/service/optimizer/logs/text.hpp"
#include "brindlecoast/standalone/codec/formats.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "brindlecoast/service/optimizer/proof.hpp"

namespace brindlecoast::service::optimizer::numbered_text {
namespace {

using core::InvalidValue;
using core::JsonArray;
using core::JsonObject;
namespace codec = standalone::codec;

constexpr std::string_view kArrow = "\u2192";

[[noreturn]] void fail(const char* message) { throw InvalidValue(message); }

// Decimal digits of a non-negative integer held as text, so gutter numbers of
// any length compare exactly.
std::string canonical_decimal(std::string_view digits) {
  // Leading zeros go but the last digit stays, so "007" becomes "7" and "000" becomes "0".
  std::size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

// Adds one in place, carrying from the right: "199" becomes "200", and "999" turns to "000" before
// a leading 1 makes it "1000". Working on text leaves no integer to overflow, however long a
// gutter number is.
void increment(std::string& decimal) {
  for (std::size_t i = decimal.size(); i-- > 0;) {
    if (decimal[i] != '9') {
      ++decimal[i];
      return;
    }
    decimal[i] = '0';
  }
  decimal.insert(decimal.begin(), '1');
}

// ---- Pretty rendering ---------------------------------------------------------

// Writes the pretty rendering piece by piece, charging every piece against
// the limit before it is appended, with "\n" written as `newline`.
class Renderer {
 public:
  // A negative indent selects the tab unit. The newline is held as a view, so its text must
  // outlive the renderer, while the budget is a copy: what is spent here does not show in the
  // caller's own budget.
  Renderer(int indent, bool ascii, std::string_view newline, detail::Budget budget)
      : unit_(indent < 0 ? std::string("\t") : std::string(static_cast<std::size_t>(indent), ' ')),
        ascii_(ascii),
        newline_(newline),
        budget_(budget) {}

  // Recurses depth first. The opening bracket's line carries the current level, children sit one
  // level deeper, and the closing bracket returns to the current level.
  void value(const Json& v, std::size_t level) {
    if (level > core::kMaxJsonDepth) throw core::RecursionExhausted("pretty rendering nested too deeply");
    switch (v.kind()) {
      case Json::Kind::Null:
        return put("null", 4);
      case Json::Kind::Bool:
        return v.as_bool() ? put("true", 4) : put("false", 5);
      case Json::Kind::Int: {
        const std::string s = std::to_string(v.as_int());
        return put(s, s.size());
      }
      // The renderer can write big integers, although json_source turns them away earlier through
      // supported.
      case Json::Kind::BigInt:
        return put(v.as_bigint().decimal(), v.as_bigint().decimal().size());
      case Json::Kind::String: {
        std::string q;
        text_support::append_quoted(q, v.as_string(), ascii_);
        return put(q, core::text::length(q));
      }
      case Json::Kind::Array: {
        const JsonArray& items = v.as_array();
        // An empty array or object stays on one line, without a line break inside the brackets. A
        // source that spells it over two lines therefore fails the comparison in json_source and
        // is kept as plain text.
        if (items.empty()) return put("[]", 2);
        put("[", 1);
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i > 0) put(",", 1);
          break_line(level + 1);
          value(items[i], level + 1);
        }
        break_line(level);
        return put("]", 1);
      }
      case Json::Kind::Object: {
        const JsonObject& members = v.as_object();
        if (members.empty()) return put("{}", 2);
        put("{", 1);
        bool first = true;
        for (const auto& [name, member] : members) {
          if (!first) put(",", 1);
          first = false;
          break_line(level + 1);
          std::string q;
          text_support::append_quoted(q, name, ascii_);
          q += ": ";
          // The key and its ": " are charged as one piece, in characters rather than bytes: the
          // name id costs six, counting both quotes, the colon and the space.
          put(q, core::text::length(q));
          value(member, level + 1);
        }
        break_line(level);
        return put("}", 1);
      }
      default:
        throw core::WrongType("value cannot be pretty-rendered");
    }
  }

  // Moves the text out, so call it once, after value has returned.
  std::string take() { return std::move(out_); }

 private:
  // Only `break_line` writes line breaks; every other piece is free of "\n"
  // (strings escape theirs), so the newline replacement happens there.
  void put(std::string_view piece, std::size_t chars) {
    budget_.spend(chars);
    out_.append(piece);
  }

  void break_line(std::size_t level) {
    // Line end and indentation are ASCII, so byte sizes equal character counts here. At level 2
    // with four spaces and "\r\n" the charge is 2 + 8 = 10. With indent 0 the unit is empty but
    // the line break is still written.
    budget_.spend(newline_.size() + level * unit_.size());
    out_.append(newline_);
    for (std::size_t i = 0; i < level; ++i) out_.append(unit_);
  }

  std::string unit_;
  bool ascii_;
  std::string_view newline_;
  detail::Budget budget_;
  std::string out_;
};

// An integer the renderer writes exactly as the original did; larger
// integers and exact lexemes make the attempt give up.
bool supported(const Json& v, std::size_t depth) {
  if (depth > core::kMaxJsonDepth) throw core::RecursionExhausted("value nested too deeply");
  switch (v.kind()) {
    case Json::Kind::Null:
    case Json::Kind::Bool:
    case Json::Kind::String:
      return true;
    case Json::Kind::Int: {
      const std::int64_t i = v.as_int();
      constexpr std::int64_t kMaxSafe = 9007199254740991;
      // Both bounds are included. One integer outside them, at any depth, makes the whole table
      // unsupported and leaves the source as plain text.
      return i >= -kMaxSafe && i <= kMaxSafe;
    }
    case Json::Kind::Array:
      for (const Json& item : v.as_array()) {
        if (!supported(item, depth + 1)) return false;
      }
      return true;
    case Json::Kind::Object:
      for (const auto& [name, member] : v.as_object()) {
        if (!supported(member, depth + 1)) return false;
      }
      return true;
    default:
      return false;
  }
}

// Indent units in trial order: -1 stands for one tab per level.
constexpr std::array<int, 5> kIndents = {0, 1, 2, 4, -1};

// Must mirror the reading side: decode_json_source maps a tab string back to -1 and takes the
// other indents as integers.
Json indent_value(int indent) { return indent < 0 ? Json("\t") : Json(indent); }

}  // namespace

Json json_source(const std::string& source) {
  Json member(source);
  // Only a JSON array of records makes a table: table_candidate refuses any
  // text whose first byte past JSON white space is not "[" (a Rejected
  // failure, which leaves the plain text below), so such a source, as most
  // are, is not parsed at all.
  const std::size_t first = source.find_first_not_of(" \t\n\r");
  if (first == std::string::npos || source[first] != '[') return member;
  try {
    const Encoded table = compact::table_candidate(source);
    // The table is decoded again at once, so the renderings below start from the value that a
    // later decode will see, not from a separate parse of the source.
    Json inner = codec::strict_loads(table.text);
    const Json value = compact::decode(inner);
    if (!supported(value, 0)) return member;

    // The renderer writes no line break after the closing bracket, so the trailing one is split
    // off and stored on its own. A source ending in "]\n\n" has the ending "\n\n", which the style
    // cannot express, and stays plain.
    std::size_t tail = source.size();
    while (tail > 0 && (source[tail - 1] == '\r' || source[tail - 1] == '\n')) --tail;
    const std::string_view ending = std::string_view(source).substr(tail);
    if (ending != "" && ending != "\n" && ending != "\r\n") return member;
    // One line end serves the whole text. If "\r\n" and "\n" are mixed between the lines, no
    // rendering matches and the plain text remains.
    const std::string_view newline = source.find("\r\n") != std::string::npos ? "\r\n" : "\n";

    // The plain string is the price to beat. It is measured as dumped JSON, because its escaped
    // quotes and line breaks count in the envelope too.
    std::size_t best_tokens = codec::tokens(codec::dumps(member));
    for (const int indent : kIndents) {
      for (const bool ascii : {false, true}) {
        Renderer renderer(indent, ascii, newline, detail::Budget(std::numeric_limits<std::uint64_t>::max()));
        renderer.value(value, 0);
        std::string rendered = renderer.take();
        rendered.append(ending);
        // This byte comparison is what proves a style; indent and escaping are not inferred from
        // the source. Text without characters to escape can match with ascii both false and true.
        if (rendered != source) continue;
        Json style = Json::object({{"json", inner},
                                   {"indent", indent_value(indent)},
                                   {"ascii", ascii},
                                   {"newline", Json(newline)},
                                   {"ending", Json(ending)}});
        const std::size_t cost = codec::tokens_below(codec::dumps(style), best_tokens);
        // Strictly fewer tokens are required, so a tie keeps the plain text or the style found
        // earlier.
        if (cost < best_tokens) {
          best_tokens = cost;
          member = std::move(style);
        }
      }
    }
  } catch (const core::Rejected&) {
  }
  return member;
}

namespace {

// One stretch of consecutive numbers with the same separator and padding. Lines run from start up
// to, but not including, end; separator is a view into the input text, while first and source are
// owned copies.
struct Run {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string first;
  // Zero means that the first line had no padding. Otherwise it is spaces plus digits: "  9" gives
  // 3, which then requires " 10" and "100", and "1000" without spaces.
  std::size_t width = 0;
  std::string_view separator;
  std::string source;
  // The run's last line is an empty gutter line with no line end: its
  // source cannot say where that line stops, so the run cannot come back.
  bool open_empty_end = false;
};

}  // namespace

// Scans left to right without backtracking: spaces, digits, separator, content, line end. The
// views in out point into piece. After a false result some of them may already be set, so they
// must not be used.
bool match_line(std::string_view piece, GutterLine& out) noexcept {
  std::size_t pos = 0;
  while (pos < piece.size() && piece[pos] == ' ') ++pos;
  out.spaces = piece.substr(0, pos);
  const std::size_t digits = pos;
  while (pos < piece.size() && piece[pos] >= '0' && piece[pos] <= '9') ++pos;
  if (pos == digits) return false;
  out.digits = piece.substr(digits, pos - digits);
  if (pos < piece.size() && piece[pos] == '\t') {
    out.separator = piece.substr(pos, 1);
    ++pos;
  } else if (piece.substr(pos, kArrow.size()) == kArrow) {
    out.separator = piece.substr(pos, kArrow.size());
    pos += kArrow.size();
  } else {
    return false;
  }
  const std::size_t content = pos;
  // The content ends at the first '\r' or '\n' (found by memchr each).
  const std::string_view tail = piece.substr(content);
  const void* const cr = std::memchr(tail.data(), '\r', tail.size());
  const void* const lf = std::memchr(tail.data(), '\n', tail.size());
  const char* stop = tail.data() + tail.size();
  if (cr != nullptr) stop = std::min(stop, static_cast<const char*>(cr));
  if (lf != nullptr) stop = std::min(stop, static_cast<const char*>(lf));
  pos = content + static_cast<std::size_t>(stop - tail.data());
  out.content = piece.substr(content, pos - content);
  const std::string_view rest = piece.substr(pos);
  // Whatever follows the content must be nothing, "\n" or "\r\n". A lone "\r", or a "\r" with more
  // text after it, makes the match fail.
  if (rest.empty() || rest == "\n" || rest == "\r\n") {
    out.ending = rest;
    return true;
  }
  return false;
}

// A cheap test that lets candidate turn away most text before asking for its lines. It checks
// neither order nor line ends, so true means only that a run is possible.
bool has_gutter(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t pos = start;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const std::size_t digits = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos > digits && pos < text.size() &&
        (text[pos] == '\t' || text.substr(pos, kArrow.size()) == kArrow)) {
      return true;
    }
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return false;
    start = nl + 1;
  }
  return false;
}

// Uses "\n" and the largest possible budget, so the output length is in effect unbounded.
std::string render_pretty(const Json& value, int indent, bool ascii) {
  Renderer renderer(indent, ascii, "\n", detail::Budget(std::numeric_limits<std::uint64_t>::max()));
  renderer.value(value, 0);
  return renderer.take();
}

std::string decode_json_source(const Json& value, std::uint64_t limit) {
  static constexpr std::array<std::string_view, 5> kMembers = {"json", "indent", "ascii", "newline", "ending"};
  if (!value.is_object()) fail("invalid JSON source style");
  const JsonObject& style = value.as_object();
  // The exact count together with the name checks below rules out extra members as well as absent
  // ones.
  if (style.size() != kMembers.size()) fail("invalid JSON source style");
  for (const std::string_view name : kMembers) {
    if (!style.contains(name)) fail("invalid JSON source style");
  }
  const Json& indent = style.at("indent");
  // A boolean passes this test only to be refused further down with its own message, "invalid
  // indent", once the other members have been found valid.
  const bool indent_ok = indent.is_bool() ||
                         (indent.is_int64() && (indent.as_int() == 0 || indent.as_int() == 1 ||
                                                indent.as_int() == 2 || indent.as_int() == 4)) ||
                         (indent.is_string() && indent.as_string() == "\t");
  const Json& ascii = style.at("ascii");
  const Json& newline = style.at("newline");
  const Json& ending = style.at("ending");
  const bool newline_ok = newline.is_string() && (newline.as_string() == "\n" || newline.as_string() == "\r\n");
  const bool ending_ok = ending.is_string() && (ending.as_string().empty() || ending.as_string() == "\n" ||
                                                ending.as_string() == "\r\n");
  if (!indent_ok || !ascii.is_bool() || !newline_ok || !ending_ok) fail("invalid JSON source style");
  if (indent.is_bool()) fail("invalid indent");

  const Json data = compact::decode(style.at("json"), detail::nested_limit(limit));

  const std::string& end = ending.as_string();
  detail::Budget budget(limit);
  // The ending is charged before the budget is copied into the renderer, so appending it at the
  // end needs no further check. With a limit of 100 and "\r\n", 98 characters remain for the
  // rendering.
  budget.spend(end.size());
  Renderer renderer(indent.is_string() ? -1 : static_cast<int>(indent.as_int()), ascii.as_bool(),
                    newline.as_string(), budget);
  renderer.value(data, 0);
  std::string out = renderer.take();
  out.append(end);
  return out;
}

Json decode(const Json& value, std::int64_t max_output_chars) { return decode(value, Json(max_output_chars)); }

Json decode(const Json& value, const Json& max_output_chars) {
  if (!value.is_object()) fail("invalid numbered text");
  const JsonObject& envelope = value.as_object();
  const Json* format = envelope.find("format");
  if (format == nullptr || !format->is_string() || format->as_string() != FORMAT) fail("invalid numbered text");

  // A missing member reads as this default value and so fails the same type checks as a member of
  // the wrong type; no separate presence test is needed.
  static const Json kAbsent;
  auto member = [&](std::string_view name) -> const Json& {
    const Json* found = envelope.find(name);
    return found != nullptr ? *found : kAbsent;
  };
  const Json& first = member("first");
  const Json& width = member("width");
  const Json& separator = member("separator");
  // The upper bound on first applies to the starting number alone. Later lines may count past it,
  // since the gutter below is advanced as text.
  if (!first.is_int64() || first.as_int() < 0 || first.as_int() > MAX_FIRST || !width.is_int64() ||
      width.as_int() < 0 || width.as_int() > MAX_WIDTH || !separator.is_string() ||
      (separator.as_string() != "\t" && separator.as_string() != kArrow)) {
    fail("invalid numbered gutter");
  }
  const std::optional<std::uint64_t> limit = detail::read_limit(max_output_chars);
  if (!limit) fail("invalid expansion limit");

  const Json& source_member = member("source");
  std::string decoded_source;
  // Points either at the decoded table text or straight into the envelope, which saves copying a
  // plain source. It stays null for any other type, and that is refused below.
  const std::string* source = nullptr;
  if (source_member.is_object()) {
    decoded_source = decode_json_source(source_member, *limit);
    source = &decoded_source;
  } else if (source_member.is_string()) {
    source = &source_member.as_string();
  }
  const Json& prefix = member("prefix");
  const Json& suffix = member("suffix");
  if (source == nullptr || !prefix.is_string() || !suffix.is_string()) fail("invalid numbered source");

  const std::uint64_t fixed = core::text::length(prefix.as_string()) + core::text::length(suffix.as_string());
  // The pieces make up the source, so their characters are counted at once;
  // the total only grows, so it passes the limit at some piece exactly when
  // it does after the last one, and failing earlier changes nothing.
  std::uint64_t total = fixed + core::text::length(*source);
  if (total > *limit) fail("expansion limit");

  std::string out = prefix.as_string();
  out.reserve(out.size() + source->size() + suffix.as_string().size());
  const std::string& sep = separator.as_string();
  const auto pad = static_cast<std::size_t>(width.as_int());
  const std::uint64_t sep_chars = core::text::length(sep);
  // The gutter: the number right-aligned in `pad` columns, then the
  // separator; kept whole from line to line and counted up in place.
  std::string gutter = std::to_string(first.as_int());
  // With first 9, width 3 and a tab the gutter is "  9" plus the tab, so digits_end is 3 and each
  // line costs 4 characters on top of its source.
  if (gutter.size() < pad) gutter.insert(0, pad - gutter.size(), ' ');
  gutter += sep;
  std::size_t digits_end = gutter.size() - sep.size();  // padding and digits before it
  bool failed = false;
  text_support::for_each_piece(*source, [&](std::string_view piece) {
    // The callback has no way to end the iteration, so after the limit is passed the remaining
    // pieces are skipped and the failure is raised after the loop.
    if (failed) return;
    // The gutter's characters: spaces and digits are one byte each.
    total += digits_end + sep_chars;
    if (total > *limit) {
      failed = true;
      return;
    }
    out += gutter;
    out += piece;
    // The next number: a carry past the first digit takes a padding space
    // (the number keeps its column) or, with none left, a new leading digit.
    std::size_t i = digits_end;
    while (i > 0 && gutter[i - 1] == '9') gutter[--i] = '0';
    // Three cases follow the run of nines. "  8" becomes "  9" by raising a digit; "  9" becomes "
    // 10" by using up a space; an unpadded "9" becomes "10" by growing, which moves digits_end so
    // that later lines are charged for the extra column.
    if (i > 0 && gutter[i - 1] != ' ') {
      ++gutter[i - 1];
    } else if (i > 0) {
      gutter[i - 1] = '1';
    } else {
      gutter.insert(gutter.begin(), '1');
      ++digits_end;
    }
  });
  if (failed) fail("expansion limit");
  out += suffix.as_string();
  return Json(std::move(out));
}

std::optional<Encoded> candidate(std::string_view text, std::string_view* refusal) {
  std::vector<std::string_view> split;
  return candidate(
      text,
      [&]() -> const std::vector<std::string_view>& {
        // The vector lives in this function's frame and so outlasts the inner call that holds a
        // reference to it.
        split = core::pychars::split_lines(text);
        return split;
      },
      refusal);
}

std::optional<Encoded> candidate(std::string_view text,
                                 const std::function<const std::vector<std::string_view>&()>& lines,
                                 std::string_view* refusal) {
  if (text.size() > MAX_INPUT_BYTES) return text_support::refused(refusal, "numbered text limit");
  if (!has_gutter(text)) return text_support::refused(refusal, "no numbered gutter");

  const std::vector<std::string_view>& pieces = lines();
  const std::size_t n = pieces.size();
  std::optional<Run> best;
  std::size_t i = 0;
  while (i < n) {
    GutterLine head;
    if (!match_line(pieces[i], head)) {
      ++i;
      continue;
    }
    Run run;
    run.start = i;
    run.first = canonical_decimal(head.digits);
    // Without leading spaces the width cannot be told from the digits, so 0 is stored and every
    // later line must be unpadded as well.
    run.width = head.spaces.empty() ? 0 : head.spaces.size() + head.digits.size();
    run.separator = head.separator;
    std::string expected = run.first;
    std::size_t current = i;
    while (current < n) {
      GutterLine line;
      // The digits are compared as written with the canonical number, so a line numbered "08" does
      // not continue a run that expects "8".
      if (!match_line(pieces[current], line) || line.separator != run.separator || line.digits != expected) break;
      const std::size_t pad = run.width > expected.size() ? run.width - expected.size() : 0;
      if (line.spaces.size() != pad) break;
      // The content and its line end follow each other in the piece.
      run.source.append(line.content.data(), line.content.size() + line.ending.size());
      // Overwritten for each accepted line, so after the loop it describes the last one.
      run.open_empty_end = line.content.empty() && line.ending.empty();
      increment(expected);
      ++current;
    }
    // Happens when the head number has leading zeros: "007" differs from the expected "7", so not
    // even the first line is accepted. Stepping on by one keeps the outer loop moving.
    if (current == i) {
      ++i;
      continue;
    }
    run.end = current;
    const std::size_t length = current - i;
    // Only a strictly longer run replaces the best, so the earliest wins a tie.
    if (length >= MIN_RUN_LINES && (!best || length > best->end - best->start)) best = std::move(run);
    // The line that broke the run is tried next as a new head, as when the numbering restarts at 1
    // for a second file.
    i = current;
  }
  if (!best) return text_support::refused(refusal, "no numbered run");

  // The decoder refuses such gutters; refusing here saves building an
  // envelope that cannot round-trip (and a number too long for a JSON integer).
  if (best->first.size() > 10 || (best->first.size() == 10 && best->first > "1000000000") ||
      best->width > static_cast<std::size_t>(MAX_WIDTH)) {
    return text_support::refused(refusal, "invalid numbered gutter");
  }

  // Known not to round-trip: refused as the proof would refuse it, so that a
  // proof that fails below is always a fault.
  if (best->open_empty_end) return text_support::refused(refusal, "numbered roundtrip failed");

  // Lines outside the best run go here and into the suffix unchanged, including shorter numbered
  // runs with their gutters.
  std::string prefix;
  for (std::size_t k = 0; k < best->start; ++k) prefix.append(pieces[k]);
  std::string suffix;
  for (std::size_t k = best->end; k < n; ++k) suffix.append(pieces[k]);

  JsonObject envelope;
  envelope.set("format", Json(FORMAT));
  envelope.set("decode", Json(DECODE_RULE));
  // The conversion cannot overflow, because the check above has already limited the number to
  // 1,000,000,000.
  envelope.set("first", Json(static_cast<std::int64_t>(std::stoll(best->first))));
  envelope.set("width", Json(static_cast<std::int64_t>(best->width)));
  envelope.set("separator", Json(best->separator));
  envelope.set("source", json_source(best->source));
  envelope.set("prefix", Json(std::move(prefix)));
  envelope.set("suffix", Json(std::move(suffix)));

  Json value(std::move(envelope));
  // Runs under decode's default limit of 2,000,000 characters, well above the 262,144 bytes
  // accepted as input.
  const Json restored = decode(value);
  if (!restored.is_string() || restored.as_string() != text) throw ProofFailure("numbered roundtrip failed");

  std::string packed = codec::dumps(value);
  const std::size_t before = codec::tokens(text);
  // The complete envelope, with its decode rule and member names, must cost strictly fewer tokens
  // than the original text; an equal count is refused.
  if (codec::tokens_below(packed, before) >= before) return text_support::refused(refusal, "no numbered gain");
  return Encoded{std::move(packed), std::string(KIND)};
}

// codec::decode hands these envelopes to this module.
namespace {
using standalone::codec::FormatRegistration;
using standalone::codec::FormatSelector;
// Constructed during static initialization, which ties the FORMAT value to decode without an
// explicit call. Since decode is overloaded, the constructor's parameter type selects which
// overload is registered.
const FormatRegistration kFormatRegistration(FormatSelector::Member, FORMAT, &decode, 10);
}  // namespace

}  // namespace brindlecoast::service::optimizer::numbered_text
