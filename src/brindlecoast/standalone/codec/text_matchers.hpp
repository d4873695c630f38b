#pragma once
// Linear-time matchers for the patterns that the codec runs on tool output.
// Each gives exactly the matches of the regular expression it replaces (Python
// semantics, classes from core/pychars.hpp); the tests prove that against
// PCRE2 on generated inputs. Positions are byte offsets into the text.

#include <cstddef>
#include <string_view>
#include <vector>

namespace brindlecoast::standalone::codec::matchers {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// Every match of ".+?(?:[.!?](?=\s|$)|\n|$)" (dot-all), left to right. The
// pieces cover the text exactly.
std::vector<std::string_view> sentence_pieces(std::string_view text);

// The lines of `text`, each keeping its boundary: core::pychars::split_lines.
std::vector<std::string_view> lines(std::string_view text);

// Every match of "(?<![\w.-])([-+]?\d+(?:\.\d+)?)(?![\w.-])" in `line`.
std::vector<Span> numbers(std::string_view line);
// The same matches, appended to `found`.
void append_numbers(std::string_view line, std::vector<Span>& found);

// False when the strict JSON reader (core::strict_loads) certainly refuses
// `text` because its first byte past JSON white space (space, tab, line
// feed, carriage return) cannot start a value; true when it may be JSON.
bool may_start_json(std::string_view text) noexcept;

// Every match of "\x1b\[[0-9;?]*[A-Za-z]".
std::vector<Span> escape_sequences(std::string_view text);

// True when "(?m)^\s*(?:async\s+def |def |class |function |(?:export\s+)?
// (?:const|let) \w+\s*=|public (?:class|static)|#include|SELECT .+ FROM )"
// matches anywhere in `text`.
bool code_matches(std::string_view text) noexcept;

}  // namespace brindlecoast::standalone::codec::matchers
