#include "brindlecoast/service/optimizer/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/worker/worker_testing.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::optimizer::process {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::JsonObject;

// ---- Fixtures -------------------------------------------------------------------

bool eventually(const std::function<bool()>& condition, double seconds = 30) {
  // The limit is a double, so fractions of a second work; the steady clock keeps a change of the
  // system time from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline catches a condition that turned true during the final sleep.
  // It also means the condition is tested once even when seconds is 0.
  return condition();
}

// Each call takes a new snapshot, so a condition that joins two calls with && compares two
// moments, not one. Where the counters must agree with each other, the tests dump a single
// snapshot instead.
std::int64_t stat(const ProcessOptimizer& pool, std::string_view name) { return pool.snapshot().at(name).as_int(); }

// Names come out in the object's own order, which the tests rely on: they expect lists such as
// version, optimizer_ms, deadline, which is not alphabetical.
std::vector<std::string> member_names(const JsonObject& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object) names.push_back(name);
  return names;
}

// A stand-in worker: a shell script that sends the ready frame and runs an
// awk program per request line. `reply` is what the "reply" file holds; the
// request lines it receives land in the "seen" file.
class StandIn {
 public:
  // The reply is read once in BEGIN, before any request, so changing the reply file later does not
  // affect a running worker. Awk truncates the seen file on its first print and then appends while
  // it stays open. Both flushes matter: without the first a test could read an empty seen file,
  // without the second the pool would wait for a reply stuck in awk's buffer.
  static constexpr const char* kAnswer =
      R"(BEGIN { getline r < (dir "/reply") } { print > (dir "/seen"); fflush(dir "/seen"); print r; fflush() })";

  // Lays out the whole worker on disk before any pool runs it. Since the script is read at each
  // launch, a test may overwrite worker.sh or reply afterwards and the next worker started will
  // follow the new content.
  explicit StandIn(std::string reply, std::string program = kAnswer, std::string prelude = "") {
    write("reply", reply + "\n");
    // Created empty so that seen() returns "" when no request has arrived, which is how tests show
    // that a worker was left alone.
    write("seen", "");
    write("prog.awk", program + "\n");
    // Nine million bytes without a line end, for a reply that grows past the frame limit before it
    // is complete. Keeping it in its own script avoids passing the backslashes through awk's
    // string quoting.
    write("huge.sh", "head -c 9000000 /dev/zero | tr '\\000' a\n");
    // mawk reads its input in blocks unless told to read line by line.
    const std::string awk_args = " -v dir=\"" + dir_ + "\" -f \"" + dir_ + "/prog.awk\"";
    // The ready line is printed by the shell, then exec turns that same process into awk. The pid
    // the pool started is therefore awk's own, so when awk exits or is killed the pool sees its
    // child die, with no shell left in between.
    write("worker.sh", prelude + "printf '{\"ready\":true}\\n'\n" +
                           "if command -v mawk >/dev/null; then exec mawk -W interactive" + awk_args +
                           "; else exec awk" + awk_args + "; fi\n");
  }

  // The script is passed to /bin/sh as an argument, so the file needs no execute permission.
  std::vector<std::string> command() const { return {"/bin/sh", dir_ + "/worker.sh"}; }
  const std::string& dir() const { return dir_; }
  std::string seen() const { return read("seen"); }
  void write(const std::string& name, const std::string& content) const { test_support::write_file(scratch_ / name, content); }
  std::string read(const std::string& name) const { return test_support::read_file(scratch_ / name); }

 private:
  // Must stay declared before dir_, whose initializer reads the path from it; members are
  // initialized in declaration order.
  test_support::ScratchDir scratch_{"pelmora-pool-"};
  std::string dir_ = scratch_.path().string();
};

// The timing of 1.5 and the deadline "soft" are there to be overwritten: the tests expect "hard"
// and a different time, which shows that the pool puts in its own values.
const std::string kGoodReply =
    R"({"packed":"P","kind":"K","decision":{"version":"v","optimizer_ms":1.5,"deadline":"soft"}})";

// Startup is in seconds and bounds the wait for the ready frame; 15 leaves room for a slow
// machine, while the test of a silent worker passes 0.2.
ProcessOptions with_command(std::vector<std::string> command, double startup = 15) {
  ProcessOptions options;
  options.command = std::move(command);
  options.startup_timeout = startup;
  return options;
}

// Leaves command unset, so the pool builds the command line itself from the executable and the
// memory budget.
ProcessOptions real_workers(std::int64_t memory_mb = 1024) {
  ProcessOptions options;
  options.executable = testing::executable_path();
  options.memory_mb = Json(memory_mb);
  return options;
}

// The budget is in milliseconds: budget(60'000) allows a minute, and budget(0) has run out as soon
// as the request is made.
router::Options budget(double ms) {
  router::Options options;
  options.budget_ms = ms;
  return options;
}

// Children of this process whose command line holds `marker` (by default
// the worker mode switch).
std::vector<pid_t> worker_children(std::string_view marker = "--optimizer-worker") {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    // Entries such as "self" or "meminfo" give 0 from atoi and are skipped, which leaves the
    // numeric process directories.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat_file("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat_file, line);
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the last one is sought. In "12 (a) b) S 7 ..." the search from the right ends after "b",
    // and the state S and parent 7 follow.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    // A zombie is already dead and merely waits to be reaped, so it does not count as a worker and
    // is no use as a target for a signal.
    if (parent != ::getpid() || state == "Z") continue;
    std::ifstream cmdline("/proc/" + std::string(entry->d_name) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // Arguments in cmdline are separated by NUL bytes, so a marker is found only inside a single
    // argument; one containing a space between two arguments would not match.
    if (args.find(marker) != std::string::npos) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// Builds an array of n objects that differ in id and cycle through four owners, so there is plenty
// of repetition to pack. For example i = 5 gives id 5 and owner team-1, and n = 0 gives "[]".
std::string json_records(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) +
           R"(,"state":"running","zone":"eu-west-1b","owner":"team-)" + std::to_string(i % 4) + "\"}";
  }
  return out + "]";
}

std::string log_text(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // The seconds run from 10 to 59 and then start again, so they keep two digits: i = 49 gives 59
    // and i = 50 gives 10. The served time cycles from 3 to 19 ms.
    out += "2024-03-01 10:00:" + std::to_string(10 + i % 50) + " INFO request " + std::to_string(i) +
           " served in " + std::to_string(3 + i % 17) + " ms\n";
  }
  return out;
}

// A pool result is either a proven encoding of the text or the text itself
// with a reason; never a failure dressed as a success.
void expect_sound(const std::string& text, const router::Result& result) {
  // Without a kind the packed text has to be the input, byte for byte.
  if (!result.kind) {
    EXPECT_EQ(result.packed, text);
    return;
  }
  const Json restored = standalone::codec::decode(core::strict_loads(result.packed), 4'000'000);
  // Kinds that begin with json_ are compared as parsed values, since spacing may be lost in
  // packing. For the others the decoded string must equal the input exactly.
  if (result.kind->starts_with("json_")) {
    EXPECT_EQ(restored, core::strict_loads(text)) << *result.kind;
  } else {
    // A failed ASSERT leaves only this helper, so the calling test carries on; the check is needed
    // before as_string is used on the value.
    ASSERT_TRUE(restored.is_string());
    EXPECT_EQ(restored.as_string(), text) << *result.kind;
  }
}

// ---- Construction -----------------------------------------------------------------

TEST(ProcessPoolConstruction, WorkerCountThenMemoryBudget) {
  struct Case {
    Json workers;
    Json memory_mb;
    const char* message;  // nullptr: accepted
  };
  // The count must be an integer from 1 to 8, so true, 2.0 and "2" are refused along with 0 and 9.
  // Memory runs from 256 to 8192, with both ends accepted. The row with 0 workers and 1 MB breaks
  // both rules and expects the message about the count, which fixes the order of the checks.
  const Case cases[] = {
      {Json(0), Json(1024), "Invalid optimizer worker count"},
      {Json(9), Json(1024), "Invalid optimizer worker count"},
      {Json(true), Json(1024), "Invalid optimizer worker count"},
      {Json(2.0), Json(1024), "Invalid optimizer worker count"},
      {Json("2"), Json(1024), "Invalid optimizer worker count"},
      {Json(0), Json(1), "Invalid optimizer worker count"},
      {Json(1), Json(255), "Invalid worker memory budget"},
      {Json(1), Json(8193), "Invalid worker memory budget"},
      {Json(1), Json(true), "Invalid worker memory budget"},
      {Json(1), Json(256), nullptr},
      {Json(8), Json(8192), nullptr},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.memory_mb = c.memory_mb;
    options.executable = "/usr/bin/true";
    try {
      ProcessOptimizer pool(c.workers, options);
      // Reached only when the constructor accepted the pair, so a row that carries a message fails
      // here.
      EXPECT_EQ(c.message, nullptr) << core::dumps(c.workers);
      EXPECT_EQ(pool.snapshot().at("workers").as_int(), 0);  // nothing started
    } catch (const core::InvalidValue& e) {
      // Guards the comparison below, which needs a real string; a row meant to be accepted fails
      // here with the text of the exception.
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Reads command() from pools that are never started, so the paths need not exist. Each set of
// options is copied from an earlier one, which shows what a single change does to the command
// line.
TEST(ProcessPoolConstruction, DefaultCommand) {
  ProcessOptions plain;
  plain.executable = "/opt/pelmora/pelmora";
  plain.memory_mb = Json(512);
  EXPECT_EQ(ProcessOptimizer(1, plain).command(),
            (std::vector<std::string>{"/opt/pelmora/pelmora", "--optimizer-worker", "--memory-mb", "512"}));

  ProcessOptions native = plain;
  native.native_library = "/lib/accel.so";
  native.native_sha256 = "ab12";
  EXPECT_EQ(ProcessOptimizer(1, native).command(),
            (std::vector<std::string>{"/opt/pelmora/pelmora", "--optimizer-worker", "--memory-mb", "512",
                                      "--native-library", "/lib/accel.so", "--native-sha256", "ab12"}));

  ProcessOptions given = native;
  // A given command is used exactly as it stands: neither the memory budget nor the library
  // switches set on the copied options are added to it.
  given.command = std::vector<std::string>{"/bin/worker", "-x"};
  EXPECT_EQ(ProcessOptimizer(1, given).command(), (std::vector<std::string>{"/bin/worker", "-x"}));

  ProcessOptions empty = native;  // an empty list: the default, without the library
  empty.command = std::vector<std::string>{};
  EXPECT_EQ(ProcessOptimizer(1, empty).command(),
            (std::vector<std::string>{"/opt/pelmora/pelmora", "--optimizer-worker", "--memory-mb", "512"}));

  // Without an executable the pool starts the program that hosts it.
  EXPECT_EQ(fs::path(ProcessOptimizer(1).command().front()), fs::read_symlink("/proc/self/exe"));
}

// ---- With the real worker ---------------------------------------------------------

TEST(ProcessPool, OptimizesInWarmWorkers) {
  ProcessOptimizer pool(2, real_workers());
  // Returns once both workers have reported ready, so the snapshot below can be compared at once
  // without polling.
  pool.start();
  EXPECT_EQ(core::dumps(Json(pool.snapshot())),
            R"({"completed":0,"deadlines":0,"busy":0,"crashes":0,"replacements":0,"workers":2,"ready":2})");

  const std::string text = json_records(100);
  const router::Result result = pool.optimize(text, budget(60'000));
  ASSERT_TRUE(result.kind) << core::dumps(Json(result.decision));
  expect_sound(text, result);
  EXPECT_EQ(result.decision.at("deadline").as_string(), "hard");
  EXPECT_EQ(result.decision.at("selected").as_string(), *result.kind);
  const std::vector<std::string> names = member_names(result.decision);
  // The worker's own order is kept here. When the pool has to add the two names itself they come
  // the other way round, deadline before optimizer_ms, as the reply holding only "a" shows in a
  // later test.
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"optimizer_ms", "deadline"}));

  // Two calls at once each get a worker of their own.
  std::vector<std::thread> callers;
  std::atomic<int> chosen{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      const std::string t = i ? log_text(150) : json_records(80);
      const router::Result r = pool.optimize(t, budget(60'000));
      expect_sound(t, r);
      if (r.kind) ++chosen;
    });
  }
  for (std::thread& t : callers) t.join();
  // Counts the first call and the two simultaneous ones. A call that found no free worker is
  // counted under busy, so the sum reaches 3 whichever way the two threads fell.
  EXPECT_GE(stat(pool, "completed") + stat(pool, "busy"), 3);

  pool.close();
  EXPECT_EQ(stat(pool, "workers"), 0);
  EXPECT_EQ(stat(pool, "ready"), 0);
  // A closed pool still answers in the usual form instead of throwing, so a caller racing with
  // shutdown needs no special handling.
  EXPECT_EQ(pool.optimize("after close").decision.at("reason").as_string(), "worker_busy");
  pool.close();  // again: no harm
}

TEST(ProcessPool, StartFailuresCloseThePool) {
  {
    // Passed as a ready-made command, the 255 escapes the pool's own check of memory_mb. The
    // worker itself refuses it and exits before sending a ready frame, which start sees as the end
    // of the stream.
    std::vector<std::string> command = {testing::executable_path(), "--optimizer-worker", "--memory-mb", "255"};
    ProcessOptimizer pool(2, with_command(command));
    try {
      pool.start();
      FAIL() << "a worker with a refused budget came up";
    } catch (const EndOfStream& e) {
      EXPECT_STREQ(e.what(), "optimizer exited");
    }
    EXPECT_EQ(stat(pool, "workers"), 0);
    EXPECT_EQ(pool.optimize("x").decision.at("reason").as_string(), "worker_busy");
  }
  {
    StandIn talker("{}");
    // Three valid JSON values that come close to the ready frame: a false flag, an extra member,
    // and an array. Start must accept nothing but the exact object.
    for (const char* first : {"{\\\"ready\\\":false}", "{\\\"ready\\\":true,\\\"x\\\":1}", "[true]"}) {
      // The frame sits inside double quotes for the shell, hence the escaped quotes in the list
      // above. The sleep keeps the process alive, so the failure comes from what it said and not
      // from its exit.
      talker.write("worker.sh", std::string("printf '%s\\n' \"") + first + "\"\nexec sleep 30\n");
      ProcessOptimizer pool(2, with_command(talker.command()));
      try {
        pool.start();
        FAIL() << "a worker without the ready frame came up: " << first;
      } catch (const core::InvalidValue& e) {
        EXPECT_STREQ(e.what(), "optimizer did not become ready");
      }
      EXPECT_EQ(pool.snapshot().at("workers").as_int(), 0);
    }
    talker.write("worker.sh", "printf 'hello\\n'\nexec sleep 30\n");
    ProcessOptimizer pool(1, with_command(talker.command()));
    EXPECT_THROW(pool.start(), core::InvalidValue);  // not JSON at all
    EXPECT_EQ(pool.snapshot().at("workers").as_int(), 0);
  }
  {
    StandIn mute("{}");
    mute.write("worker.sh", "exec sleep 30\n");
    // This worker runs but stays silent, so only the startup limit of 0.2 seconds can end the
    // wait.
    ProcessOptimizer pool(1, with_command(mute.command(), 0.2));
    EXPECT_THROW(pool.start(), Timeout);
    EXPECT_EQ(stat(pool, "workers"), 0);
  }
  // Building the pool succeeds even though the program does not exist; the error appears when
  // start tries to run it.
  ProcessOptimizer missing(1, with_command({"/nonexistent/pelmora-worker"}));
  EXPECT_THROW(missing.start(), core::IoFailure);
  EXPECT_EQ(stat(missing, "workers"), 0);
}

// ---- Pool rules with stand-in workers ---------------------------------------------------

TEST(ProcessPool, NoQueueing) {
  // The worker answers once the test lets it: the second request is turned
  // away while the first still holds the only worker, not queued behind it.
  StandIn slow(kGoodReply, R"(BEGIN { getline r < (dir "/reply") } )"
                           R"({ while (system("test -e '" dir "/go'") != 0) system("sleep 0.02"); print r; fflush() })");
  ProcessOptimizer pool(1, with_command(slow.command()));
  pool.start();
  std::atomic<bool> first_done{false};
  std::thread holder([&] {
    EXPECT_EQ(pool.optimize("first", budget(60'000)).kind, "K");
    first_done = true;
  });
  // The second call must not be made before the first one holds the worker, or it could take the
  // worker itself and wait for a file not yet written.
  ASSERT_TRUE(eventually([&] { return stat(pool, "ready") == 0; }));
  const router::Result busy = pool.optimize("second", budget(10'000));
  // Read before go is written: the second call has returned while the first is still running,
  // which a queue would not allow.
  EXPECT_FALSE(first_done.load());
  // Releases the worker ahead of the remaining checks, so the join below can finish whatever they
  // report.
  slow.write("go", "");
  EXPECT_EQ(busy.packed, "second");
  EXPECT_FALSE(busy.kind);
  EXPECT_EQ(core::dumps(Json(busy.decision)), R"({"deadline":"hard","reason":"worker_busy","billed_savings":null})");
  EXPECT_EQ(stat(pool, "busy"), 1);
  holder.join();
  // The worker is counted as completed and ready again by the time optimize returns, so no polling
  // is needed after the join.
  EXPECT_EQ(stat(pool, "completed"), 1);
  EXPECT_EQ(stat(pool, "ready"), 1);
}

TEST(ProcessPool, SuccessKeepsTheRecordOrderWithPoolTiming) {
  StandIn worker(kGoodReply);
  ProcessOptimizer pool(1, with_command(worker.command()));
  pool.start();
  const router::Result result = pool.optimize("text", budget(10'000));
  EXPECT_EQ(result.packed, "P");
  EXPECT_EQ(result.kind, "K");
  EXPECT_EQ(member_names(result.decision), (std::vector<std::string>{"version", "optimizer_ms", "deadline"}));
  EXPECT_EQ(result.decision.at("deadline").as_string(), "hard");
  // The pool reports its own measurement in place of the worker's 1.5, while the name keeps its
  // position in the record.
  EXPECT_NE(result.decision.at("optimizer_ms").to_double(), 1.5);

  worker.write("reply", R"({"packed":"Q","decision":{"a":1}})");
  // The stand-in read its reply file once; a fresh pool reads the new one.
  ProcessOptimizer second(1, with_command(worker.command()));
  second.start();
  const router::Result no_kind = second.optimize("text", budget(10'000));
  EXPECT_EQ(no_kind.packed, "Q");
  EXPECT_FALSE(no_kind.kind);  // a missing kind is no kind
  // With neither name in the reply, the pool appends both after the worker's own members.
  EXPECT_EQ(member_names(no_kind.decision), (std::vector<std::string>{"a", "deadline", "optimizer_ms"}));
}

TEST(ProcessPool, RequestFrameCarriesSortedDisabledAndTheOptions) {
  StandIn worker(kGoodReply);
  ProcessOptimizer pool(1, with_command(worker.command()));
  pool.start();
  router::Options options = budget(10'000);
  // Listed out of order on purpose; the frame below must carry them sorted.
  options.disabled = {"json_table", "dictionary", "line_runs"};
  options.fidelity = "byte_exact";
  pool.optimize("caf\xC3\xA9", options);
  const Json frame = core::loads(worker.seen());
  EXPECT_EQ(frame.at("text").as_string(), "caf\xC3\xA9");
  // The two UTF-8 bytes travel as one ASCII escape. The parsed comparison above would pass for raw
  // bytes too, so this one looks at the line itself.
  EXPECT_NE(worker.seen().find(R"("text":"caf\u00e9")"), std::string::npos);
  EXPECT_EQ(core::dumps(frame.at("options").at("disabled")), R"(["dictionary","json_table","line_runs"])");
  EXPECT_EQ(frame.at("options").at("fidelity").as_string(), "byte_exact");
  // Ties the sender to the receiver: an option the router writes but the worker's list lacks fails
  // here by name.
  for (const auto& [name, value] : frame.at("options").as_object()) {
    EXPECT_NE(std::find(std::begin(worker::OPTION_NAMES), std::end(worker::OPTION_NAMES), name),
              std::end(worker::OPTION_NAMES))
        << name;
  }
}

TEST(ProcessPool, FrameOfMaxFrameIsSentOneByteMoreIsRefusedHere) {
  StandIn worker(kGoodReply);
  ProcessOptimizer pool(1, with_command(worker.command()));
  pool.start();
  const std::string text(900'000, 'a');
  // Pads the frame through a protected value. The letter b needs no escaping, so each one adds
  // exactly one byte, and with padding 0 the empty string and its quotes are already counted.
  const auto options_with = [&](std::size_t padding) {
    router::Options options = budget(60'000);
    options.protected_values = {std::string(padding, 'b')};
    return options;
  };
  const auto frame_size = [&](std::size_t padding) {
    return worker::frame(Json::object({{"text", Json(text)},
                                       {"options", Json(router::options_to_json(options_with(padding)))}}))
        .size();
  };
  // If the unpadded frame were 10 bytes short of the maximum, padding would be 10 and the frame
  // would land exactly on it. The assertion below stops the test should a byte of padding ever
  // stop being a byte of frame.
  const std::size_t padding = MAX_FRAME - frame_size(0);
  ASSERT_EQ(frame_size(padding), MAX_FRAME);

  const router::Result refused = pool.optimize(text, options_with(padding + 1));
  EXPECT_EQ(refused.packed, text);
  EXPECT_EQ(core::dumps(Json(refused.decision)), R"({"deadline":"hard","reason":"size_limit","billed_savings":null})");
  // Nothing was written to the worker, so the size was checked before the request went out, and
  // the worker stays ready for the next call.
  EXPECT_EQ(worker.seen(), "");
  EXPECT_EQ(core::dumps(Json(pool.snapshot())),
            R"({"completed":0,"deadlines":0,"busy":0,"crashes":0,"replacements":0,"workers":1,"ready":1})");

  EXPECT_EQ(pool.optimize(text, options_with(padding)).packed, "P");
  // The seen file holds the line with its line end, so the newline counts towards the limit.
  EXPECT_EQ(worker.seen().size(), MAX_FRAME);
  EXPECT_EQ(stat(pool, "completed"), 1);
}

// Input the worker would refuse is answered without touching a worker.
TEST(ProcessPool, RefusedInputNeverCostsAWorker) {
  StandIn worker(kGoodReply);
  ProcessOptimizer pool(1, with_command(worker.command()));
  pool.start();
  // One byte over the input limit is answered as an ordinary result with the text unchanged,
  // unlike the two inputs below, which throw.
  const std::string big(worker::INPUT_LIMIT + 1, 'a');
  const router::Result result = pool.optimize(big, budget(10'000));
  EXPECT_EQ(result.packed, big);
  EXPECT_EQ(result.decision.at("reason").as_string(), "size_limit");

  std::string lone = "text ";
  // A lone surrogate cannot be part of valid text, so the call throws instead of returning the
  // text with a reason.
  core::text::append(lone, 0xDC80);
  EXPECT_THROW(pool.optimize(lone), core::InvalidValue);
  router::Options bad;
  bad.fidelity = "lossy_code";
  EXPECT_THROW(pool.optimize("text", bad), core::InvalidValue);

  // Checked after all three refusals together: no request line was sent and no counter moved.
  EXPECT_EQ(worker.seen(), "");
  EXPECT_EQ(core::dumps(Json(pool.snapshot())),
            R"({"completed":0,"deadlines":0,"busy":0,"crashes":0,"replacements":0,"workers":1,"ready":1})");
  // The limit itself is still accepted, so the bound is inclusive.
  EXPECT_EQ(pool.optimize(std::string(worker::INPUT_LIMIT, 'a'), budget(10'000)).packed, "P");
}

TEST(ProcessPool, DeadlinesKillAndReplace) {
  StandIn slow(kGoodReply,
               R"(BEGIN { getline r < (dir "/reply") } { system("sleep 2"); print r; fflush() })");
  // The worker needs 2 seconds for a reply. A budget of 0 has expired from the start, and 150 ms
  // runs out while the pool waits; both must end in the same record and the same counters.
  for (const double ms : {0.0, 150.0}) {
    ProcessOptimizer pool(1, with_command(slow.command()));
    pool.start();
    const router::Result result = pool.optimize("text", budget(ms));
    EXPECT_EQ(result.packed, "text");
    EXPECT_FALSE(result.kind);
    // The fallback record gains optimizer_ms at its end because a worker was engaged; answers
    // given without one, such as worker_busy, have no timing.
    EXPECT_EQ(member_names(result.decision),
              (std::vector<std::string>{"deadline", "reason", "billed_savings", "optimizer_ms"}));
    EXPECT_EQ(result.decision.at("reason").as_string(), "hard_deadline_exceeded");
    EXPECT_EQ(stat(pool, "deadlines"), 1);
    // The late worker cannot be reused, as its reply might be taken for the answer to the next
    // request. Its replacement starts in the background, so both counters are polled.
    EXPECT_TRUE(eventually([&] { return stat(pool, "replacements") == 1 && stat(pool, "ready") == 1; }));
    EXPECT_EQ(stat(pool, "workers"), 1);
  }
}

TEST(ProcessPool, WorkerFaultsGiveWorkerFailedAndAFreshWorker) {
  struct Case {
    const char* name;
    std::string reply;
    std::string program;
  };
  const std::string answer = StandIn::kAnswer;
  // The first six rows send a bad reply from a healthy worker; the last four misbehave through
  // their program. In the kill row, system starts a shell whose parent is awk, so $PPID names the
  // worker itself. These programs act only when a request line arrives, so start succeeds and so
  // does the replacement.
  const Case cases[] = {
      {"error reply", R"({"error":"optimization_failed"})", answer},
      {"kind is a number", R"({"packed":"P","kind":3,"decision":{}})", answer},
      {"packed missing", R"({"kind":null,"decision":{}})", answer},
      {"packed not a string", R"({"packed":7,"decision":{}})", answer},
      {"not an object", "[1,2]", answer},
      {"not JSON", "{\"packed\":", answer},
      {"two lines at once", kGoodReply, R"(BEGIN { getline r < (dir "/reply") } { print r "\n" r; fflush() })"},
      {"exits mid-request", kGoodReply, "{ exit 1 }"},
      {"killed mid-request", kGoodReply, R"({ system("kill -9 $PPID") })"},
      {"reply over the frame limit", kGoodReply, R"({ system("sh " dir "/huge.sh") })"},
  };
  for (const Case& c : cases) {
    StandIn worker(c.reply, c.program);
    ProcessOptimizer pool(1, with_command(worker.command()));
    pool.start();
    const router::Result result = pool.optimize("the text", budget(10'000));
    EXPECT_EQ(result.packed, "the text") << c.name;
    EXPECT_FALSE(result.kind) << c.name;
    EXPECT_EQ(result.decision.at("reason").as_string(), "worker_failed") << c.name;
    EXPECT_TRUE(result.decision.contains("optimizer_ms")) << c.name;
    // Each fault counts as one crash even where the process was alive and only its reply was bad,
    // since the worker is replaced either way.
    EXPECT_EQ(stat(pool, "crashes"), 1) << c.name;
    EXPECT_EQ(stat(pool, "completed"), 0) << c.name;
    EXPECT_TRUE(eventually([&] { return stat(pool, "replacements") == 1 && stat(pool, "ready") == 1; })) << c.name;
  }
}

TEST(ProcessPool, ReplyWithoutADecisionCountsTwiceAndKeepsTheWorker) {
  StandIn worker(R"({"packed":"P","kind":null})");
  ProcessOptimizer pool(1, with_command(worker.command()));
  pool.start();
  const router::Result result = pool.optimize("text", budget(10'000));
  EXPECT_EQ(result.packed, "text");
  EXPECT_EQ(result.decision.at("reason").as_string(), "worker_failed");
  // The frame itself was sound, so the request counts as completed and the worker stays. The
  // missing decision then makes the answer a failure and adds one crash, with no replacement.
  EXPECT_EQ(core::dumps(Json(pool.snapshot())),
            R"({"completed":1,"deadlines":0,"busy":0,"crashes":1,"replacements":0,"workers":1,"ready":1})");
}

// A reply that arrives while the request is still being written is a framing
// fault; the request is larger than the pipe so the write cannot finish.
TEST(ProcessPool, ReplyBeforeTheRequestIsSentIsAFramingFault) {
  StandIn eager(kGoodReply);
  // The reply waits for the first byte of the request, so it cannot travel
  // with the ready line, yet comes while most of the request is unsent.
  eager.write("worker.sh", "printf '{\"ready\":true}\\n'\ndd bs=1 count=1 status=none >/dev/null\ncat \"" +
                               eager.dir() + "/reply\"\nexec sleep 30\n");
  ProcessOptimizer pool(1, with_command(eager.command()));
  pool.start();
  // A Linux pipe holds 64 KiB by default, and the worker reads a single byte before it replies, so
  // most of this text is still unsent when the reply comes.
  const std::string text(500'000, 'x');
  const router::Result result = pool.optimize(text, budget(10'000));
  EXPECT_EQ(result.decision.at("reason").as_string(), "worker_failed");
  EXPECT_EQ(stat(pool, "crashes"), 1);
}

// A worker gets its two pipes and /dev/null as standard error, nothing else
// of ours, and a session of its own.
TEST(ProcessPool, ChildrenStartAloneInTheirOwnSession) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  StandIn sleeper(kGoodReply);
  // The odd duration doubles as a marker: it appears on the command line of sleep and lets the
  // test find this child among the others.
  sleeper.write("worker.sh", "printf '{\"ready\":true}\\n'\nexec sleep 31.25\n");
  ProcessOptimizer pool(1, with_command(sleeper.command()));
  pool.start();
  ::close(leaked);
  std::vector<pid_t> children;
  // The ready line goes out before the shell turns into sleep, so for a moment the marker is not
  // yet on the command line.
  ASSERT_TRUE(eventually([&] {
    children = worker_children("31.25");
    return children.size() == 1;
  }));
  const std::string proc = "/proc/" + std::to_string(children[0]);
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator(proc + "/fd")) fds.push_back(entry.path().filename().string());
  std::sort(fds.begin(), fds.end());
  // The descriptor opened above was inheritable and still open during start, so a fourth entry
  // here would mean it had reached the child.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fs::read_symlink(proc + "/fd/2"), "/dev/null");
  // A session whose id equals the pid is one the process leads itself.
  EXPECT_EQ(::getsid(children[0]), children[0]);
  EXPECT_NE(::getsid(children[0]), ::getsid(0));
}

// Writing into the pipe of a worker that is gone reports a broken pipe; the
// server is never stopped by SIGPIPE.
TEST(ProcessPool, DeadWorkersPipeIsAnErrorNotASignal) {
  struct sigaction previous {};
  struct sigaction deflt {};
  // Restores the default action, under which a write to a broken pipe would end this process. If
  // SIGPIPE were ignored already, the test would prove nothing about the pool.
  deflt.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &deflt, &previous);
  StandIn quitter(kGoodReply);
  // Closes standard input but stays alive for a second, so the pipe has no reader although the
  // process still exists.
  quitter.write("worker.sh", "printf '{\"ready\":true}\\n'\nexec 0<&-\nexec sleep 1\n");
  ProcessOptimizer pool(1, with_command(quitter.command()));
  pool.start();
  // The text is larger than the pipe's buffer, so the write cannot finish before the worker drops
  // its end, whichever of the two is quicker.
  const router::Result result = pool.optimize(std::string(300'000, 'y'), budget(10'000));
  EXPECT_EQ(result.decision.at("reason").as_string(), "worker_failed");
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ProcessPool, FailedRespawnsAreRetriedUntilAWorkerComesUp) {
  StandIn worker(kGoodReply, R"({ exit 1 })");
  const std::string flag = worker.dir() + "/flag";
  worker.write("flag", "");
  const std::string body = worker.read("worker.sh");
  // The script comes up only while the flag file exists and otherwise exits before the ready line,
  // so the test can switch respawning off and on.
  worker.write("worker.sh", "[ -e \"" + flag + "\" ] || exit 3\n" + body);
  ProcessOptimizer pool(1, with_command(worker.command()));
  pool.start();
  // Removed only after start, when the first worker has passed the check; from here on each new
  // launch fails.
  fs::remove(flag);
  EXPECT_EQ(pool.optimize("text", budget(10'000)).decision.at("reason").as_string(), "worker_failed");
  // The death and at least two failed respawns are counted; the pool is
  // empty but keeps trying.
  EXPECT_TRUE(eventually([&] { return stat(pool, "crashes") >= 3; }));
  EXPECT_EQ(stat(pool, "workers"), 0);
  // With no worker at all, a caller gets the same answer as when all are taken, and without
  // waiting for the retries.
  EXPECT_EQ(pool.optimize("text").decision.at("reason").as_string(), "worker_busy");
  worker.write("flag", "");
  // Replacements is 1 although several launches were tried: only one that came up counts, and the
  // failed ones went to crashes.
  EXPECT_TRUE(eventually([&] { return stat(pool, "replacements") == 1 && stat(pool, "ready") == 1; }));
}

TEST(ProcessPool, CloseStopsAReplacementUnderWay) {
  StandIn worker(kGoodReply, R"({ exit 1 })");
  const std::string flag = worker.dir() + "/flag";
  worker.write("flag", "");
  const std::string body = worker.read("worker.sh");
  worker.write("worker.sh", "[ -e \"" + flag + "\" ] || exit 3\n" + body);
  const auto before = std::chrono::steady_clock::now();
  {
    ProcessOptimizer pool(1, with_command(worker.command()));
    pool.start();
    fs::remove(flag);
    pool.optimize("text", budget(10'000));
    // One crash is the worker's death and the second a failed launch, so the pool is known to be
    // retrying when close is called.
    ASSERT_TRUE(eventually([&] { return stat(pool, "crashes") >= 2; }));
    pool.close();
    const JsonObject closed = pool.snapshot();
    // With the flag back, a launch made after close would succeed. The pause that follows gives
    // such a launch time to show up in the counters.
    worker.write("flag", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stat(pool, "replacements"), 0);
    EXPECT_EQ(stat(pool, "workers"), 0);
    EXPECT_EQ(stat(pool, "crashes"), closed.at("crashes").as_int());
  }
  // Measured after the inner block, so the time for the pool's destructor is included; a close
  // that waited out long retries would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

// ---- Reliability: the real worker under faults -----------------------------------------

TEST(ProcessPoolReliability, KilledWorkersOversizedInputAndBusyCallsNeverLoseASlot) {
  ProcessOptimizer pool(2, real_workers());
  pool.start();
  // Mixes texts that can be packed with one over the input limit and one too short to gain, so
  // refusals and faults overlap with real work.
  const std::vector<std::string> texts = {json_records(70), log_text(120), std::string(worker::INPUT_LIMIT + 1, 'z'),
                                          "short text", json_records(110)};
  std::atomic<bool> stop{false};
  std::atomic<int> kills{0};
  std::thread killer([&] {
    std::mt19937 random(7);
    while (!stop) {
      // Waits 40 to 99 ms between kills. The seed is fixed, but which worker is hit, and in what
      // state, still depends on timing.
      std::this_thread::sleep_for(std::chrono::milliseconds(40 + random() % 60));
      const std::vector<pid_t> children = worker_children();
      // Counts only signals that were delivered; a worker may be gone between the listing and the
      // kill.
      if (!children.empty() && ::kill(children[random() % children.size()], SIGKILL) == 0) ++kills;
    }
  });
  std::vector<std::thread> callers;
  // Four callers share two workers, so some calls are bound to meet a full pool.
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < 15; ++i) {
        // Callers start at different texts and step through the list: caller 1 takes 1, 2, 3, 4, 0
        // and so on, and 15 rounds use each of the five texts three times.
        const std::string& text = texts[(c + i) % texts.size()];
        const router::Result result = pool.optimize(text, budget(20'000));
        expect_sound(text, result);
        if (!result.kind) {
          const std::string reason = result.decision.at("reason").as_string();
          // The complete set of reasons allowed here: pool conditions, the size refusal, and the
          // router's own verdict that packing does not pay.
          EXPECT_TRUE(reason == "worker_busy" || reason == "worker_failed" || reason == "hard_deadline_exceeded" ||
                      reason == "size_limit" || reason == "no_net_token_gain" ||
                      reason == "serialization_expansion")
              << reason;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  for (std::thread& t : callers) t.join();
  stop = true;
  killer.join();
  // Without a single kill the rest of the test would pass without having tried anything.
  EXPECT_GT(kills.load(), 0);
  // Every slot comes back, and the pool still optimizes.
  ASSERT_TRUE(eventually([&] { return stat(pool, "workers") == 2 && stat(pool, "ready") == 2; }, 60))
      << core::dumps(Json(pool.snapshot()));
  // A worker killed while idle just before the killer stopped is found only
  // on its next use, which answers "worker_failed" and replaces it; at most
  // one such use per slot.
  const std::string text = json_records(100);
  std::optional<router::Result> after;
  // Two slots may each hold a dead idle worker, so up to two attempts can fail and the third must
  // meet a live one.
  for (int attempt = 0; attempt <= 2; ++attempt) {
    // Waits on each pass, because a failed attempt leaves a slot empty until its replacement is
    // ready.
    ASSERT_TRUE(eventually([&] { return stat(pool, "workers") == 2 && stat(pool, "ready") == 2; }, 60))
        << core::dumps(Json(pool.snapshot()));
    after = pool.optimize(text, budget(60'000));
    expect_sound(text, *after);
    if (after->kind || after->decision.at("reason").as_string() != "worker_failed") break;
  }
  EXPECT_TRUE(after->kind) << core::dumps(Json(after->decision));
}

TEST(ProcessPoolReliability, AddressSpaceExhaustionCostsOneWorker) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime cannot report an exhausted address space (its
  // report needs memory too and it stalls), so here the hard deadline ends
  // the worker.
  ProcessOptimizer pool(1, real_workers(256));
#else
  // A hard limit below the budget wins: 128 MiB, well under what this
  // request needs, and the worker dies of it at once.
  ProcessOptimizer pool(1, with_command({"/bin/sh", "-c",
                                         "ulimit -v 131072 && exec '" + testing::executable_path() +
                                             "' --optimizer-worker --memory-mb 256"}));
#endif
  pool.start();
  // Half a million array items: the parsed value and each candidate's copies
  // of it take far more than the text's megabyte.
  std::string heavy = "[0";
  while (heavy.size() < worker::INPUT_LIMIT - 2) heavy += ",0";
  // The loop adds two characters at a time and stops at two or one below the limit, so with the
  // bracket the text ends at or just under it and is not refused for its size.
  heavy += "]";
  router::Options options = budget(10'000);
  // Raised to the same limit, so the text also fits the option's own bound and really reaches the
  // worker.
  options.max_bytes = static_cast<std::int64_t>(worker::INPUT_LIMIT);
  const router::Result result = pool.optimize(heavy, options);
  EXPECT_FALSE(result.kind);
  EXPECT_EQ(result.packed, heavy);
  const std::string reason = result.decision.at("reason").as_string();
  EXPECT_TRUE(reason == "worker_failed" || reason == "hard_deadline_exceeded") << reason;
  // The failure is counted once, under whichever of the two causes ended the worker, never under
  // both.
  EXPECT_EQ(stat(pool, "crashes") + stat(pool, "deadlines"), 1);
  ASSERT_TRUE(eventually([&] { return stat(pool, "ready") == 1; }, 60));
  EXPECT_EQ(stat(pool, "replacements"), 1);
  // An ordinary request must succeed in the replacement, which runs under the same memory limit:
  // the limit stops the heavy text, not normal work.
  const std::string text = json_records(100);
  const router::Result after = pool.optimize(text, budget(60'000));
  EXPECT_TRUE(after.kind);
  expect_sound(text, after);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::process
