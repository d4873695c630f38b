#pragma once
// Internals shared by the compact and structured units: the exact length of a
// value's wire text and the line-run factoring (their decoders' budget is in
// decode_limits.hpp). Not for use outside service/optimizer.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/decode_limits.hpp"

namespace brindlecoast::service::optimizer::detail {

// Number of code points of core::dumps(value), computed without building
// the text. Numbers other than small integers go through core::dumps, so an
// invalid lexeme or a non-finite double fails the same way.
std::size_t wire_length(const core::Json& value);
// The same for one string: its quoted, escaped form.
std::size_t string_wire_length(std::string_view text) noexcept;

// Sentences and lines of a text for the repeat folding: a piece takes its
// first character whatever it is, then ends after '.', '!' or '?' followed
// by white space or the end, after a newline, or at the end of the text.
// Throws InvalidValue "unsupported segmentation" past 20,000 pieces, and
// core::text::next's failure on a truncated character.
std::vector<std::string_view> segment(std::string_view text);

// The pieces with back-to-back repeats of blocks of 1 to 16 pieces folded
// into {"repeat": count, "text": block} parts where that saves more than a
// repeat part costs (the widest gain, the narrower block among equals);
// the other pieces joined into literal strings.
std::vector<core::Json> fold_repeats(const std::vector<std::string_view>& pieces);

// A line-affix part of a concatenation: {"line_prefix": prefix,
// "line_suffix": suffix, "lines": the middles, "trailing_newline": ...}
// (members in this order; the last one only when not Absent). Every line
// starts with `prefix` and ends with `suffix`, which do not overlap in it.
enum class TrailingNewline { Absent, False, True };
struct LineAffixes {
  std::string_view prefix;
  std::string_view suffix;
  const std::vector<std::string_view>& lines;
  TrailingNewline trailing;

  // Line k without its prefix and suffix.
  std::string_view middle(std::size_t k) const;
};
// The part as a value.
core::Json build(const LineAffixes& part);
// Appends core::dumps(build(part)) to `out` (same bytes, same failures)
// without building the value.
void append_wire(std::string& out, const LineAffixes& part);

// The wire form of strings escapes byte by byte ('"', '\\' and bytes below
// 0x20; every other byte is copied), so the escaped form of a piece of text
// is a slice of the escaped form of any text around it. These write the two
// texts a line-affix part is weighed by from one escaping of its lines.

// `part` with lines split at "\n" (its trailing member True or Absent):
// `plain` gets the wire form of the joined text (the lines joined by "\n",
// plus one when trailing), `wire` the wire form of the part, as
// core::dumps_string_to and append_wire write them.
void wrap_texts(const LineAffixes& part, std::string& plain, std::string& wire);

// Lines that follow each other in one text, each escaped once, as far as
// asked; chunks are asked for in order of their first line.
class EscapedLines {
 public:
  explicit EscapedLines(const std::vector<std::string_view>& lines) : lines_(lines) {}
  // The wire form of the string lines[first..end) (as dumps_string_to).
  void plain(std::string& out, std::size_t first, std::size_t end);
  // The wire form of the line-run part of lines[first..end): lines split at
  // "\n", `prefix` (which each of them starts with) cut off, no suffix, a
  // trailing newline member (as append_wire).
  void run_wire(std::string& out, std::string_view prefix, std::size_t first, std::size_t end);

 private:
  // Escapes the lines up to `end`, from `first` on (a new base when it is
  // not within or right after the lines escaped so far).
  void reach(std::size_t first, std::size_t end);
  std::size_t start(std::size_t k) const { return starts_[k - base_]; }

  const std::vector<std::string_view>& lines_;
  std::size_t base_ = 0;
  std::vector<std::size_t> starts_;  // where line base_ + k starts; one past the last
  std::string text_;
  std::string scratch_;
};

// True when `wire` is a concatenation envelope in the plain wire form
// core::dumps writes for one (no white space, each part's members in the
// order the encoder writes them) and decode() of its value with
// `max_output_chars` gives exactly `text`, whose length in code points is
// `text_length`. The decoded text is compared as it is read; nothing is
// built. False in every other case, including shapes this reader does not
// follow: the caller then asks decode(), whose verdict and failures stand.
bool concat_wire_decodes_to(std::string_view wire, std::string_view text, std::uint64_t text_length,
                            std::uint64_t max_output_chars);

// The line-run factoring of one literal stretch of a concatenation: literal
// strings and line-run parts whose texts, joined, give back `text`.
std::vector<core::Json> factor_line_runs(std::string_view text);
// The same from the text's lines as core::pychars::split_lines(text) gives
// them (views, in order, into one buffer that holds the text).
std::vector<core::Json> factor_line_runs(std::string_view text, const std::vector<std::string_view>& lines);

}  // namespace brindlecoast::service::optimizer::detail
