#pragma once
// Text: the system's "text" is a sequence of Unicode code points that may hold
// unpaired surrogates (they arrive from \u escapes in JSON). In memory a text
// is a std::string holding generalized UTF-8: every code point, surrogates
// included, in its shortest UTF-8 form; a surrogate (U+D800..U+DFFF) is the
// three bytes ED A0..BF xx. A high surrogate followed by a low surrogate stays
// two code points (six bytes); only a real supplementary code point is four
// bytes. So a text round-trips exactly, and byte equality is code point
// equality.
//
// Lengths, positions and limits stated in characters count code
// points. Every function has an ASCII fast path; texts are mostly ASCII.
//
// Functions taking a text assume it is well-formed generalized UTF-8 (what
// every reader of ours produces); bytes from outside are checked with
// is_valid() or converted with decode_utf8() first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlecoast::core::text {

inline constexpr char32_t kReplacement = 0xFFFD;

inline bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }
inline bool is_high_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
inline bool is_low_surrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// True when every byte is below 0x80.
bool is_ascii(std::string_view s) noexcept;

// True when `s` is well-formed generalized UTF-8 (surrogates allowed,
// overlong forms and code points above U+10FFFF refused).
bool is_valid(std::string_view s) noexcept;

// Number of code points.
std::size_t length(std::string_view s) noexcept;

// Decodes the code point that starts at byte `pos` and advances `pos` past it.
// Never reads outside `s`: throws InvalidValue "truncated UTF-8 text" when
// `pos` is at the end, starts inside a sequence, or the sequence runs past
// the end (bytes that were never checked).
inline char32_t next(std::string_view s, std::size_t& pos);

// Decodes the code point that ends just before byte `pos` and moves `pos`
// back to its first byte. Throws as next() does, and for `pos` 0 or past the
// end.
char32_t prev(std::string_view s, std::size_t& pos);

// True when `s` holds a surrogate code point (ED A0..BF xx): such a text has
// no plain UTF-8 form.
bool has_surrogate(std::string_view s) noexcept;

// Byte length of the longest common prefix of `a` and `b` that ends between
// two code points.
std::size_t common_prefix(std::string_view a, std::string_view b) noexcept;

// Appends one code point (surrogates allowed) to `out`.
void append(std::string& out, char32_t cp);
// The same written at `out`, which has room for four bytes; returns the end.
char* put(char* out, char32_t cp) noexcept;

// Byte offset of code point index `index` (clamped to the end).
std::size_t byte_offset(std::string_view s, std::size_t index) noexcept;

// Code points [begin, end) (clamped, like a Python slice with non-negative bounds).
std::string_view slice(std::string_view s, std::size_t begin, std::size_t end) noexcept;

std::u32string to_code_points(std::string_view s);
std::string from_code_points(std::u32string_view cps);

// Standard UTF-8 for the outside world: a high surrogate directly followed by
// a low surrogate becomes the one supplementary code point, and every other
// surrogate becomes U+FFFD.
std::string to_utf8(std::string_view s);

// Bytes from outside as UTF-8. Returns nothing when the bytes are not valid
// UTF-8. With `allow_surrogates` encoded surrogates (ED A0..BF xx) are taken
// as surrogate code points (as the JSON reader takes byte strings).
std::optional<std::string> decode_utf8(std::string_view bytes, bool allow_surrogates = false);

// Bytes as UTF-8 where every maximal invalid subsequence becomes one U+FFFD
// (Python's errors="replace").
std::string decode_utf8_replace(std::string_view bytes);

// Bytes from outside as strict UTF-8 (no encoded surrogates), or DecodeError
// with Python's message, e.g. "'utf-8' codec can't decode byte 0xff in
// position 3: invalid start byte".
std::string decode_utf8_strict(std::string_view bytes);
// The same check without the copy.
void check_utf8_strict(std::string_view bytes);

// Bytes that are not valid UTF-8 become the lone code points U+DC80..U+DCFF,
// one per offending byte, as command-line arguments reach a program.
std::string decode_utf8_surrogateescape(std::string_view bytes);

namespace detail {
[[noreturn]] void truncated();
char32_t next_multibyte(std::string_view s, std::size_t& pos);
}  // namespace detail

// ASCII, the common case, is decoded inline.
inline char32_t next(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) [[unlikely]] detail::truncated();
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) [[likely]] {
    ++pos;
    return c;
  }
  return detail::next_multibyte(s, pos);
}

}  // namespace brindlecoast::core::text
