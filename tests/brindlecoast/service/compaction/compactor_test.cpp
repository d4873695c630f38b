#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/compaction.hpp"

namespace brindlecoast::service::compaction {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

Json loads(const char* text) { return core::strict_loads(text); }

Json user(const Json& content) { return Json::object({{"role", "user"}, {"content", content}}); }

// One tool step of the Messages shape: the call, then its result.
void tool_step(JsonArray& items, int i, const std::string& output) {
  const std::string id = "t" + std::to_string(i);
  items.push_back(Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object({{"type", "tool_use"},
                                              {"id", id},
                                              {"name", "Bash"},
                                              {"input", Json::object({{"command", "ls " + std::to_string(i)}})}})})}}));
  items.push_back(user(Json::array(
      {Json::object({{"type", "tool_result"}, {"tool_use_id", id}, {"content", output + std::to_string(i)}})})));
}

// The task, `steps` tool steps of about 400 estimated tokens each, and a
// new prompt of the human.
JsonArray conversation(int steps, int from = 0) {
  JsonArray items;
  items.push_back(user(Json("task")));
  for (int i = from; i < from + steps; ++i) tool_step(items, i, std::string(1000, 'a' + i % 26));
  items.push_back(user(Json("next")));
  return items;
}

Json body_of(const JsonArray& items) {
  return Json::object({{"model", "m"}, {"max_tokens", 100}, {"messages", Json(items)}});
}

// A store that records what it was asked to keep; it may refuse one handle,
// fail, or let texts expire HANDLE_TTL after they were stored.
struct Recorder {
  enum class Mode { all, all_but_one, throwing } mode = Mode::all;
  const double* clock = nullptr;  // set: texts expire
  std::map<std::string, std::pair<std::string, double>> kept;
  int calls = 0;

  Store store() {
    return [this](const Table& table) {
      ++calls;
      if (mode == Mode::throwing) throw std::runtime_error("store down");
      std::vector<std::string> answer;
      for (const auto& [handle, text] : table) {
        if (mode == Mode::all_but_one && answer.size() + 1 == table.size()) break;
        kept[handle] = {text, clock ? *clock : 0};
        answer.push_back(handle);
      }
      return answer;
    };
  }
  bool resolves(const std::string& handle, double now) const {
    const auto found = kept.find(handle);
    if (found == kept.end()) return false;
    return !clock || now < found->second.second + static_cast<double>(HANDLE_TTL);
  }
};

// The handles a body names.
std::set<std::string> handles_in(const Json& body) {
  const std::string text = core::dumps(body);
  std::set<std::string> out;
  const std::string marker = "[pelmora:tool h=";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const std::string handle = text.substr(at + marker.size(), 24);
    // The fetch sentence shows the marker's form with a placeholder.
    const bool hex = handle.size() == 24 && handle.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (hex && text.compare(at + marker.size() + 24, 1, "]") == 0) out.insert(handle);
  }
  return out;
}

ApplyOptions small(Recorder* recorder, double now) {
  ApplyOptions o;
  o.soft = 1000;
  o.hard = 1000;
  o.keep_recent = 500;
  o.min_drop = 500;
  o.now = now;
  if (recorder) o.store = recorder->store();
  return o;
}

const Json& record_of(const Applied& applied) {
  EXPECT_EQ(applied.changes.size(), 1u);
  return applied.changes.front();
}

TEST(CompactorApply, ABodyWithoutHistoryPassesUntouched) {
  Compactor compactor(100);
  compactor._put("s", Entry{.covered = 3, .seen = 0});
  for (const char* text : {R"({"model":"m"})", R"({"messages":"hi","input":{"x":1}})", R"({"input":"text"})"}) {
    const Applied out = compactor.apply(loads(text), "s", {.now = 1000});
    EXPECT_FALSE(out.body) << text;
    EXPECT_TRUE(out.changes.empty()) << text;
  }
  // Nothing looked up: the expired entry is still there.
  EXPECT_EQ(compactor.size(), 1u);
}

TEST(CompactorApply, FirstRequestStartsTheEntry) {
  Compactor compactor;
  const Applied out = compactor.apply(body_of(conversation(1)), "s", {.now = 50});
  EXPECT_FALSE(out.body);
  EXPECT_TRUE(out.changes.empty());
  const auto entry = compactor._get("s", 50);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->requests, 1);
  EXPECT_EQ(entry->quiet, 0);
  EXPECT_EQ(entry->covered, 0);
  EXPECT_EQ(entry->client_len, 4);
  EXPECT_TRUE(entry->client->is_int64());
}

TEST(CompactorApply, CompactsThenReplaysTheSameHead) {
  Compactor compactor;
  Recorder recorder;
  const JsonArray items = conversation(10);
  const Json body = body_of(items);
  const Json original = body;
  const Applied first = compactor.apply(body, "s", small(&recorder, 100));
  ASSERT_TRUE(first.body);
  EXPECT_TRUE(body.identical(original));  // the client's body is never changed

  const Json& record = record_of(first);
  EXPECT_EQ(core::dumps(Json::array({record.at("encoding"), record.at("fidelity"), record.at("model_quality_verified"),
                                     record.at("client_limit")})),
            R"(["compaction_v1","summary_recoverable",false,167000])");
  EXPECT_EQ(record.find("carried"), nullptr);
  EXPECT_EQ(record.at("dropped_results").as_int(), static_cast<std::int64_t>(recorder.kept.size()));
  EXPECT_EQ(record.at("after_tokens").as_int(), _est(first.body->at("messages")) + _est(loads(R"({"model":"m","max_tokens":100})")));

  // The head: the task's text block, then the summary; the tail verbatim.
  const JsonArray& sent = first.body->at("messages").as_array();
  const JsonArray& blocks = sent[0].at("content").as_array();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], loads(R"({"type":"text","text":"task"})"));
  EXPECT_NE(blocks[1].at("text").as_string().find(MARK), std::string::npos);
  const auto entry = compactor._get("s", 100);
  ASSERT_TRUE(entry && entry->covered > 1);
  const std::size_t covered = static_cast<std::size_t>(entry->covered);
  ASSERT_EQ(sent.size(), 1 + items.size() - covered);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_TRUE(sent[i].identical(items[covered + i - 1]));
  EXPECT_EQ(sent[1].at("role").as_string(), "assistant");
  for (const std::string& handle : handles_in(*first.body)) EXPECT_TRUE(recorder.resolves(handle, 100)) << handle;

  // Two more items: the same head, byte for byte, and the carried record.
  JsonArray longer = items;
  tool_step(longer, 99, "more");
  const Applied second = compactor.apply(body_of(longer), "s", small(&recorder, 130));
  ASSERT_TRUE(second.body);
  EXPECT_EQ(core::dumps(second.body->at("messages").at(0)), core::dumps(sent[0]));
  EXPECT_EQ(second.body->at("messages").size(), sent.size() + 2);
  const Json& carried = record_of(second);
  EXPECT_TRUE(carried.at("carried").as_bool());
  EXPECT_EQ(carried.at("dropped_results").as_int(), 0);
  EXPECT_EQ(compactor._get("s", 130)->requests, 2);

  // A history shorter than the head covers drops the head.
  JsonArray shorter(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(covered) - 1);
  ApplyOptions quiet = small(nullptr, 140);
  const Applied third = compactor.apply(body_of(shorter), "s", quiet);
  EXPECT_FALSE(third.body);
  EXPECT_TRUE(third.changes.empty());
  EXPECT_EQ(compactor._get("s", 140)->requests, 3);
  EXPECT_EQ(compactor._get("s", 140)->covered, 0);
}

TEST(CompactorApply, AFailedOrPartialStoreLeavesTheStateAsItWas) {
  for (const Recorder::Mode mode : {Recorder::Mode::all_but_one, Recorder::Mode::throwing}) {
    Compactor compactor;
    Recorder good;
    const JsonArray items = conversation(10);
    ASSERT_TRUE(compactor.apply(body_of(items), "s", small(&good, 100)).body);
    const auto before = compactor._get("s", 100);

    JsonArray longer = items;
    for (int i = 40; i < 50; ++i) tool_step(longer, i, std::string(1000, 'q'));
    Recorder bad;
    bad.mode = mode;
    if (mode == Recorder::Mode::throwing) {
      EXPECT_THROW(compactor.apply(body_of(longer), "s", small(&bad, 200)), std::runtime_error);
      EXPECT_EQ(compactor._get("s", 200), before);  // the very same entry
    } else {
      // No new head: the old one goes out, with the carried record.
      const Applied out = compactor.apply(body_of(longer), "s", small(&bad, 200));
      EXPECT_EQ(bad.calls, 1);
      ASSERT_TRUE(out.body);
      EXPECT_EQ(core::dumps(out.body->at("messages").at(0)), core::dumps(before->head->front()));
      EXPECT_TRUE(record_of(out).at("carried").as_bool());
      const auto after = compactor._get("s", 200);
      EXPECT_EQ(after->covered, before->covered);
      EXPECT_EQ(after->head, before->head);
      EXPECT_EQ(after->requests, 2);
    }
  }
  // Without an earlier head a partial store sends the body as it came.
  Compactor fresh;
  Recorder partial;
  partial.mode = Recorder::Mode::all_but_one;
  const Applied out = fresh.apply(body_of(conversation(10)), "s", small(&partial, 100));
  EXPECT_FALSE(out.body);
  EXPECT_TRUE(out.changes.empty());
  EXPECT_EQ(fresh._get("s", 100)->covered, 0);
}

TEST(CompactorApply, TheTriggersHoldStrictlyAboveTheirLimits) {
  const JsonArray items = conversation(10);
  Compactor probe;
  probe.apply(body_of(items), "probe", {.now = 0});
  // The size of the request as it would go out.
  const std::int64_t size = _est(Json(items)) + _est(loads(R"({"model":"m","max_tokens":100})"));
  struct Case {
    const char* name;
    std::int64_t soft, hard;
    double gap;
    bool compacts;
  };
  const Case cases[] = {
      {"size equal to hard", size * 2, size, 1, false},
      {"one above hard", size * 2, size - 1, 1, true},
      {"soft at a break", size - 1, size * 2, 300, true},
      {"soft equal at a break", size, size * 2, 300, false},
      {"soft with too short a pause", size - 1, size * 2, 299, false},
  };
  for (const Case& c : cases) {
    Compactor compactor;
    Recorder recorder;
    ApplyOptions o = small(&recorder, 1000);
    o.soft = c.soft;
    o.hard = c.hard;
    compactor._put("s", Entry{.hash = _prefix_hash(items, 0), .seen = 1000 - c.gap, .requests = 1});
    EXPECT_EQ(compactor.apply(body_of(items), "s", o).body.has_value(), c.compacts) << c.name;
  }
  // The first request has an infinite gap: a natural break past soft.
  Compactor first;
  Recorder recorder;
  ApplyOptions o = small(&recorder, 1000);
  o.soft = size - 1;
  o.hard = size * 2;
  EXPECT_TRUE(first.apply(body_of(items), "s", o).body);
  // ... but never the cold trigger.
  Compactor cold;
  o.soft = o.hard = size * 2;
  o.cold_gap = 300;
  o.cold_floor = 0;
  EXPECT_FALSE(cold.apply(body_of(items), "s", o).body);
  cold._put("s", Entry{.hash = _prefix_hash(items, 0), .seen = 700, .requests = 1});
  o.now = 1000;
  EXPECT_TRUE(cold.apply(body_of(items), "s", o).body);  // gap equal to cold_gap
}

TEST(CompactorApply, ColdCompactionsPayBackOverTheRequestsMade) {
  ApplyOptions o;
  o.cold_payback = 0.5;
  o.cache_write = 2.0;
  // 2.0 * 60000 - 0.1 * 100000 = 110000 against 0.5 * made * 0.1 * 40000.
  EXPECT_TRUE(_pays_back(100000, 40000, 10, 60, o));
  EXPECT_FALSE(_pays_back(100000, 40000, 10, 50, o));
  // Past the provider's cache lifetime the prompt is written anyway.
  EXPECT_TRUE(_pays_back(100000, 40000, 3600, 0, o));
  o.cold_payback.reset();
  EXPECT_TRUE(_pays_back(100000, 40000, 10, 0, o));
}

TEST(CompactorApply, TheClientSizeFoldsPastTheClientsOwnLimit) {
  // The rest of the body measures 20000 estimated tokens, the whole 400000:
  // limit 217100, restart 72000, and the client would be at 109800.
  const std::string system(49987, 's');
  JsonObject body;
  body.insert("system", system);
  body.insert("messages", Json::array({user(Json(std::string(949970, 'u')))}));
  ASSERT_EQ(_est(body.at("messages")) + _est(Json::object({{"system", system}})), 400000);
  Compactor compactor;
  compactor.apply(Json(body), "s", {.now = 1});
  const auto entry = compactor._get("s", 1);
  ASSERT_TRUE(entry->client);
  EXPECT_TRUE(entry->client->is_double());
  EXPECT_EQ(core::dumps(*entry->client), "109800.0");
}

TEST(CompactorApply, AFoldedClientSizeIsRecordedInWholeTokens) {
  // A window small enough that the client would have compacted itself: its
  // size estimate carries a fraction, the record counts whole tokens.
  JsonArray items;
  items.push_back(user(Json("task")));
  for (int i = 0; i < 10; ++i) tool_step(items, i, std::string(25000, 'a' + i));
  items.push_back(user(Json("next")));
  Compactor compactor;
  Recorder recorder;
  ApplyOptions o = small(&recorder, 100);
  o.client_window = 80001;
  const Applied out = compactor.apply(body_of(items), "s", o);
  ASSERT_TRUE(out.body);
  const auto entry = compactor._get("s", 100);
  ASSERT_TRUE(entry->client->is_double());
  const double client = entry->client->as_double();
  ASSERT_NE(client, std::floor(client));
  const Json& before = record_of(out).at("before_tokens");
  ASSERT_TRUE(before.is_int64()) << core::dumps(before);
  EXPECT_EQ(before.as_int(), static_cast<std::int64_t>(std::floor(client)));

  // The request sent with that head carries the same kind of count.
  JsonArray more = items;
  tool_step(more, 10, "more");
  o.now = 110;
  const Applied carried = compactor.apply(body_of(more), "s", o);
  ASSERT_TRUE(record_of(carried).at("carried").as_bool());
  EXPECT_TRUE(record_of(carried).at("before_tokens").is_int64());
}

TEST(CompactorApply, MembersTheBodyDoesNotCarryCountAsTheirCharacters) {
  // A system prompt sent in the body, and the same prompt given only as the
  // characters of its member: the same decision, records, client size and
  // history sent, below the limits, past them, and past the client's own.
  const JsonArray items = conversation(10);
  const std::int64_t bare = _est(Json(items)) + _est(loads(R"({"model":"m","max_tokens":100})"));
  for (const std::size_t length : {std::size_t{0}, std::size_t{4'000}, std::size_t{600'000}}) {
    const std::string system(length, 's');
    JsonObject carried;
    carried.insert("model", Json("m"));
    carried.insert("max_tokens", Json(std::int64_t{100}));
    carried.insert("system", Json(system));
    carried.insert("messages", Json(items));
    // Its name, colon, quotes and the comma before it.
    const auto member = static_cast<std::int64_t>(length + 12);
    Compactor with_text;
    Compactor with_size;
    Recorder r1;
    Recorder r2;
    ApplyOptions o = small(&r1, 1000);
    o.soft = o.hard = bare + 1000;
    const Applied a = with_text.apply(Json(carried), "s", o);
    o.store = r2.store();
    o.outside_chars = member;
    const Applied b = with_size.apply(body_of(items), "s", o);
    EXPECT_EQ(a.body.has_value(), length > 0) << length;
    ASSERT_EQ(a.body.has_value(), b.body.has_value()) << length;
    EXPECT_EQ(core::dumps(Json(a.changes)), core::dumps(Json(b.changes))) << length;
    if (a.body) {
      EXPECT_EQ(core::dumps(a.body->at("messages")), core::dumps(b.body->at("messages"))) << length;
    }
    EXPECT_EQ(core::dumps(*with_text._get("s", 1000)->client), core::dumps(*with_size._get("s", 1000)->client))
        << length;
  }
}

TEST(CompactorApply, TheRewriteWindowKeepsTheEarlierPause) {
  const struct {
    double rewritten_after;
    double quiet;
  } cases[] = {{10, 400}, {30, 30}};
  for (const auto& c : cases) {
    Compactor compactor;
    compactor._put("s", Entry{.covered = 5, .hash = "another history", .seen = 1000, .quiet = 400, .requests = 4});
    compactor.apply(body_of(conversation(1)), "s", {.now = 1000 + c.rewritten_after});
    const auto entry = compactor._get("s", 1000 + c.rewritten_after);
    EXPECT_EQ(entry->quiet, c.quiet);
    EXPECT_EQ(entry->requests, 5);
    EXPECT_EQ(entry->covered, 0);
  }
}

TEST(CompactorApply, TheLeadKeepsItsOwnBlocks) {
  // The first message's blocks stay whole, one holding the marker too: it
  // is the client's own text.
  JsonArray items = conversation(10);
  items[0] = user(loads(R"([{"type":"text","text":"notes on pelmora:compacted"},{"type":"text","text":"task"}])"));
  Compactor compactor;
  Recorder recorder;
  const Applied out = compactor.apply(body_of(items), "s", small(&recorder, 1));
  ASSERT_TRUE(out.body);
  const JsonArray& blocks = out.body->at("messages").at(0).at("content").as_array();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].at("text").as_string(), "notes on pelmora:compacted");
  EXPECT_EQ(blocks[1].at("text").as_string(), "task");

  // A history that opens with the assistant gets a user message of its own;
  // the Responses shape appends one input_text message after its lead.
  JsonArray assistant_first = conversation(10);
  assistant_first.erase(assistant_first.begin());
  Compactor other;
  const Applied headless = other.apply(body_of(assistant_first), "s", small(&recorder, 1));
  ASSERT_TRUE(headless.body);
  const Json& opening = headless.body->at("messages").at(0);
  EXPECT_EQ(opening.at("role").as_string(), "user");
  EXPECT_EQ(opening.at("content").size(), 1u);
}

TEST(CompactorApply, TheResponsesShapeKeepsItsLead) {
  JsonArray items;
  items.push_back(loads(R"({"type":"message","role":"developer","content":"rules"})"));
  items.push_back(loads(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"task"}]})"));
  for (int i = 0; i < 10; ++i) {
    const std::string id = "c" + std::to_string(i);
    items.push_back(Json::object({{"type", "function_call"}, {"call_id", id}, {"name", "shell"}, {"arguments", "{}"}}));
    items.push_back(
        Json::object({{"type", "function_call_output"}, {"call_id", id}, {"output", std::string(1000, 'o')}}));
    items.push_back(loads(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]})"));
  }
  Compactor compactor;
  Recorder recorder;
  const Applied out = compactor.apply(Json::object({{"model", "m"}, {"input", Json(items)}}), "s", small(&recorder, 1));
  ASSERT_TRUE(out.body);
  const JsonArray& sent = out.body->at("input").as_array();
  EXPECT_TRUE(sent[0].identical(items[0]));
  EXPECT_TRUE(sent[1].identical(items[1]));
  EXPECT_EQ(sent[2].at("content").at(0).at("type").as_string(), "input_text");
  EXPECT_NE(sent[2].at("content").at(0).at("text").as_string().find(MARK), std::string::npos);
  EXPECT_NE(sent[3].at("type").as_string(), "function_call_output");
}

TEST(CompactorApply, HeadsStoredAgainBeforeTheirTextsExpire) {
  // A request an hour, for 30 hours: every handle sent still resolves.
  double clock = 0;
  Recorder recorder;
  recorder.clock = &clock;
  Compactor compactor;
  JsonArray items = conversation(10);
  for (int hour = 0; hour <= 30; ++hour) {
    clock = hour * 3600.0;
    tool_step(items, 100 + hour, "x");
    ApplyOptions o = small(&recorder, clock);
    if (hour > 0) o.soft = o.hard = 1'000'000;  // one head, replayed from then on
    const Applied out = compactor.apply(body_of(items), "s", o);
    ASSERT_TRUE(out.body) << hour;
    for (const std::string& handle : handles_in(*out.body)) {
      EXPECT_TRUE(recorder.resolves(handle, clock)) << "hour " << hour << " " << handle;
    }
  }
  EXPECT_EQ(recorder.calls, 2);  // the compaction, and its renewal at hour 24

  // A renewal the store does not keep in full drops the head.
  Compactor other;
  Recorder partial;
  ASSERT_TRUE(other.apply(body_of(conversation(10)), "s", small(&partial, 0)).body);
  partial.mode = Recorder::Mode::all_but_one;
  ApplyOptions late = small(&partial, static_cast<double>(HANDLE_TTL) - 100);
  late.hard = late.soft = 1'000'000;  // no new compaction
  const Applied dropped = other.apply(body_of(conversation(10)), "s", late);
  EXPECT_FALSE(dropped.body);
  EXPECT_TRUE(dropped.changes.empty());
  // ... and so does one without a store.
  Compactor third;
  Recorder good;
  ASSERT_TRUE(third.apply(body_of(conversation(10)), "s", small(&good, 0)).body);
  EXPECT_FALSE(third.apply(body_of(conversation(10)), "s", small(nullptr, static_cast<double>(HANDLE_TTL) - 100)).body);
}

TEST(CompactorApply, ASixteenMegabyteHistoryCompactsWithoutError) {
  JsonArray items;
  items.push_back(user(Json("task")));
  for (int i = 0; i < 1600; ++i) tool_step(items, i, std::string(10'000, 'a' + i % 26));
  items.push_back(user(Json("next")));
  ASSERT_GT(core::dumps(Json(items)).size(), 16'000'000u);
  Compactor compactor;
  Recorder recorder;
  const Applied out = compactor.apply(body_of(items), "s", {.store = recorder.store(), .now = 1});
  ASSERT_TRUE(out.body);
  EXPECT_LT(core::dumps(*out.body).size(), 1'000'000u);
  const std::set<std::string> handles = handles_in(*out.body);
  EXPECT_FALSE(handles.empty());
  for (const std::string& handle : handles) EXPECT_TRUE(recorder.resolves(handle, 1)) << handle;
}

TEST(CompactorState, EvictsTheLeastRecentlySeenPastItsBounds) {
  Compactor compactor(100, Bounds{.entries = 3, .head_bytes = 1 << 20, .sweep_step = 16});
  for (const char* scope : {"a", "b", "c"}) compactor.apply(body_of(conversation(1)), scope, {.now = 1});
  compactor.apply(body_of(conversation(1)), "a", {.now = 2});  // a is seen again
  compactor.apply(body_of(conversation(1)), "d", {.now = 3});
  EXPECT_EQ(compactor.size(), 3u);
  EXPECT_EQ(compactor._get("b", 3), nullptr);
  EXPECT_NE(compactor._get("a", 3), nullptr);

  // Heads count by their bytes.
  Compactor heads(1000, Bounds{.entries = 100, .head_bytes = 4000, .sweep_step = 16});
  Recorder recorder;
  for (int i = 0; i < 20; ++i) heads.apply(body_of(conversation(10)), "s" + std::to_string(i), small(&recorder, 1));
  EXPECT_LE(heads.held_bytes(), 4000u);
  EXPECT_LT(heads.size(), 20u);
}

TEST(CompactorState, ExpiredScopesReturnTheirMemory) {
  Compactor compactor(100);
  const Json body = body_of(conversation(1));
  for (int i = 0; i < 100'000; ++i) compactor.apply(body, "scope" + std::to_string(i), {.now = 1});
  EXPECT_EQ(compactor.size(), Bounds{}.entries);
  // Past the lifetime, a few requests sweep the expired entries in steps.
  for (int i = 0; i < 1000; ++i) compactor.apply(body, "late" + std::to_string(i % 10), {.now = 500});
  EXPECT_EQ(compactor.size(), 10u);
}

}  // namespace
}  // namespace brindlecoast::service::compaction
