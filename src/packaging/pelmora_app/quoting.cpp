#include "packaging/pelmora_app/quoting.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "brindlecoast/core/text.hpp"

namespace packaging::pelmora_app {

namespace text = brindlecoast::core::text;

namespace {

// PCRE2 10.42 carries the Unicode 14 tables that Python 3.11 uses; its \p{C}
// covers Cc, Cf, Cn, Co and Cs, and \p{Z} covers Zl, Zp and Zs. Built once,
// read-only afterwards.
class OtherOrSeparator {
 public:
  OtherOrSeparator() {
    static constexpr char kPattern[] = R"(^[\p{C}\p{Z}]$)";
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), sizeof kPattern - 1, PCRE2_UTF | PCRE2_UCP,
                              &error, &offset, nullptr));
    if (!code_) throw std::logic_error("character class pattern does not compile");
  }

  bool matches(std::string_view one_code_point) const {
    const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), pcre2_match_data_free);
    if (!data) throw std::bad_alloc();
    return pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(one_code_point.data()), one_code_point.size(), 0, 0,
                       data.get(), nullptr) >= 0;
  }

 private:
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code_{nullptr, pcre2_code_free};
};

}  // namespace

bool is_printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // A UTF subject cannot carry a surrogate; they are all Cs anyway.
  if (text::is_surrogate(cp) || cp > 0x10FFFF) return false;
  static const OtherOrSeparator kOtherOrSeparator;
  std::string one;
  text::append(one, cp);
  return !kOtherOrSeparator.matches(one);
}

namespace {

void append_escape(std::string& out, char kind, int digits, char32_t cp) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "\\%c%0*x", kind, digits, static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::string quoted_form(std::string_view value) {
  const bool has_single = value.find('\'') != std::string_view::npos;
  const bool has_double = value.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';

  std::string out;
  out.reserve(value.size() + 2);
  out += quote;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next(value, pos);
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      append_escape(out, 'x', 2, cp);
    } else if (cp < 0x7F || is_printable(cp)) {
      out.append(value.substr(start, pos - start));
    } else if (cp <= 0xFF) {
      append_escape(out, 'x', 2, cp);
    } else if (cp <= 0xFFFF) {
      append_escape(out, 'u', 4, cp);
    } else {
      append_escape(out, 'U', 8, cp);
    }
  }
  out += quote;
  return out;
}

}  // namespace packaging::pelmora_app
