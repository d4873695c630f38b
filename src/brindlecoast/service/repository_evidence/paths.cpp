// Source suffixes, skipped components and the words of a text.

#include <algorithm>
#include <string>

#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/service/repository_evidence.hpp"

namespace brindlecoast::service::repository_evidence {

namespace {

const std::vector<std::pair<std::string_view, std::string_view>> kLanguages = {
    {".py", "python"}, {".js", "javascript"}, {".jsx", "javascript"}, {".ts", "typescript"}, {".tsx", "tsx"},
    {".go", "go"},     {".rs", "rust"},       {".java", "java"},      {".c", "c"},           {".h", "c"},
    {".cpp", "cpp"},   {".cs", "c_sharp"},    {".php", "php"},
};

const std::vector<std::string_view> kSkip = {"dist", ".venv", "__pycache__", ".git",
                                             "venv", "vendor", "node_modules", "build"};

bool ascii_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool ascii_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& languages() { return kLanguages; }
const std::vector<std::string_view>& skipped_components() { return kSkip; }

std::string_view language_of_suffix(std::string_view suffix) noexcept {
  for (const auto& [key, language] : kLanguages) {
    if (key == suffix) return language;
  }
  return {};
}

std::string_view suffix_of(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return {};
  return last.substr(dot);
}

bool skipped_component(std::string_view component) noexcept {
  return std::find(kSkip.begin(), kSkip.end(), component) != kSkip.end();
}

std::unordered_set<std::string> terms(std::string_view text) {
  // A lower-case letter directly before an upper-case one gets a space
  // between them. The second of such a pair is upper case, so it can never
  // start another pair: matches cannot overlap.
  std::string split;
  split.reserve(text.size() + text.size() / 8);
  bool ascii = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    split += c;
    if (ascii_lower(c) && i + 1 < text.size() && ascii_upper(text[i + 1])) split += ' ';
  }
  // Lower-casing is Unicode's (a Kelvin sign becomes an ASCII "k"), but only
  // ASCII letters and digits make words, so the ASCII case is done in place.
  std::string lowered;
  if (ascii) {
    lowered = std::move(split);
    for (char& c : lowered) {
      if (ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    lowered = core::unicode::lower(split);
  }
  std::unordered_set<std::string> out;
  std::size_t i = 0;
  const std::size_t n = lowered.size();
  while (i < n) {
    if (!ascii_lower(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && (ascii_lower(lowered[j]) || ascii_digit(lowered[j]))) ++j;
    if (j - i >= 2) out.emplace(lowered, i, j - i);
    i = j;
  }
  return out;
}

}  // namespace brindlecoast::service::repository_evidence
