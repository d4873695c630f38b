/*
 * Checks a worker that reads one JSON request per line and writes one JSON reply per line, at two
 * levels. Direct calls to respond, frame and the memory functions cover parsing, escaping and
 * limits inside the test process. Runs through run_worker then cover what needs a whole process:
 * the ready line that precedes the replies, reply order, the frame bound and exit statuses.
 * Refused requests share one fixed error line, so those tests compare whole strings. Memory limits
 * that take effect are set in forked children, because the test process could not shed them
 * afterwards.
 */
#include "brindlecoast/service/optimizer/worker.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "worker_testing.hpp"

namespace brindlecoast::service::optimizer::worker {
namespace {

using core::Json;
using testing::lines;
using testing::run_worker;

// Both constants keep their line feed because lines() leaves it on each piece, which lets replies
// be compared whole.
const std::string kReady = "{\"ready\":true}\n";
const std::string kError = "{\"error\":\"optimization_failed\"}\n";

// Both arguments are spliced in as raw JSON, so a caller supplies the quotes itself. That is what
// lets cases pass 5, null or a broken escape as the text.
std::string request(std::string_view text_json, std::string_view options_json = "{}") {
  return "{\"text\":" + std::string(text_json) + ",\"options\":" + std::string(options_json) + "}\n";
}

// A request line whose text is `n` copies of `unit` (already JSON-quoted).
std::string request_of(std::string_view unit, std::size_t n) {
  std::string text = "\"";
  for (std::size_t i = 0; i < n; ++i) text += unit;
  return request(text + "\"");
}

TEST(WorkerRespond, RefusedRequestsGetTheErrorReply) {
  // Half of a surrogate pair is well-formed as a JSON escape but has no UTF-8 encoding.
  const std::string lone_surrogate = request("\"\\ud800\"");
  const std::string cases[] = {
      "\n",
      "",
      "not json\n",
      "[1,2]\n",
      "\"text\"\n",
      "5\n",
      "{\"text\":\"a\"}\n",
      "{\"options\":{}}\n",
      request("5"),
      request("null"),
      request("\"a\"", "[]"),
      request("\"a\"", "{\"fidelity\":\"byte_exact\",\"colour\":1}"),
      request("\"a\"", "{\"fidelity\":\"lossy_code\"}"),
      request("\"a\"", "{\"budget_ms\":\"soon\"}"),
      request("\"a\"", "{\"disabled\":5}"),
      request("\"a\"", "{\"tuning\":{\"gain_threshold\":0.9}}"),  // a table without its length gate
      lone_surrogate,
      "{\"text\":\"\xFF\",\"options\":{}}\n",  // not UTF-8
      request_of("a", INPUT_LIMIT + 1),
      request_of("\\u00e9", 500'001),  // 1,000,002 bytes in fewer than a million characters
  };
  // Some cases are over a million characters long, so a failure prints just the first 60.
  for (const std::string& line : cases) EXPECT_EQ(respond(line), kError) << line.substr(0, 60);
}

TEST(WorkerRespond, AcceptedRequestsGetAReplyFrame) {
  // INPUT_LIMIT bytes are accepted here and INPUT_LIMIT + 1 refused above, which makes the limit
  // inclusive. A budget_ms of NaN passes because it parses as a number, unlike the string "soon".
  const std::string cases[] = {
      request("\"a\""),
      request("\"a\"", R"({"fidelity":"byte_exact","budget_ms":50,"protected_values":["x"],)"
                       R"("disabled":["dictionary"],"max_bytes":100,"tuning":null})"),
      request("\"a\"", "{\"budget_ms\":NaN}"),
      request_of("a", INPUT_LIMIT),
      request("\"a\"").substr(0, request("\"a\"").size() - 1),  // no line feed
  };
  for (const std::string& line : cases) {
    const std::string reply = respond(line);
    // An error reply has no "packed" member to look up below, so the test stops here instead of
    // going on.
    ASSERT_NE(reply, kError) << line.substr(0, 60);
    ASSERT_EQ(reply.back(), '\n');
    const Json parsed = core::loads(reply);
    EXPECT_TRUE(parsed.at("packed").is_string());
    EXPECT_TRUE(parsed.at("decision").is_object());
  }
}

TEST(WorkerRespond, ReplyFrameIsAsciiWithMembersInOrder) {
  // Compared as text, since a lookup by name after parsing would not reveal the order of members.
  EXPECT_TRUE(respond(request("\"\\u00e9\"")).starts_with(
      R"({"packed":"\u00e9","kind":null,"decision":{"version":"pelmora.router.v13",)"));
  const std::string astral = respond(request("\"x\\ud83d\\ude00\""));
  EXPECT_TRUE(astral.starts_with(R"({"packed":"x\ud83d\ude00","kind":null,)")) << astral;
  // The final character is left out because the line feed, 0x0A, lies outside the printable range.
  for (char c : astral.substr(0, astral.size() - 1)) {
    EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << static_cast<int>(c);
  }
}

TEST(WorkerFrame, EscapesAndNonFiniteNumbers) {
  Json value = Json::object({{"t", Json("a\"\\\n\r\t\b\f\x01\x7F\xC3\xA9")}, {"n", Json(std::nan(""))}});
  EXPECT_EQ(frame(value), "{\"t\":\"a\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u007f\\u00e9\",\"n\":NaN}\n");
}

TEST(WorkerMemory, LimitIsTheBudgetOrALowerHardLimit) {
  constexpr std::uint64_t mib = 1024 * 1024;
  // RLIM_INFINITY compares as a huge number, so it leaves the budget in charge; with a 100 MiB
  // hard limit the smaller value, 100 MiB, wins.
  EXPECT_EQ(address_space_limit(256 * mib, RLIM_INFINITY), 256 * mib);
  EXPECT_EQ(address_space_limit(256 * mib, 100 * mib), 100 * mib);
  EXPECT_EQ(address_space_limit(256 * mib, 300 * mib), 256 * mib);
  // 255 and 8193 sit just outside the accepted range of 256 to 8192. 512.0 is within it but is not
  // an integer value, so the type is checked too. These calls run in the test process itself, so
  // the exception must come before any limit is changed.
  for (const Json& bad : {Json(255), Json(8193), Json(true), Json(512.0), Json("512"), Json()}) {
    try {
      configure_memory_limit(bad);
      FAIL() << core::dumps(bad);
    } catch (const core::InvalidValue& e) {
      EXPECT_STREQ(e.what(), "invalid worker memory budget");
    }
  }
}

// Address space mapped by this process now, in bytes.
std::uint64_t mapped_bytes() {
  // The first field of statm is the total mapped size in pages, hence the multiplication by the
  // page size. If it cannot be read the result is 0.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `check` in a forked child (the limit cannot be undone) and gives its
// exit status.
template <typename F>
int in_child(F&& check) {
  const pid_t pid = ::fork();
  // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
  // would otherwise print pending test output twice.
  if (pid == 0) ::_exit(check());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by signal maps to 100 plus its number, for example 109 for SIGKILL, well apart from the
  // codes 0 to 3 that the checks return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(WorkerMemory, SoftAndHardLimitsBecomeOneValueAndNeverRise) {
  // A hard limit below the budget wins, and the soft limit follows it.
  EXPECT_EQ(in_child([] {
              // RLIMIT_AS counts what is already mapped, so the limit is placed 128 MiB above
              // current use to leave the child room to run. The result stays below the 8192 MiB
              // budget as long as less than 8064 MiB is mapped.
              const std::uint64_t hard = mapped_bytes() + 128ull * 1024 * 1024;
              const rlimit low{hard, hard};
              if (::setrlimit(RLIMIT_AS, &low) != 0) return 2;
              configure_memory_limit(Json(8192));
              rlimit after{};
              ::getrlimit(RLIMIT_AS, &after);
              return after.rlim_cur == hard && after.rlim_max == hard ? 0 : 1;
            }),
            0);
  EXPECT_EQ(in_child([] {
              configure_memory_limit(Json(256));
              rlimit after{};
              ::getrlimit(RLIMIT_AS, &after);
              // The limit may come out above 256 MiB; what is required is that soft and hard agree
              // and are not below the budget.
              if (after.rlim_cur != after.rlim_max || after.rlim_max < 256ull * 1024 * 1024) return 1;
              rlimit raise{after.rlim_max + 1, after.rlim_max + 1};
              return ::setrlimit(RLIMIT_AS, &raise) != 0 ? 0 : 3;  // can never be raised again
            }),
            0);
}

TEST(WorkerProcess, AnswersEveryLineInOrderUntilInputEnds) {
  const std::string last = request("\"last line\"");
  // Five lines go in: a request, an empty line, an array, an unknown option, and a request ended
  // by end of input instead of a line feed. With the ready line that makes six lines out, and the
  // bad ones must not stop the worker.
  const std::string input = request("\"hello\"") + "\n" + "[1]\n" + request("\"x\"", "{\"shade\":1}") +
                            last.substr(0, last.size() - 1);
  const testing::Run result = run_worker({}, input);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> out = lines(result.out);
  ASSERT_EQ(out.size(), 6u) << result.out;
  EXPECT_EQ(out[0], kReady);
  EXPECT_EQ(out[1].substr(0, 30), R"({"packed":"hello","kind":null,)");
  EXPECT_EQ(out[2], kError);
  EXPECT_EQ(out[3], kError);
  EXPECT_EQ(out[4], kError);
  EXPECT_EQ(out[5].substr(0, 34), R"({"packed":"last line","kind":null,)");
  EXPECT_EQ(result.err, "");
}

TEST(WorkerProcess, OptimizesInsideTheWorker) {
  std::string records = "[";
  for (int i = 0; i < 100; ++i) {
    // The quotes carry backslashes because the whole array becomes the content of a JSON string.
    // Fields repeat across the 100 records, with owners cycling through team-0 to team-3, so there
    // is redundancy to pack.
    records += std::string(i ? "," : "") + R"({\"id\":)" + std::to_string(i) +
               R"(,\"state\":\"running\",\"zone\":\"eu-west-1b\",\"owner\":\"team-)" + std::to_string(i % 4) +
               R"(\"})";
  }
  records += "]";
  const testing::Run result = run_worker({}, request("\"" + records + "\"", R"({"budget_ms":100000})"));
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> out = lines(result.out);
  ASSERT_EQ(out.size(), 2u);
  const Json reply = core::loads(out[1]);
  // A string here means a packing was chosen; the short texts in the other tests come back with a
  // null kind.
  ASSERT_TRUE(reply.at("kind").is_string()) << out[1];
  EXPECT_EQ(reply.at("decision").at("selected"), reply.at("kind"));
  EXPECT_EQ(reply.at("decision").at("deadline").as_string(), "soft");
}

TEST(WorkerProcess, LineOfMaxFrameIsHandledOneByteMoreEndsTheWorker) {
  const std::string prefix = "{\"text\":\"";
  const std::string suffix = "\",\"options\":{}}\n";
  // The line feed counts towards the frame. Prefix and suffix take 9 + 16 = 25 bytes, so the text
  // is MAX_FRAME - 25 characters long.
  const std::string exact = prefix + std::string(MAX_FRAME - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(exact.size(), MAX_FRAME);
  const std::string over = prefix + std::string(MAX_FRAME + 1 - prefix.size() - suffix.size(), 'a') + suffix;

  const testing::Run handled = run_worker({}, exact + request("\"after\""));
  EXPECT_EQ(handled.status, 0);
  const std::vector<std::string> a = lines(handled.out);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1], kError);  // the text is over the input limit, but the line is a frame
  EXPECT_EQ(a[2].substr(0, 12), "{\"packed\":\"a");

  // The oversized line gets no error reply: the worker answers "before", then exits with 2, and
  // "after" goes unanswered. Hence two output lines instead of three.
  const testing::Run stopped = run_worker({}, request("\"before\"") + over + request("\"after\""));
  EXPECT_EQ(stopped.status, 2);
  const std::vector<std::string> b = lines(stopped.out);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], kReady);
  EXPECT_EQ(b[1].substr(0, 18), "{\"packed\":\"before\"");

  // Without a line feed at all: the same bound.
  EXPECT_EQ(run_worker({}, std::string(MAX_FRAME + 1, 'x')).status, 2);
}

TEST(WorkerProcess, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool ready;
    int status;
    const char* message;
  };
  // Status 2 goes with arguments that cannot be parsed, "lots" included; status 1 with arguments
  // that parse but are then refused, such as 255. Refusals must come before the ready line.
  const Case cases[] = {
      {{"--memory-mb", "256"}, true, 0, ""},
      {{"--memory-mb=8192"}, true, 0, ""},
      {{"--memory-mb", "255"}, false, 1, "pelmora: invalid worker memory budget\n"},
      {{"--memory-mb", "8193"}, false, 1, "pelmora: invalid worker memory budget\n"},
      {{"--memory-mb", "lots"}, false, 2, "usage: pelmora --optimizer-worker"},
      {{"--memory-mb"}, false, 2, "usage: pelmora --optimizer-worker"},
      {{"--colour", "red"}, false, 2, "usage: pelmora --optimizer-worker"},
      {{"extra"}, false, 2, "usage: pelmora --optimizer-worker"},
      {{"--native-library", "/nonexistent/libaccel.so", "--native-sha256", "00"}, false, 1, "pelmora: "},
  };
  for (const Case& c : cases) {
    // With empty input an accepted worker prints its ready line, meets end of input and exits with
    // 0.
    const testing::Run result = run_worker(c.args, "");
    const std::string label = c.args.front();
    EXPECT_EQ(result.status, c.status) << label << " " << result.err;
    EXPECT_EQ(result.out, c.ready ? kReady : "") << label;
    // An empty message demands an empty error stream; otherwise a substring is enough, so the
    // library case fixes the "pelmora: " prefix but not the reason after it.
    if (*c.message) {
      EXPECT_NE(result.err.find(c.message), std::string::npos) << label << ": " << result.err;
    } else {
      EXPECT_EQ(result.err, "") << label;
    }
  }
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::worker
