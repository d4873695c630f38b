// The redaction rule against the corpus that Python's own `re` decided
// (make_secret_corpus.py): hand-picked hits and misses of every
// alternative, and generated texts that mix their pieces.
#include "brindlecoast/service/learning/secret.hpp"

#include <gtest/gtest.h>

#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::service::learning {
namespace {

using core::Json;

const Json& corpus() {
  static const Json value = core::loads(core::read_file("tests/data/learning/secret_corpus.json"));
  return value;
}

TEST(Secret, EveryCorpusTextIsRedactedAsPythonDoes) {
  ASSERT_GT(corpus().size(), 1000u);
  std::size_t hits = 0;
  for (const Json& entry : corpus().as_array()) {
    const std::string& text = entry.at("text").as_string();
    SCOPED_TRACE(core::dumps(entry.at("text")));
    EXPECT_EQ(redact(text), entry.at("redacted").as_string());
    // The same matches, as code point offsets.
    Json spans = Json::array({});
    for (const SecretMatch& m : secret_matches(text)) {
      spans.as_array().push_back(Json::array({Json(static_cast<std::int64_t>(core::text::length(text.substr(0, m.begin)))),
                                              Json(static_cast<std::int64_t>(core::text::length(text.substr(0, m.end))))}));
    }
    EXPECT_EQ(core::dumps(spans), core::dumps(entry.at("spans")));
    const bool found = !entry.at("spans").as_array().empty();
    EXPECT_EQ(has_secret(text), found);
    hits += found;
  }
  // Both kinds are there in numbers.
  EXPECT_GT(hits, 300u);
  EXPECT_GT(corpus().size() - hits, 300u);
}

TEST(Secret, TheWiderRuleCatchesWhatTheFourAlternativesLeaveInTheClear) {
  // Where the corpus's four-alternative result differs, the text held one of
  // the later shapes; every such text is covered by the full rule.
  std::size_t widened = 0;
  for (const Json& entry : corpus().as_array()) {
    if (entry.at("four") == entry.at("redacted")) continue;
    ++widened;
    EXPECT_FALSE(entry.at("spans").as_array().empty()) << core::dumps(entry.at("text"));
  }
  EXPECT_GT(widened, 50u);
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  EXPECT_EQ(redact("session " + jwt + " expired"), "session [REDACTED] expired");
  EXPECT_EQ(redact("git clone https://oauth2:glpat-abcdefghijklmnopqrst@gitlab.example/x.git"),
            "git clone https://[REDACTED]@gitlab.example/x.git");
}

TEST(Secret, LongHostileTextsAreScannedWhole) {
  // Shapes that make a backtracking engine retry from every position: runs
  // of address characters without an address, domains without an ending,
  // key words without a value, key headers without an end line.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {std::string(200'000, 'a') + "@", 0},
      {[] {
         std::string s;
         for (int i = 0; i < 50'000; ++i) s += "a.";
         return s + "@";
       }(),
       0},
      {"x@" + std::string(100'000, 'a') + "." + std::string(100'000, '1'), 0},
      {[] {
         std::string s;
         for (int i = 0; i < 20'000; ++i) s += "token" + std::string(3, ' ');
         return s;
       }(),
       0},
      {[] {
         std::string s;
         for (int i = 0; i < 10'000; ++i) s += "token=-----BEGIN PRIVATE KEY----- ";
         return s;
       }(),
       10'000},
      {[] {
         std::string s;
         for (int i = 0; i < 10'000; ++i) s += "-----BEGIN PRIVATE KEY-----";
         return s;
       }(),
       1},
      {"bearer" + std::string(200'000, ' '), 0},
      {"https://" + std::string(100'000, ':') , 0},
  };
  for (const auto& [text, count] : cases) {
    EXPECT_EQ(secret_matches(text).size(), count) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace brindlecoast::service::learning
