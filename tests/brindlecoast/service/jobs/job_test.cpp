// A Job on its own: slices, encodings, states, the cap, the deadline, a
// reader that fails, and close.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <sstream>

#include "brindlecoast/core/digest.hpp"
#include "jobs_support.hpp"

namespace jobs_test {
namespace {

using brindlecoast::service::jobs::Job;
using brindlecoast::service::jobs::Process;

// Tests Job without a broker: a shell script is spawned in the temporary folder and handed to
// Job::start with a deadline of 60 seconds unless the test sets its own. A test then awaits
// finished or collects with a wait, reads slices until more_output is false, and closes the job
// before its loop ends. The reported state names the first cause of the end, so two tests stop a
// job again afterwards to show that the state stays.
std::shared_ptr<Job> run_job(brindlecoast::net::Executor executor, const std::string& script, double timeout = 60) {
  return Job::start(executor, Process::spawn({"sh", "-c", script}, fs::temp_directory_path()), timeout);
}

// Runs `body` on a loop; the job it makes is closed at the end.
void on_loop(const std::function<Task<void>(brindlecoast::net::Executor)>& body) {
  brindlecoast::net::EventLoop loop(1);
  // The outer coroutine asks for the executor from inside the loop, hands it to body, and keeps
  // run going until body has completed.
  loop.run([&]() -> Task<void> { co_await body(co_await brindlecoast::net::current_executor()); }());
}

std::string bytes_of(const Json& report, const std::string& stream) {
  // A stream that is not valid text has no string under its own name, and its bytes sit in the
  // member with the _base64 suffix. The wrapper keeps the two forms apart in the expected values.
  if (report.at(stream).is_string()) return report.at(stream).as_string();
  return "<base64 " + report.at(stream + "_base64").as_string() + ">";
}

TEST(Job, HandsOutSlicesOfAtMost64KiBEachByteOnce) {
  on_loop([](auto executor) -> Task<void> {
    auto job = run_job(executor, "head -c 200000 /dev/zero");
    // With the job finished, the slices depend on size alone and not on timing: 200000 minus three
    // times 65536 leaves 3392 for the fourth.
    co_await job->finished();
    std::vector<std::size_t> sizes;
    std::vector<bool> more;
    for (int i = 0; i < 4; ++i) {
      Json report = co_await job->collect(0);
      sizes.push_back(report.at("stdout").as_string().size());
      more.push_back(report.at("more_output").as_bool());
      // State and exit code are already final in the first report, while output is still waiting
      // to be read.
      EXPECT_EQ(report.at("state").as_string(), "exited");
      EXPECT_EQ(report.at("exit_code"), Json(0));
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 65536, 3392}));
    EXPECT_EQ(more, (std::vector<bool>{true, true, true, false}));
    co_await job->close();
  });
}

TEST(Job, ReportsEachStreamAsTextOrItsBase64) {
  struct Case {
    const char* script;
    std::vector<std::pair<std::string, std::string>> slices;  // stdout, stderr per collect
    const char* members;                                      // member names of the first report
  };
  // The byte 377 (octal) never occurs in UTF-8, so it forces Base64. In the last case 65535 zeros
  // and the first byte of a three-byte character fill the 65536-byte slice; the other two bytes,
  // 82 and AC in hex, open the next one and give gqw=.
  const std::vector<Case> cases = {
      {"true", {{"", ""}}, "stdout,stderr,state,exit_code,more_output,elapsed_seconds"},
      {"printf 0123456789; printf abcdefghij >&2", {{"0123456789", "abcdefghij"}},
       "stdout,stderr,state,exit_code,more_output,elapsed_seconds"},
      {"printf '\\377'", {{"<base64 /w==>", ""}}, "stdout,stdout_base64,stderr,state,exit_code,more_output,elapsed_seconds"},
      {"printf '\\377' >&2", {{"", "<base64 /w==>"}},
       "stdout,stderr,stderr_base64,state,exit_code,more_output,elapsed_seconds"},
      // A character cut by the slice boundary: both slices go as Base64.
      {"head -c 65535 /dev/zero; printf '\\342\\202\\254'",
       {{"<base64 " + brindlecoast::core::base64_encode(std::string(65535, '\0') + "\xe2") + ">", ""},
        {"<base64 gqw=>", ""}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    on_loop([&](auto executor) -> Task<void> {
      auto job = run_job(executor, c.script);
      co_await job->finished();
      for (std::size_t i = 0; i < c.slices.size(); ++i) {
        Json report = co_await job->collect(0);
        EXPECT_EQ(bytes_of(report, "stdout"), c.slices[i].first);
        EXPECT_EQ(bytes_of(report, "stderr"), c.slices[i].second);
        // With two slices expected, the first must announce more output and the second must not.
        EXPECT_EQ(report.at("more_output").as_bool(), i + 1 < c.slices.size());
        // Joining the names in order pins the member order as well, and shows that a _base64
        // member appears just for the stream that needs it. A null list skips the check.
        if (i == 0 && c.members != nullptr) {
          std::string names;
          for (const auto& [name, value] : report.as_object()) names += (names.empty() ? "" : ",") + name;
          EXPECT_EQ(names, c.members);
        }
      }
      co_await job->close();
    });
  }
}

TEST(Job, RecordsTheFirstStopReasonOnly) {
  on_loop([](auto executor) -> Task<void> {
    // The deadline kills the whole group: -9.
    auto late = run_job(executor, "sleep 30", 0.3);
    // Collected at once, well inside the 0.3 second deadline, so the job is still running and has
    // no exit code.
    Json running = co_await late->collect(0);
    EXPECT_EQ(running.at("state").as_string(), "running");
    EXPECT_TRUE(running.at("exit_code").is_null());
    co_await late->finished();
    // The deadline has already ended the job, so this stop must not turn the recorded reason into
    // cancelled.
    co_await late->stop("cancelled");
    Json report = co_await late->collect(0);
    EXPECT_EQ(report.at("state").as_string(), "deadline");
    EXPECT_EQ(report.at("exit_code"), Json(-9));
    co_await late->close();

    // A job that ended by itself keeps "exited" whatever stops it later.
    auto quick = run_job(executor, "exit 3");
    // The end has to come first: a stop that arrived sooner could itself become the recorded
    // reason.
    co_await quick->finished();
    co_await quick->stop("cancelled");
    report = co_await quick->collect(0);
    EXPECT_EQ(report.at("state").as_string(), "exited");
    EXPECT_EQ(report.at("exit_code"), Json(3));
    co_await quick->close();
  });
}

TEST(Job, PastTheCapStopsButKeepsEveryByteCollectable) {
  on_loop([](auto executor) -> Task<void> {
    // The output has no end, so the cap is what stops this job, long before the 60 second
    // deadline.
    auto job = run_job(executor, "exec cat /dev/zero");
    co_await job->finished();
    // A late stop with another reason, which must not replace output_limit in the final report.
    co_await job->stop("deadline");
    const std::uint64_t spooled = job->size(0);
    // The spool ends above the cap, not at it: the bytes that crossed it are kept, and the loop
    // below has to collect exactly this total.
    EXPECT_GT(spooled, brindlecoast::service::jobs::kOutputCap);
    std::uint64_t collected = 0;
    Json report;
    do {
      report = co_await job->collect(0);
      collected += report.at("stdout").as_string().size();
    } while (report.at("more_output").as_bool());
    EXPECT_EQ(collected, spooled);
    EXPECT_EQ(report.at("state").as_string(), "output_limit");
    EXPECT_EQ(report.at("exit_code"), Json(-9));
    co_await job->close();
  });
}

TEST(Job, StaysRunningWhileADescendantHoldsTheOutputOpen) {
  on_loop([](auto executor) -> Task<void> {
    // The shell exits at once, but the background subshell has inherited its output. The job
    // counts as running until that output closes, not until the shell ends.
    auto job = run_job(executor, "(sleep 0.5; echo late) &");
    Json early = co_await job->collect(0.2);
    EXPECT_EQ(early.at("state").as_string(), "running");
    Json report = co_await job->collect(10);
    EXPECT_EQ(report.at("stdout").as_string(), "late\n");
    // The line can arrive before the end of the output is noticed; the report then still says
    // running, and one more collect waits for the end.
    if (report.at("state").as_string() == "running") report = co_await job->collect(10);
    EXPECT_EQ(report.at("state").as_string(), "exited");
    co_await job->close();
  });
}

TEST(Job, CloseEndsARunningJobAndItsGroup) {
  std::string pids;
  on_loop([&](auto executor) -> Task<void> {
    // Prints the pid of the background sleep first and the shell's own second, the order in which
    // they are parsed below; wait keeps the shell alive until close.
    auto job = run_job(executor, "sleep 30 & echo $! $$; wait");
    Json report = co_await job->collect(10);
    pids = report.at("stdout").as_string();
    co_await job->close();
  });
  std::istringstream words(pids);
  pid_t child = 0, shell = 0;
  words >> child >> shell;
  ASSERT_GT(child, 0);
  // The shell must be gone as soon as close has returned. The sleep is not a direct child of this
  // process, so it gets up to one second, 100 polls of 10 ms, to disappear.
  EXPECT_TRUE(gone(shell));
  for (int i = 0; i < 100 && !gone(child); ++i) ::usleep(10000);
  EXPECT_TRUE(gone(child));
}

// A spool that cannot take more (here the file-size limit) must not leave a
// job that never ends: it records spool_error, the group is stopped, what
// was spooled stays readable, and close completes.
TEST(Job, AFailingSpoolWriteEndsTheJob) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the file-size limit raises SIGXFSZ, which by default would kill the test process.
  // Ignored, it lets the write fail with an error that the job can handle.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  on_loop([&](auto executor) -> Task<void> {
    struct rlimit small = saved;
    // Lowering just the soft limit leaves the hard one in place, so the saved value can be
    // restored without privileges.
    small.rlim_cur = 100000;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto big = run_job(executor, "head -c 300000 /dev/zero; exec sleep 30");
    // The bound turns a job that never ends into a failure instead of a hang. The script would
    // sleep for 30 seconds, so finishing within ten also shows that the group was stopped.
    co_await brindlecoast::net::within(std::chrono::seconds(10), big->finished());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_TRUE(big->done());
    std::uint64_t collected = 0;
    Json report;
    do {
      report = co_await big->collect(0);
      collected += report.at("stdout").as_string().size();
    } while (report.at("more_output").as_bool());
    // Exactly the part that fitted under the limit is collectable, out of the 300000 bytes the
    // script produces.
    EXPECT_EQ(collected, 100000u);
    EXPECT_EQ(report.at("state").as_string(), "spool_error");
    EXPECT_EQ(report.at("exit_code"), Json(-9));
    co_await big->close();
  });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Signal handling and the limit belong to the whole process, so both return to their former
  // values before another test runs.
  std::signal(SIGXFSZ, previous);
}

}  // namespace
}  // namespace jobs_test
