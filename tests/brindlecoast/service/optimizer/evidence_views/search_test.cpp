// The search and log views.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/evidence_views.hpp"
#include "brindlecoast/service/optimizer/evidence_views/shared_runs.hpp"
#include "brindlecoast/standalone/codec.hpp"

#include "support/messages.hpp"

namespace {

namespace ev = brindlecoast::service::optimizer::evidence_views;
using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
using brindlecoast::core::strict_loads;

// The positions in the input of the items that the record kept, in the record's order. For the log
// view these are window numbers.
std::vector<std::int64_t> kept(const JsonObject& record) {
  std::vector<std::int64_t> out;
  for (const Json& entry : record.at("items").as_array()) out.push_back(entry.as_object().at("source_index").as_int());
  return out;
}

// The invalid-input message of the call, "" when it succeeds.
std::string refusal(const auto& run) { return test_support::failure_message(run, ""); }

// A ranker that gives the same answer whatever it is asked. Its members do not change after
// construction and `scores` is const, so several threads may use one object.
class FixedRanker : public ev::Ranker {
 public:
  FixedRanker(std::vector<double> scores, bool fail = false) : scores_(std::move(scores)), fail_(fail) {}
  // The query and the texts are ignored, so the number of scores need not match the number of
  // items. The fallback test relies on this to hand the view a list that is too short.
  std::vector<double> scores(std::string_view, const std::vector<std::string>&) const override {
    if (fail_) throw brindlecoast::core::RuntimeFailure("model failed");
    return scores_;
  }
  std::optional<Json> version() const override { return Json("v7"); }

 private:
  std::vector<double> scores_;
  bool fail_;
};

TEST(SearchView, KeepsFailuresAndRelevantItems) {
  // Only item 1 shares a word with the query. Item 0 is kept for its failure wording, and "banana"
  // has neither.
  const Json items = strict_loads(R"([{"text":"ModuleNotFoundError: x"},{"text":"apple pie"},{"text":"banana"}])");
  const JsonObject record = ev::search_view(items, Json("apple"));
  EXPECT_EQ(kept(record), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(record.at("omitted").as_int(), 1);
  EXPECT_EQ(record.at("method").as_string(), "bm25_with_supplied_dependency_distance");
  // Without a ranker both members are absent, not false or null.
  EXPECT_EQ(record.find("ranking_fallback"), nullptr);
  EXPECT_EQ(record.find("model_version"), nullptr);
  // The digest covers the whole list as dumped JSON, so members other than `text` count towards it
  // too.
  EXPECT_EQ(record.at("source_sha256").as_string(), brindlecoast::core::sha256_hex(brindlecoast::core::dumps(items)));
  std::vector<std::string> keys;
  for (const auto& [key, value] : record) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "source_sha256", "candidate_count", "ranking_candidate_limit",
                                            "items", "omitted", "method", "quality_guaranteed", "contract"}));
}

TEST(SearchView, NegativeWording) {
  struct Case {
    std::string_view text;
    bool found;
  };
  const Case cases[] = {
      {"TypeError: x", true},    {"ERROR", true},          {"permission denied", true}, {"exit code 2", true},
      {"FAILED", true},          {"errors", false},        {"warnings", false},         {"is_error", false},
      {"ÉError", false},         {"xError!", true},        {"K\u212Aerror", true},      {"no  matches", false},
      {"still running.", true},  {"Warn", true},           {"e\u0301rror", false},      {"panicked", false},
      {"not found", true},       {"notfound", false},      {"\u0130Error", true},   {"\u017Ftill running", true},      {"a trace\u212Aback", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ev::NEGATIVE.search(c.text), c.found) << c.text;
}

TEST(SearchView, RankingBudgetAndCandidates) {
  // A large relevant item that does not fit is passed over; a smaller one
  // after it is still added. An item that shares no word is never added.
  JsonArray items;
  items.push_back(Json::object({{"text", Json("apple apple " + std::string(30000, 'z'))}}));
  items.push_back(Json::object({{"text", Json("apple tart")}}));
  items.push_back(Json::object({{"text", Json("pear")}}));
  // Only a real true makes an item mandatory. The next item has the same text with 1 in its place,
  // and it is left out.
  items.push_back(Json::object({{"text", Json("plain")}, {"protected", Json(true)}}));
  items.push_back(Json::object({{"text", Json("plain")}, {"protected", Json(1)}}));
  ev::SearchOptions options;
  options.max_tokens = Json(300);
  const JsonObject record = ev::search_view(Json(items), Json("apple"), options);
  EXPECT_EQ(kept(record), (std::vector<std::int64_t>{1, 3}));
  // The budget is measured on the whole dumped record, its other members included, and not on the
  // kept texts alone.
  EXPECT_LE(brindlecoast::standalone::codec::tokens(brindlecoast::core::dumps(Json(record))), 300u);

  // 300 relevant items and room for all: only the 256 best ranked, plus the
  // mandatory ones.
  JsonArray many;
  for (int i = 0; i < 300; ++i) many.push_back(Json::object({{"text", Json("apple")}}));
  // Shares no word with the query, so it can get in only as a mandatory item, on top of the
  // candidates chosen by rank.
  many.push_back(Json::object({{"text", Json("fatal")}}));
  options.max_tokens = Json(32000);
  const JsonObject wide = ev::search_view(Json(many), Json("apple"), options);
  // 256 ranked items and the mandatory one make 257, which leaves 301 - 257 = 44 omitted.
  EXPECT_EQ(wide.at("items").as_array().size(), 257u);
  EXPECT_EQ(wide.at("omitted").as_int(), 44);

  // Distance damps: the nearer of two equal items is tried first.
  const Json damped = strict_loads(
      R"([{"text":"apple )" + std::string(1200, 'k') + R"(","dependency_distance":1000},{"text":"apple )" +
      std::string(1200, 'k') + R"(","dependency_distance":3}])");
  // Room for one of the two long texts but not both, so the item that is kept shows which was
  // tried first: distance 3 wins although distance 1000 comes earlier in the list.
  options.max_tokens = Json(600);
  EXPECT_EQ(kept(ev::search_view(damped, Json("apple"), options)), (std::vector<std::int64_t>{1}));
}

TEST(SearchView, RankerScoresOrFallBack) {
  const Json items = strict_loads(R"([{"text":"a"},{"text":"b"},{"text":"c"}])");
  struct Case {
    std::vector<double> scores;
    bool fail;
    bool used;
  };
  // Scores are used only when there is one for each item and all lie between 0 and 1. The other
  // rows have a score missing, one above the range, one below it, a NaN, and a ranker that throws.
  // A single bad score rejects the whole set.
  const Case cases[] = {
      {{0.0, 1.0, 0.5}, false, true},
      {{0.0, 1.0}, false, false},
      {{0.0, 1.5, 0.5}, false, false},
      {{0.0, -0.1, 0.5}, false, false},
      {{0.0, std::nan(""), 0.5}, false, false},
      {{0.0, 1.0, 0.5}, true, false},
  };
  for (const Case& c : cases) {
    const FixedRanker ranker(c.scores, c.fail);
    ev::SearchOptions options;
    // The options hold only the address, so the ranker must live until the view returns.
    options.ranker = &ranker;
    const JsonObject record = ev::search_view(items, Json("a"), options);
    // Once a ranker is given the member is present in either case: false when its scores were
    // used, true when the view went back to BM25. The failure of the model does not reach the
    // caller.
    EXPECT_EQ(record.at("ranking_fallback").as_bool(), !c.used);
    EXPECT_EQ(record.at("method").as_string(),
              c.used ? "signed_learned_passage_v1" : "bm25_with_supplied_dependency_distance");
    // The version is reported only for scores that were used; after a fallback it would name a
    // model that had no part in the ranking.
    EXPECT_EQ(record.find("model_version") != nullptr, c.used);
    // Learned: the scores of 0 are never added; BM25: only "a" matches.
    EXPECT_EQ(kept(record), c.used ? (std::vector<std::int64_t>{1, 2}) : (std::vector<std::int64_t>{0}));
  }
}

TEST(SearchView, RefusalsInOrder) {
  const Json ok = strict_loads(R"([{"text":"x"}])");
  // One more than the 10,000 items that the end of this test shows to be accepted.
  JsonArray too_many(10001, Json::object({{"text", Json("")}}));
  struct Case {
    Json items;
    Json query;
    Json max_tokens;
    std::string message;
  };
  // Rows that break several rules show which is checked first: the items come before the budget
  // and the query, and both the budget and the source size come before the query. A budget must be
  // an integer, so 4000.0 and true are refused. A dependency distance of 1001 is refused, while
  // 1000 is accepted in the ranking test above.
  const Case cases[] = {
      {Json(too_many), Json(1), Json(1), "bounded text evidence items required"},
      {strict_loads(R"([{"text":1}])"), Json("q"), Json(4000), "bounded text evidence items required"},
      {strict_loads(R"([["x"]])"), Json("q"), Json(4000), "bounded text evidence items required"},
      {ok, Json(1), Json(255), "invalid view budget"},
      {ok, Json(1), Json(4000.0), "invalid view budget"},
      {ok, Json(1), Json(true), "invalid view budget"},
      {Json::array({Json::object({{"text", Json(std::string(2000000, 'a'))}})}), Json(1), Json(4000),
       "evidence source limit"},
      {ok, Json(std::string(4001, 'q')), Json(4000), "invalid relevance query"},
      {strict_loads(R"([{"text":"x"},{"text":"y","dependency_distance":1001}])"), Json("q"), Json(4000),
       "invalid dependency distance"},
      {strict_loads(R"([{"text":"y","dependency_distance":true}])"), Json("q"), Json(4000),
       "invalid dependency distance"},
      {strict_loads(R"([{"text":"y","dependency_distance":2.5}])"), Json("q"), Json(4000),
       "invalid dependency distance"},
  };
  for (const Case& c : cases) {
    ev::SearchOptions options;
    options.max_tokens = c.max_tokens;
    EXPECT_EQ(refusal([&] { ev::search_view(c.items, c.query, options); }), c.message) << c.message;
  }
  // The limit itself is allowed, and empty texts are valid items.
  JsonArray limit(10000, Json::object({{"text", Json("")}}));
  EXPECT_NO_THROW(ev::search_view(Json(limit), Json("q")));
}

// Mandatory items that alone are over the budget: those that fit, in rank
// order, and the count of the others, instead of a refusal.
TEST(SearchView, ProtectedOverTheBudgetKeepsWhatFits) {
  JsonArray items;
  // Docstrings that mention errors: every one is mandatory, together far
  // more than 2,000 tokens. The query's words rank them; item 0 is the best
  // match but alone over the budget, so smaller ones after it still go in.
  items.push_back(Json::object({{"text", Json("parse config ValueError " + std::string(12000, 'z'))}}));
  for (int i = 1; i <= 40; ++i) {
    std::string text = "raises KeyError when the entry " + std::to_string(i) + " is missing; ";
    // Ten of the forty items, 4, 8 and so on up to 40, also name the query's words and so should
    // rank above the rest.
    if (i % 4 == 0) text += "parse config ";
    // The numbers i * 31 + k never repeat because k stays below 31: item 1 uses 31 to 60 and item
    // 2 starts at 62. The filler therefore gives the items no word in common.
    for (int k = 0; k < 30; ++k) text += "word" + std::to_string(i * 31 + k) + " ";
    items.push_back(Json::object({{"text", Json(text)}}));
  }
  // The best match by its words but not mandatory. It would easily fit, so its absence shows that
  // mandatory items over the budget shut out all optional ones.
  items.push_back(Json::object({{"text", Json("parse config")}, {"protected", Json(false)}}));
  ev::SearchOptions options;
  options.max_tokens = Json(2000);
  const JsonObject record = ev::search_view(Json(items), Json("parse config"), options);
  const std::vector<std::int64_t> indices = kept(record);
  // Without this an empty answer would meet the budget check below and say nothing about what
  // fits.
  ASSERT_FALSE(indices.empty());
  EXPECT_LE(brindlecoast::standalone::codec::tokens(brindlecoast::core::dumps(Json(record))), 2000u);
  // Item 0 does not fit; the items naming the query come before the others,
  // and no item that is not mandatory is added.
  EXPECT_EQ(std::count(indices.begin(), indices.end(), 0), 0);
  for (const int i : {4, 8, 12, 16, 20, 24, 28, 32, 36, 40}) {
    EXPECT_NE(std::find(indices.begin(), indices.end(), i), indices.end()) << i;
  }
  EXPECT_EQ(std::count(indices.begin(), indices.end(), 41), 0);
  // Items 0 to 40 are mandatory, 41 in all, and item 41 makes 42. As it is never kept, the two
  // counts differ by one: with 12 items kept they would be 29 and 30.
  EXPECT_EQ(record.at("protected_omitted").as_int(), 41 - static_cast<std::int64_t>(indices.size()));
  EXPECT_EQ(record.at("omitted").as_int(), 42 - static_cast<std::int64_t>(indices.size()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : record) keys.push_back(key);
  // `protected_omitted` comes last, after the members that every record has.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "source_sha256", "candidate_count", "ranking_candidate_limit",
                                            "items", "omitted", "method", "quality_guaranteed", "contract",
                                            "protected_omitted"}));

  // One mandatory item larger than any budget: an answer with no items.
  options.max_tokens = Json(256);
  const JsonObject none = ev::search_view(
      Json::array({Json::object({{"text", Json("fatal " + std::string(4000, 'w'))}})}), Json("q"), options);
  EXPECT_TRUE(kept(none).empty());
  EXPECT_EQ(none.at("protected_omitted").as_int(), 1);
  // When the mandatory items fit, the record has no such member.
  EXPECT_EQ(ev::search_view(Json(items), Json("parse config"), {Json(32000)}).find("protected_omitted"), nullptr);
}

TEST(LogView, WindowsCoverTheTextInCodePoints) {
  // Mixes what could upset windows and offsets: CRLF, blank lines inside and after a traceback, a
  // chained traceback, a Unicode line separator, an emoji, and an indented traceback header at the
  // very end without a newline.
  const std::string text =
      "ok\r\n\u00e9\n"
      "Traceback (most recent call last):\n  File \"a.py\", line 1\n\nValueError: x\n\n"
      "During handling of the above exception, another exception occurred:\n\n"
      "Traceback (most recent call last):\n  x\u2028y\U0001F600\n  Traceback (most recent call last):";
  const JsonObject record = ev::log_view(Json(text), Json("zzz"), Json(32000));
  EXPECT_EQ(record.at("candidate_count").as_int(), 8);
  // Only the windows with failure wording are kept with an unrelated query;
  // every window's text is the source's slice at its offsets.
  const std::vector<std::int64_t> indices = kept(record);
  // Window 2 is the first traceback, 4 the sentence that links the two, 6 the second traceback,
  // and 7 the indented header, which opens a window of its own. The blank lines at 3 and 5 are
  // windows too, but nothing keeps them.
  EXPECT_EQ(indices, (std::vector<std::int64_t>{2, 4, 6, 7}));
  for (const Json& entry : record.at("items").as_array()) {
    const JsonObject& window = entry.as_object().at("evidence").as_object();
    const auto begin = static_cast<std::size_t>(window.at("start_char").as_int());
    const auto end = static_cast<std::size_t>(window.at("end_char").as_int());
    EXPECT_EQ(brindlecoast::core::text::slice(text, begin, end), window.at("text").as_string());
  }
  const JsonObject& first = record.at("items").as_array()[0].as_object().at("evidence").as_object();
  EXPECT_EQ(first.at("start_line").as_int(), 3);
  EXPECT_EQ(first.at("end_line").as_int(), 6);
  // "ok" with its CRLF takes 4 and the accented letter with its newline 2. Counted in bytes this
  // would be 7.
  EXPECT_EQ(first.at("start_char").as_int(), 6);
  const JsonObject& last = record.at("items").as_array()[3].as_object().at("evidence").as_object();
  // The last window reaches the end of the text although no newline closes it.
  EXPECT_EQ(last.at("end_char").as_int(), static_cast<std::int64_t>(brindlecoast::core::text::length(text)));
  EXPECT_EQ(record.at("source_text_sha256").as_string(), brindlecoast::core::sha256_hex(text));

  // An empty log is accepted and gives no windows, not one empty window.
  const JsonObject empty = ev::log_view(Json(""), Json("q"));
  EXPECT_EQ(empty.at("candidate_count").as_int(), 0);
  EXPECT_EQ(empty.at("source_text_sha256").as_string(), brindlecoast::core::sha256_hex(""));
}

TEST(LogView, ATracebackIsOneWindow) {
  const JsonObject record = ev::log_view(
      Json("ok\nTraceback (most recent call last):\n  File \"a.py\", line 1\nValueError: x\ndone\n"), Json("zzz"));
  EXPECT_EQ(record.at("candidate_count").as_int(), 3);
  // Asserted and not just expected, because the next line reads the first item. The query matches
  // nothing, so the traceback is kept for its wording alone.
  ASSERT_EQ(kept(record), (std::vector<std::int64_t>{1}));
  const JsonObject& window = record.at("items").as_array()[0].as_object().at("evidence").as_object();
  EXPECT_EQ(window.at("start_line").as_int(), 2);
  EXPECT_EQ(window.at("end_line").as_int(), 4);
  EXPECT_EQ(window.at("start_char").as_int(), 3);
  EXPECT_EQ(record.find("ranking_fallback"), nullptr);
}

TEST(LogView, Refusals) {
  std::string lines;
  // Each line becomes a window, so this is one more than the item limit. The budget of true passed
  // with it is invalid as well, which shows that the count is checked first.
  for (int i = 0; i < 10001; ++i) lines += "l\n";
  EXPECT_EQ(refusal([&] { ev::log_view(Json(lines), Json("q"), Json(true)); }), "bounded text evidence items required");
  EXPECT_EQ(refusal([&] { ev::log_view(Json(1), Json("q")); }), "log source limit");
  EXPECT_EQ(refusal([&] { ev::log_view(Json(std::string(2000001, 'a')), Json("q")); }), "log source limit");
  // An error window too large for the budget is left out and counted, and
  // the record, its own member included, stays within the budget.
  const std::string log = "FAILED " + std::string(3000, 'v') + "\nERROR small\nok\n";
  const JsonObject record = ev::log_view(Json(log), Json("q"), Json(256));
  // Window 0 is mandatory but far too large, and window 2 is neither mandatory nor related to the
  // query. The small error after the large one must still get in.
  EXPECT_EQ(kept(record), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(record.at("protected_omitted").as_int(), 1);
  EXPECT_LE(brindlecoast::standalone::codec::tokens(brindlecoast::core::dumps(Json(record))), 256u);
}

// One ranker shared by every thread, as the service shares the
// application's: each thread gets the record one thread alone gets.
TEST(SearchViewConcurrent, SharedRankerGivesOneThreadsRecords) {
  JsonArray items;
  std::vector<double> scores;
  for (int i = 0; i < 200; ++i) {
    // The padding cycles through 0 to 240 letters, since i % 7 is taken before the multiplication.
    // The texts thus differ in cost, and the budget has to pass over some and take others.
    items.push_back(Json::object({{"text", Json("item " + std::to_string(i) + std::string(i % 7 * 40, 'r'))}}));
    // Scores run from 0 to 0.99, and each value comes up twice, as for items 3 and 103 with 0.11.
    // Equal scores must therefore be put in the same order on every thread.
    scores.push_back((i * 37 % 100) / 100.0);
  }
  const FixedRanker ranker(scores);
  ev::SearchOptions options;
  options.ranker = &ranker;
  options.max_tokens = Json(2000);
  // The result counts the records that differ, so 0 means that all of them agree. The ranker and
  // options are locals of this test and must outlive every thread that uses them.
  EXPECT_EQ(shared_runs::differing_records(Json(items), Json("item"), options), 0);
}

}  // namespace
