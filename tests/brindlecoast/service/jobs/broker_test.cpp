// The broker's rules at its edge: what it refuses and with which words, the
// retained-job cap, writes, cancel and release.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "jobs_support.hpp"

namespace jobs_test {
namespace {

// Exercises a Broker through coroutines that run against a temporary root folder. A job follows
// one path: start returns a first report with its job_id, wait and drain collect output, cancel
// stops it, and release forgets it once it has ended and its output is read. Refusals are compared
// by exact message text, so rewording one in the broker breaks these tests. The first test runs a
// table of bad calls; the later ones work on live jobs and depend on the order of their steps.
TEST(Broker, RefusesBadCallsWithTheirMessages) {
  TempRoot root;
  fs::create_directory(root.path() / "sub");
  // The link lies under the root by name but leads out of it, so the cwd check has to judge the
  // folder it resolves to.
  fs::create_directory_symlink("/", root.path() / "out");
  std::ofstream(root.path() / "file.txt") << "x";
  const std::string nan_text = "wait_seconds must be between 0 and 50";
  struct Case {
    // A function and not a ready Task, so that the coroutine is created for the broker under test
    // when its row is run.
    std::function<Task<Json>(Broker&)> call;
    std::string message;
  };
  // NaN compares false with both bounds, so a check written as below 0 or above 50 would let it
  // through.
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {[](Broker& b) { return b.start({"true"}, ".", 50.001); }, nan_text},
      {[](Broker& b) { return b.start({"true"}, ".", -0.001); }, nan_text},
      {[nan](Broker& b) { return b.start({"true"}, ".", nan); }, nan_text},
      // The wait is checked before anything else.
      {[](Broker& b) { return b.start({}, "..", 51, 0); }, nan_text},
      {[](Broker& b) { return b.start({}); }, "argv must be a nonempty list of argument strings"},
      {[](Broker& b) { return b.start({"echo", ""}); }, "argv must be a nonempty list of argument strings"},
      {[](Broker& b) { return b.start({std::string("ec\0ho", 5)}); },
       "argv must be a nonempty list of argument strings"},
      {[](Broker& b) { return b.start({"true"}, ".", 0, 0); }, "timeout_seconds must be between 0 and 3600"},
      {[](Broker& b) { return b.start({"true"}, ".", 0, 3600.5); }, "timeout_seconds must be between 0 and 3600"},
      {[](Broker& b) { return b.start({"true"}, ".."); }, "cwd must be a directory under the configured root"},
      {[](Broker& b) { return b.start({"true"}, "out"); }, "cwd must be a directory under the configured root"},
      {[](Broker& b) { return b.start({"true"}, "file.txt"); }, "cwd must be a directory under the configured root"},
      {[](Broker& b) { return b.start({"true"}, "missing"); },
       "[Errno 2] No such file or directory: '" + (root.path() / "missing").string() + "'"},
      // No shell: the whole text is the program's name.
      {[](Broker& b) { return b.start({"echo hi"}); }, "[Errno 2] No such file or directory: 'echo hi'"},
      {[](Broker& b) { return b.wait("nope"); }, "'nope'"},
      {[](Broker& b) { return b.write("nope", "x"); }, "'nope'"},
      {[](Broker& b) { return b.cancel("nope"); }, "'nope'"},
      {[](Broker& b) { return b.release("nope"); }, "'nope'"},
  };
  with_broker(root.path(), [&](Broker& broker) -> Task<void> {
    for (const Case& c : cases) {
      EXPECT_EQ(co_await failure_of(c.call(broker)), c.message);
      // A refused call leaves no job behind, even when it got as far as a spawn that failed, as
      // with the program named 'echo hi'.
      EXPECT_EQ(broker.size(), 0u);
    }
    // The bounds themselves are accepted, and an absolute folder inside.
    Json report = co_await broker.start(command("pwd"), (root.path() / "sub").string(), 50, 3600);
    const std::string& job_id = report.at("job_id").as_string();
    EXPECT_EQ(job_id.size(), 32u);
    EXPECT_EQ(job_id.find_first_not_of("0123456789abcdef"), std::string::npos) << job_id;
    const std::string id = report.at("job_id").as_string();
    // start may already have handed out the path while it waited, and bytes handed out do not come
    // again. The full output is therefore the start's slice followed by whatever drain still
    // finds.
    const std::string rest = co_await drain(broker, id);
    EXPECT_EQ(report.at("stdout").as_string() + rest, (root.path() / "sub").string() + "\n");
    // wait shares the upper bound of start, and 0 is a valid wait.
    EXPECT_EQ(co_await failure_of(broker.wait(id, 50.001)), nan_text);
    EXPECT_TRUE((co_await broker.wait(id, 0)).is_object());
  });
}

TEST(Broker, WritesStandardInputOnceWithinItsLimits) {
  TempRoot root;
  with_broker(root.path(), [&](Broker& broker) -> Task<void> {
    // wc prints its count only when its input ends, so the output shows both how many bytes
    // arrived and that the input was closed.
    Json cat = co_await broker.start(command("sh", "-c", "wc -c"), ".", 0);
    const std::string id = cat.at("job_id").as_string();
    Json wrote = co_await broker.write(id, std::string(65536, 'a'));
    EXPECT_EQ(brindlecoast::core::dumps(wrote),
              "{\"job_id\":\"" + id + "\",\"bytes_written\":65536,\"stdin_closed\":false}");
    // 65536 bytes, written above, are the limit itself and pass; one more is refused.
    EXPECT_EQ(co_await failure_of(broker.write(id, std::string(65537, 'a'))), "stdin write exceeds 64 KiB");
    std::string wide;
    // The limit counts bytes, not characters: 16385 characters of four bytes make 65540, four too
    // many.
    for (int i = 0; i < 16385; ++i) wide += "\xf0\x9f\x98\x80";
    EXPECT_EQ(co_await failure_of(broker.write(id, wide)), "stdin write exceeds 64 KiB");
    // The broker never closes the input by itself: wc waits for its end.
    EXPECT_EQ((co_await broker.wait(id, 0.3)).at("state").as_string(), "running");
    // An empty write with the close flag ends the input. The count of 65536 then proves that
    // neither refused write delivered a part of its text.
    co_await broker.write(id, "", true);
    EXPECT_EQ(co_await drain(broker, id), "65536\n");
    EXPECT_EQ(co_await failure_of(broker.write(id, "x")), "Job has exited");

    // A closed input, by us or by the command, fails with the pipe's own
    // words, and the job runs on.
    for (const char* script : {"exec sleep 30", "exec 0<&-; exec sleep 30"}) {
      SCOPED_TRACE(script);
      // The short wait gives the second script time to close its descriptor 0 before the write
      // below; the first script leaves its input open, so the test closes that one.
      Json job = co_await broker.start(command("sh", "-c", script), ".", 0.2);
      const std::string jid = job.at("job_id").as_string();
      if (std::string(script) == "exec sleep 30") co_await broker.write(jid, "", true);
      EXPECT_EQ(co_await failure_of(broker.write(jid, "x")), "[Errno 32] Broken pipe");
      // Closing it once more writes nothing and is no failure.
      EXPECT_EQ((co_await broker.write(jid, "", true)).at("bytes_written"), Json(0));
      EXPECT_EQ((co_await broker.wait(jid, 0)).at("state").as_string(), "running");
      co_await broker.cancel(jid);
    }
  });
}

TEST(Broker, CancelKeepsUnreadOutputAndReleaseNeedsADrainedJob) {
  TempRoot root;
  with_broker(root.path(), [&](Broker& broker) -> Task<void> {
    // The output comes a second after the start, so the start's own report
    // holds none of it however loaded the machine, and all of it is spooled
    // before the cancel.
    Json started = co_await broker.start(command("sh", "-c", "sleep 1; head -c 100000 /dev/zero; exec sleep 30"), ".", 0);
    EXPECT_EQ(started.at("stdout").as_string(), "");
    const std::string id = started.at("job_id").as_string();
    const std::string refused = "Drain output and wait for termination before releasing";
    EXPECT_EQ(co_await failure_of(broker.release(id)), refused);
    // The output begins after one second, which leaves about a second and a half for it to be
    // spooled.
    co_await brindlecoast::net::sleep_for(std::chrono::milliseconds(2500));
    Json cancelled = co_await broker.cancel(id);
    EXPECT_EQ(cancelled.at("state").as_string(), "cancelled");
    // A negative exit code is the number of the signal that ended the process, here SIGKILL.
    EXPECT_EQ(cancelled.at("exit_code"), Json(-9));
    // One report carries at most 65536 bytes of a stream, so of the 100000 spooled bytes 34464 are
    // left for drain.
    EXPECT_EQ(cancelled.at("stdout").as_string().size() + started.at("stdout").as_string().size(), 65536u);
    EXPECT_TRUE(cancelled.at("more_output").as_bool());
    // The job has ended by now, so it is the unread output alone that blocks the release; the
    // first refusal met a job that was still running.
    EXPECT_EQ(co_await failure_of(broker.release(id)), refused);
    Json last;
    EXPECT_EQ((co_await drain(broker, id, &last)).size(), 100000u - 65536u);
    EXPECT_EQ(last.at("state").as_string(), "cancelled");
    EXPECT_EQ(brindlecoast::core::dumps(co_await broker.release(id)), "{\"released\":\"" + id + "\"}");
    // After the release the id is unknown, and wait answers as it does for an id that never
    // existed: with the id in quotes.
    EXPECT_EQ(co_await failure_of(broker.wait(id)), "'" + id + "'");

    // A job that ended by itself is reported as it ended.
    Json done = co_await broker.start(command("sh", "-c", "exit 4"));
    EXPECT_EQ((co_await broker.cancel(done.at("job_id").as_string())).at("state").as_string(), "exited");
  });
}

TEST(Broker, RetainsSixteenJobsUntilOneIsReleased) {
  TempRoot root;
  with_broker(root.path(), [&](Broker& broker) -> Task<void> {
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i) ids.push_back((co_await broker.start(command("true"))).at("job_id").as_string());
    // Finished jobs count against the cap too: the sixteen commands end at once, yet the next
    // start is refused.
    EXPECT_EQ(co_await failure_of(broker.start(command("true"))), "16 retained jobs maximum; release finished jobs first");
    EXPECT_EQ(broker.size(), 16u);
    // Ending frees no place by itself. The job has to be read to its end before release accepts
    // it, and only the release makes room for the start below.
    co_await drain(broker, ids[3]);
    co_await broker.release(ids[3]);
    Json report = co_await broker.start(command("echo", "again"));
    EXPECT_EQ(report.at("stdout").as_string(), "again\n");
  });
}

}  // namespace
}  // namespace jobs_test
