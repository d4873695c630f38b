#pragma once
// Numbers and padded texts written the way Python's format() and round()
// write them, for reports whose bytes are compared with those of programs
// that use them. Fixed-point digits come from the C library's formatting,
// which rounds the double's exact binary value to the nearest, ties to even
// (so 7.25 rounds to 7.2 and 7.35, stored just below, to 7.3); "-0.00" and
// "-0" keep their sign as Python keeps it. Widths count code points, not
// bytes, as Python's str does.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecoast::core::pyformat {

// round(x, n) of a float: the double nearest to x rounded to n decimal
// places on its exact value. Infinities and NaN come back unchanged.
double round_half_even(double x, int n);

struct Fixed {
  int decimals = 0;
  bool plus = false;    // "+" in front of a value that is not negative ("+", format spec)
  bool commas = false;  // "," between groups of three integer digits ("," format spec)
};
// format(x, "[+][,].Nf"). NaN and infinities read "nan", "inf", "-inf"
// (with "+" when asked), as Python writes them.
std::string fixed(double x, Fixed spec);
inline std::string fixed(double x, int decimals) { return fixed(x, Fixed{decimals, false, false}); }

// format(x, ".Ng"): fixed notation unless the decimal exponent after
// rounding to N significant digits is below -4 or not below N, trailing
// zeros and a trailing point dropped; exponents signed, at least two digits.
std::string general(double x, int digits);

// The code points of a text (text::length).
std::size_t code_points(std::string_view text);
// `text` padded with blanks on the right (ljust) or left (rjust) to `width`
// code points; a longer text comes back whole.
std::string ljust(std::string_view text, std::size_t width);
std::string rjust(std::string_view text, std::size_t width);
// The first `count` code points of `text` (text[:count], text::slice).
std::string head(std::string_view text, std::size_t count);
// separator.join(items).
std::string join(const std::vector<std::string>& items, std::string_view separator);

}  // namespace brindlecoast::core::pyformat
