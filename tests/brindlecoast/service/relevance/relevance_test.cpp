/*
 * Checks relevance scoring from its exact arithmetic through word splitting and edge cases to its
 * refusals. The plain-text tests go through score, which passes a query and its documents on and
 * gets back one number per document, in the documents' order. The refusal test hands over Json
 * values instead, so that wrong types and sizes can be tried. Where doubles are compared with
 * EXPECT_EQ, the expected expression must round exactly as the scorer does.
 */
#include "brindlecoast/service/relevance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace {

namespace relevance = brindlecoast::service::relevance;
using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;

std::vector<double> score(std::string_view query, std::vector<std::string_view> documents) {
  return relevance::scores(query, documents);
}

TEST(Relevance, ScoresFollowTheFormulaBitForBit) {
  // N 2, df 1, length 2 against an average of 1.5.
  EXPECT_EQ(score("Apple", {"apple pie", "banana"}), (std::vector<double>{0.6099695188927519, 0.0}));
  // Two terms summed in code-point order: "pie" before "zebra".
  const double average = 7.0 / 3.0;
  // Here N is 3 and the lengths 3, 1 and 3 average 7/3. Keep the grouping of the operations: an
  // algebraically equal form can differ in the last bit and fail the exact comparisons below.
  const auto term = [&](double df, double tf, double length) {
    const double idf = std::log(1.0 + (3.0 - df + 0.5) / (df + 0.5));
    return (idf * tf) * (1.2 + 1.0) / (tf + 1.2 * ((1.0 - 0.75) + (0.75 * length) / average));
  };
  const std::vector<double> got = score("zebra pie", {"pie zebra zebra", "pie", "x y z"});
  // "pie" is in two documents and once in this one, "zebra" is in one document and twice in this
  // one.
  EXPECT_EQ(got[0], 0.0 + term(2, 1, 3) + term(1, 2, 3));
  EXPECT_EQ(got[1], 0.0 + term(2, 1, 1));
  EXPECT_EQ(got[2], 0.0);
}

TEST(Relevance, WordsAreLettersAndNumbersAfterFullFolding) {
  struct Case {
    std::string_view query;
    std::string_view document;
    bool matches;
  };
  const Case cases[] = {
      {"Straße", "STRASSE", true},      {"foo", "Foo_Bar", true},   {"bar", "Foo_Bar", true},
      {"404", "error 404", true},       {"ΣΊΣΥΦΟΣ", "σίσυφος", true}, {"foo_bar", "foo bar", true},
      {"apple", "pineapple", false},    {"_", "_ _", false},
  };
  for (const Case& c : cases) {
    // The second document shares no word with any query, so a positive first score can only come
    // from the case's own pair.
    const std::vector<double> got = score(c.query, {c.document, "unrelated words here"});
    EXPECT_EQ(got[0] > 0, c.matches) << c.query << " / " << c.document;
  }
  // An underscore splits words, ß folds to "ss", and digits stay joined to the letters beside
  // them.
  EXPECT_EQ(relevance::words("Foo_Bar straße 42x"), (std::vector<std::string>{"foo", "bar", "strasse", "42x"}));
}

TEST(Relevance, QueryTermsCountOnceAndTiesKeepOrder) {
  EXPECT_EQ(score("apple apple", {"apple pie", "banana"}), score("apple", {"apple pie", "banana"}));
  const std::vector<double> same = score("cat", {"a cat", "a cat", "cat cat dog mouse"});
  EXPECT_EQ(same[0], same[1]);
  // Shorter documents with the same count score higher.
  const std::vector<double> lengths = score("cat", {"cat a b c d", "cat a", "x"});
  EXPECT_GT(lengths[1], lengths[0]);
  // A term in every document still adds a little.
  const std::vector<double> everywhere = score("cat", {"cat", "cat"});
  EXPECT_GT(everywhere[0], 0.0);
  // With N 2 and df 2 the logarithm is ln(1 + 0.5 / 2.5) = ln 1.2, about 0.18. The added 1.0 keeps
  // it positive, since ln 0.2 would be negative.
  EXPECT_EQ(everywhere[0], (std::log(1.0 + 0.5 / 2.5) * 1.0) * (1.2 + 1.0) / (1.0 + 1.2 * ((1.0 - 0.75) + (0.75 * 1.0) / 1.0)));
}

TEST(Relevance, NothingToMatchGivesZeros) {
  EXPECT_TRUE(score("apple", {}).empty());
  // None of these documents holds a word, so the average length is 0. The scores must still be
  // plain zeros: a NaN from 0 / 0 would fail the comparison.
  EXPECT_EQ(score("apple", {"", "!!", "__"}), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(score("", {"apple"}), (std::vector<double>{0}));
  EXPECT_EQ(score("_ !", {"apple"}), (std::vector<double>{0}));
}

TEST(Relevance, InvalidArgumentsFailWithTheirMessageInOrder) {
  const auto message = [](const Json& query, const Json& documents) {
    try {
      relevance::scores(query, documents);
    } catch (const brindlecoast::core::InvalidValue& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  JsonArray many(10001, Json("x"));
  EXPECT_EQ(message(Json(std::string(4001, 'a')), Json(JsonArray{})), "invalid relevance query");
  // Both arguments are wrong, and the query is reported first.
  EXPECT_EQ(message(Json(5), Json(5)), "invalid relevance query");
  EXPECT_EQ(message(Json("a"), Json("docs")), "invalid relevance corpus");
  EXPECT_EQ(message(Json("a"), Json(many)), "invalid relevance corpus");
  EXPECT_EQ(message(Json("a"), Json::array({Json("x"), Json(3)})), "relevance documents must be text");
  // Limits count code points: 4,000 two-byte letters are a valid query.
  std::string wide;
  for (int i = 0; i < 4000; ++i) wide += "é";
  EXPECT_EQ(message(Json(wide), Json::array({Json("é")})), "no failure");
  // Dropping one entry leaves 10,000 documents, the largest corpus accepted.
  many.pop_back();
  EXPECT_EQ(message(Json("x"), Json(many)), "no failure");
}

}  // namespace
