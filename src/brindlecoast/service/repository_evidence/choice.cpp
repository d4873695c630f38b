// Which listed files a query examines: those its words name first, then
// what they import and the tests that name them, then the rest.

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/rooted.hpp"
#include "brindlecoast/service/optimizer/code.hpp"
#include "brindlecoast/service/repository_evidence.hpp"

namespace brindlecoast::service::repository_evidence {

namespace {

bool word_start(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool word_char(char c) noexcept { return word_start(c) || (c >= '0' && c <= '9'); }
bool blank(char c) noexcept { return c == ' ' || c == '\t'; }

// The file name without its suffix ("json/decoder.py" -> "decoder").
std::string_view stem_of(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  last.remove_suffix(suffix_of(last).size());
  return last;
}

// The folder a package's own file stands for ("json/__init__.py" -> "json").
std::string_view package_of(std::string_view path) noexcept {
  const std::string_view stem = stem_of(path);
  if (stem != "__init__" && stem != "index" && stem != "mod" && stem != "lib") return {};
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view folder = path.substr(0, slash);
  const std::size_t up = folder.rfind('/');
  return up == std::string_view::npos ? folder : folder.substr(up + 1);
}

// Whether a line (leading blanks removed) declares an import in one of the
// listed languages: Python's import and from, C's #include, Rust's use,
// C#'s using, PHP's require, JavaScript's and TypeScript's import and
// require(...), Go's import and its parenthesised block.
bool import_line(std::string_view line, bool& in_go_block) noexcept {
  if (in_go_block) {
    if (!line.empty() && line.front() == ')') in_go_block = false;
    return true;
  }
  if (line.starts_with("import (")) {
    in_go_block = true;
    return true;
  }
  for (const std::string_view lead : {"import ", "from ", "#include", "use ", "using ", "require", "export "}) {
    if (line.starts_with(lead)) return lead != "export " || line.find(" from ") != std::string_view::npos;
  }
  return line.find("require(") != std::string_view::npos;
}

// The identifiers on the import lines of `bytes`, in order of first
// appearance. One pass over the bytes; at most `cap` names are kept.
std::vector<std::string_view> imported_words(std::string_view bytes, std::size_t cap) {
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;
  bool in_go_block = false;
  std::size_t pos = 0;
  while (pos < bytes.size() && out.size() < cap) {
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    if (!import_line(line, in_go_block)) continue;
    std::size_t i = 0;
    while (i < line.size() && out.size() < cap) {
      if (!word_start(line[i])) {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < line.size() && word_char(line[j])) ++j;
      const std::string_view word = line.substr(i, j - i);
      if (seen.insert(word).second) out.push_back(word);
      i = j;
    }
  }
  return out;
}

// Words that stand on import lines as keywords, never as module names.
bool keyword(std::string_view word) noexcept {
  for (const std::string_view k : {"import", "from", "include", "use", "using", "require", "export", "as", "crate",
                                   "self", "super", "static", "type", "pub", "mod"}) {
    if (word == k) return true;
  }
  return false;
}

bool passes_through_link(const std::string& root, const core::RelativePath& parts) {
  std::string path = root;
  for (const std::string& part : parts.parts) {
    path += '/';
    path += part;
    struct stat st {};
    // A component that is missing or unreadable is no link; the read that
    // follows reports it as it always has.
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

}  // namespace

FileChoice choose_files(const std::string& root, const std::vector<std::string>& listed, std::string_view query,
                        std::size_t max_files) {
  const std::unordered_set<std::string> query_words = terms(query);

  // First the files whose path words hold query words, most such words
  // first; the listing's code-point order breaks ties.
  std::vector<std::pair<std::size_t, std::size_t>> named;  // (matched words, index)
  for (std::size_t i = 0; i < listed.size(); ++i) {
    std::size_t hits = 0;
    for (const std::string& word : terms(listed[i])) hits += query_words.contains(word) ? 1 : 0;
    if (hits > 0) named.emplace_back(hits, i);
  }
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  FileChoice choice;
  std::vector<bool> taken(listed.size(), false);
  const auto take = [&](std::size_t i) {
    if (taken[i] || choice.chosen.size() >= max_files) return false;
    taken[i] = true;
    const core::RelativePath parts = core::split_relative(listed[i]);
    if (parts.inside() && passes_through_link(root, parts)) {
      choice.links.push_back(listed[i]);
      return false;
    }
    choice.chosen.push_back(listed[i]);
    return true;
  };

  std::vector<std::size_t> first;
  for (const auto& [hits, i] : named) {
    if (take(i)) first.push_back(i);
  }

  // Then what those files import and the tests that name them, file by file.
  if (choice.chosen.size() < max_files && !first.empty()) {
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_module;
    std::vector<std::pair<std::size_t, std::unordered_set<std::string>>> tests;  // index, path words
    for (std::size_t i = 0; i < listed.size(); ++i) {
      by_module[stem_of(listed[i])].push_back(i);
      const std::string_view package = package_of(listed[i]);
      if (!package.empty()) by_module[package].push_back(i);
      std::unordered_set<std::string> words = terms(listed[i]);
      if (words.contains("test")) tests.emplace_back(i, std::move(words));
    }
    constexpr std::size_t kWordsPerFile = 512;
    // The imports are read from at most as many bytes as the examination
    // itself may read; past that, files are tied by their tests alone.
    std::size_t scanned = 0;
    for (const std::size_t i : first) {
      if (choice.chosen.size() >= max_files) break;
      std::string bytes;
      if (scanned < kMaxRepositoryBytes) {
        try {
          bytes = optimizer::code::read_repository(root, listed[i]);
        } catch (const core::Error&) {
          // Unreadable here is decided when the file is examined.
        }
        scanned += bytes.size();
      }
      for (const std::string_view word : imported_words(bytes, kWordsPerFile)) {
        if (keyword(word)) continue;
        const auto found = by_module.find(word);
        if (found == by_module.end()) continue;
        for (const std::size_t k : found->second) take(k);
      }
      const std::string_view package = package_of(listed[i]);
      const std::unordered_set<std::string> stem_words = terms(package.empty() ? stem_of(listed[i]) : package);
      if (stem_words.empty()) continue;
      for (const auto& test : tests) {
        if (test.first == i || taken[test.first]) continue;
        const bool names_it = std::all_of(stem_words.begin(), stem_words.end(),
                                          [&](const std::string& w) { return test.second.contains(w); });
        if (names_it) take(test.first);
      }
    }
  }

  // Then the rest in the listing's order.
  for (std::size_t i = 0; i < listed.size() && choice.chosen.size() < max_files; ++i) take(i);
  choice.not_examined = listed.size() - choice.chosen.size() - choice.links.size();
  return choice;
}

}  // namespace brindlecoast::service::repository_evidence
