/*
 * Tests a trace that shows how much of a conversation's prompt prefix survived from one request to
 * the next. fingerprint() reduces a request body to a head hash and one hash per message, and
 * cache_ttl() reads the cache lifetime from the body. PrefixTrace::record() compares the client's
 * and the outgoing fingerprint with those last stored for the scope, then returns and appends a
 * JSON line. State per scope lives in the PrefixTrace object, so the order of record() calls
 * matters: the first call for a scope gives 5 keys and later ones 12. Further tests cover
 * eviction, rotation, file errors, the environment variable and concurrent processes.
 */
#include "brindlecoast/standalone/prefix_trace.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::standalone::prefix_trace {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::strict_loads;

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

// Keeps the members in stored order, so comparing the result checks the order of the keys as well
// as their presence.
std::vector<std::string> keys_of(const Json& line) {
  std::vector<std::string> keys;
  for (const auto& member : line.as_object()) keys.push_back(member.first);
  return keys;
}

TEST(PrefixTraceFingerprint, HashesHeadAndMessagesWithoutBreakpoints) {
  // The body names a model, yet the expected head is all nulls: the model is not part of the head,
  // and absent members are hashed as null rather than skipped.
  const Json plain = strict_loads(R"({"model":"m","messages":[{"role":"user","content":"a"}]})");
  const Fingerprint print = fingerprint(plain);
  // The head is the short hash of the seven prefix members, all null here.
  EXPECT_EQ(print.head, core::sha256_hex("[null,null,null,null,null,null,null]").substr(0, 12));
  ASSERT_EQ(print.messages.size(), 1u);
  // A message hash is the first 12 hex digits of the SHA-256 of its compact JSON, with the members
  // in the order the body gave them.
  EXPECT_EQ(print.messages[0], core::sha256_hex(R"({"role":"user","content":"a"})").substr(0, 12));

  // A breakpoint moved from one message to another changes no hash.
  const Json a = strict_loads(
      R"({"system":"s","messages":[{"role":"user","content":[{"type":"text","text":"x","cache_control":{"type":"ephemeral"}}]},)"
      R"({"role":"user","content":[{"type":"text","text":"y"}]}]})");
  const Json b = strict_loads(
      R"({"system":"s","messages":[{"role":"user","content":[{"type":"text","text":"x"}]},)"
      R"({"role":"user","content":[{"type":"text","text":"y","cache_control":{"type":"ephemeral","ttl":"1h"}}]}]})");
  const Fingerprint pa = fingerprint(a);
  const Fingerprint pb = fingerprint(b);
  EXPECT_EQ(pa.head, pb.head);
  // The two bodies differ in where the cache_control sits and in its ttl. If either reached the
  // hash, moving a breakpoint would look like an edited message.
  EXPECT_EQ(pa.messages, pb.messages);
  EXPECT_NE(pa.head, print.head);  // a non-null "system" changes the head

  // Works on a copy of a with one member added, so the new head can only come from "tools".
  Json tools = a;
  tools.as_object().set("tools", Json::array({Json::object({{"name", "t"}})}));
  EXPECT_NE(fingerprint(tools).head, pa.head);
}

// A candidate member counts only if it is an array: "messages" holding a string is passed over and
// the 3 entries of "input" are used. An array that is found may hold non-objects, and a body that
// is not an object gives no messages instead of an error.
TEST(PrefixTraceFingerprint, FindsTheMessageList) {
  struct Case {
    const char* body;
    std::size_t messages;
  };
  const Case cases[] = {
      {R"({"model":"m"})", 0},
      {R"({"messages":[]})", 0},
      {R"({"messages":"text","input":[1,2,3]})", 3},
      {R"({"input":[1],"messages":[1,2]})", 2},  // "messages" is tried first
      {R"({"contents":[{"role":"user","parts":[]}]})", 1},
      {R"([1,2])", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(fingerprint(strict_loads(c.body)).messages.size(), c.messages) << c.body;
}

// No breakpoint gives no lifetime, which differs from a breakpoint with a missing, null or unknown
// ttl such as "10m", which counts as 300 seconds. With several, the longest wins: "5m" and "1h"
// give 3600. A cache_control that is not an object is ignored, and the search goes down through
// nested arrays.
TEST(PrefixTraceCacheTtl, ReadsTheBreakpointLifetimes) {
  struct Case {
    const char* body;
    std::optional<std::int64_t> ttl;
  };
  const Case cases[] = {
      {R"({"messages":[{"role":"user","content":"a"}]})", std::nullopt},
      {R"({"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}]})", 300},
      {R"({"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral","ttl":null}}]})", 300},
      {R"({"system":[{"type":"text","text":"s","cache_control":{"ttl":"10m"}}]})", 300},
      {R"({"tools":[{"name":"a","cache_control":{"ttl":"5m"}}],)"
       R"("messages":[{"role":"user","content":[{"type":"text","text":"x","cache_control":{"ttl":"1h"}}]}]})",
       3600},
      {R"({"system":[{"type":"text","text":"s","cache_control":"ephemeral"}]})", std::nullopt},
      // Only the values of the ten members count, not the body's own member.
      {R"({"cache_control":{"ttl":"1h"},"messages":[]})", std::nullopt},
      {R"({"metadata":{"cache_control":{"ttl":"1h"}}})", std::nullopt},
      {R"({"contents":[[{"cache_control":{}}]]})", 300},
  };
  for (const Case& c : cases) EXPECT_EQ(cache_ttl(strict_loads(c.body)), c.ttl) << c.body;
}

// The result is the length of the shared prefix. When one list is a prefix of the other, that is
// the shorter length, so both growing and shrinking lists report 2 here; an empty list gives 0.
TEST(PrefixTraceFirstChange, ComparesPositionByPosition) {
  using L = std::vector<std::string>;
  EXPECT_EQ(_first_change(L{"a", "b"}, L{"a", "b", "c"}), 2u);
  EXPECT_EQ(_first_change(L{"a", "b", "c", "d"}, L{"a", "b"}), 2u);
  EXPECT_EQ(_first_change(L{"a", "b"}, L{"a", "x", "c"}), 1u);
  EXPECT_EQ(_first_change(L{}, L{"a"}), 0u);
}

// Builds a fingerprint from readable made-up hashes, so the record tests can state exactly which
// position changed without hashing a body.
Fingerprint print(std::string head, std::vector<std::string> messages) {
  return Fingerprint{std::move(head), std::move(messages)};
}

TEST(PrefixTraceRecord, FirstRequestWritesTheFiveBaseKeys) {
  test_support::ScratchDir dir;
  PrefixTrace trace((dir / "prefix.log").string());
  // The 16-character scope is cut to 12 in the line. With nothing stored for it yet, there is no
  // gap, verdict or comparison to report.
  trace.record("0123456789abcdef", print("h", {"a"}), print("h", {"a"}), std::string("claude-\xC3\xA9"), 300,
               1700000000.12345);
  EXPECT_EQ(test_support::read_file(dir / "prefix.log"),
            R"({"t": 1700000000.123, "scope": "0123456789ab", "model": "claude-\u00e9", "messages": 1, "ttl": 300})"
            "\n");
}

// The positions and head flags are reported on every follow-up, while "cold" names one cause or is
// null. Causes have a precedence: in the idle step the outgoing side also changed at position 1,
// yet "idle" is reported, and when both heads change the client's is named.
TEST(PrefixTraceRecord, FollowUpsCompareBothSidesAndPredictTheCache) {
  struct Step {
    Fingerprint in;
    Fingerprint out;
    std::optional<std::string> model;
    std::optional<std::int64_t> ttl;
    double now;
    Json cold;
    std::int64_t client_at;
    std::int64_t pelmora_at;
    bool client_head;
    bool pelmora_head;
  };
  const std::string m = "model-a";
  // Each step follows the one before it in one conversation.
  const std::vector<Step> steps = {
      // Appended one message; the optimizer kept what it sent: warm.
      {print("h", {"a", "b"}), print("o", {"A", "B"}), m, 300, 1010, Json(), 1, 1, false, false},
      // A gap exactly equal to the lifetime is not idle.
      {print("h", {"a", "b", "c"}), print("o", {"A", "B", "C"}), m, 300, 1310, Json(), 2, 2, false, false},
      // One second more is.
      {print("h", {"a", "b", "c", "d"}), print("o", {"A", "X", "C", "D"}), m, 300, 1611, "idle", 3, 1, false, false},
      // A model this conversation never used.
      {print("h", {"a", "b", "c", "d", "e"}), print("o", {"A", "X", "C", "D", "E"}), "model-b", 300, 1620, "model",
       4, 4, false, false},
      // The client edited its instructions (model-a was last used 19 s ago).
      {print("H", {"a", "b", "c", "d", "e", "f"}), print("O", {"A", "X", "C", "D", "E", "F"}), m, 300, 1630,
       "client_head", 5, 5, true, true},
      // The client dropped its last two messages.
      {print("H", {"a", "b", "c", "d"}), print("O", {"A", "X", "C", "D"}), m, 300, 1640, "client_history", 4, 4,
       false, false},
      // No breakpoint at all.
      {print("H", {"a", "b", "c", "d", "g"}), print("O", {"A", "X", "C", "D", "G"}), m, std::nullopt, 1650, "no_cache",
       4, 4, false, false},
  };
  test_support::ScratchDir dir;
  PrefixTrace trace((dir / "prefix.log").string());
  // Stores the state that the first step is compared with. It is a first request, so its line
  // lacks the follow-up keys and is checked just by the line count below.
  trace.record("scope", print("h", {"a"}), print("o", {"A"}), m, 300, 1000);
  double previous = 1000;
  std::size_t previous_messages = 1;
  for (const Step& s : steps) {
    const Json line = trace.record("scope", s.in, s.out, s.model, s.ttl, s.now);
    const std::vector<std::string> expected_keys = {"t",         "scope",     "model",         "messages",
                                                    "ttl",       "gap",       "cold",          "prev_messages",
                                                    "client_changed_at", "pelmora_changed_at", "client_head_changed",
                                                    "pelmora_head_changed"};
    EXPECT_EQ(keys_of(line), expected_keys);
    EXPECT_EQ(line.at("cold"), s.cold) << s.now;
    // The gap runs from the previous request of any model. In the step that returns to model-a it
    // is 10 seconds, although that model was last used 19 seconds before. The times are whole
    // numbers, so exact comparison of doubles holds.
    EXPECT_EQ(line.at("gap").to_double(), s.now - previous);
    EXPECT_EQ(line.at("prev_messages"), Json(static_cast<std::int64_t>(previous_messages)));
    EXPECT_EQ(line.at("client_changed_at"), Json(s.client_at)) << s.now;
    EXPECT_EQ(line.at("pelmora_changed_at"), Json(s.pelmora_at)) << s.now;
    EXPECT_EQ(line.at("client_head_changed"), Json(s.client_head)) << s.now;
    EXPECT_EQ(line.at("pelmora_head_changed"), Json(s.pelmora_head)) << s.now;
    previous = s.now;
    // prev_messages must match the client's list from the step before, also when the list shrinks.
    previous_messages = s.in.messages.size();
  }
  const std::vector<std::string> written = lines_of(dir / "prefix.log");
  ASSERT_EQ(written.size(), steps.size() + 1);
  // Index 0 is the opening request, so index 2 is the second step, the one whose gap equals the
  // lifetime.
  EXPECT_EQ(written[2],
            R"({"t": 1310.0, "scope": "scope", "model": "model-a", "messages": 3, "ttl": 300, "gap": 300.0, )"
            R"("cold": null, "prev_messages": 2, "client_changed_at": 2, "pelmora_changed_at": 2, )"
            R"("client_head_changed": false, "pelmora_head_changed": false})");
}

// The key count tells whether a scope was remembered: 12 for a follow-up, 5 for a first request.
TEST(PrefixTraceRecord, KeepsTheNewest512ScopesByFirstInsertion) {
  test_support::ScratchDir dir;
  PrefixTrace trace((dir / "prefix.log").string());
  const Fingerprint p = print("h", {"a"});
  trace.record("scope-0", p, p, std::nullopt, 300, 1);
  for (int i = 1; i < 512; ++i) trace.record("scope-" + std::to_string(i), p, p, std::nullopt, 300, 1);
  // Recording scope-0 again keeps its place at the front.
  EXPECT_EQ(trace.record("scope-0", p, p, std::nullopt, 300, 2).size(), 12u);
  // This is the 513th distinct scope. It pushes out scope-0, the first inserted, even though
  // scope-0 was used most recently.
  trace.record("scope-512", p, p, std::nullopt, 300, 3);
  EXPECT_EQ(trace.scopes(), 512u);
  EXPECT_EQ(trace.record("scope-0", p, p, std::nullopt, 300, 4).size(), 5u);  // a first request again
  // Putting scope-0 back evicted scope-1, the oldest by then, so scope-2 is the oldest one that
  // must still be known.
  EXPECT_EQ(trace.record("scope-2", p, p, std::nullopt, 300, 5).size(), 12u);
}

// The size is checked before the append and must exceed the limit. At exactly 100 bytes the line
// is still added; the next call finds a larger file, moves it whole to prefix.log.1 and starts a
// new one.
TEST(PrefixTraceRecord, RotatesPastItsSizeOnce) {
  test_support::ScratchDir dir;
  const fs::path path = dir / "prefix.log";
  PrefixTrace trace(path.string(), 100);
  const Fingerprint p = print("h", {});
  test_support::write_file(path, std::string(100, 'x'));
  trace.record("s", p, p, std::nullopt, std::nullopt, 1);
  EXPECT_FALSE(fs::exists(dir / "prefix.log.1"));  // exactly the limit: kept
  const std::string grown = test_support::read_file(path);
  trace.record("s", p, p, std::nullopt, std::nullopt, 2);
  EXPECT_EQ(test_support::read_file(dir / "prefix.log.1"), grown);
  EXPECT_EQ(lines_of(path).size(), 1u);
  EXPECT_EQ(strict_loads(lines_of(path)[0]).at("t").to_double(), 2.0);
}

TEST(PrefixTraceRecord, FileErrorsLoseTheLineButNotTheScope) {
  test_support::ScratchDir dir;
  const Fingerprint p = print("h", {"a"});
  // The paths fail in different ways: a missing directory, a path that is itself a directory, a
  // device whose writes report a full disk, and a kernel file that cannot be written.
  std::vector<std::string> paths = {(dir / "missing" / "prefix.log").string(), dir.path().string(), "/dev/full",
                                    "/proc/version"};
  for (const std::string& path : paths) {
    PrefixTrace trace(path);
    EXPECT_EQ(trace.record("s", p, p, std::nullopt, 300, 1).size(), 5u) << path;
    // Twelve keys on the second call prove that the scope was stored although the first line never
    // reached a file.
    EXPECT_EQ(trace.record("s", p, p, std::nullopt, 300, 2).size(), 12u) << path;
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(PrefixTraceEnvironment, FollowsTheVariable) {
  test_support::ScratchDir dir;
  {
    test_support::ScopedEnv off("PELMORA_PREFIX_TRACE", "");
    EXPECT_EQ(trace(), nullptr);
  }
  {
    test_support::ScopedEnv unset("PELMORA_PREFIX_TRACE", std::nullopt);
    EXPECT_EQ(trace(), nullptr);
  }
  test_support::ScopedEnv first("PELMORA_PREFIX_TRACE", (dir / "a.log").string());
  const auto a = trace();
  ASSERT_NE(a, nullptr);
  // While the variable is unchanged the same object must come back. A new one per call would
  // forget the stored scopes and make every request look like a first one.
  EXPECT_EQ(trace(), a);
  EXPECT_FALSE(fs::exists(dir / "a.log"));  // made without touching the file
  test_support::ScopedEnv second("PELMORA_PREFIX_TRACE", (dir / "b.log").string());
  const auto b = trace();
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(b->path(), (dir / "b.log").string());
}

TEST(PrefixTraceRecord, ConcurrentProcessesShareOneFile) {
  test_support::ScratchDir dir;
  const fs::path path = dir / "prefix.log";
  // Eight processes of two threads each; a small limit makes them rotate
  // the file over and over while the others append.
  std::vector<pid_t> children;
  for (int p = 0; p < 8; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each process has its own trace, and each thread its own scope, so only the file is shared
      // between processes. 16 threads write 4,800 lines against a limit of 4,000 bytes, which
      // forces many rotations.
      PrefixTrace trace(path.string(), 4000);
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&trace, p, t] {
          const Fingerprint f = print("h", {"a", "b"});
          for (int i = 0; i < 300; ++i) {
            trace.record("scope-" + std::to_string(p) + "-" + std::to_string(t), f, f, std::string("m"), 300);
          }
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
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // Each rotation replaces prefix.log.1, so two files remain however often it happens. Older
  // generations are gone by then, which is why this test checks that lines are whole and does not
  // count them.
  EXPECT_EQ(names, (std::vector<std::string>{"prefix.log", "prefix.log.1"}));
  for (const fs::path& file : {path, dir / "prefix.log.1"}) {
    const std::vector<std::string> lines = lines_of(file);
    // The current file cannot be empty, because a rotation is followed by the append that caused
    // it.
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_NO_THROW(strict_loads(line)) << line;  // no torn or joined line
    // A generation is rotated once it passes the limit, by at most one line.
    EXPECT_LE(fs::file_size(file), 4000u + 400u);
  }
}

}  // namespace
}  // namespace brindlecoast::standalone::prefix_trace
