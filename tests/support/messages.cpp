/*
 * Builds printable forms of text for test comparisons: one function escapes bytes outside
 * printable ASCII, the other numbers lines.
 */
#include "support/messages.hpp"

#include <cstdio>
#include <string>

namespace test_support {

std::string visible(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string numbered(std::string_view text, std::string_view gutter) {
  std::string out;
  int n = 0;
  // A final line feed ends the last line rather than starting another: "a\nb\n" gives two lines,
  // and empty text gives none.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    out += std::to_string(++n);
    out += gutter;
    out += text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    out += '\n';
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
  return out;
}

}  // namespace test_support
