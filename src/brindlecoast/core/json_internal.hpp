#pragma once
// Helpers shared by the JSON value, reader and writer sources. Not part of
// the public interface.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brindlecoast::core::json_internal {

// True when `s` matches, as a whole, -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_lexeme(std::string_view s) noexcept;

// Correctly rounded double of a decimal lexeme (the number grammar above, or
// an optional "-" and digits): overflow gives an infinity, underflow a zero
// of the lexeme's sign.
double parse_double(std::string_view lexeme) noexcept;

// Keyed hash of an object key. The key is drawn at random once per process,
// so nobody outside can prepare keys that collide in an object's index.
std::uint64_t key_hash(std::string_view key) noexcept;

// Digits of an integer lexeme beyond which both directions refuse it.
[[noreturn]] void throw_integer_limit(std::size_t digits);

}  // namespace brindlecoast::core::json_internal
