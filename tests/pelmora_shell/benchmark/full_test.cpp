// The replay's `full` arm (the agent's shipped default: compaction, then the
// engine as its profile says) and the fetches the recovery and full arms
// charge where the agent relied on text they hid or compacted away.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "pelmora_shell/benchmark/replay.hpp"

namespace {

namespace core = brindlecoast::core;
namespace bench = pelmora_shell::benchmark;
using bench::Message;
using core::Json;

Message json_message(Json value) { return std::make_shared<const Json>(std::move(value)); }

Message user_text(const std::string& text) { return json_message(Json::object({{"role", "user"}, {"content", text}})); }

Message assistant(std::vector<Json> blocks) {
  core::JsonArray content(blocks.begin(), blocks.end());
  return json_message(Json::object({{"role", "assistant"}, {"content", Json(std::move(content))}}));
}

Json text_block(const std::string& text) { return Json::object({{"type", "text"}, {"text", text}}); }

Json tool_use(const std::string& id, const std::string& command) {
  return Json::object(
      {{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", Json::object({{"command", command}})}});
}

Message tool_result(const std::string& id, const std::string& text) {
  return json_message(Json::object(
      {{"role", "user"},
       {"content", Json::array({Json::object({{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}})})}}));
}

// A Claude Code session as the reader rebuilds it: every request re-sends
// the same message objects and appends the agent's answer and what the tool
// returned; the provider's figures grow with the history.
struct Session {
  std::vector<bench::Recorded> requests;
  bench::Messages history;
  std::int64_t overhead = 3000;
  std::optional<double> t;

  explicit Session(const std::string& opening) { history.push_back(user_text(opening)); }

  void send(std::optional<double> at = std::nullopt) {
    bench::Recorded r;
    r.agent = "claude";
    r.field = "messages";
    r.items = history;
    r.model = "claude-sonnet-4-6";
    r.t = at;
    bench::Sizer sizer;
    r.total = overhead + sizer.sum(history);
    r.read = requests.empty() ? 0 : r.total - 500;  // warm after the first
    r.write = bench::WRITE_5M;
    requests.push_back(std::move(r));
  }
  void add(Message m) { history.push_back(std::move(m)); }
};

// A build log of 400 lines that recovery mode hides whole: every line is
// common, and the one unit it names appears three times, so it is no rare
// term worth keeping in view.
std::string build_log(int turn) {
  std::mt19937 random(static_cast<unsigned>(turn));
  std::set<int> unit_lines;
  while (unit_lines.size() < 3) unit_lines.insert(static_cast<int>(random() % 400));
  std::string log;
  for (int k = 0; k < 400; ++k) {
    if (k) log += "\n";
    log += "[" + std::to_string(k) + "/400] ";
    log += unit_lines.contains(k) ? "linking vendor/libzz_" + std::to_string(turn) + "_core.o ok"
                                  : "compiling module_" + std::to_string(k % 7) + " ok";
  }
  return log;
}

// `turns` builds; when `mention`, every fifth answer names the unit that the
// log of two turns before linked (a term nothing else in the session holds).
Session builds(int turns, bool mention) {
  Session s("build everything");
  for (int i = 0; i < turns; ++i) {
    s.send();
    std::vector<Json> blocks;
    if (mention && i % 5 == 2 && i > 2) {
      blocks.push_back(text_block("The link step of vendor/libzz_" + std::to_string(i - 2) + "_core.o looks odd."));
    }
    blocks.push_back(tool_use("t" + std::to_string(i), "make all_" + std::to_string(i)));
    s.add(assistant(std::move(blocks)));
    s.add(tool_result("t" + std::to_string(i), build_log(i)));
  }
  return s;
}

bench::Replay replay(bool recovery = false, std::optional<bench::Profiles> profiles = std::nullopt,
                     std::optional<std::string> compaction = std::nullopt, bool standard = false) {
  return bench::Replay(brindlecoast::service::tuning::resolve(), brindlecoast::service::patterns::resolve(), true,
                       60'000, recovery, standard, std::move(profiles), std::move(compaction));
}

bench::Profile profile(std::optional<core::JsonObject> compaction, bool engine, bool code, bool recovery) {
  bench::Profile p;
  p.compaction = std::move(compaction);
  p.engine = engine;
  p.code = code;
  p.recovery = recovery;
  return p;
}

bench::Profiles both(const bench::Profile& p) { return bench::Profiles{p, p}; }

std::int64_t whole(const bench::Counters& c, const std::string& name) { return std::get<std::int64_t>(c.get(name)); }

std::string bytes_of(const std::pair<bench::Counters, bench::Counters>& result) {
  return core::dumps(Json::array({result.first.to_json(), result.second.to_json()}));
}

TEST(ReplayRecovery, AUnitOnlyAHiddenLogNamedCostsOneFetchEachTime) {
  struct Case {
    bool mention;
    std::int64_t fetches;
  };
  // Five answers name a unit of an earlier log: five round trips. Without
  // them the hidden logs are never fetched.
  for (const Case c : {Case{true, 5}, Case{false, 0}}) {
    const Session s = builds(30, c.mention);
    bench::Replay r = replay(true);
    const auto result = r.session(s.requests);
    const bench::Counters& counters = result.first;
    EXPECT_GT(whole(counters, "recovery_hidden_outputs"), 0) << c.mention;
    EXPECT_EQ(whole(counters, "recovery_fetches"), c.fetches) << c.mention;
    EXPECT_LT(whole(counters, "recovery_written"), whole(counters, "without_written"));
    // Future terms only for the requests that showed a new handle.
    EXPECT_GT(r.stats().futures_computed, 0u) << c.mention;
    EXPECT_LT(r.stats().futures_computed, s.requests.size()) << c.mention;
    // Replayed afresh: the same bytes.
    bench::Replay again = replay(true);
    EXPECT_EQ(bytes_of(again.session(s.requests)), bytes_of(result));
  }
}

TEST(ReplayRecovery, FetchedTextIsReadFromTheCacheOnLaterRequests) {
  // The fetches of the mentioning session cost their round trips, and the
  // fetched logs ride along in every later request.
  const Session mentioned = builds(30, true);
  const Session silent = builds(30, false);
  bench::Replay r = replay(true);
  const bench::Counters with_fetches = r.session(mentioned.requests).first;
  const bench::Counters without_fetches = r.session(silent.requests).first;
  EXPECT_GT(whole(with_fetches, "recovery_read"), whole(without_fetches, "recovery_read"));
  EXPECT_GT(whole(with_fetches, "recovery_written"), whole(without_fetches, "recovery_written"));
}

TEST(ReplayFull, FirstRequestIsAFullWriteAndAnEmptySessionReturnsNothing) {
  const Message hello = user_text("hello");
  bench::Recorded r;
  r.agent = "claude";
  r.field = "messages";
  r.items = {hello};
  r.model = "x-unpriced";
  r.total = 5310;
  r.read = 5000;
  r.write = bench::WRITE_1H;
  bench::Replay full = replay(false, bench::shipped_profiles());
  ASSERT_TRUE(full.full_on());
  EXPECT_TRUE(full.grant());
  const auto [counters, encodings] = full.session({r});
  EXPECT_EQ(whole(counters, "full_written"), 5310);
  EXPECT_EQ(whole(counters, "full_read"), 0);
  EXPECT_EQ(whole(counters, "full_unpriced"), 5310);
  EXPECT_EQ(whole(counters, "full_requests"), 1);
  EXPECT_EQ(whole(counters, "full_compactions"), 0);
  EXPECT_TRUE(encodings.empty());

  const std::filesystem::path before = full.tmp();
  const auto [none, no_encodings] = full.session({});
  EXPECT_EQ(core::dumps(none.to_json()), "{}");
  EXPECT_TRUE(no_encodings.empty());
  EXPECT_NE(full.tmp(), before);  // a fresh store all the same
  EXPECT_FALSE(std::filesystem::exists(before));
}

TEST(ReplayFull, WithoutCompactionOrEngineItPricesLikeTheRecordedRequests) {
  Session s = builds(12, true);
  // The same text again in a message object of its own.
  s.add(json_message(*s.history[1]));
  s.send();
  bench::Replay r = replay(false, both(profile(std::nullopt, false, false, false)));
  const bench::Counters counters = r.session(s.requests).first;
  // Each distinct billable text is tokenised once in the session.
  EXPECT_EQ(r.stats().tokenised, s.history.size() - 1);
  EXPECT_EQ(r.stats().requests, s.requests.size());
  for (const char* suffix : {"_read", "_written", "_weighted", "_usd"}) {
    EXPECT_EQ(core::dumps(counters.to_json().at(std::string("full") + suffix)),
              core::dumps(counters.to_json().at(std::string("without") + suffix)))
        << suffix;
  }
  EXPECT_EQ(whole(counters, "full_compactions"), 0);
}

// 60 requests, each after a 10 KB tool result, and a human prompt now and
// then; `t` when the requests carry times.
Session long_session(bool timed, bool mention_early_output) {
  Session s("start on the parser");
  for (int i = 0; i < 60; ++i) {
    s.send(timed ? std::optional<double>(1'700'000'000.0 + 60.0 * i) : std::nullopt);
    std::vector<Json> blocks;
    if (mention_early_output && i == 50) blocks.push_back(text_block("As src/early/first_result_marker.py showed,"));
    blocks.push_back(tool_use("t" + std::to_string(i), "cat part_" + std::to_string(i)));
    s.add(assistant(std::move(blocks)));
    std::string text = i == 1 ? "src/early/first_result_marker.py\n" : "";
    while (text.size() < 10'000) text += "line of part " + std::to_string(i) + " with value " + std::to_string(text.size()) + "\n";
    s.add(tool_result("t" + std::to_string(i), text));
    if (i % 6 == 5) s.add(user_text("now the next part, number " + std::to_string(i)));
  }
  return s;
}

core::JsonObject small_limits() { return bench::parse_limits(Json("soft=20000,hard=40000,pause=0")); }

TEST(ReplayFull, CompactionsAreCountedOncePerNewHead) {
  const Session s = long_session(true, false);
  const std::vector<bench::Recorded> first_50(s.requests.begin(), s.requests.begin() + 50);
  for (const bool engine : {false, true}) {
    bench::Replay r = replay(false, both(profile(small_limits(), engine, engine, engine)));
    const std::int64_t by_50 = whole(r.session(first_50).first, "full_compactions");
    const auto [counters, encodings] = r.session(s.requests);
    const std::int64_t compactions = whole(counters, "full_compactions");
    EXPECT_GT(by_50, 0) << engine;
    EXPECT_LT(by_50, 50) << engine;  // not before the history is long
    // The last ten requests are all sent with a compacted head, yet each
    // compaction must remove at least 20000 estimated tokens (the minimum)
    // of the 4000 or so a request appends (10,000 characters at 2.5 to the
    // token): they hold two more at most.
    EXPECT_GE(compactions, by_50) << engine;
    EXPECT_LE(compactions, by_50 + 2) << engine;
    ASSERT_TRUE(encodings.to_json().as_object().contains("compaction_v1")) << engine;
    EXPECT_GT(encodings.to_json().at("compaction_v1").to_double(), 0) << engine;
    // The full arm sends less than the client did from then on.
    EXPECT_LT(whole(counters, "full_read"), whole(counters, "without_read")) << engine;
    EXPECT_EQ(r.limits(), small_limits());
  }
}

TEST(ReplayFull, TheSameSessionReplayedAfreshGivesTheSameBytes) {
  // Every feature of the shipped Codex profile, with small limits so that
  // compaction, hidden output and fetches all take part.
  bench::Profile every = bench::shipped_profiles().codex;
  every.compaction = small_limits();
  const Session s = builds(40, true);
  std::string first;
  for (int run = 0; run < 2; ++run) {
    bench::Replay r = replay(false, both(every));
    const auto result = r.session(s.requests);
    EXPECT_GT(whole(result.first, "full_compactions"), 0);
    if (run == 0) first = bytes_of(result);
    else EXPECT_EQ(bytes_of(result), first);
  }
}

TEST(ReplayFull, AResultTheAgentNamedAfterItWasCompactedAwayIsFetched) {
  // Without the engine the fetched text stays in the client's history: it
  // is carried, read on the requests that follow.
  const Session named = long_session(true, true);
  const Session silent = long_session(true, false);
  bench::Replay r = replay(false, both(profile(small_limits(), false, false, false)));
  const bench::Counters fetched = r.session(named.requests).first;
  const bench::Counters quiet = r.session(silent.requests).first;
  EXPECT_EQ(whole(fetched, "full_fetches"), 1);
  EXPECT_EQ(whole(quiet, "full_fetches"), 0);
  EXPECT_GT(whole(fetched, "full_written"), whole(quiet, "full_written"));
  EXPECT_GT(whole(fetched, "full_read"), whole(quiet, "full_read"));
}

// A wall clock that moves ten minutes each time it is read.
class Ticking final : public core::Clock {
 public:
  double wall() const noexcept override { return now_ += 600.0; }
  double monotonic() const noexcept override { return now_; }

 private:
  mutable double now_ = 1'700'000'000.0;
};

TEST(ReplayFull, RequestsWithoutATimeAreCompactedAtTheReplaysClock) {
  // Only a soft limit is reached, and only at a human prompt after a pause:
  // with every request at the same instant there is none.
  const Session s = long_session(false, false);
  const auto limits = bench::parse_limits(Json("soft=20000,hard=100000000,pause=300"));
  const core::ManualClock still;
  const Ticking ticking;
  struct Case {
    const core::Clock* clock;
    bool compacts;
  };
  for (const Case c : {Case{&still, false}, Case{&ticking, true}}) {
    bench::Replay r = replay(false, both(profile(limits, false, false, false)));
    r.set_clock(*c.clock);
    const bench::Counters counters = r.session(s.requests).first;
    EXPECT_EQ(whole(counters, "full_compactions") > 0, c.compacts);
  }
}

TEST(ReplayFull, ProfilesAndLimitsComeFromTheConstructorAndTheSessionsAgent) {
  {
    // A compaction value and no profiles: every feature, for both agents.
    bench::Replay r = replay(false, std::nullopt, "soft=250000,hard=600000,pause=300");
    ASSERT_TRUE(r.full_on());
    EXPECT_TRUE(r.grant());
    const bench::Profile every = profile(bench::parse_limits(Json("soft=250000,hard=600000,pause=300")), true, true, true);
    EXPECT_EQ(r.profiles()->claude, every);
    EXPECT_EQ(r.profiles()->codex, every);
    EXPECT_EQ(r.limits(), *every.compaction);
  }
  {
    // Given profiles are kept; the limits are the compaction value's until
    // a session's profile brings its own.
    const bench::Profiles given{profile(std::nullopt, false, false, false), profile(small_limits(), true, true, true)};
    bench::Replay r = replay(false, given, "soft=5,hard=6");
    EXPECT_EQ(r.profiles(), given);
    const auto five_six = bench::parse_limits(Json("soft=5,hard=6"));
    EXPECT_EQ(r.limits(), five_six);
    std::vector<bench::Recorded> requests = builds(1, false).requests;
    r.session(requests);  // claude: no limits of its own
    EXPECT_EQ(r.profile(), given.claude);
    EXPECT_EQ(r.limits(), five_six);
    // Any agent but Claude Code replays with the codex profile.
    for (const char* agent : {"codex", "aider"}) {
      for (bench::Recorded& request : requests) request.agent = agent;
      r.session(requests);
      EXPECT_EQ(r.profile(), given.codex) << agent;
      EXPECT_EQ(r.limits(), small_limits()) << agent;
    }
  }
}

TEST(ReplayFull, TheFullArmCompactsWithTheProxysSettingsForTheAgentsRoute) {
  namespace compaction = brindlecoast::service::compaction;
  const auto limits = [](const char* text) { return bench::parse_limits(Json(text)); };
  struct Case {
    const char* name;
    core::JsonObject limits;
    const char* agent;
    std::int64_t soft, hard, keep_recent, min_drop;
    double pause, cache_write;
    std::int64_t client_window;
  };
  const compaction::ApplyOptions defaults;
  const Case cases[] = {
      // The limits as given, in the compactor's own estimate: never scaled.
      {"claude", limits("soft=250000,hard=600000,pause=300"), "claude", 250'000, 600'000, compaction::KEEP_RECENT,
       compaction::MIN_DROP, 300, defaults.cache_write, 200'000},
      // The Responses route: Codex's window, and its subscription's cache
      // writes at the price of input.
      {"codex", limits("soft=100000,hard=200000,pause=600"), "codex", 100'000, 200'000, compaction::KEEP_RECENT,
       compaction::MIN_DROP, 600, 1.0, 258'400},
      {"keep and min", limits("keep=800,min=77"), "claude", 250'000, 600'000, 800, 77, 300, defaults.cache_write,
       200'000},
  };
  for (const Case& c : cases) {
    const compaction::ApplyOptions o = bench::compaction_options(c.limits, c.agent);
    EXPECT_EQ(o.soft, c.soft) << c.name;
    EXPECT_EQ(o.hard, c.hard) << c.name;
    EXPECT_EQ(o.keep_recent, c.keep_recent) << c.name;
    EXPECT_EQ(o.min_drop, c.min_drop) << c.name;
    EXPECT_EQ(o.pause, c.pause) << c.name;
    EXPECT_EQ(o.cache_write, c.cache_write) << c.name;
    EXPECT_EQ(o.client_window, c.client_window) << c.name;
    // The proxy's cold trigger: a quiet of five minutes over a prompt of
    // 60,000, when the smaller prompt pays back.
    EXPECT_EQ(o.cold_gap, std::optional<double>(300)) << c.name;
    EXPECT_EQ(o.cold_floor, std::optional<double>(60'000)) << c.name;
    EXPECT_EQ(o.cold_payback, std::optional<double>(0.5)) << c.name;
    EXPECT_FALSE(o.now) << c.name;
  }
  // A mapping's own names are passed on untranslated, so an unknown one is
  // refused, as is a limit that is no whole number of 0 or more.
  for (const Json& bad : {Json("many"), Json(-1), Json(2.5)}) {
    core::JsonObject given;
    given.set("soft", bad);
    EXPECT_THROW(bench::compaction_options(given, "claude"), core::InvalidValue) << core::dumps(bad);
  }
  core::JsonObject keep;
  keep.set("keep", Json(8000));
  EXPECT_THROW(bench::compaction_options(keep, "claude"), core::InvalidValue);
}

TEST(ReplayFull, ThePromptOutsideTheMessagesIsEstimatedAtTheMessagesRate) {
  struct Case {
    std::int64_t overhead, visible, tokens, outside;
  };
  const Case cases[] = {
      {10'000, 15'000, 10'000, 15'000},  // 1.5 estimated tokens per provider token
      {10'000, 500, 0, 13'000},          // an empty list: the module's 1.3
      {0, 15'000, 10'000, 0},
      {-5, 15'000, 10'000, 0},
      // A list of data URLs, a few provider tokens for megabytes of text,
      // under a recorded total at int64's end.
      {std::numeric_limits<std::int64_t>::max(), 1'600'000, 2, bench::OUTSIDE_MOST},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bench::outside_estimate(c.overhead, c.visible, c.tokens), c.outside) << c.overhead << " " << c.tokens;
  }
}

}  // namespace

namespace {

TEST(ReplayHostile, OddAndHugeRecordedMessagesReplayInEveryArm) {
  std::string image = "data:image/png;base64,";
  while (image.size() < 2'000'000) image += "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";
  std::string huge;
  while (huge.size() < 10'000'000) huge += "a long line of build output without an end in sight, number " + std::to_string(huge.size()) + "\n";
  core::JsonArray blocks;
  blocks.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) blocks.push_back(text_block("block " + std::to_string(i)));
  const std::vector<Message> odd = {
      json_message(Json(std::int64_t{7})),
      json_message(Json("a bare text")),
      json_message(Json()),
      json_message(core::loads(R"([{"role":"user"}])")),
      json_message(core::loads(R"({})")),
      json_message(core::loads(R"({"role":"user","content":[{"type":"image","source":{"type":"base64","data":"x"}}]})")),
      json_message(Json::object({{"role", "user"},
                                 {"content", Json::array({Json::object({{"type", "image_url"}, {"image_url", image}}),
                                                          Json::object({{"type", "text"}, {"text", image}})})}})),
      json_message(Json::object({{"role", "assistant"}, {"content", Json(std::move(blocks))}})),
      tool_result("t1", huge),
  };
  std::vector<bench::Recorded> requests;
  const auto add = [&](std::vector<Message> items, const char* agent) {
    bench::Recorded r;
    r.agent = agent;
    r.field = std::string(agent) == "codex" ? "input" : "messages";
    r.items = std::move(items);
    r.total = 40'000;
    r.read = 30'000;
    requests.push_back(std::move(r));
  };
  for (const char* agent : {"claude", "codex"}) {
    requests.clear();
    add({}, agent);
    std::vector<Message> growing;
    for (const Message& m : odd) {
      growing.push_back(m);
      add(growing, agent);
    }
    add({}, agent);
    bench::Replay r = replay(true, std::nullopt, "soft=1000,hard=2000,pause=0", true);
    const auto [counters, encodings] = r.session(requests);
    EXPECT_EQ(whole(counters, "requests"), static_cast<std::int64_t>(odd.size()) + 2) << agent;
    EXPECT_EQ(whole(counters, "full_requests"), static_cast<std::int64_t>(odd.size()) + 2) << agent;
  }
}

TEST(ReplayHostile, APromptOutsideTheListBeyondAnyTranscriptIsCountedNotWritten) {
  // The prompt outside the list is estimated from the recorded total at the
  // list's own rate of estimated to provider tokens. A data URL (characters
  // the compactor counts, no provider tokens) and a recorded total of a
  // trillion tokens take that estimate to tens of trillions: the compactor
  // must be told the figure, since no text of that length could be held.
  std::string url = "data:image/png;base64,";
  while (url.size() < 200'000) url += "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";
  const Message screen = json_message(Json::object(
      {{"role", "user"},
       {"content", Json::array({Json::object({{"type", "image_url"}, {"image_url", url}}),
                                text_block("the screen after the build")})}}));
  for (const std::int64_t total : {std::int64_t{0}, std::int64_t{1'000'000'000'000}}) {
    Session s = builds(12, false);
    for (bench::Recorded& request : s.requests) {
      request.items.insert(request.items.begin() + 1, screen);
      if (total != 0) {
        request.total = total;
        request.read = total - 500;
      }
    }
    bench::Replay r = replay(false, std::nullopt, "soft=250000,hard=600000,pause=300");
    const auto [counters, encodings] = r.session(s.requests);
    EXPECT_EQ(whole(counters, "full_requests"), 12) << total;
    // Only the outside estimate takes the prompt past the limits.
    EXPECT_EQ(r.stats().compacted_at.empty(), total == 0) << total;
  }
}

}  // namespace

namespace {

TEST(ReplayStore, WhatOneSessionStoredIsGoneInTheNext) {
  namespace service = brindlecoast::service;
  const Session s = builds(2, false);
  for (const bool recovery : {true, false}) {
    // The store is renewed for every session of a recovery or full replay.
    bench::Replay r = recovery ? replay(true) : replay(false, bench::shipped_profiles());
    r.session(s.requests);
    const std::string handle = "0123456789abcdef01234567";
    service::durable::of(r.store()).store_elisions(bench::REPLAY_TENANT, {{handle, "kept by the first session"}}, 3600);
    ASSERT_EQ(service::durable::of(r.store()).read_elisions(bench::REPLAY_TENANT, {handle}).size(), 1u);
    r.session(s.requests);
    EXPECT_TRUE(service::durable::of(r.store()).read_elisions(bench::REPLAY_TENANT, {handle}).empty()) << recovery;
  }
}


// The full arm hands its store only the texts a session has not stored yet,
// in pieces; the compactor must get the answer one call with the whole
// table gives, also where the store runs out of room, and the same texts
// must end up stored.
TEST(ReplayStore, CompactedTextsGoInOnceWithTheAnswerOfTheWholeTable) {
  namespace service = brindlecoast::service;
  using Table = service::compaction::Table;
  const auto row = [](const std::string& text) {
    return std::pair<std::string, std::string>(core::sha256_hex(text).substr(0, 24), text);
  };
  const auto a = row(std::string(30, 'a')), b = row(std::string(30, 'b')), c = row(std::string(30, 'c'));
  const auto d = row(std::string(30, 'd')), e = row("e"), f = row("fffff"), g = row(std::string(30, 'g'));
  // 100 bytes of texts at most: d and g never fit.
  const std::vector<Table> calls = {
      {a, b},           // new texts
      {a, b, a, c},     // stored ones, a repeat, one new
      {a, d, e, c},     // d has no room: the answer stops there, e is not stored, c not answered
      {e},              // room for a small one
      {f, g, f},        // f stored, then g has no room in a later call
  };
  std::vector<std::string> all;
  for (const auto& [handle, text] : Table{a, b, c, d, e, f, g}) all.push_back(handle);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{40}, bench::STORE_PIECE_BYTES}) {
    bench::Replay whole = replay(false, std::nullopt, "soft=1000,hard=2000");
    bench::Replay pieces = replay(false, std::nullopt, "soft=1000,hard=2000");
    service::durable::DurableState& reference = service::durable::of(whole.store());
    service::durable::DurableState& durable = service::durable::of(pieces.store());
    reference.tenant_object_limit = durable.tenant_object_limit = 100;
    std::unordered_set<std::string> stored;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(bench::store_compacted(durable, stored, calls[i], piece),
                reference.store_elisions(bench::REPLAY_TENANT, calls[i], service::compaction::HANDLE_TTL))
          << "call " << i << ", pieces of " << piece;
    }
    EXPECT_EQ(durable.read_elisions(bench::REPLAY_TENANT, all), reference.read_elisions(bench::REPLAY_TENANT, all))
        << "pieces of " << piece;
    EXPECT_EQ(stored.size(), 5u);
  }
}
}  // namespace
