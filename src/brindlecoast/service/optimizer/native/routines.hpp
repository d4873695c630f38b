#pragma once
// The two inner loops that the native accelerator may take over: cutting a
// byte string into runs of identical consecutive lines, and ranking the
// repeated phrases of a text for the phrase dictionary. Written without any
// project dependency, so that the very same code builds into the optimizer
// (the portable path) and into the project's own accelerator library.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brindlecoast::service::optimizer::native {

// Records exchanged with an accelerator library: consecutive 64-bit fields,
// no padding, arrays contiguous.
struct Run {
  std::uint64_t start;   // byte offset of the run's first line
  std::uint64_t length;  // byte length of one line, its newline included
  std::uint64_t count;   // consecutive copies, at least 1
};
struct Span {
  std::uint64_t start;  // index of the token's first character
  std::uint64_t end;    // one past its last character
};
struct Phrase {
  std::uint64_t start;   // one occurrence of the phrase, in characters
  std::uint64_t length;  // its length in characters
  std::uint64_t count;   // how often the ranking saw it repeated
};
static_assert(sizeof(Run) == 24 && sizeof(Span) == 16 && sizeof(Phrase) == 24);

namespace routines {

inline constexpr std::size_t kMaxRanked = 96;
inline constexpr std::uint64_t kMinPhraseChars = 24;
inline constexpr std::uint64_t kMaxPhraseChars = 512;
inline constexpr std::size_t kMinSpans = 16;
inline constexpr std::size_t kMaxSpans = 30000;
inline constexpr std::uint64_t kMinCount = 3;

// Runs of identical consecutive lines; a line ends just after each byte 10,
// or at the end of the input. The runs tile the input in order.
std::vector<Run> line_runs(const unsigned char* data, std::size_t size);

// The phrase ranking over a text given as code points: for each span set of
// 16 to 30,000 spans, every window of 2, 4, 8 and 16 consecutive spans whose
// phrase has 24 to 512 characters is counted; a phrase keeps the larger of
// its two sets' counts. Phrases counted at least 3 times are ordered by
// length * (count - 1), highest first, equal scores by phrase, greatest first
// in code point order; at most 96 are returned. A set with a span that does
// not lie inside the text is treated as empty.
//
// `halves_repeat_with_content` is the caller's word that in both sets a span
// starts exactly at each body character that starts the text or follows a
// tail character, and ends where the next starts (or at the end of the
// text), for some split of the characters into body and tail (the word and
// path expressions). Then two windows with the same characters have the same
// spans inside, and the ranking skips the windows that cannot reach the
// count (a half seen too rarely): the same result, with less work.
std::vector<Phrase> rank_phrases(const std::uint32_t* text, std::size_t size, const Span* first,
                                 std::size_t first_count, const Span* second, std::size_t second_count,
                                 bool halves_repeat_with_content = false);

// The same ranking for sets cut by the word and path expressions
// (`halves_repeat_with_content` holds), each given as the places where its
// spans start, in order and inside the text, followed by `size` (where the
// last one ends): `first_count` + 1 values at `first` (likewise `second`),
// and `marks`: (size / 64 + 1) words with bit x % 64 of word x / 64 set at
// every index x where a span of either set starts, and at `size`. (Bits set
// besides change nothing.)
std::vector<Phrase> rank_cut_phrases(const std::uint32_t* text, std::size_t size, const std::uint64_t* first,
                                     std::size_t first_count, const std::uint64_t* second, std::size_t second_count,
                                     const std::vector<std::uint64_t>& marks);
// The same for an ASCII text given as its bytes (each byte one character).
std::vector<Phrase> rank_cut_phrases(const unsigned char* ascii, std::size_t size, const std::uint64_t* first,
                                     std::size_t first_count, const std::uint64_t* second, std::size_t second_count,
                                     const std::vector<std::uint64_t>& marks);

}  // namespace routines
}  // namespace brindlecoast::service::optimizer::native
