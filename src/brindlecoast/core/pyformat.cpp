/*
 * Turns doubles into decimal text and pads, cuts and joins strings. Rounding, fixed and general
 * notation share one route through snprintf, so the C library decides the digits; the two
 * notations write infinities and NaN by a separate helper before that route. Padding measures
 * width through code_points, so a multi-byte character counts once.
 */
#include "brindlecoast/core/pyformat.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "brindlecoast/core/text.hpp"

namespace brindlecoast::core::pyformat {

namespace {

std::string printed(const char* format, int precision, double x) {
  // A double's fixed form has at most 309 integer digits; the precision the
  // callers ask for is small, so one retry with the exact size covers all.
  std::vector<char> buffer(64);
  // snprintf returns the length without the terminator, so a result of 64 already means the
  // 64-byte buffer cut the text.
  int n = std::snprintf(buffer.data(), buffer.size(), format, precision, x);
  if (n >= static_cast<int>(buffer.size())) {
    buffer.resize(static_cast<std::size_t>(n) + 1);
    n = std::snprintf(buffer.data(), buffer.size(), format, precision, x);
  }
  // A negative return, an output error, yields an empty string.
  return std::string(buffer.data(), static_cast<std::size_t>(n < 0 ? 0 : n));
}

std::string nonfinite(double x, bool plus) {
  // NaN must be tested first: it fails x < 0 and would come out as "inf".
  if (std::isnan(x)) return plus ? "+nan" : "nan";
  if (x < 0) return "-inf";
  return plus ? "+inf" : "inf";
}

}  // namespace

double round_half_even(double x, int n) {
  if (!std::isfinite(x)) return x;
  const std::string digits = printed("%.*f", n, x);
  return std::strtod(digits.c_str(), nullptr);
}

std::string fixed(double x, Fixed spec) {
  if (!std::isfinite(x)) return nonfinite(x, spec.plus);
  std::string out = printed(spec.plus ? "%+.*f" : "%.*f", spec.decimals, x);
  if (!spec.commas) return out;
  const std::size_t start = (out[0] == '-' || out[0] == '+') ? 1 : 0;
  std::size_t end = out.find('.');
  if (end == std::string::npos) end = out.size();
  // Works from the right, so an insertion never shifts the positions still to visit. 1234567.50
  // has end 7: commas go in at 4, then 1, giving 1,234,567.50. With -123, end is 4 and start + 3
  // is 4, so none is added.
  for (std::size_t at = end; at > start + 3; at -= 3) out.insert(at - 3, 1, ',');
  return out;
}

std::string general(double x, int digits) {
  if (!std::isfinite(x)) return nonfinite(x, false);
  return printed("%.*g", digits, x);
}

std::size_t code_points(std::string_view text) { return text::length(text); }

std::string ljust(std::string_view text, std::size_t width) {
  std::string out(text);
  // The comparison also guards the unsigned subtraction, which would wrap for a longer text.
  const std::size_t have = code_points(text);
  if (have < width) out.append(width - have, ' ');
  return out;
}

std::string rjust(std::string_view text, std::size_t width) {
  const std::size_t have = code_points(text);
  std::string out;
  if (have < width) out.assign(width - have, ' ');
  out += text;
  return out;
}

std::string head(std::string_view text, std::size_t count) { return std::string(text::slice(text, 0, count)); }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace brindlecoast::core::pyformat
