// BM25 over case-folded words: one pass per text to fold, split and count.

#include "brindlecoast/service/relevance.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"

namespace brindlecoast::service::relevance {

namespace {

// The underscore is excluded here, so it separates words: "foo_bar" counts as "foo" and "bar".
bool letter_or_number(char32_t cp) noexcept { return cp != '_' && core::pychars::is_word(cp); }

// `text` case-folded: ASCII folds to lower case byte by byte, everything
// else through the full folding.
std::string folded(std::string_view text) {
  if (core::text::is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return core::unicode::casefold(text);
}

// Calls visit(word) for each word of an already folded text.
template <typename Visit>
void for_each_word(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  std::size_t begin = std::string_view::npos;
  while (pos < text.size()) {
    // The call to next moves pos past the code point, so its start has to be saved first. A word
    // is cut from begin up to here, which leaves the separator out, and npos in begin means that
    // no word is open.
    const std::size_t here = pos;
    const char32_t cp = core::text::next(text, pos);
    if (letter_or_number(cp)) {
      if (begin == std::string_view::npos) begin = here;
    } else if (begin != std::string_view::npos) {
      visit(text.substr(begin, here - begin));
      begin = std::string_view::npos;
    }
  }
  // A word that runs to the end of the text meets no separator, so it is handed over here.
  if (begin != std::string_view::npos) visit(text.substr(begin));
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  const std::string fold = folded(text);
  for_each_word(fold, [&](std::string_view word) { out.emplace_back(word); });
  return out;
}

std::vector<double> scores(std::string_view query, const std::vector<std::string_view>& documents, double k1,
                           double b) {
  if (core::text::length(query) > MAX_QUERY_CHARS) throw core::InvalidValue("invalid relevance query");
  if (documents.size() > MAX_DOCUMENTS) throw core::InvalidValue("invalid relevance corpus");

  // The distinct terms in code-point order: UTF-8 byte order is code-point
  // order.
  const std::string folded_query = folded(query);
  // These views, and the keys of term_index, point into folded_query, which must stay alive and
  // unchanged until scoring ends.
  std::vector<std::string_view> terms;
  for_each_word(folded_query, [&](std::string_view word) { terms.push_back(word); });
  std::sort(terms.begin(), terms.end());
  // A word repeated in the query is scored once, so "red red car" ranks like "red car".
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::unordered_map<std::string_view, std::size_t> term_index;
  term_index.reserve(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) term_index.emplace(terms[i], i);

  const std::size_t n = documents.size();
  // Per document, the counts of the terms it holds (term index, count), in
  // term order, one flat list; the other words count for its length alone.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hits;
  // The hits of document d lie in [first[d], first[d + 1]). The extra entry gives the last
  // document an end, and a document without hits gets an empty range.
  std::vector<std::size_t> first(n + 1, 0);
  std::vector<std::uint64_t> lengths(n, 0);
  std::uint64_t total_length = 0;
  std::vector<std::uint64_t> df(terms.size(), 0);
  // Shared by all documents and all zero between them. Only the entries listed in touched are
  // reset, so a document costs its own terms and not the whole query.
  std::vector<std::uint32_t> tf(terms.size(), 0);
  std::vector<std::uint32_t> touched;
  for (std::size_t d = 0; d < n; ++d) {
    const std::string fold = folded(documents[d]);
    std::uint64_t length = 0;
    for_each_word(fold, [&](std::string_view word) {
      ++length;
      if (terms.empty()) return;
      const auto hit = term_index.find(word);
      if (hit == term_index.end()) return;
      // The old count is zero only at a term's first occurrence, so touched holds each term once
      // and df later grows by one per document.
      if (tf[hit->second]++ == 0) touched.push_back(static_cast<std::uint32_t>(hit->second));
    });
    // Sorting fixes the order in which the scores are added, so floating-point rounding doesn't
    // depend on word order within the document.
    std::sort(touched.begin(), touched.end());
    for (const std::uint32_t t : touched) {
      hits.emplace_back(t, tf[t]);
      ++df[t];
      tf[t] = 0;
    }
    touched.clear();
    first[d + 1] = hits.size();
    lengths[d] = length;
    total_length += length;
  }

  std::vector<double> out(n, 0.0);
  if (n == 0) return out;
  const double average = static_cast<double>(total_length) / static_cast<double>(n);
  // When no document holds a word, the average is zero and the length ratio below would divide by
  // it.
  if (terms.empty() || average == 0.0) return out;

  const double count = static_cast<double>(n);
  std::vector<double> idf(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const double f = static_cast<double>(df[t]);
    // Since f never exceeds count, the logarithm stays positive. With 3 documents, a term found in
    // one weighs ln(1 + 2.5/1.5), about 0.98, and a term found in all three about 0.13.
    idf[t] = std::log(1.0 + (count - f + 0.5) / (f + 0.5));
  }
  for (std::size_t d = 0; d < n; ++d) {
    double total = 0.0;
    const double length = static_cast<double>(lengths[d]);
    for (std::size_t i = first[d]; i < first[d + 1]; ++i) {
      const auto [t, held] = hits[i];
      const double tf_d = static_cast<double>(held);
      const double numerator = (idf[t] * tf_d) * (k1 + 1.0);
      // With k1 = 1.5, b = 0.75 and a term held twice, a document of average length gets 5/3.5,
      // about 1.43 times idf; one twice as long gets 5/4.625, about 1.08.
      const double denominator = tf_d + k1 * ((1.0 - b) + (b * length) / average);
      total = total + numerator / denominator;
    }
    out[d] = total;
  }
  return out;
}

std::vector<double> scores(const core::Json& query, const core::Json& documents, double k1, double b) {
  if (!query.is_string()) throw core::InvalidValue("invalid relevance query");
  if (core::text::length(query.as_string()) > MAX_QUERY_CHARS) throw core::InvalidValue("invalid relevance query");
  // The size is checked before any element, so an oversized array is refused as a corpus even if
  // it also holds values that aren't text.
  if (!documents.is_array() || documents.as_array().size() > MAX_DOCUMENTS) {
    throw core::InvalidValue("invalid relevance corpus");
  }
  std::vector<std::string_view> texts;
  texts.reserve(documents.as_array().size());
  for (const core::Json& document : documents.as_array()) {
    if (!document.is_string()) throw core::InvalidValue("relevance documents must be text");
    texts.emplace_back(document.as_string());
  }
  return scores(query.as_string(), texts, k1, b);
}

}  // namespace brindlecoast::service::relevance
