// Usage meter reporting against the fake account service: what a post
// carries, how the watermark moves on every kind of answer, and that a
// backlog reaches the service exactly once whatever fails in between.

#include "pelmora_shell/supervisor/reporting.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/clients.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "support/environment.hpp"
#include "support/fake_account/fake_account.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::supervisor {
namespace {

namespace core = brindlecoast::core;
namespace service = brindlecoast::service;
using core::Json;
using core::JsonObject;
using test_support::FakeAccount;
using test_support::FakeReply;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using test_support::write_file;

// One row of the requests table. An empty `finished` is a request still running and is stored as
// NULL. The tests fill the fields by position, so {1200.5, 1201.0, "m", 10} is a complete request
// of model m with 10 input tokens and zero for the other counts.
struct Req {
  double started;
  std::optional<double> finished;
  std::optional<std::string> model = std::nullopt;
  std::int64_t input = 0;
  std::int64_t cached = 0;
  std::int64_t output = 0;
  std::int64_t saved = 0;
  std::optional<std::string> transforms = std::nullopt;
  std::string state = "complete";
};

// The reporter tells refusals apart by this type as well as by the status, so the tests vary both.
Json error_body(const char* type) { return Json::object({{"error", Json::object({{"type", type}})}}); }

// An answer with a status the service also uses but no JSON body, as something between client and
// service might give. It carries no error type for the reporter to go by.
FakeReply html(int status) {
  FakeReply reply;
  reply.status = status;
  reply.headers = {{"content-type", "text/html"}};
  reply.chunks = {{"<html>portal</html>"}};
  return reply;
}

// A state folder with its key file, tenant file and local database beside a
// fake account service.
class Reporting : public testing::Test {
 protected:
  Reporting()
      : key_env_("PELMORA_KEY_FILE", (dir_ / "pilot.key").string()),
        home_env_("PELMORA_HOME", dir_.path().string()),
        gateway_("PELMORA_GATEWAY", account_.url()) {
    // The newline is there on purpose: the key is sent as "K", without it.
    write_file(dir_ / "pilot.key", "K\n");
    write_file(dir_ / "tenant", "T");
  }

  // Writes the rows in one transaction and closes the store before a report opens the database.
  // The store is opened so that missing tables are made, which is why a call with no rows is still
  // useful: it leaves an empty database. Ids count on from one call to the next (r0, r1 and so
  // on), so a test may insert several times.
  void insert(const std::vector<Req>& rows) {
    service::storage::Store store("sqlite:///" + database().string(), "", true, "", service::storage_modules());
    store.tx([&](service::sql::Connection& c) {
      for (const Req& row : rows) {
        service::sql::Params params{{"id", "r" + std::to_string(serial_++)}, {"started", row.started},
                                    {"state", row.state}, {"input", row.input}, {"cached", row.cached},
                                    {"output", row.output}, {"saved", row.saved}};
        params.set("finished", row.finished ? service::sql::Value(*row.finished) : service::sql::Value());
        params.set("model", row.model ? service::sql::Value(*row.model) : service::sql::Value());
        params.set("transforms", row.transforms ? service::sql::Value(*row.transforms) : service::sql::Value());
        c.execute("INSERT INTO requests (id, tenant, started, finished, state, model, input_tokens, cached_tokens, "
                  "output_tokens, local_saved_tokens, transforms, estimated_tokens, reserved_cost) VALUES (:id, "
                  "'local', :started, :finished, :state, :model, :input, :cached, :output, :saved, :transforms, 0, 0)",
                  params);
      }
    });
    store.close();
  }

  std::filesystem::path database() const { return dir_ / "local.sqlite"; }
  MeterState state() const { return read_meter_state(dir_ / "meter.state"); }
  std::shared_ptr<Supervisor> make() const { return Supervisor::create({.home = dir_.path()}); }

  // Event ids in the order they arrived, with repeats kept. Posts that were answered with a
  // failure are included, which is what makes a resend visible.
  std::vector<std::string> posted_ids() const {
    std::vector<std::string> ids;
    for (const auto& request : account_.requests_to("/meter")) {
      const Json body = core::loads(request.body);
      for (const Json& event : body.at("events").as_array()) {
        ids.push_back(event.at("id").as_string());
      }
    }
    return ids;
  }

  // Rows of `windows` windows, one request each, finishing one after another.
  void backlog(int windows) {
    // Window w starts at 6000 + 600 * w and its request finishes two seconds later, so w = 47
    // gives a finish of 34202. Input is 100 + w, which makes the windows differ in content too.
    std::vector<Req> rows;
    for (int w = 0; w < windows; ++w) {
      const double start = 6000.0 + 600.0 * w;
      rows.push_back({start + 1, start + 2, "m", 100 + w, 10, 5, 3});
    }
    insert(rows);
  }

  // The order of these members matters: the environment values are made from the folder's path and
  // the service's URL, so both must be constructed first. On the way out the variables go before
  // the folder and service they point to.
  ScratchDir dir_;
  FakeAccount account_;
  ScopedEnv key_env_;
  ScopedEnv home_env_;
  ScopedEnv gateway_;
  int serial_ = 0;
};

TEST_F(Reporting, PostsOneEventPerWindowWithTheKeyTheClientAndStampedIds) {
  // A request belongs to the window it started in: 1200.5 and 1799.9 both fall in 1200 to 1800,
  // although the second finishes at 1805. The pending row has no finish and is left out, so the
  // event has 2 requests and 4000 + 10 input tokens. Its id joins the tenant, the window start and
  // the latest finish in milliseconds.
  insert({{1200.5, 1201.0, "claude-x", 4000, 3000, 100, 1000, R"(["compaction_v1","json_table"])"},
          {1799.9, 1805.0, std::nullopt, 10},
          {1850.0, std::nullopt, "m", 5, 0, 0, 0, std::nullopt, "pending"}});
  const auto session = make();
  EXPECT_EQ(session->report_meters(), 1);
  const auto posts = account_.requests_to("/meter");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("x-pelmora-key"), "K");
  EXPECT_EQ(posts[0].header("x-pelmora-client"), clients::describe());
  EXPECT_EQ(posts[0].header("content-type"), "application/json");
  // The body in the wire form of Python's default JSON text.
  EXPECT_NE(posts[0].body.find("{\"events\": [{\"id\": \"T.1200.1805000\", \"payload\": {\"window_start\": 1200, "
                               "\"window\": \"10m\", \"requests\": 2, \"input_tokens\": 4010"),
            std::string::npos)
      << posts[0].body;
  // The watermark is the latest finish sent, the third field the largest stamp used, and the empty
  // last one says that no batch waits to be sent again.
  EXPECT_EQ(state(), (MeterState{1805.0, 0, 1805000, std::nullopt}));
  EXPECT_EQ(test_support::read_file(dir_ / "meter.state"),
            R"({"finished": 1805.0, "started": 0.0, "ms": 1805000, "retry": null})");
  // Nothing new: no post.
  EXPECT_EQ(session->report_meters(), 0);
  EXPECT_EQ(account_.requests_to("/meter").size(), 1u);
  // New input is what the cache didn't cover: 4010 - 3000.
  EXPECT_EQ(account_.booked().at("T.1200.1805000").new_input_tokens, 1010);
}

TEST_F(Reporting, AFailedPostIsSentAgainWithTheSameIdsOnce) {
  insert({{1200.5, 1201.0, "claude-x", 4000, 3000}, {1799.9, 1805.0, std::nullopt, 10}});
  account_.script("/meter", FakeReply::json(503, error_body("unavailable")));
  const auto session = make();
  EXPECT_THROW(session->report_meters(), core::Error);
  // The watermark stays at 0 and the retry point records the last finish of the failed batch. The
  // next call ends its batch at that same point, which gives the same window the same stamp and
  // hence the same id, even if newer rows have come in since.
  EXPECT_EQ(state(), (MeterState{0, 0, 0, 1805.0}));
  EXPECT_EQ(session->report_meters(), 1);
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"T.1200.1805000", "T.1200.1805000"}));
  EXPECT_EQ(account_.booked().size(), 1u);
  EXPECT_EQ(state(), (MeterState{1805.0, 0, 1805000, std::nullopt}));
}

TEST_F(Reporting, SendsNothingWithoutAUsableKeyOrTenantOrWhileAnotherReportHoldsTheLock) {
  insert({{1200.5, 1201.0, "m", 10}});
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> tenant;
    bool hold_lock;
  };
  // The key with a line break inside would begin a second header line, and the tenant with a blank
  // can't be part of an event id; both count as unusable, just like a missing file.
  const Case cases[] = {
      {"no key", std::nullopt, "T", false},
      {"blank key", " \n", "T", false},
      {"header injection", "a\r\nx-evil: 1", "T", false},
      {"no tenant", "K", std::nullopt, false},
      {"tenant unfit for an id", "K", "a b", false},
      {"lock held by another process", "K", "T", true},
  };
  for (const Case& c : cases) {
    // Both files are removed first, so a case without a key or tenant doesn't find the one of the
    // case before.
    std::filesystem::remove(dir_ / "pilot.key");
    std::filesystem::remove(dir_ / "tenant");
    if (c.key) write_file(dir_ / "pilot.key", *c.key);
    if (c.tenant) write_file(dir_ / "tenant", *c.tenant);
    // flock() locks belong to the open file, not to the process, so a descriptor opened here shuts
    // out the reporter's own one just as another process would. It is opened in all cases but
    // locked in one, and closing it at the end of the pass lets go of the lock.
    core::Descriptor other(::open((dir_ / "meter.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (c.hold_lock) {
      ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
    }
    const auto session = make();
    EXPECT_EQ(session->report_meters(), 0) << c.name;
    // An attempt that sends nothing still leaves its time behind, but no state file.
    EXPECT_GT(session->last_meter_attempt(), 0) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "meter.state")) << c.name;
  }
  EXPECT_TRUE(account_.requests().empty());
}

TEST_F(Reporting, AKeyNeverGoesInTheClearToAnotherHost) {
  insert({{1200.5, 1201.0, "m", 10}});
  // A plain HTTP gateway on an address reserved for documentation, which is not this machine. It
  // replaces the fixture's gateway until the test ends. The call fails as a lost post does,
  // leaving a retry point and no watermark.
  const ScopedEnv elsewhere("PELMORA_GATEWAY", "http://192.0.2.1:" + std::to_string(account_.port()));
  EXPECT_THROW(make()->report_meters(1), core::Error);
  EXPECT_EQ(state().retry, 1201.0);
  // The fake listens on a loopback port that another test of a parallel run
  // may have taken for free a moment before and still knock at; what must
  // never arrive is the meter post or the key.
  for (const auto& request : account_.requests()) {
    EXPECT_NE(request.target.rfind("/meter", 0), 0U) << request.method << " " << request.target;
    EXPECT_TRUE(request.header("x-pelmora-key").empty()) << request.method << " " << request.target;
  }
}

TEST_F(Reporting, EachAnswerMovesTheWatermarkAsItShould) {
  // Two batches: 48 windows, then one more.
  backlog(49);
  // The finish of the last row in each batch: 34202 for window 47 and 34802 for window 48.
  const double first_high = 6000.0 + 600.0 * 47 + 2;
  const double last_high = 6000.0 + 600.0 * 48 + 2;
  struct Case {
    const char* name;
    FakeReply reply;
    bool throws;
    int result;
    MeterState after;
  };
  // Each scripted reply answers one post; later posts get the fake's normal answer. After a final
  // refusal the 48 windows are passed over and the second batch is accepted, so the result is 1
  // and the watermark 34802. After the other answers the call ends at the first batch. A 201 is
  // neither a success nor an exception: nothing is counted, and the batch is kept for a retry.
  const Case cases[] = {
      // The service's own refusals are final: the batch is skipped.
      {"400 invalid_meter_batch", FakeReply::json(400, error_body("invalid_meter_batch")), false, 1,
       {last_high, 0, static_cast<std::int64_t>(last_high * 1000), std::nullopt}},
      {"409 meter_id_collision", FakeReply::json(409, error_body("meter_id_collision")), false, 1,
       {last_high, 0, static_cast<std::int64_t>(last_high * 1000), std::nullopt}},
      // A 400 of something in between is retried, as is any other failure.
      {"400 from a portal", html(400), true, 0, {0, 0, 0, first_high}},
      {"409 without the service's type", FakeReply::json(409, error_body("conflict")), true, 0, {0, 0, 0, first_high}},
      {"201", FakeReply::json(201, Json::object()), false, 0, {0, 0, 0, first_high}},
      {"429", FakeReply::json(429, error_body("rate_limited")), true, 0, {0, 0, 0, first_high}},
  };
  for (const Case& c : cases) {
    // Each case has to begin from the initial state, or the watermark of the one before would
    // leave it no rows to send.
    std::filesystem::remove(dir_ / "meter.state");
    account_.script("/meter", c.reply);
    int result = -1;
    bool threw = false;
    try {
      result = make()->report_meters();
    } catch (const core::Error&) {
      threw = true;
    }
    EXPECT_EQ(threw, c.throws) << c.name;
    if (!threw) {
      EXPECT_EQ(result, c.result) << c.name;
    }
    EXPECT_EQ(state(), c.after) << c.name;
  }
}

TEST_F(Reporting, AFailureAfterAnAcceptedBatchEndsTheCallWithItsCount) {
  backlog(49);
  // Positions count from zero, so the second post fails. Throwing here would hide the 48 events
  // already accepted; the failure shows in the retry point alone. When the first batch fails, the
  // call throws instead.
  account_.script_at("/meter", 1, FakeReply::json(500, error_body("boom")));
  EXPECT_EQ(make()->report_meters(), 48);
  EXPECT_EQ(state().retry, 6000.0 + 600.0 * 48 + 2);
}

// The marker holds the status of the last refusal: 401, then 403 in its place. It doesn't stop
// later reports, or the final call could never succeed and remove it.
TEST_F(Reporting, TheRefusedKeyMarkerFollowsTheServicesLastWord) {
  insert({{1200.5, 1201.0, "m", 10}});
  account_.script("/meter", FakeReply::json(401, error_body("invalid_api_key_or_scope")));
  EXPECT_THROW(make()->report_meters(), core::Error);
  EXPECT_EQ(test_support::read_file(dir_ / "key.unlinked"), "401");
  EXPECT_TRUE(make()->summary().unlinked);
  account_.script("/meter", FakeReply::json(403, error_body("tenant_inactive")));
  EXPECT_THROW(make()->report_meters(), core::Error);
  EXPECT_EQ(test_support::read_file(dir_ / "key.unlinked"), "403");
  EXPECT_EQ(make()->report_meters(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "key.unlinked"));
}

TEST_F(Reporting, EveryFaultAtEveryPositionOfAThreeBatchBacklogEndsWithEachRowCountedOnce) {
  struct Fault {
    const char* name;
    FakeReply reply;
    bool skips;
  };
  FakeReply slow = FakeReply::json(200, Json::object({{"accepted", Json::array()}}));
  // Longer than the 0.5 seconds that the calls below allow, so the reporter gives up before the
  // answer begins.
  slow.head_delay_ms = 1500;
  FakeReply reset = FakeReply::json(200, Json::object());
  reset.reset_before_head = true;
  const Fault faults[] = {
      {"503", FakeReply::json(503, error_body("unavailable")), false},
      {"time-out", slow, false},
      {"reset", reset, false},
      {"409", FakeReply::json(409, error_body("meter_id_collision")), true},
      {"400", FakeReply::json(400, error_body("invalid_meter_event")), true},
  };
  backlog(100);
  for (const Fault& fault : faults) {
    for (std::size_t position = 0; position < 3; ++position) {
      const std::string name = std::string(fault.name) + " at " + std::to_string(position);
      // Each fault and position gets its own folder, service and copy of the backlog, so no
      // watermark or booking carries over. The two variables hide the fixture's until the pass
      // ends.
      ScratchDir home;
      FakeAccount account;
      const ScopedEnv key("PELMORA_KEY_FILE", (home / "pilot.key").string());
      const ScopedEnv gateway("PELMORA_GATEWAY", account.url());
      write_file(home / "pilot.key", "K");
      write_file(home / "tenant", "T");
      std::filesystem::copy_file(database(), home / "local.sqlite");
      account.script_at("/meter", position, fault.reply);
      const auto session = Supervisor::create({.home = home.path()});
      int calls = 0;
      while (calls < 10) {
        ++calls;
        try {
          // A result of 0 isn't enough to stop, since a call can accept nothing and still leave a
          // batch to retry. The loop ends when there is also no retry point; the limit of ten
          // turns a reporter that makes no progress into a test failure.
          if (session->report_meters(0.5) == 0 && read_meter_state(home / "meter.state").retry == std::nullopt) break;
        } catch (const core::Error&) {
        }
      }
      EXPECT_LT(calls, 10) << name << ": reporting stalled";
      std::int64_t requests = 0;
      for (const auto& [id, booked] : account.booked()) requests += booked.payload.at("requests").as_int();
      // 48 + 48 + 4 windows of one request each; a skipped batch is lost,
      // nothing is ever counted twice.
      const std::int64_t lost = fault.skips ? (position == 2 ? 4 : 48) : 0;
      EXPECT_EQ(requests, 100 - lost) << name;
      // The watermark reaches the last row, 6000 + 600 * 99 + 2 = 65402, whether a batch was
      // skipped or not.
      EXPECT_EQ(read_meter_state(home / "meter.state").after, 6000.0 + 600.0 * 99 + 2) << name;
    }
  }
}

TEST_F(Reporting, MeterStateReadsEveryDamagedFileAsTheInitialState) {
  const auto path = dir_ / "meter.state";
  struct Case {
    const char* text;
    MeterState expected;
  };
  // A bare number is accepted as well as an object: 1500.5 fills both times and gives a stamp of
  // 1500500. In an object, a number written as a string is read, fields left out stay zero, and a
  // stamp of 1805250.9 loses its fraction. NaN is refused, as no finish time would compare as
  // later than it.
  const Case cases[] = {
      {"true", {}},
      {"false", {}},
      {"null", {}},
      {"[1]", {}},
      {"\"1500\"", {}},
      {"", {}},
      {"{oops", {}},
      {"\xff\xfe", {}},
      {R"({"ms": "a"})", {}},
      {R"({"finished": [1]})", {}},
      {R"({"finished": null})", {}},
      {R"({"finished": NaN})", {}},
      {"1500.5", {1500.5, 1500.5, 1500500, std::nullopt}},
      {" 1800 \n", {1800, 1800, 1800000, std::nullopt}},
      {R"({"finished": 1805.25, "started": 600, "ms": 1805250.9, "retry": 1900.5})", {1805.25, 600, 1805250, 1900.5}},
      {R"({"finished": "12.5", "retry": null})", {12.5, 0, 0, std::nullopt}},
  };
  for (const Case& c : cases) {
    write_file(path, c.text);
    EXPECT_EQ(read_meter_state(path), c.expected) << c.text;
  }
  std::filesystem::remove(path);
  EXPECT_EQ(read_meter_state(path), MeterState{});
  // What is written reads back the same, the watermark to the last bit.
  const MeterState odd{1766170000.1234567, 0.1, 1766170000123, 1766170000.3};
  // Values like 0.1 have no exact binary form, so a text with too few digits would read back as
  // another number and move the watermark slightly.
  save_meter_state(path, odd);
  EXPECT_EQ(read_meter_state(path), odd);
  // Saving must not leave a temporary file beside the state.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(Reporting, AnOlderBoundaryResumesAfterItAndStampsAboveIt) {
  // With the boundary at 1200, the rows starting at 1250 and 1300 share window 1200. The stamp is
  // their latest finish, 1400000, which is above the 1200000 that the old boundary stands for.
  insert({{1100.0, 1150.0, "m", 1}, {1250.0, 1260.0, "m", 2}, {1300.0, 1400.0, "m", 3}});
  write_file(dir_ / "meter.state", "1200");
  EXPECT_EQ(make()->report_meters(), 1);
  // The request that started before the boundary is never reported.
  const auto booked = account_.booked();
  ASSERT_EQ(booked.size(), 1u);
  EXPECT_EQ(booked.begin()->first, "T.1200.1400000");
  EXPECT_EQ(booked.begin()->second.payload.at("requests").as_int(), 2);
}

// The least that the two functions tested below need: `started` picks the window, `_finished`
// gives the order, the cuts and the stamps. Token counts are left out.
JsonObject row(double started, double finished) {
  JsonObject out;
  out.set("started", started);
  out.set("_finished", finished);
  return out;
}

TEST(MeterChunks, CutAtTheBatchSizeAndTheRetryPointButNeverBetweenTies) {
  auto sizes = [](const std::vector<std::vector<JsonObject>>& chunks) {
    std::vector<std::size_t> out;
    for (const auto& chunk : chunks) out.push_back(chunk.size());
    return out;
  };
  std::vector<JsonObject> spread;
  // Fifty windows of one row each, finishing a second apart, so the cut after 48 comes from the
  // window limit.
  for (int w = 0; w < 50; ++w) spread.push_back(row(600.0 * w, 100000.0 + w));
  EXPECT_EQ(sizes(meter_chunks(spread, std::nullopt)), (std::vector<std::size_t>{48, 2}));
  // The resend of a batch that failed at row 9 ends there again.
  EXPECT_EQ(sizes(meter_chunks(spread, 100009.0)), (std::vector<std::size_t>{10, 40}));
  // A retry point between two rows takes in those that finished before it: rows 0 to 9 end at
  // 100009, row 10 at 100010.
  EXPECT_EQ(sizes(meter_chunks(spread, 100009.5)), (std::vector<std::size_t>{10, 40}));
  // A retry point outside the page changes nothing.
  EXPECT_EQ(sizes(meter_chunks(spread, 5.0)), (std::vector<std::size_t>{48, 2}));
  // Rows of one finish time travel together, however many windows they span.
  std::vector<JsonObject> tied;
  // All fifty finish together, so the batch goes over 48. The watermark is a finish time, and a
  // cut between equal ones would put the remaining rows at the watermark, where the next report
  // would pass them over.
  for (int w = 0; w < 50; ++w) tied.push_back(row(600.0 * w, 100000.0));
  tied.push_back(row(600.0 * 60, 100001.0));
  EXPECT_EQ(sizes(meter_chunks(tied, std::nullopt)), (std::vector<std::size_t>{50, 1}));
  EXPECT_TRUE(meter_chunks({}, std::nullopt).empty());
}

TEST(MeterEvents, StampEachWindowAboveTheLastStampUsed) {
  // Starts of 100 and 200 share window 0, whose latest finish of 701.0 gives stamp 701000; the
  // start of 650 falls in window 600 with stamp 700500. Events follow the window start, so the
  // larger stamp comes first here.
  const std::vector<JsonObject> chunk = {row(100.0, 700.25), row(650.0, 700.5), row(200.0, 701.0)};
  const MeterPost post = meter_events(chunk, "T", 0);
  ASSERT_EQ(post.events.size(), 2u);
  EXPECT_EQ(post.events[0].at("id").as_string(), "T.0.701000");
  EXPECT_EQ(post.events[1].at("id").as_string(), "T.600.700500");
  EXPECT_EQ(post.largest_stamp, 701000);
  // Two windows may share a stamp; every stamp is above the stored one.
  const MeterPost later = meter_events(chunk, "T", 900000);
  // Both finishes lie below the stored 900000, so each window takes the next number, 900001. The
  // ids still differ by their window.
  EXPECT_EQ(later.events[0].at("id").as_string(), "T.0.900001");
  EXPECT_EQ(later.events[1].at("id").as_string(), "T.600.900001");
  EXPECT_EQ(later.largest_stamp, 900001);
}

TEST_F(Reporting, DevtoolReportPrintsTheAcceptedCount) {
  insert({{1200.5, 1201.0, "claude-x", 4000, 3000, 100, 1000, R"(["compaction_v1","json_table"])"},
          {1799.9, 1805.0, std::nullopt, 10}});
  // The tool runs as a child process and finds the folder, key and gateway through the variables
  // set by the fixture. The second run prints 0 because the watermark outlives the first in the
  // state file.
  const auto devtool = test_support::built_executable("tests/devtool");
  auto first = test_support::run_process({devtool, "sup", "report"});
  EXPECT_EQ(first.out, "1\n") << first.err;
  auto again = test_support::run_process({devtool, "sup", "report"});
  EXPECT_EQ(again.out, "0\n") << again.err;
  auto windows = test_support::run_process({devtool, "sup", "meter-windows"});
  const Json parsed = core::loads(windows.out);
  ASSERT_EQ(parsed.size(), 1u) << windows.out;
  // A window is still listed after it was reported, as a pair of its start and its figures.
  EXPECT_EQ(parsed.at(0).at(0).as_int(), 1200);
  EXPECT_EQ(parsed.at(0).at(1).at("requests").as_int(), 2);
}

}  // namespace
}  // namespace pelmora_shell::supervisor

namespace pelmora_shell::supervisor {
namespace {

TEST_F(Reporting, ConcurrentReportsWhileRowsArriveBookEachRequestOnce) {
  // Makes the database and its tables before the reporters start.
  insert({});
  std::atomic<bool> done{false};
  auto reporter = [&] {
    // A supervisor of its own, as a tray and a session each hold one; the
    // lock file keeps their reports apart.
    const auto session = make();
    while (!done.load()) {
      try {
        session->report_meters(5, std::nullopt, 0);
      } catch (const core::Error&) {
      }
    }
  };
  std::thread first(reporter);
  std::thread second(reporter);
  std::int64_t input = 0;
  for (int round = 0; round < 50; ++round) {
    // Each round finishes later than the last, across a few windows.
    std::vector<Req> rows;
    for (int i = 0; i < 3; ++i) {
      // Rounds start 250 seconds apart, so a window of 600 gets rows from several rounds and may
      // be reported in parts. Round 0 finishes by 6012.002 and round 1 begins finishing at 6260,
      // so new rows always land after a watermark already reached. Rows finishing earlier than
      // that would be missed.
      const double started = 6000.0 + 250.0 * round + i;
      rows.push_back({started, started + 10 + i * 0.001, "m", 100 + round, 0, 1, 1});
      input += 100 + round;
    }
    insert(rows);
  }
  done = true;
  first.join();
  second.join();
  // The reporters may stop before they see the last rows, so one more report runs once both have
  // ended.
  make()->report_meters(5, std::nullopt, 0);
  std::int64_t requests = 0;
  std::int64_t booked_input = 0;
  for (const auto& [id, booked] : account_.booked()) {
    requests += booked.payload.at("requests").as_int();
    booked_input += booked.new_input_tokens;
  }
  // Fifty rounds of three rows. A lost row would make this too small, one booked twice too large;
  // the input sum checks the same for the tokens.
  EXPECT_EQ(requests, 150);
  EXPECT_EQ(booked_input, input);
}

}  // namespace
}  // namespace pelmora_shell::supervisor
