/*
 * Tests that rate-limit response headers and a token-usage object become one JSON line appended to
 * a trace file. The parsing halves, reading() and tokens(), are checked alone with tables of
 * cases. LimitTrace objects are then driven through the line's exact form, trimming, file failures
 * and concurrent writers. The free record() and trace() are reached through the
 * PELMORA_LIMIT_TRACE variable, which picks the file or turns tracing off. The writing tests read
 * the file back from a scratch directory, so they judge what reached the disk as well as the
 * returned row.
 */
#include "brindlecoast/standalone/limit_trace.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::standalone::limit_trace {
namespace {

namespace fs = std::filesystem;
using core::Json;
using service::dialect::Provider;

// The first name is in mixed case, so every test that expects 0.42 from this reading also depends
// on header names matching without regard to case. The content-type entry is an unrelated header
// that must leave no mark on a row.
const Headers kReading = {{"Anthropic-Ratelimit-Unified-5h-Utilization", "0.42"},
                          {"anthropic-ratelimit-unified-7d-utilization", "0.1"},
                          {"anthropic-ratelimit-unified-representative-claim", "five_hour"},
                          {"anthropic-ratelimit-unified-reset", "1700000000"},
                          {"content-type", "text/event-stream"}};

// A final newline adds no empty entry: "a\nb\n" and "a\nb" both give two lines. A count alone
// therefore does not show whether the last line was closed.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  const std::string bytes = test_support::read_file(path);
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    out.push_back(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// These rows have no "u5h" member and are numbered from 0, so a test can tell which old lines a
// trim dropped and which lines the trace itself wrote.
std::string seeded_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "{\"seed\": " + std::to_string(i) + "}\n";
  return out;
}

TEST(LimitTrace, WritesOneLineInItsFixedForm) {
  test_support::ScratchDir dir;
  LimitTrace trace((dir / "limits.jsonl").string());
  // The input count includes both cache counts, so the row must show 100 - 70 - 20 = 10 as plain
  // input.
  const Json usage = core::strict_loads(R"({"input":100,"cached_input":70,"cache_write":20,"output":5})");
  const std::optional<Json> row =
      trace.record(kReading, &usage, std::string("claude-\xC3\xA9"), 200, 1700000000.12345);
  ASSERT_TRUE(row);
  const std::string expected =
      R"({"t": 1700000000.123, "model": "claude-\u00e9", "status": 200, "u5h": 0.42, "u7d": 0.1, )"
      R"("claim": "five_hour", "reset": 1700000000.0, "reset_5h": null, "reset_7d": null, )"
      R"("input": 10, "cache_read": 70, "cache_write": 20, "output": 5})";
  EXPECT_EQ(test_support::read_file(dir / "limits.jsonl"), expected + "\n");
  std::string keys;
  for (const auto& [key, value] : row->as_object()) keys += key + ",";
  EXPECT_EQ(keys, "t,model,status,u5h,u7d,claim,reset,reset_5h,reset_7d,input,cache_read,cache_write,output,");
}

// A reading needs at least one utilization that parses as a finite number; a reset alone gives
// none. Once there is a reading, a missing or unreadable number becomes null, while an empty claim
// stays an empty string. The comparison is on dumped text, so the order of the members counts too.
TEST(LimitTrace, ReadsTheHeaders) {
  const struct {
    const char* name;
    Headers headers;
    const char* expected;  // the reading as JSON, or "none"
  } cases[] = {
      {"no prefixed header", {{"content-type", "x"}, {"x-anthropic-ratelimit-unified-5h-utilization", "1"}}, "none"},
      {"both utilizations unreadable",
       {{"anthropic-ratelimit-unified-5h-utilization", "nan"}, {"anthropic-ratelimit-unified-reset", "5"}},
       "none"},
      {"5-hour only", {{"anthropic-ratelimit-unified-5h-utilization", "0.42"}},
       R"({"u5h":0.42,"u7d":null,"claim":null,"reset":null,"reset_5h":null,"reset_7d":null})"},
      {"zero, inf, empty",
       {{"anthropic-ratelimit-unified-5h-utilization", " 0 "}, {"anthropic-ratelimit-unified-7d-utilization", "inf"},
        {"anthropic-ratelimit-unified-5h-reset", ""}, {"anthropic-ratelimit-unified-representative-claim", ""}},
       R"({"u5h":0.0,"u7d":null,"claim":"","reset":null,"reset_5h":null,"reset_7d":null})"},
      {"long claim cut to 32",
       {{"anthropic-ratelimit-unified-7d-utilization", "1e-3"},
        {"ANTHROPIC-RATELIMIT-UNIFIED-REPRESENTATIVE-CLAIM", "abcdefghijklmnopqrstuvwxyz0123456789ABCD"},
        {"anthropic-ratelimit-unified-7d-reset", "1700000000.5"}},
       R"({"u5h":null,"u7d":0.001,"claim":"abcdefghijklmnopqrstuvwxyz012345","reset":null,"reset_5h":null,"reset_7d":1700000000.5})"},
  };
  for (const auto& c : cases) {
    const std::optional<Json> r = reading(c.headers);
    EXPECT_EQ(r ? core::dumps(*r) : "none", c.expected) << c.name;
  }
}

// Plain input is what remains after the cache counts, floored at zero: 10 - 70 would be -60 and is
// reported as 0. If some count is present, the absent ones read as 0, but an empty object or a
// null pointer gives four nulls, which keeps "unknown" apart from "none used".
TEST(LimitTrace, CountsTheBilledTokens) {
  const struct {
    const char* usage;
    const char* expected;
  } cases[] = {
      {R"({"input":100,"cached_input":70,"cache_write":20,"output":5})",
       R"({"input":10,"cache_read":70,"cache_write":20,"output":5})"},
      {R"({"input":10,"cached_input":70})", R"({"input":0,"cache_read":70,"cache_write":0,"output":0})"},
      {"{}", R"({"input":null,"cache_read":null,"cache_write":null,"output":null})"},
  };
  for (const auto& c : cases) {
    const Json usage = core::strict_loads(c.usage);
    EXPECT_EQ(core::dumps(tokens(&usage)), c.expected) << c.usage;
  }
  EXPECT_EQ(core::dumps(tokens(nullptr)), R"({"input":null,"cache_read":null,"cache_write":null,"output":null})");
  // Digits inside a string are not converted to a number; the wrong type throws.
  const Json bad = core::strict_loads(R"({"input":"12"})");
  EXPECT_THROW(tokens(&bad), core::WrongType);
}

TEST(LimitTrace, HookFollowsTheEnvironment) {
  test_support::ScratchDir dir;
  const std::string a = (dir / "a.jsonl").string();
  const std::string b = (dir / "b.jsonl").string();
  {
    test_support::ScopedEnv env("PELMORA_LIMIT_TRACE", a);
    // The provider is tested before any file work: with the variable set, a response from this
    // other provider still does not create the file.
    EXPECT_FALSE(record(Provider::openai, kReading, nullptr));
    EXPECT_FALSE(fs::exists(a));
  }
  // Unset, empty and each off word must disable both the hook and trace(). The mixed case of "OFF"
  // and "False" shows that case is ignored.
  for (const std::optional<std::string>& off :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("0"),
        std::optional<std::string>("OFF"), std::optional<std::string>("False"), std::optional<std::string>("no")}) {
    test_support::ScopedEnv env("PELMORA_LIMIT_TRACE", off);
    EXPECT_FALSE(record(Provider::anthropic, kReading, nullptr));
    EXPECT_FALSE(trace());
  }
  test_support::write_file(b, seeded_lines(3));
  {
    test_support::ScopedEnv env("PELMORA_LIMIT_TRACE", a);
    EXPECT_TRUE(record(Provider::anthropic, kReading, nullptr, std::string("m"), 429));
    EXPECT_FALSE(record(Provider::anthropic, {{"x-other", "1"}}, nullptr));
    const Json malformed = core::strict_loads(R"({"input":true})");
    // A malformed count must not escape the hook as an exception; the call just returns false and
    // writes nothing.
    EXPECT_FALSE(record(Provider::anthropic, kReading, &malformed));
  }
  {
    test_support::ScopedEnv env("PELMORA_LIMIT_TRACE", b);
    EXPECT_TRUE(record(Provider::anthropic, kReading, nullptr));
  }
  // Of the three calls made with path a, just the 429 one left a line. File b holds its 3 seeded
  // lines plus one, so the hook switched files when the variable changed and appended rather than
  // overwrote.
  EXPECT_EQ(lines_of(a).size(), 1u);
  EXPECT_EQ(lines_of(b).size(), 4u);
  const Json first = core::strict_loads(lines_of(a)[0]);
  EXPECT_EQ(first.at("status"), Json(429));
  EXPECT_TRUE(first.at("input").is_null());
}

TEST(LimitTrace, TrimsToTheNewestRows) {
  test_support::ScratchDir dir;
  const fs::path path = dir / "limits.jsonl";
  // One short of the 22,000 lines allowed, which is 20,000 plus a tenth. The first record reaches
  // the limit and trims nothing; the second makes 22,001 and cuts the file back to 20,000.
  test_support::write_file(path, seeded_lines(21999));
  LimitTrace trace(path.string());
  ASSERT_TRUE(trace.record(kReading, nullptr, std::nullopt, std::nullopt, 1.0));
  EXPECT_EQ(lines_of(path).size(), 22000u);
  ASSERT_TRUE(trace.record(kReading, nullptr, std::nullopt, std::nullopt, 2.0));
  const std::vector<std::string> lines = lines_of(path);
  ASSERT_EQ(lines.size(), 20000u);
  // Cutting 22,001 lines to 20,000 drops the oldest 2,001, seeds 0 to 2000, so seed 2001 comes
  // first.
  EXPECT_EQ(lines[0], R"({"seed": 2001})");
  EXPECT_EQ(core::strict_loads(lines.back()).at("t").to_double(), 2.0);

  // A small trace allows one line over max_rows when a tenth of it is below one.
  LimitTrace tiny((dir / "tiny.jsonl").string(), 5);
  // With 5 rows the slack is one line: six records stay untouched, and the seventh trims the file
  // to 5.
  for (int i = 0; i < 6; ++i) tiny.record(kReading, nullptr);
  EXPECT_EQ(lines_of(dir / "tiny.jsonl").size(), 6u);
  tiny.record(kReading, nullptr);
  EXPECT_EQ(lines_of(dir / "tiny.jsonl").size(), 5u);
}

TEST(LimitTrace, FileErrorsCostOnlyTheLine) {
  test_support::ScratchDir dir;
  const fs::path missing = dir / "later" / "limits.jsonl";
  LimitTrace trace(missing.string());
  EXPECT_TRUE(trace.record(kReading, nullptr));  // the row comes back even so
  EXPECT_FALSE(fs::exists(dir / "later"));
  fs::create_directory(dir / "later");
  test_support::write_file(missing, seeded_lines(2));
  // The same object writes again once the directory exists, so an earlier failure does not switch
  // it off: 2 seeded lines plus 1.
  trace.record(kReading, nullptr);
  EXPECT_EQ(lines_of(missing).size(), 3u);

  fs::create_directory(dir / "adir");
  LimitTrace directory((dir / "adir").string());
  EXPECT_TRUE(directory.record(kReading, nullptr));

  // A torn last line from a writer that died is closed before the next line.
  const fs::path torn = dir / "torn.jsonl";
  test_support::write_file(torn, "{\"a\": 1}\n{\"half");
  LimitTrace after(torn.string());
  after.record(kReading, nullptr);
  const std::vector<std::string> lines = lines_of(torn);
  // Without the added newline the row would be glued to the half line, giving 2 lines and an
  // unparsable last one.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NO_THROW(core::strict_loads(lines[2]));
}

TEST(LimitTrace, ConcurrentProcessesAndThreadsLoseNoLine) {
  test_support::ScratchDir dir;
  const fs::path path = dir / "limits.jsonl";
  test_support::write_file(path, seeded_lines(15000));
  // Eight processes of two threads each append 1,000 lines: 31,000 lines
  // pass through a file that must end between 20,000 and 22,000.
  std::vector<pid_t> children;
  for (int p = 0; p < 8; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The trace is built after the fork, so the processes share nothing but the path. The child
    // joins its threads and leaves through _exit, which keeps it from returning into the test and
    // running the parent's remaining checks and cleanup.
    if (pid == 0) {
      LimitTrace trace(path.string());
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&trace] {
          for (int i = 0; i < 500; ++i) trace.record(kReading, nullptr);
        });
      }
      for (std::thread& t : threads) t.join();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each thread writes 500 lines, so 16 threads add 8,000 to the 15,000 seeded, 23,000 in all.
  // That passes 22,000 and forces a trim while other writers are active.
  const std::vector<std::string> lines = lines_of(path);
  EXPECT_GE(lines.size(), 20000u);
  EXPECT_LE(lines.size(), 22000u);
  std::size_t traced = 0;
  for (const std::string& line : lines) {
    const Json row = core::strict_loads(line);  // throws on a torn or joined line
    // Seeded rows lack "u5h", so this counts just the rows written by the children.
    traced += row.find("u5h") != nullptr;
  }
  // Every one of the 8,000 new lines is among the newest lines kept.
  EXPECT_EQ(traced, 8000u);
}

}  // namespace
}  // namespace brindlecoast::standalone::limit_trace
