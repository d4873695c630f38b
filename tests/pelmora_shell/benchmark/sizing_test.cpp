// Session sizes, the longest sessions and their descriptions.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "pelmora_shell/benchmark/fixtures.hpp"
#include "pelmora_shell/benchmark/sizing.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::benchmark {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// the type it prints and not in the unnamed one below.
void PrintTo(const SessionSize& size, std::ostream* out) {
  *out << "(" << size.largest_context << ", " << size.requests << ")";
}
void PrintTo(const Chosen& chosen, std::ostream* out) {
  *out << "(" << chosen.path << ", " << chosen.largest_context << ")";
}
}  // namespace pelmora_shell::benchmark

namespace {

namespace core = brindlecoast::core;
namespace bench = pelmora_shell::benchmark;
using benchmark_tests::write_lines;

// The usage text is pasted in as it is, so a case can pass repeated names or odd spacing. An empty
// id leaves the member out altogether instead of writing an empty one.
std::string answer(const std::string& id, const std::string& usage) {
  const std::string id_member = id.empty() ? "" : R"("id":")" + id + R"(",)";
  return R"({"type":"assistant","message":{)" + id_member + R"("role":"assistant","usage":)" + usage + "}}";
}
// The three figures add up to the context expected below: 10 + 5000 + 300 = 5310.
const std::string kUsage = R"({"input_tokens":10,"cache_read_input_tokens":5000,"cache_creation_input_tokens":300})";

std::string token_count(const std::string& info) {
  return R"({"type":"event_msg","payload":{"type":"token_count","info":)" + info + "}}";
}

TEST(SessionSize, ClaudeTranscriptsByTheirUsageLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bench::SessionSize size;
  };
  // These blanks push the second figure out of the window, so that case gives 1 and not 1 + 5 = 6.
  const std::string far = std::string(800, ' ');
  // The context is the largest of the lines' sums, and lines sharing a msg_ id are one request. In
  // the last case toolu_1 is passed over for msg_a, the second line repeats msg_a, and the bare
  // msg_ of the third gives way to msg_b: two requests, largest context 3.
  const std::vector<Case> cases = {
      {"one answer over three lines", {answer("msg_1", kUsage), answer("msg_1", kUsage), answer("msg_1", kUsage)},
       {5310, 1}},
      {"two answers", {answer("msg_1", kUsage), answer("msg_2", R"({"input_tokens":7000})")}, {7000, 2}},
      {"lines without an id are answers each", {answer("", kUsage), answer("", kUsage)}, {5310, 2}},
      {"usage without the assistant marker is ignored", {R"({"type":"user","usage":{"input_tokens":9}})"}, {0, 0}},
      {"any line with both markers is measured",
       {R"({"type":"user","toolUseResult":{"usage":{"input_tokens":42},"role":"assistant"}})"}, {42, 1}},
      {"figures beyond the window are not seen",
       {R"({"type":"assistant","usage":{"input_tokens":1,)" + far + R"("cache_read_input_tokens":5}})"}, {1, 1}},
      {"blanks after the colon; figures in quotes count 0",
       {answer("msg_1", R"({"input_tokens": 	12,"cache_read_input_tokens":"40"})")}, {12, 1}},
      {"a name matched twice keeps its last figure",
       {answer("msg_1", R"({"input_tokens":900,"input_tokens":3})")}, {3, 1}},
      {"a figure past int64 counts 0", {answer("msg_1", R"({"input_tokens":99999999999999999999})")}, {0, 1}},
      {"no usage at all", {R"({"type":"user","message":{"role":"user","content":"hi"}})"}, {0, 0}},
      {"the id is the first msg_ id of the line, after any blanks",
       {R"({"id": "toolu_1","type":"assistant","message":{"id":  "msg_a","usage":{"input_tokens":1}}})",
        R"({"type":"assistant","message":{"id":"msg_a","usage":{"input_tokens":2}}})",
        R"({"type":"assistant","message":{"id":"msg_","usage":{"input_tokens":3}},"x":{"id":"msg_b"}})"},
       {3, 2}},
  };
  test_support::ScratchDir dir;
  for (const Case& c : cases) {
    const std::string path = write_lines(dir / c.name / "s.jsonl", c.lines);
    EXPECT_EQ(bench::session_size(path, "claude"), c.size) << c.name;
  }
}

TEST(SessionSize, TheWindowCountsCharactersOfTheDecodedLine) {
  // 399 two-byte characters and an invalid byte (one U+FFFD) keep a figure
  // inside 800 characters that lies beyond 800 bytes.
  const std::string prefix = R"("usage":{)";
  std::string line = prefix;
  for (int i = 0; i < 390; ++i) line += "\xc3\xa9";
  // The byte 0xff never occurs in valid UTF-8, so decoding turns it into one replacement character
  // that takes up one place in the window.
  line += "\xff";
  line += R"("input_tokens":77} "assistant")";
  // The figure ends at character 417, which is 9 for the prefix, 390 for the loop, 1 for the
  // invalid byte and 17 for the name, colon and digits. In bytes the same spot is 807, past the
  // window.
  EXPECT_EQ(bench::usage_window_context(line, 0), 77);
  // A blank beyond ASCII counts as white space, a digit of another script
  // as a digit.
  EXPECT_EQ(bench::usage_window_context(R"("usage":{"input_tokens":)" "\xc2\xa0" "\xd9\xa3" "4}", 0), 34);
  // The blank here is U+0085, and the invalid byte appears in the key as U+FFFD. Raw and ordinary
  // literals alternate because raw ones don't process escapes.
  EXPECT_EQ(bench::message_key(R"({"id":)" "\xc2\x85" R"("msg_)" "\xff" R"(x"})"), "msg_\xef\xbf\xbdx");
  // An id whose closing quote is missing gives no key at all, not the part read so far.
  EXPECT_EQ(bench::message_key(R"({"id":"msg_open)"), std::nullopt);
}

TEST(SessionSize, CodexRolloutsByTheirTokenCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bench::SessionSize size;
  };
  // Each event with a usable last_token_usage is one request, with no id to merge by, so equal
  // events would count separately. A null info or an empty usage is no request. Of the three lines
  // in the last case just one counts, with a context of 0.
  const std::vector<Case> cases = {
      {"two events", {token_count(R"({"last_token_usage":{"input_tokens":40000}})"),
                      token_count(R"({"last_token_usage":{"input_tokens":90000}})")},
       {90000, 2}},
      {"without info nothing counts", {token_count("null"), token_count(R"({"last_token_usage":{}})")}, {0, 0}},
      {"a cut line is skipped", {R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_)"}, {0, 0}},
      {"members of another kind read as no usage",
       {token_count(R"({"last_token_usage":[1]})"), R"({"payload":"token_count"})",
        token_count(R"({"last_token_usage":{"input_tokens":"5"}})")},
       {0, 1}},
  };
  test_support::ScratchDir dir;
  for (const Case& c : cases) {
    const std::string path = write_lines(dir / c.name / "rollout-1.jsonl", c.lines);
    EXPECT_EQ(bench::session_size(path, "codex"), c.size) << c.name;
    // The agent's name, not the file's, picks the way of reading: an unknown agent is read like
    // codex.
    EXPECT_EQ(bench::session_size(path, "anything"), c.size) << c.name;
  }
  // A missing file is an error here, while longest() below passes over one and goes on.
  EXPECT_THROW(bench::session_size((dir / "missing").string(), "claude"), core::IoFailure);
}

TEST(Longest, LargestFirstThenMoreRequestsThenTheGreaterPath) {
  test_support::ScratchDir dir;
  // Each answer gets its own id, so the number of answers is the number of requests, and all of
  // them carry the same context.
  auto transcript = [&](const std::string& name, std::int64_t context, int answers) {
    std::vector<std::string> lines;
    for (int i = 0; i < answers; ++i) {
      lines.push_back(answer("msg_" + std::to_string(i), R"({"input_tokens":)" + std::to_string(context) + "}"));
    }
    return write_lines(dir / name, lines);
  };
  const std::string a = transcript("a.jsonl", 90000, 12);
  const std::string b = transcript("b.jsonl", 90000, 30);
  const std::string c = transcript("x/a.jsonl", 5000, 2);
  const std::string d = transcript("x/b.jsonl", 5000, 2);
  const std::string empty = transcript("e.jsonl", 0, 0);
  const std::string gone = (dir / "gone.jsonl").string();
  // The order is mixed on purpose: the expected results can't come from keeping the input order.
  const std::vector<std::string> all{a, c, empty, gone, d, b};
  using Chosen = std::vector<bench::Chosen>;
  // The first two tie at 90000 and b leads with 30 requests against 12. The files under x tie in
  // both figures, so the greater path, x/b.jsonl, comes first. The empty and the missing file are
  // left out although the limit of 5 has room.
  EXPECT_EQ(bench::longest(all, "claude", 5), (Chosen{{b, 90000}, {a, 90000}, {d, 5000}, {c, 5000}}));
  EXPECT_EQ(bench::longest(all, "claude", 1), (Chosen{{b, 90000}}));
  EXPECT_EQ(bench::longest({empty}, "claude", 5), Chosen{});
}

TEST(Describe, ProjectAndLocalDate) {
  test_support::ScratchDir dir;
  // The trailing slash must not produce an empty project name, and the member stands on the second
  // line, so reading can't stop at the first.
  const std::string cwd = R"({"cwd":"/home/u/web-app/"})";
  const std::string web = write_lines(dir / "p" / "s.jsonl", {"{}", cwd});
  const std::string none = write_lines(dir / "p" / "n.jsonl", {"{}"});
  const std::string sub = write_lines(dir / "p" / "s" / "subagents" / "a.jsonl", {R"({"cwd":"/srv/app"})"});
  // A root directory gives an empty name, which is kept apart from "unknown project" for a session
  // that names no directory.
  const std::string top = write_lines(dir / "p" / "t.jsonl", {R"({"cwd":"/"})"});
  const std::string rollout =
      write_lines(dir / "subagents" / "rollout-1.jsonl", {R"({"payload":{"cwd":"/srv/app"}})"});
  // 2025-03-07 23:30 UTC.
  for (const std::string& path : {web, none, sub, top, rollout}) {
    // utimes takes the access time first and the modification time second; both are set alike.
    const timeval times[2] = {{1741390200, 0}, {1741390200, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
  // Changing TZ alone doesn't reliably reach the C library's zone data, so tzset follows each
  // change, including the one when the inner scope ends.
  test_support::ScopedEnv zone("TZ", "UTC");
  ::tzset();
  using D = bench::Description;
  EXPECT_EQ(bench::describe_session(web, "claude"), (D{"web-app", "2025-03-07"}));
  EXPECT_EQ(bench::describe_session(none, "claude"), (D{"unknown project", "2025-03-07"}));
  EXPECT_EQ(bench::describe_session(sub, "claude"), (D{"app (subagent)", "2025-03-07"}));
  EXPECT_EQ(bench::describe_session(top, "claude"), (D{"", "2025-03-07"}));
  // The rollout also lies in a subagents folder, but for codex that adds no "(subagent)" mark.
  EXPECT_EQ(bench::describe_session(rollout, "codex"), (D{"app", "2025-03-07"}));
  {
    // POSIX zone strings count west of UTC as positive, so EET-2 is two hours ahead: 23:30 UTC
    // becomes 01:30 on the next day.
    test_support::ScopedEnv ahead("TZ", "EET-2");
    ::tzset();
    EXPECT_EQ(bench::describe_session(web, "claude").date, "2025-03-08");
  }
  ::tzset();
  EXPECT_THROW(bench::describe_session((dir / "gone").string(), "claude"), core::IoFailure);
}

}  // namespace
