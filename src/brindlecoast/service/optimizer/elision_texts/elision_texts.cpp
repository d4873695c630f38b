/*
 * Splits a recognised tool-output header off a text and finds a language by a path's suffix, by
 * pattern and string matching alone. The two header patterns are tried at offset 0, and a third,
 * searched for across the whole text, can veto the split. Each pattern is a function-local static,
 * built on first use and then shared read-only by later calls.
 */
#include "brindlecoast/service/optimizer/elision_texts.hpp"

// Execution-result headers of tool outputs and the language of a path.

#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/service/patterns.hpp"

namespace brindlecoast::service::optimizer::elision_texts {

namespace {

const core::Regex& script_header() {
  static const core::Regex pattern(R"(Script completed\r?\nWall time [0-9.]+ seconds\r?\nOutput:\r?\n)");
  return pattern;
}

const core::Regex& chunk_header() {
  static const core::Regex pattern(
      "Chunk ID: [^\\r\\n]+\\r?\\nWall time: [0-9.]+ seconds\\r?\\nProcess exited with code 0\\r?\\n"
      "(?:Original token count: [0-9]+\\r?\\n)?(?:Final output|Output):\\r?\\n");
  return pattern;
}

// A fragment must not pass for a complete source file.
const core::Regex& truncation() {
  static const core::Regex pattern("output truncated|words compressed|tokens truncated",
                                   core::RegexFlags{.caseless = true});
  return pattern;
}

}  // namespace

std::pair<std::string_view, std::string_view> split_tool_envelope(std::string_view text) {
  std::optional<core::RegexMatch> header = script_header().match_at(text, 0);
  if (!header) header = chunk_header().match_at(text, 0);
  // Both halves are views into the caller's buffer, which must outlive them. Taking an empty
  // substring keeps even the empty header pointing at the start of the text.
  if (!header || truncation().contains(text)) return {text.substr(0, 0), text};
  return {text.substr(0, header->end()), text.substr(header->end())};
}

std::optional<std::string> language_for_path(std::string_view path, const core::Json* languages) {
  if (path.empty()) return std::nullopt;
  if (languages == nullptr) languages = patterns::conservative().find("elision_languages");
  if (languages == nullptr || !languages->is_object()) return std::nullopt;
  std::string_view name;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(begin, end - begin);
    // Empty and "." components never replace the name, so "src/a.py/" and "src/a.py/." both give
    // "a.py".
    if (!part.empty() && part != ".") name = part;
    begin = end + 1;
  }
  std::string_view suffix;
  const std::size_t dot = name.rfind('.');
  // A dot that is first or last starts no suffix: ".profile" and "a." leave it empty, while
  // "a.tar.gz" gives ".gz".
  if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size()) suffix = name.substr(dot);
  const core::Json* language = languages->find(core::unicode::lower(suffix));
  if (language == nullptr || !language->is_string()) return std::nullopt;
  return language->as_string();
}

}  // namespace brindlecoast::service::optimizer::elision_texts
