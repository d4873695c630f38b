#pragma once
// Lexical relevance: Okapi BM25 over case-folded words, for ranking texts
// against a query within one call (passage selection, the history and
// search views, memory search). Scores are rankings, never probabilities:
// each depends on the whole set of documents of the call, so compare them
// only with others of the same call.
//
// A word is a maximal run of letters and numbers (Python's `[^\W_]+`: word
// characters of any script but the underscore), taken after full Unicode case
// folding of the whole text, so "Straße" and "STRASSE" meet as "strasse".
// The terms are the query's distinct words; each document's score sums, in
// code-point order of the terms, idf * tf * (k1 + 1) / (tf + k1 * (1 - b +
// b * length / average)) with idf = ln(1 + (N - df + 0.5) / (df + 0.5)).
// The grouping and order of the arithmetic are fixed, so equal inputs give
// equal scores bit for bit on every run and thread.
//
// Pure and stateless: any number of threads may call it at once. The work
// is linear in the texts plus documents times distinct query terms.

#include <cstddef>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::relevance {

inline constexpr std::size_t MAX_QUERY_CHARS = 4000;
inline constexpr std::size_t MAX_DOCUMENTS = 10000;
inline constexpr double DEFAULT_K1 = 1.2;
inline constexpr double DEFAULT_B = 0.75;

// One score per document, in the order given. InvalidValue "invalid
// relevance query" for a query over 4,000 code points, "invalid relevance
// corpus" for more than 10,000 documents. An empty query or corpus is valid.
std::vector<double> scores(std::string_view query, const std::vector<std::string_view>& documents,
                           double k1 = DEFAULT_K1, double b = DEFAULT_B);

// The same over JSON values, with the checks on their kinds first, in this
// order: "invalid relevance query" (not a text, or too long), "invalid
// relevance corpus" (not an array, or too many), "relevance documents must
// be text" (an element that is not a text).
std::vector<double> scores(const core::Json& query, const core::Json& documents, double k1 = DEFAULT_K1,
                           double b = DEFAULT_B);

// The words of `text` after case folding, in order (for callers and tests
// that need the tokens themselves).
std::vector<std::string> words(std::string_view text);

}  // namespace brindlecoast::service::relevance
