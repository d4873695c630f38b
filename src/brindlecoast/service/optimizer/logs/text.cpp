/*
 * Cuts text into lines and writes text as a JSON string literal in the raw or the ASCII style.
 * append_quoted walks the input character by character, sending ASCII through named_escape and
 * everything higher through core::text::next, which moves the position on. The log transport
 * compares these literals byte for byte with its input, so any change to an escape changes which
 * inputs it accepts.
 */
#include "brindlecoast/service/optimizer/logs/text.hpp"

#include "brindlecoast/core/text.hpp"

namespace brindlecoast::service::optimizer::text_support {

std::vector<std::string_view> bare_lines(std::string_view text) {
  std::vector<std::string_view> out;
  core::pychars::for_each_line(text, [&](std::string_view line, std::size_t) { out.push_back(line); });
  return out;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_unit_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Escape of an ASCII character, or nullptr when it is written as itself.
const char* named_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, bool ascii) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (const char* esc = named_escape(c)) {
        out += esc;
      } else if (c < 0x20 || (ascii && c == 0x7F)) {
        // Reached by control characters without a short escape and, in the ASCII style only, by
        // U+007F.
        append_unit_escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = core::text::next(text, pos);
    if (!ascii) {
      // The raw style copies the source bytes of the character instead of encoding it again.
      out.append(text.substr(start, pos - start));
    } else if (cp > 0xFFFF) {
      const char32_t v = cp - 0x10000;
      append_unit_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_unit_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_unit_escape(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

std::string quoted(std::string_view text, bool ascii) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, ascii);
  return out;
}

}  // namespace brindlecoast::service::optimizer::text_support
