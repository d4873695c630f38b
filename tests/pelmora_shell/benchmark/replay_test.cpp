/*
 * Replays small hand-made agent sessions and checks the counters, the encodings and the temporary
 * store that result. Helpers parse JSON into shared messages, wrap them as recorded requests and
 * build a Replay whose flags switch its passes on. session() takes a whole list, while
 * session_from() pulls requests through one callback and asks another whether to stop. The checks
 * set the recorded `without` arm against the `with` or recovery arm. A Replay has a folder on disk
 * that goes away on close() or destruction, so tests that check for its removal save the path
 * first.
 */
#include "pelmora_shell/benchmark/replay.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "pelmora_shell/benchmark/evidence.hpp"

namespace {

namespace core = brindlecoast::core;
namespace bench = pelmora_shell::benchmark;
using bench::Message;
using core::Json;

// The parsed value is const behind a shared pointer, so several requests can repeat the same
// history without one of them changing it for the others.
Message message(const std::string& json) { return std::make_shared<const Json>(core::loads(json)); }

// `total` is the whole prompt and includes `read`, the part served from the cache. A total of
// 40100 with 39000 read leaves 1100 newly written.
bench::Recorded request(std::vector<Message> items, std::int64_t total, std::int64_t read,
                        std::optional<std::string> model = "claude-sonnet-4-6", double write = bench::WRITE_1H) {
  bench::Recorded r;
  r.agent = "claude";
  r.field = "messages";
  r.items = std::move(items);
  r.model = std::move(model);
  r.total = total;
  r.read = read;
  r.write = write;
  return r;
}

// The flags are passed on in a different order: `standard` comes first here and last in the
// constructor. They are plain bools, so a swap would compile without complaint.
bench::Replay replay(bool standard = false, bool code_on = false, bool recovery = false) {
  // A budget no loaded machine reaches, so the engines' choices never depend
  // on how fast this run is.
  return bench::Replay(brindlecoast::service::tuning::resolve(), brindlecoast::service::patterns::resolve(), code_on,
                       60'000, recovery, standard);
}

// std::get wants the exact stored type and throws on another, so these two helpers also pin which
// counters are integers and which are doubles.
std::int64_t whole(const bench::Counters& c, const char* name) { return std::get<std::int64_t>(c.get(name)); }
double real(const bench::Counters& c, const char* name) { return std::get<double>(c.get(name)); }

TEST(ReplaySession, FirstRequestIsAFullWriteOfTheRecordedTotal) {
  bench::Replay r = replay();
  const Message hello = message(R"({"role":"user","content":"hello"})");
  for (const auto& [model, priced] : {std::pair<const char*, bool>{"x-unpriced", false}, {"claude-sonnet-4-6", true}}) {
    const auto [counters, encodings] = r.session({request({hello}, 5310, 0, std::string(model))});
    EXPECT_EQ(whole(counters, "without_written"), 5310);
    EXPECT_EQ(whole(counters, "with_written"), 5310);
    // The write multiplier doubles the tokens: 5310 x 2 = 10620.
    EXPECT_EQ(real(counters, "without_weighted"), 10620.0);
    EXPECT_EQ(whole(counters, "requests"), 1);
    EXPECT_EQ(whole(counters, "standard_replayed"), 0);
    EXPECT_EQ(whole(counters, "cold_requests"), 1);  // nothing read from the cache
    if (priced) {
      // 10620 weighted tokens at 3 dollars a million come to 0.03186.
      EXPECT_DOUBLE_EQ(real(counters, "without_usd"), 0.03186);
      EXPECT_EQ(whole(counters, "without_unpriced"), 0);
    } else {
      // Without a list price the whole total is counted as unpriced, and the dollar key is left
      // out rather than written as zero.
      EXPECT_EQ(whole(counters, "without_unpriced"), 5310);
      EXPECT_EQ(core::dumps(counters.to_json()).find("without_usd"), std::string::npos);
    }
    EXPECT_TRUE(encodings.empty());
  }
  // No requests give an empty object, not a set of zero counters.
  const auto [none, no_encodings] = r.session({});
  EXPECT_EQ(core::dumps(none.to_json()), "{}");
  EXPECT_TRUE(no_encodings.empty());
}

TEST(ReplaySession, WarmRequestsReadThePreviousPrefixAndNothingCarriesOver) {
  const Message a = message(R"({"role":"user","content":"please read the file"})");
  const Message b = message(R"({"role":"assistant","content":"reading it now"})");
  const Message c = message(R"({"role":"user","content":"thanks, now fix it"})");
  bench::Sizer sizer;
  const std::int64_t sa = sizer.size(a), sb = sizer.size(b), sc = sizer.size(c);
  // Part of each recorded total that the messages don't account for. It makes a full write cost
  // 1000 + sa rather than sa alone.
  const std::int64_t overhead = 1000;
  const std::vector<bench::Recorded> session = {
      request({a}, overhead + sa, 0),
      request({a, b, c}, overhead + sa + sb + sc, overhead + sa),
      // The agent dropped its history: shorter than before, and cold.
      request({c}, overhead + sc, 0),
  };
  bench::Replay r = replay();
  for (int round = 0; round < 2; ++round) {  // a second session starts from nothing
    const auto [counters, encodings] = r.session(session);
    EXPECT_EQ(whole(counters, "without_read"), overhead + sa);
    // One term per request: the first writes everything, the second only the two messages after
    // the prefix it reads, and the third reads nothing, so it pays for the overhead again.
    EXPECT_EQ(whole(counters, "without_written"), (overhead + sa) + (sb + sc) + (overhead + sc));
    EXPECT_EQ(whole(counters, "cold_requests"), 2);
    EXPECT_EQ(whole(counters, "requests"), 3);
    EXPECT_EQ(core::dumps(counters.to_json()).find("pelmora_misses"), std::string::npos);
    // With the engine pass off the `with` arm is the recorded list.
    for (const char* suffix : {"_read", "_written", "_unpriced"}) {
      EXPECT_EQ(whole(counters, (std::string("with") + suffix).c_str()),
                whole(counters, (std::string("without") + suffix).c_str()));
    }
  }
}

TEST(ReplaySession, EnginePassCompressesLargeToolOutput) {
  std::string rows;
  for (int i = 0; i < 300; ++i) {
    if (i) rows += ",";
    rows += R"({"id":)" + std::to_string(i) + R"(,"name":"item_)" + std::to_string(i) + R"(","status":"active","owner":"team-a"})";
  }
  const Message ask = message(R"({"role":"user","content":"list them"})");
  const Message call =
      message(R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"list","input":{}}]})");
  // Built from values instead of parsed text, because the rows are full of quotes that would need
  // escaping inside a JSON literal.
  const Message result = std::make_shared<const Json>(Json::object(
      {{"role", Json("user")},
       {"content", Json::array({Json::object({{"type", Json("tool_result")}, {"tool_use_id", Json("t1")},
                                              {"content", Json("[" + rows + "]")}})})}}));
  const Message more = message(R"({"role":"assistant","content":"there are 300"})");
  const Message thanks = message(R"({"role":"user","content":"thanks"})");
  const std::vector<bench::Recorded> session = {request({ask, call, result}, 40'000, 0),
                                                request({ask, call, result, more, thanks}, 40'100, 39'000)};
  std::string first_run;
  for (int run = 0; run < 2; ++run) {
    bench::Replay r = replay(true, true);
    const auto [counters, encodings] = r.session(session);
    EXPECT_EQ(whole(counters, "standard_replayed"), 2);
    EXPECT_LT(whole(counters, "with_written"), whole(counters, "without_written"));
    EXPECT_FALSE(encodings.empty());
    // The same fixture replayed afresh gives the same bytes.
    const std::string text = core::dumps(Json::array({counters.to_json(), encodings.to_json()}));
    if (run == 0) first_run = text;
    else EXPECT_EQ(text, first_run);
  }
}

TEST(ReplaySession, StopsBetweenRequestsWhenAsked) {
  const Message a = message(R"({"role":"user","content":"a"})");
  bench::Replay r = replay();
  int asked = 0;
  // The callback answers false the first time and true the second, which ends the session by
  // exception instead of returning partial counters.
  EXPECT_THROW(r.session({request({a}, 10, 0), request({a}, 10, 10), request({a}, 10, 10)},
                         [&] { return ++asked == 2; }),
               bench::Interrupted);
  EXPECT_EQ(asked, 2);  // asked before each request, and the second was not replayed
  const std::filesystem::path folder = r.tmp();
  r.close();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(ReplaySession, AStreamedSessionIsReadNoFurtherThanItsLookAhead) {
  std::vector<bench::Recorded> session;
  std::vector<Message> history;
  for (int i = 0; i < 100; ++i) {
    history.push_back(message(R"({"role":"user","content":"step )" + std::to_string(i) + R"( of the fix_ledger_)" +
                              std::to_string(i) + R"( work"})"));
    // Each request reads exactly the total of the one before: for i = 3 the total is 1060 and 1040
    // is read, leaving 20 new tokens. The history is passed by value, so later pushes don't reach
    // requests already stored.
    session.push_back(request(history, 1000 + 20 * i, i ? 1000 + 20 * (i - 1) : 0));
    history.push_back(message(R"({"role":"assistant","content":"done with step )" + std::to_string(i) + R"("})"));
  }
  // Without the recovery arm nothing looks ahead; with it, the evidence
  // the agent relied on reads the requests that follow.
  for (const auto& [recovery, ahead] : {std::pair<bool, std::size_t>{false, 0}, {true, bench::FUTURE_REQUESTS}}) {
    bench::Replay r = replay(false, true, recovery);
    std::size_t pulled = 0;
    std::size_t replayed = 0;
    std::size_t most = 0;
    const auto streamed = r.session_from(
        [&]() -> std::optional<bench::Recorded> {
          if (pulled == session.size()) return std::nullopt;
          return session[pulled++];
        },
        [&] {
          // The increment happens after the subtraction, so the request about to be replayed
          // counts as pulled but not yet replayed. With no look-ahead that gives 1 - 0 = 1.
          most = std::max(most, pulled - replayed++);
          return false;
        });
    EXPECT_EQ(replayed, session.size()) << recovery;
    // An exact match, so reading too little ahead fails as well as reading too much.
    EXPECT_EQ(most, 1 + ahead) << recovery;
    // The same counters as the session handed over whole.
    const auto whole_session = replay(false, true, recovery).session(session);
    EXPECT_EQ(core::dumps(streamed.first.to_json()), core::dumps(whole_session.first.to_json())) << recovery;
  }
}

// `id` has to match the id of the tool_use block in the assistant message before it, "t1" in the
// test below. Results travel in a user message, as in Anthropic's message format.
Message tool_result(const std::string& id, const std::string& text) {
  return std::make_shared<const Json>(Json::object(
      {{"role", Json("user")},
       {"content", Json::array({Json::object({{"type", Json("tool_result")}, {"tool_use_id", Json(id)},
                                              {"content", Json(text)}})})}}));
}

Message said(const std::string& text) {
  return std::make_shared<const Json>(Json::object(
      {{"role", Json("assistant")},
       {"content", Json::array({Json::object({{"type", Json("text")}, {"text", Json(text)}})})}}));
}

// A long, repetitive build log: the recovery arm hides most of it.
std::string build_log() {
  std::string log;
  for (int i = 0; i < 400; ++i) {
    // The counter makes each line unique while the module name repeats every seven: i = 8 gives
    // "[8/400] compiling module_1 ok".
    log += "[" + std::to_string(i) + "/400] compiling module_" + std::to_string(i % 7) + " ok\n";
  }
  return log;
}

TEST(ReplayRecovery, HiddenOutputNobodyUsedIsNeverFetched) {
  const Message ask = message(R"({"role":"user","content":"build it"})");
  const Message call =
      message(R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make"}}]})");
  const Message log = tool_result("t1", build_log());
  // None of the later turns repeats anything specific from the log. That is what keeps the fetch
  // count at zero, so don't quote a log line in them.
  const Message answer = said("Looks fine.");
  const Message next = message(R"({"role":"user","content":"go on"})");
  const Message later = said("done");
  const Message last = message(R"({"role":"user","content":"thanks"})");
  const std::vector<bench::Recorded> session = {
      request({ask, call, log}, 20'000, 0),
      request({ask, call, log, answer, next}, 20'100, 19'000),
      request({ask, call, log, answer, next, later, last}, 20'200, 19'500),
  };
  bench::Replay r = replay(false, true, true);
  ASSERT_TRUE(r.recovery_on());
  EXPECT_TRUE(r.grant());
  const std::filesystem::path before = r.tmp();
  const auto [counters, encodings] = r.session(session);
  EXPECT_NE(r.tmp(), before);  // each session has a store of its own
  EXPECT_FALSE(std::filesystem::exists(before));
  EXPECT_GE(whole(counters, "recovery_hidden_outputs"), 1);
  EXPECT_EQ(whole(counters, "recovery_fetches"), 0);
  EXPECT_LT(whole(counters, "recovery_written"), whole(counters, "without_written"));
  EXPECT_EQ(whole(counters, "requests"), 3);
}

TEST(ReplayStore, OnePrivateFolderWhileOpenNoneAfter) {
  std::filesystem::path first;
  std::filesystem::path second;
  {
    bench::Replay r = replay();
    first = r.tmp();
    struct stat info {};
    ASSERT_EQ(::stat(first.c_str(), &info), 0);
    // The mask drops the file type bits, leaving owner-only access to compare.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(first / "replay.db"));
    // Opening the store again moves to a new folder and deletes the old one, so a path saved
    // earlier goes stale.
    r._open_store();
    second = r.tmp();
    EXPECT_NE(first, second);
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(second));
    r.close();
    EXPECT_FALSE(std::filesystem::exists(second));
    r.close();  // again: nothing
  }
  // Stays open while another Replay is destroyed, to show that the destructor removes its own
  // folder and not its neighbour's.
  bench::Replay kept = replay();
  const std::filesystem::path third = kept.tmp();
  { bench::Replay moved_out = replay(); second = moved_out.tmp(); }
  EXPECT_FALSE(std::filesystem::exists(second));  // the destructor closes
  EXPECT_TRUE(std::filesystem::exists(third));
}

}  // namespace
