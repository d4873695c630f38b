/*
 * Checks the tables that tenants may supply to tune the optimizer, and the cache of regular
 * expressions compiled from them. Validation turns given tables into an object or throws with a
 * fixed message, and resolving lays the validated tables over the shipped ones. Pattern texts are
 * then compiled on request into shared expressions, kept in a process-wide cache whose bounds one
 * test changes and restores. A pattern that cannot be compiled, or whose search grows too large,
 * counts as not matching.
 */
#include "brindlecoast/service/patterns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::patterns {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// Gives the text of the failure that validate throws, or "ok" when it accepts the value, so that
// the cases can list both kinds of result as strings.
std::string outcome(const Json& value) {
  return test_support::failure_message([&] { validate(value); });
}

Json object_with(const std::string& name, Json table) { return Json(JsonObject{{name, std::move(table)}}); }

// The items are all equal, so a full list of 256 being accepted also shows that duplicates are
// allowed.
Json list_of(std::size_t count, const std::string& item) { return Json(JsonArray(count, Json(item))); }

// The names "0", "1" and so on differ from one another, because setting a name again would replace
// its value and the map would not reach `count`.
Json map_of(std::size_t count) {
  JsonObject map;
  for (std::size_t i = 0; i < count; ++i) map.set(std::to_string(i), Json("v"));
  return Json(std::move(map));
}

// Counts pieces and not bytes: 2000 times a two-byte character is 4000 bytes but 2000 characters,
// which is what the length limit goes by.
std::string repeat(std::size_t count, const std::string& piece) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(PatternTables, ShippedTablesInTheirOrder) {
  const JsonObject& shipped = conservative();
  const std::vector<std::string> order = {"guidance",  "effort_steps",     "elision_languages", "row_shape",
                                          "computed_answer", "code",     "prose_constraint",  "read_hints",
                                          "edit_hints", "path_keys",       "vision_protected"};
  // The loop below indexes by position, so a different number of tables has to stop the test
  // first.
  ASSERT_EQ(shipped.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(shipped.item(i).first, order[i]);
  EXPECT_EQ(shipped.at("row_shape").as_string(),
            "\\b(?:record|records|row|rows|object|objects|entr(?:y|ies))\\b");
  // This pattern cannot match: the lookahead refuses an x at the very place where the x must
  // follow.
  EXPECT_EQ(shipped.at("computed_answer").as_string(), "(?!x)x");
  EXPECT_EQ(shipped.at("guidance").at("1").as_string(), "Prefer concise answers. Omit restating the request back.");
  EXPECT_EQ(shipped.at("elision_languages"), Json::object({{".py", "python"}}));
  EXPECT_EQ(shipped.at("path_keys"), Json::array({"path", "file", "filename", "file_path", "filePath"}));
  EXPECT_EQ(shipped.at("vision_protected").size(), 10u);
  EXPECT_EQ(shipped.at("effort_steps").size(), 0u);
  // Every shipped table passes the check a tenant's tables must pass.
  EXPECT_TRUE(Json(validate(Json(shipped))).identical(Json(shipped)));
}

// Each of these stands for "no tables given". Validation returns an empty object for them instead
// of refusing the wrong kind, and resolving then yields the shipped tables alone.
TEST(PatternValidate, EmptyValuesGiveTheEmptyObject) {
  for (const char* text : {"null", "false", "0", "\"\"", "[]", "{}"}) {
    EXPECT_TRUE(validate(core::loads(text)).empty()) << text;
    EXPECT_TRUE(Json(resolve(core::loads(text))).identical(Json(conservative()))) << text;
  }
}

TEST(PatternValidate, WholeObjectMessages) {
  // A value of the wrong kind is refused once it is not empty: "x" and [1] fail where "" and []
  // pass.
  EXPECT_EQ(outcome(core::loads("\"x\"")), "optimizer_patterns must be an object");
  EXPECT_EQ(outcome(core::loads("[1]")), "optimizer_patterns must be an object");
  // Unknown names come before any table check, even of a malformed table.
  EXPECT_EQ(outcome(core::loads(R"({"row_shape": 5, "zeta": 1, "alpha": 2})")),
            "Unknown optimizer_patterns fields: ['alpha', 'zeta']");
}

TEST(PatternValidate, TableMessages) {
  struct Case {
    std::string name;
    Json table;
    std::string message;
  };
  // The rows sit on both sides of each limit: 2000 characters for a pattern or a map value, 256
  // entries for a list or a map, 200 characters for a list item or a map key. Empty strings are
  // refused as list items but pass as map keys and values, and a single space is enough for an
  // item. Meaning is not checked here, so an unknown language name or a guidance key that is no
  // number passes.
  const Case cases[] = {
      {"row_shape", Json(), "row_shape must be a string"},
      {"code", Json(5), "code must be a string"},
      {"code", Json(repeat(2000, "a")), "ok"},
      {"code", Json(repeat(2000, "\xc3\xa9")), "ok"},  // characters, not bytes
      {"code", Json(repeat(2001, "a")), "code exceeds 2000 characters"},
      {"read_hints", Json(), "read_hints must be a list of at most 256 items"},
      {"read_hints", Json::object(), "read_hints must be a list of at most 256 items"},
      {"read_hints", list_of(256, "x"), "ok"},
      {"read_hints", list_of(257, "x"), "read_hints must be a list of at most 256 items"},
      {"edit_hints", list_of(1, repeat(200, "x")), "ok"},
      {"edit_hints", list_of(1, repeat(201, "x")), "edit_hints items must be non-empty strings under 200 chars"},
      {"path_keys", list_of(1, ""), "path_keys items must be non-empty strings under 200 chars"},
      {"path_keys", list_of(1, " "), "ok"},
      {"vision_protected", Json::array({"ok", 3}), "vision_protected items must be non-empty strings under 200 chars"},
      {"guidance", Json(), "guidance must be an object of at most 256 entries"},
      {"guidance", Json::array(), "guidance must be an object of at most 256 entries"},
      {"guidance", map_of(256), "ok"},
      {"guidance", map_of(257), "guidance must be an object of at most 256 entries"},
      {"guidance", Json::object({{"high", "only checked for kind and size"}}), "ok"},
      {"elision_languages", Json::object({{".zz", "no-such-language"}}), "ok"},
      {"effort_steps", Json::object({{"", ""}}), "ok"},
      {"effort_steps", Json::object({{"high", 1}}), "effort_steps must map strings to strings"},
      {"effort_steps", Json::object({{repeat(201, "k"), "v"}}), "effort_steps entries are too long"},
      {"effort_steps", Json::object({{repeat(200, "k"), repeat(2000, "v")}}), "ok"},
      {"effort_steps", Json::object({{"k", repeat(2001, "v")}}), "effort_steps entries are too long"},
      // Entries are checked in order: the long one comes first here.
      {"effort_steps", Json::object({{"k", repeat(2001, "v")}, {"n", Json()}}), "effort_steps entries are too long"},
  };
  for (const Case& c : cases) {
    // The table stands alone in its object, so the message can come from nothing but this table.
    EXPECT_EQ(outcome(object_with(c.name, c.table)), c.message) << c.name;
  }
}

TEST(PatternValidate, CompileFailureCarriesTheCompilerText) {
  const std::string message = outcome(object_with("code", Json("(unbalanced")));
  const std::string prefix = "code is not a valid regular expression: ";
  // The wording after the prefix comes from the expression compiler, so the test compares the
  // fixed part and then asks just that something follows it.
  ASSERT_EQ(message.substr(0, prefix.size()), prefix);
  EXPECT_GT(message.size(), prefix.size());
  // Compiled case-insensitively, with inline flags at the start.
  EXPECT_EQ(outcome(object_with("code", Json("(?m)^\\s*def\\b"))), "ok");
}

TEST(PatternValidate, FirstMalformedTableInObjectOrderDecides) {
  // Both tables are malformed in both objects, and swapping their order swaps the message.
  // Checking in some fixed order of names would fail one of the two.
  EXPECT_EQ(outcome(core::loads(R"({"read_hints": 1, "row_shape": 1})")),
            "read_hints must be a list of at most 256 items");
  EXPECT_EQ(outcome(core::loads(R"({"row_shape": 1, "read_hints": 1})")), "row_shape must be a string");
}

TEST(PatternValidate, ReturnsAShallowCopyOfTheGivenTables) {
  const Json given = core::loads(R"({"path_keys": ["p"], "guidance": {"3": "x"}})");
  // What passes comes back as given: the missing tables are not filled in, which is left to
  // resolve.
  EXPECT_TRUE(Json(validate(given)).identical(given));
}

TEST(PatternResolve, GivenTablesReplaceShippedOnesWhole) {
  // A given table is not merged with the shipped one: the shipped guidance has a key "1", and it
  // is gone after {"2": ...} is given.
  const JsonObject tables = resolve(core::loads(R"({"guidance": {"2": "Be brief."}, "path_keys": []})"));
  EXPECT_EQ(tables.at("guidance"), Json::object({{"2", "Be brief."}}));
  // An empty list is a choice in its own right and replaces the shipped keys, instead of counting
  // as not given.
  EXPECT_EQ(tables.at("path_keys"), Json::array());
  JsonObject expected = conservative();
  expected.set("guidance", Json::object({{"2", "Be brief."}}));
  expected.set("path_keys", Json::array());
  EXPECT_TRUE(Json(tables).identical(Json(expected)));
  // Null is accepted for the whole value but not for a single table, where it is the wrong kind.
  EXPECT_THROW(resolve(core::loads(R"({"row_shape": null})")), core::InvalidValue);
}

TEST(PatternCompiled, CaseInsensitiveWholeWords) {
  const auto rows = compiled(conservative().at("row_shape").as_string());
  EXPECT_TRUE(rows->contains("how many ROWS failed?"));
  EXPECT_TRUE(rows->contains("list the Entries"));
  // "arrows" ends in "rows", but there is no word boundary before that part.
  EXPECT_FALSE(rows->contains("follow the arrows"));
  EXPECT_FALSE(compiled(conservative().at("computed_answer").as_string())->contains("x xx"));
}

TEST(PatternCompiled, RefusedPatternMatchesNothingAndIsCached) {
  // A pattern that cannot be compiled does not throw at this point. It gives an expression that
  // matches nothing, not even the empty text.
  const auto bad = compiled("(");
  EXPECT_FALSE(bad->contains(""));
  EXPECT_FALSE(bad->contains("((("));
  // The same pointer comes back, so the refusal is remembered and the text is not compiled anew on
  // each request.
  EXPECT_EQ(compiled("("), bad);
}

TEST(PatternCompiled, ConcurrentCallsShareOneExpression) {
  const std::string text = "\\bthread-shared\\b";
  // The vector has its full size before the threads start and each thread writes its own element,
  // so the results need no lock.
  std::vector<std::shared_ptr<const core::Regex>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // `i` is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, i] { seen[i] = compiled(text); });
  }
  for (auto& t : threads) t.join();
  // The pointers are compared, not the behaviour: threads that race on the first use must still
  // end up with one shared expression.
  for (const auto& r : seen) EXPECT_EQ(r, seen[0]);
}

// Tenants choose the patterns, so the cache stays within its bounds whatever
// they send, dropping the least recently used; a held expression outlives
// its eviction.
TEST(PatternCompiled, CacheIsBoundedByEntriesAndBytes) {
  // One mebibyte is far more than three short patterns need, so the limit on entries is the one
  // that acts here.
  configure_cache({.entries = 3, .bytes = 1u << 20});
  const auto first = compiled("tenant-0");
  compiled("tenant-1");
  compiled("tenant-2");
  // Without this call tenant-0 would be the least recently used and would be dropped below in
  // place of tenant-1.
  compiled("tenant-0");  // now the most recently used
  const CacheStats before = cache_stats();
  compiled("tenant-3");  // evicts tenant-1
  const CacheStats after = cache_stats();
  EXPECT_EQ(after.entries, 3u);
  // The counters run on from earlier tests in the same process, so they are compared with an
  // earlier reading and not with fixed numbers.
  EXPECT_EQ(after.evictions, before.evictions + 1);
  // The held pointer comes back and the call counts as a hit, so tenant-0 was kept.
  EXPECT_EQ(compiled("tenant-0"), first);
  EXPECT_EQ(cache_stats().hits, after.hits + 1);
  // Its entry was dropped, so this compiles it again and counts as a miss.
  compiled("tenant-1");
  EXPECT_EQ(cache_stats().misses, after.misses + 1);
  EXPECT_TRUE(first->contains("TENANT-0"));

  // A byte bound well below three entries keeps fewer; a pattern above the
  // whole bound is compiled and used but never kept.
  const std::size_t one = std::string("tenant-0").size() + first->memory_size();
  configure_cache({.entries = 100, .bytes = one + one / 2});
  // The new bounds act at once: the surplus entries are gone before another pattern is compiled.
  EXPECT_EQ(cache_stats().entries, 1u);
  EXPECT_LE(cache_stats().bytes, one + one / 2);
  // The text alone takes 5,004 bytes, more than the 4,096 set next, so it can never fit.
  const std::string huge = "(?:" + std::string(5000, 'x') + ")";
  configure_cache({.entries = 100, .bytes = 4096});
  EXPECT_TRUE(compiled(huge)->contains(std::string(5000, 'X')));
  EXPECT_LE(cache_stats().bytes, 4096u);
  // The cache is shared by the whole process, so the default bounds are put back for the tests
  // that follow.
  configure_cache({});
}

TEST(PatternCompiled, BacktrackingBlowUpCountsAsNoMatch) {
  // The first branch explores about 2^60 ways to split the run before it
  // fails; unbounded, the second branch would match after that. Bounded, the
  // search gives up and the pattern counts as not matching.
  const std::string run(60, 'a');
  EXPECT_FALSE(compiled("^(?:(a|aa)+c|a+$)")->contains(run));
  // The second branch alone matches the same text, so the refusal above comes from the search
  // limit and not from the text.
  EXPECT_TRUE(compiled("^(?:a+$)")->contains(run));
  // Searching a long text for an ordinary pattern is not cut short.
  std::string text;
  while (text.size() < 1000000) text += "the quick arrows jump over lazy dogs ";
  // The filler holds "arrows" many times but no whole word that fits, so the search has to reach
  // the last word, after a million characters, to succeed.
  EXPECT_TRUE(compiled(conservative().at("row_shape").as_string())->contains(text + "rows"));
  // There is no b or c in the text, so no split of the run can succeed. The answer is no match
  // whether the search ends by itself or at its limit.
  EXPECT_FALSE(compiled("(a|aa)+(?:b|c)")->contains(std::string(3000, 'a')));
}

}  // namespace
}  // namespace brindlecoast::service::patterns
