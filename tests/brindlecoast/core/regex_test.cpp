#include "brindlecoast/core/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::core {
namespace {

using Span = std::pair<std::size_t, std::size_t>;

std::vector<Span> spans(const Regex& re, std::string_view subject) {
  std::vector<Span> out;
  for (const auto& m : re.find_all(subject)) out.emplace_back(m.begin(), m.end());
  return out;
}

TEST(Regex, SearchMatchAtAndFullMatchDiffer) {
  Regex re("a|ab");
  // Anchored matching takes the first alternative that works; a whole match
  // must backtrack into the second one.
  auto m = re.match_at("ab");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->end(), 1u);
  EXPECT_TRUE(re.full_match("ab"));
  EXPECT_FALSE(re.full_match("abc"));
  EXPECT_FALSE(re.match_at("xab").has_value());
  auto s = re.search("xxab", 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->begin(), 2u);
  EXPECT_FALSE(re.search("ab", 3).has_value());
  // A start past the end is the end.
  EXPECT_EQ(Regex("$").search("ab", 7)->begin(), 2u);
  EXPECT_TRUE(re.match_at("xab", 1).has_value());
  EXPECT_TRUE(re.contains("zzab"));
  EXPECT_FALSE(re.contains("zzb"));
}

TEST(Regex, GroupsReportUnsetAndSubstrings) {
  Regex re(R"((\d+)(?:-(\w+))?)");
  EXPECT_EQ(re.group_count(), 2u);
  std::string subject = "id 42 and 7-x";
  auto first = re.search(subject);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->str(subject, 1), "42");
  EXPECT_FALSE(first->groups[2].matched());
  EXPECT_EQ(first->str(subject, 2), "");
  auto second = re.search(subject, first->end());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->str(subject), "7-x");
  EXPECT_EQ(second->str(subject, 2), "x");
  EXPECT_EQ(re.pattern(), R"((\d+)(?:-(\w+))?)");
}

TEST(Regex, UnicodeClassesAndByteOffsets) {
  const std::string subject = "Größe 日本語 😀!";
  EXPECT_EQ(spans(Regex(R"(\w+)"), subject), (std::vector<Span>{{0, 7}, {8, 17}}));
  // "." is one code point, so the four bytes of the emoji are one match.
  auto emoji = Regex("(?<= ).(?=!)").search(subject);
  ASSERT_TRUE(emoji);
  EXPECT_EQ(emoji->end() - emoji->begin(), 4u);
  // Without the unicode flag the pattern sees bytes and ASCII classes.
  RegexFlags bytes;
  bytes.unicode = false;
  EXPECT_EQ(spans(Regex(R"(\w+)", bytes), subject), (std::vector<Span>{{0, 2}, {6, 7}}));
  EXPECT_TRUE(Regex(R"(\xff)", bytes).contains("a\xff"));
}

TEST(Regex, Flags) {
  struct Case {
    const char* pattern;
    RegexFlags flags;
    const char* subject;
    bool found;
  };
  RegexFlags caseless;
  caseless.caseless = true;
  RegexFlags multiline;
  multiline.multiline = true;
  RegexFlags dotall;
  dotall.dotall = true;
  const Case cases[] = {
      {"straße", caseless, "STRAßE", true},
      {"σ", caseless, "Σ", true},
      {"abc", {}, "ABC", false},
      {"^b$", {}, "a\nb\nc", false},
      {"^b$", multiline, "a\nb\nc", true},
      {"a.b", {}, "a\nb", false},
      {"a.b", dotall, "a\nb", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex(c.pattern, c.flags).contains(c.subject), c.found) << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, FindAllAdvancesOverEmptyMatchesByCodePoint) {
  // A non-empty match may start where an empty one was found.
  EXPECT_EQ(spans(Regex("x*"), "axx"), (std::vector<Span>{{0, 0}, {1, 3}, {3, 3}}));
  EXPECT_EQ(spans(Regex("|a"), "a"), (std::vector<Span>{{0, 0}, {0, 1}, {1, 1}}));
  // The empty pattern matches between code points, never inside one.
  EXPECT_EQ(spans(Regex(""), "aé😀"), (std::vector<Span>{{0, 0}, {1, 1}, {3, 3}, {7, 7}}));
  EXPECT_EQ(spans(Regex("b"), "abcb"), (std::vector<Span>{{1, 2}, {3, 4}}));
  EXPECT_TRUE(Regex("b").find_all("").empty());
}

TEST(Regex, CompileErrorsCarryTheCompilerText) {
  EXPECT_THROW(Regex("(unclosed"), InvalidValue);
  EXPECT_THROW(Regex("a{2,1}"), InvalidValue);
  auto error = Regex::compile_error("(unclosed");
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("missing closing parenthesis"), std::string::npos) << *error;
  EXPECT_FALSE(Regex::compile_error("(?i)ok").has_value());
  try {
    Regex bad("[z-a]");
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_NE(std::string(e.what()).find("offset"), std::string::npos) << e.what();
  }
}

TEST(Regex, HittingTheMatchLimitCountsAsNoMatch) {
  MatchLimits limits;
  limits.match_limit = 10000;
  Regex re("(a+)+$", {}, limits);
  std::string subject(40, 'a');
  subject += 'b';
  EXPECT_FALSE(re.search(subject).has_value());
  EXPECT_FALSE(re.full_match(subject));
  EXPECT_TRUE(re.find_all(subject).empty());
  // The limit does not get in the way of an easy match.
  EXPECT_TRUE(re.search("aaaa").has_value());
  // Each attempt that ended at the limit is counted, here and process-wide.
  const std::uint64_t before = regex_limit_hits();
  const std::uint64_t own = re.limit_hits();
  EXPECT_GE(own, 3u);
  EXPECT_FALSE(re.search(subject).has_value());
  EXPECT_EQ(re.limit_hits(), own + 1);
  EXPECT_EQ(regex_limit_hits(), before + 1);
  EXPECT_FALSE(re.search("aaaa").has_value() && re.limit_hits() != own + 1);
  // contains_within_limits tells the limit apart from a plain miss.
  EXPECT_EQ(re.contains_within_limits(subject), std::nullopt);
  EXPECT_EQ(re.contains_within_limits("aaaa"), std::optional<bool>(true));
  EXPECT_EQ(re.contains_within_limits("bbbb"), std::optional<bool>(false));
}

// Match data is kept per thread and reused: a pattern with more groups than
// the last one's still reports every group, and earlier results stay intact.
TEST(Regex, ReusedMatchDataFitsEveryPattern) {
  const Regex small("(b)");
  std::string groups;
  for (int i = 0; i < 40; ++i) groups += "(.)";
  const Regex wide(groups);
  const auto first = small.search("abc");
  const std::string subject(40, 'x');
  const auto many = wide.search(subject + "yz");
  ASSERT_TRUE(first && many);
  EXPECT_EQ(first->str("abc", 1), "b");
  ASSERT_EQ(many->groups.size(), 41u);
  EXPECT_EQ(many->groups[40].begin, 39u);
  EXPECT_EQ(small.find_all("bbb").size(), 3u);
}

TEST(Regex, DeepBacktrackingFallsBackFromTheJitStack) {
  // Each repetition of the group leaves a backtracking point; 200,000 of them
  // overflow the JIT's fixed stack, and the interpreter must finish the job.
  std::string subject;
  for (int i = 0; i < 100000; ++i) subject += "ab";
  Regex re("(?:(a)|b)*$");
  auto m = re.match_at(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->end(), subject.size());
}

TEST(Regex, SurrogatesAreOrdinaryCharacters) {
  // A lone surrogate (U+D800) and a surrogate pair kept as two code points.
  const std::string lone = "x\xED\xA0\x80y";
  auto dot = Regex("x.y").search(lone);
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->end(), lone.size());
  EXPECT_EQ(spans(Regex("[^y]+"), lone), (std::vector<Span>{{0, 4}}));
  EXPECT_TRUE(Regex(R"(\S+)").full_match(lone));
  const std::string pair = "\xED\xA0\xBD\xED\xB8\x80";
  EXPECT_EQ(spans(Regex("."), pair), (std::vector<Span>{{0, 3}, {3, 6}}));
  EXPECT_EQ(Regex("^.").match_at(pair)->str(pair), "\xED\xA0\xBD");
}

TEST(Regex, InvalidBytesMatchNothingAndNeverThrow) {
  const std::string bad = "a\xFF\xC3(b";
  EXPECT_EQ(spans(Regex("."), bad), (std::vector<Span>{{0, 1}, {3, 4}, {4, 5}}));
  EXPECT_FALSE(Regex("a.b").contains(bad));
}

TEST(Regex, ConcurrentMatchesShareOnePattern) {
  const Regex re(R"((\p{L}+)-(\d+))");
  std::string subject;
  for (int i = 0; i < 500; ++i) subject += "wörd-" + std::to_string(i) + " ";
  const auto expected = spans(re, subject);
  ASSERT_EQ(expected.size(), 500u);
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      bool same = true;
      for (int r = 0; r < 20; ++r) same = same && spans(re, subject) == expected && re.match_at(subject, 0);
      ok[static_cast<std::size_t>(t)] = same ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 1);
}

TEST(Regex, MovedRegexKeepsWorking) {
  Regex a("b+");
  Regex b(std::move(a));
  EXPECT_TRUE(b.full_match("bbb"));
  Regex c("x");
  c = std::move(b);
  EXPECT_TRUE(c.full_match("bb"));
}

}  // namespace
}  // namespace brindlecoast::core
