// Whole-word keyword search without a regular expression engine.

#include "brindlecoast/service/optimizer/prose/keywords.hpp"

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::service::optimizer::prose {

// Tells whether a text holds one of several keywords as a whole word. has_keyword walks the code
// points once and stops at each word start, match_at reads a keyword from there, and same_letter
// decides every letter. Nothing is copied or folded beforehand, so offsets stay those of the text.
bool same_letter(char32_t cp, char letter) noexcept {
  if (cp < 0x80) {
    const char32_t lower = (cp >= 'A' && cp <= 'Z') ? cp - 'A' + 'a' : cp;
    return lower == static_cast<char32_t>(letter);
  }
  switch (letter) {
    case 'i':
      return cp == 0x130 || cp == 0x131;
    case 's':
      return cp == 0x17F;
    case 'k':
      return cp == 0x212A;
    default:
      return false;
  }
}

namespace {

// The end (byte offset) of `keyword` read from `pos`, or npos.
std::size_t match_at(std::string_view text, std::size_t pos, std::string_view keyword) {
  for (const char letter : keyword) {
    if (pos >= text.size()) return std::string_view::npos;
    const char32_t cp = core::text::next(text, pos);
    if (!same_letter(cp, letter)) return std::string_view::npos;
  }
  return pos;
}

}  // namespace

bool has_keyword(std::string_view text, std::span<const std::string_view> keywords) {
  bool after_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const char32_t cp = core::text::next(text, pos);
    const bool word = core::pychars::is_word(cp);
    // In "cannot" the inner "not" is never tried, because the character before it is a word
    // character.
    if (word && !after_word) {
      for (const std::string_view keyword : keywords) {
        const std::size_t end = match_at(text, here, keyword);
        if (end == std::string_view::npos) continue;
        std::size_t after = end;
        // For "nothing", "not" ends at offset 3 but "h" continues the word, so the next keyword is
        // tried. Testing the end first avoids decoding past the text.
        if (end == text.size() || !core::pychars::is_word(core::text::next(text, after))) return true;
      }
    }
    after_word = word;
  }
  return false;
}

}  // namespace brindlecoast::service::optimizer::prose
