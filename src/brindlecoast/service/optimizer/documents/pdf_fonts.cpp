// Fonts: codes to Unicode (ToUnicode first, then the simple encodings with
// their /Differences) and the widths that move the text position.

#include <algorithm>
#include <string>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/documents/pdf_glyphs.hpp"
#include "brindlecoast/service/optimizer/documents/pdf_internal.hpp"

namespace brindlecoast::service::optimizer::documents::pdf {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Text leaves as valid UTF-8: a surrogate or a value beyond Unicode that a
// map names becomes U+FFFD.
void append_utf8(std::string& out, char32_t cp) {
  core::text::append(out, (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF ? REPLACEMENT : cp);
}

// UTF-16BE code units to code points; a lone surrogate becomes U+FFFD.
std::u32string utf16_code_points(std::string_view bytes) {
  std::u32string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t unit = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    out.push_back(unit >= 0xD800 && unit <= 0xDFFF ? REPLACEMENT : unit);
  }
  return out;
}

std::uint32_t code_value(std::string_view bytes) {
  std::uint32_t value = 0;
  for (unsigned char c : bytes) {
    value = (value << 8) | c;
  }
  return value;
}

bool hex_digits(std::string_view text, char32_t& value) {
  if (text.empty() || text.size() > 6) {
    return false;
  }
  value = 0;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) {
      return false;
    }
    value = value * 16 + v;
  }
  return true;
}

// A glyph name to its code point: the standard Latin names, "uniXXXX" and
// "uXXXX" to "uXXXXXX"; a suffix after a period is dropped ("a.sc" is "a").
char32_t glyph_code_point(std::string_view name) {
  if (auto dot = name.find('.'); dot != std::string_view::npos && dot > 0) {
    name = name.substr(0, dot);
  }
  auto found = std::lower_bound(std::begin(GLYPH_NAMES), std::end(GLYPH_NAMES), name,
                                [](const GlyphName& g, std::string_view n) { return g.name < n; });
  if (found != std::end(GLYPH_NAMES) && found->name == name) {
    return found->code_point;
  }
  char32_t value = 0;
  if (name.size() == 7 && name.substr(0, 3) == "uni" && hex_digits(name.substr(3), value)) {
    return value;
  }
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u' && hex_digits(name.substr(1), value)) {
    return value;
  }
  return 0;
}

const char16_t* named_encoding(QPDFObjectHandle name) {
  if (!name.isName()) {
    return nullptr;
  }
  auto n = name.getName();
  if (n == "/WinAnsiEncoding") return WIN_ANSI_ENCODING;
  if (n == "/MacRomanEncoding") return MAC_ROMAN_ENCODING;
  if (n == "/StandardEncoding") return STANDARD_ENCODING;
  return nullptr;
}

double number_or(QPDFObjectHandle value, double fallback) {
  return value.isNumber() ? value.getNumericValue() : fallback;
}

// A ToUnicode character map: bfchar and bfrange entries (codes of up to four
// bytes), the rest of the map skipped.
void read_to_unicode(std::string_view cmap, std::vector<Font::Range>& ranges, std::u32string& pool) {
  Lexer lexer(cmap);
  auto string_of = [&](const Token& t) { return string_bytes(lexer.text(t), t.kind); };
  auto add = [&](std::uint32_t low, std::uint32_t high, const std::u32string& text) {
    ranges.push_back({low, high, static_cast<std::uint32_t>(pool.size()), static_cast<std::uint32_t>(text.size()), 0});
    pool += text;
  };
  for (Token token = lexer.next(); token.kind != Token::End; token = lexer.next()) {
    if (token.kind != Token::Keyword) {
      continue;
    }
    auto word = lexer.text(token);
    if (word == "beginbfchar") {
      for (Token source = lexer.next(); source.kind == Token::HexString; source = lexer.next()) {
        Token target = lexer.next();
        std::string code = string_of(source);
        if (code.empty() || code.size() > 4) {
          continue;
        }
        std::u32string text;
        if (target.kind == Token::HexString || target.kind == Token::String) {
          text = utf16_code_points(string_of(target));
        } else if (target.kind == Token::Name) {
          char32_t cp = glyph_code_point(lexer.text(target).substr(1));
          text = std::u32string(1, cp ? cp : REPLACEMENT);
        } else {
          break;
        }
        add(code_value(code), code_value(code), text);
      }
    } else if (word == "beginbfrange") {
      for (Token low = lexer.next(); low.kind == Token::HexString; low = lexer.next()) {
        Token high = lexer.next();
        Token target = lexer.next();
        if (high.kind != Token::HexString) {
          break;
        }
        std::string lo = string_of(low), hi = string_of(high);
        bool usable = !lo.empty() && lo.size() <= 4 && !hi.empty() && hi.size() <= 4 && code_value(lo) <= code_value(hi);
        if (target.kind == Token::ArrayOpen) {
          std::uint32_t code = usable ? code_value(lo) : 0;
          for (Token item = lexer.next(); item.kind != Token::ArrayClose && item.kind != Token::End; item = lexer.next()) {
            if (usable && (item.kind == Token::HexString || item.kind == Token::String) && code <= code_value(hi)) {
              add(code, code, utf16_code_points(string_of(item)));
              ++code;
            }
          }
        } else if (target.kind == Token::HexString) {
          auto text = utf16_code_points(string_of(target));
          if (usable && !text.empty()) {
            add(code_value(lo), code_value(hi), text);
          }
        } else {
          break;
        }
      }
    }
  }
  // Later entries win over earlier ones for the same first code.
  std::stable_sort(ranges.begin(), ranges.end(), [](const Font::Range& a, const Font::Range& b) { return a.low < b.low; });
}

}  // namespace

std::shared_ptr<const Font> Font::load(QPDFObjectHandle dict, Budget& budget) {
  auto font = std::make_shared<Font>();
  font->base_encoding_ = STANDARD_ENCODING;
  if (!dict.isDictionary()) {
    return font;
  }
  auto base = dict.getKey("/BaseFont");
  if (base.isName()) {
    font->base_font_ = base.getName();
  } else if (!base.isNull()) {
    font->base_font_ = base.unparse();
  }
  // The name is copied at every load, and the file decides its length.
  budget.interpret(font->base_font_.size());
  auto subtype = dict.getKey("/Subtype");
  bool composite = subtype.isName() && subtype.getName() == "/Type0";
  if (composite) {
    font->code_bytes_ = 2;
    font->base_encoding_ = nullptr;
    auto descendants = dict.getKey("/DescendantFonts");
    auto cid_font = descendants.isArray() && descendants.getArrayNItems() > 0 ? descendants.getArrayItem(0) : descendants;
    if (cid_font.isDictionary()) {
      font->default_width_ = number_or(cid_font.getKey("/DW"), 1000);
      auto w = cid_font.getKey("/W");
      int n = w.isArray() ? w.getArrayNItems() : 0;
      budget.interpret(static_cast<std::size_t>(n));
      for (int i = 0; i + 1 < n;) {
        auto first = w.getArrayItem(i);
        auto second = w.getArrayItem(i + 1);
        if (!first.isInteger() || first.getIntValue() < 0) {
          break;
        }
        auto code = static_cast<std::uint32_t>(std::min<long long>(first.getIntValue(), UINT32_MAX));
        if (second.isArray()) {
          int m = second.getArrayNItems();
          budget.interpret(static_cast<std::size_t>(m));
          for (int k = 0; k < m; ++k) {
            font->cid_widths_.push_back({code + k, code + k, 0, 0, number_or(second.getArrayItem(k), 0)});
          }
          i += 2;
        } else if (i + 2 < n && second.isInteger() && second.getIntValue() >= first.getIntValue()) {
          auto last = static_cast<std::uint32_t>(std::min<long long>(second.getIntValue(), UINT32_MAX));
          font->cid_widths_.push_back({code, last, 0, 0, number_or(w.getArrayItem(i + 2), 0)});
          i += 3;
        } else {
          break;
        }
      }
      std::stable_sort(font->cid_widths_.begin(), font->cid_widths_.end(),
                       [](const Range& a, const Range& b) { return a.low < b.low; });
    }
  } else {
    auto encoding = dict.getKey("/Encoding");
    if (auto named = named_encoding(encoding)) {
      font->base_encoding_ = named;
    } else if (encoding.isDictionary()) {
      if (auto named_base = named_encoding(encoding.getKey("/BaseEncoding"))) {
        font->base_encoding_ = named_base;
      }
      auto differences = encoding.getKey("/Differences");
      int n = differences.isArray() ? differences.getArrayNItems() : 0;
      budget.interpret(static_cast<std::size_t>(n));
      long long code = -1;
      for (int i = 0; i < n; ++i) {
        auto item = differences.getArrayItem(i);
        if (item.isInteger()) {
          code = item.getIntValue();
        } else if (item.isName() && code >= 0) {
          if (code <= 255) {
            font->differences_[static_cast<std::uint8_t>(code)] = glyph_code_point(item.getName().substr(1));
          }
          ++code;
        }
      }
    }
    auto first = dict.getKey("/FirstChar");
    auto widths = dict.getKey("/Widths");
    if (first.isInteger() && first.getIntValue() >= 0 && first.getIntValue() <= 255 && widths.isArray()) {
      font->first_char_ = static_cast<std::uint32_t>(first.getIntValue());
      int n = std::min(widths.getArrayNItems(), 256);
      for (int i = 0; i < n; ++i) {
        font->widths_.push_back(number_or(widths.getArrayItem(i), 0));
      }
    }
    auto descriptor = dict.getKey("/FontDescriptor");
    if (descriptor.isDictionary()) {
      font->default_width_ = number_or(descriptor.getKey("/MissingWidth"), 0);
    }
    // A Type 3 font measures its glyphs by its own matrix.
    auto matrix = dict.getKey("/FontMatrix");
    if (subtype.isName() && subtype.getName() == "/Type3" && matrix.isArray() && matrix.getArrayNItems() == 6) {
      font->scale_ = number_or(matrix.getArrayItem(0), 0.001);
    }
  }
  auto to_unicode = dict.getKey("/ToUnicode");
  if (to_unicode.isStream()) {
    // A font written in the resources themselves is loaded anew at every
    // Tf, so its map counts as content interpreted, each time, before it
    // is read: a few bytes of Tf must not make a large map be parsed
    // without bound.
    const std::string cmap = read_stream(to_unicode, budget);
    budget.interpret(cmap.size());
    read_to_unicode(cmap, font->to_unicode_, font->pool_);
  }
  return font;
}

void Font::append_unicode(std::uint32_t code, std::string& out) const {
  if (!to_unicode_.empty()) {
    auto after = std::upper_bound(to_unicode_.begin(), to_unicode_.end(), code,
                                  [](std::uint32_t c, const Range& r) { return c < r.low; });
    // The nearest entries that start at or before the code; overlapping
    // ranges are rare, so a few are looked at.
    for (int k = 0; k < 4 && after != to_unicode_.begin(); ++k) {
      const Range& range = *--after;
      if (code <= range.high) {
        for (std::uint32_t i = 0; i < range.length; ++i) {
          char32_t cp = pool_[range.offset + i];
          if (i + 1 == range.length) {
            cp += code - range.low;
          }
          append_utf8(out, cp);
        }
        return;
      }
    }
  }
  char32_t cp = 0;
  if (code_bytes_ == 1) {
    if (auto found = differences_.find(static_cast<std::uint8_t>(code)); found != differences_.end()) {
      cp = found->second;
    } else if (base_encoding_) {
      cp = base_encoding_[code & 0xFF];
    }
  }
  append_utf8(out, cp ? cp : REPLACEMENT);
}

double Font::width_of(std::uint32_t code) const {
  if (code_bytes_ == 1) {
    if (code >= first_char_ && code - first_char_ < widths_.size()) {
      return widths_[code - first_char_] * scale_;
    }
    return default_width_ * scale_;
  }
  auto after = std::upper_bound(cid_widths_.begin(), cid_widths_.end(), code,
                                [](std::uint32_t c, const Range& r) { return c < r.low; });
  if (after != cid_widths_.begin() && code <= std::prev(after)->high) {
    return std::prev(after)->width * scale_;
  }
  return default_width_ * scale_;
}

void Font::decode(std::string_view bytes, std::string& out, const std::function<void(const Glyph&)>& advance) const {
  const std::size_t step = static_cast<std::size_t>(code_bytes_);
  for (std::size_t i = 0; i + step <= bytes.size(); i += step) {
    std::uint32_t code = code_value(bytes.substr(i, step));
    append_unicode(code, out);
    advance({code, width_of(code), step == 1});
  }
}

}  // namespace brindlecoast::service::optimizer::documents::pdf
