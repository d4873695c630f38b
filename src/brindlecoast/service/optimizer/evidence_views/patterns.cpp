// The failure wording of evidence items and the hunk header, matched by hand
// in one pass each.

#include <array>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/evidence_views.hpp"
#include "brindlecoast/service/optimizer/prose/keywords.hpp"

namespace brindlecoast::service::optimizer::evidence_views {

namespace {

constexpr std::array<std::string_view, 15> kNegativeWords = {
    "failed",     "failure",           "warning",   "warn",      "fatal",          "panic",
    "exception",  "no matches",        "not found", "permission denied", "traceback", "exit code",
    "process exited", "still running", "script running"};

// [A-Za-z] under Python's case-blind matching: the ASCII letters and the four
// characters past ASCII that fold onto one of them.
bool ascii_letter_class(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  return cp == 0x130 || cp == 0x131 || cp == 0x17F || cp == 0x212A;
}

// "\b[A-Za-z]*Error\b": the class can only run to the end of a word, so a
// word matches when all of it is in the class and it ends in "error".
bool has_error_word(std::string_view text) {
  std::size_t pos = 0;
  bool after_word = false;
  while (pos < text.size()) {
    char32_t cp = core::text::next(text, pos);
    if (!core::pychars::is_word(cp) || after_word) {
      after_word = core::pychars::is_word(cp);
      continue;
    }
    // A word starts with cp: read it whole.
    std::u32string tail;  // its last five code points
    bool in_class = true;
    for (;;) {
      in_class = in_class && ascii_letter_class(cp);
      tail.push_back(cp);
      if (tail.size() > 5) tail.erase(tail.begin());
      if (pos >= text.size()) break;
      std::size_t peek = pos;
      const char32_t following = core::text::next(text, peek);
      if (!core::pychars::is_word(following)) break;
      pos = peek;
      cp = following;
    }
    after_word = true;
    if (in_class && tail.size() == 5) {
      constexpr std::string_view kError = "error";
      bool ends = true;
      for (std::size_t k = 0; k < 5 && ends; ++k) ends = prose::same_letter(tail[k], kError[k]);
      if (ends) return true;
    }
  }
  return false;
}

bool decimal_run(std::string_view line, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < line.size()) {
    std::size_t peek = pos;
    if (!core::pychars::is_decimal(core::text::next(line, peek))) break;
    pos = peek;
  }
  return pos > start;
}

bool literal(std::string_view line, std::size_t& pos, std::string_view expected) {
  if (line.substr(pos, expected.size()) != expected) return false;
  pos += expected.size();
  return true;
}

// \d+(?:,\d+)?: the optional part backtracks to nothing when no digit
// follows the comma, which then fails the literal that comes next anyway.
bool range(std::string_view line, std::size_t& pos, std::string_view& start, std::string_view& count) {
  const std::size_t first = pos;
  if (!decimal_run(line, pos)) return false;
  start = line.substr(first, pos - first);
  count = {};
  if (pos < line.size() && line[pos] == ',') {
    std::size_t after = pos + 1;
    if (decimal_run(line, after)) {
      count = line.substr(pos + 1, after - pos - 1);
      pos = after;
    }
  }
  return true;
}

}  // namespace

bool NegativePattern::search(std::string_view text) const {
  return prose::has_keyword(text, kNegativeWords) || has_error_word(text);
}

std::optional<HunkHeaderMatch> match_hunk_header(std::string_view line) {
  std::size_t pos = 0;
  HunkHeaderMatch match{};
  if (!literal(line, pos, "@@ -") || !range(line, pos, match.old_start, match.old_count) || !literal(line, pos, " +") ||
      !range(line, pos, match.new_start, match.new_count) || !literal(line, pos, " @@")) {
    return std::nullopt;
  }
  const std::size_t feed = line.find('\n', pos);
  match.begin = pos;
  match.end = feed == std::string_view::npos ? line.size() : feed;
  return match;
}

}  // namespace brindlecoast::service::optimizer::evidence_views
