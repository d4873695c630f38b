/*
 * Checks the replay cost arithmetic from the bottom up: which parts of a message count as billable
 * text, where two message lists first differ, how texts are sized, how a request splits into cache
 * reads and writes, and what that split is charged. The tests share no state, as they build their
 * own messages, Sizer or Counters. The pricing test takes its sizes from a hand-written list, so
 * its figures do not depend on the tokeniser.
 */
#include "pelmora_shell/benchmark/cost.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace {

namespace core = brindlecoast::core;
namespace bench = pelmora_shell::benchmark;
using bench::Message;
using bench::Messages;
using core::Json;

// Every call allocates a new object, so two calls with the same text give equal content behind
// different pointers. The identity tests below rely on that.
Message message(const std::string& json) { return std::make_shared<const Json>(core::loads(json)); }

TEST(ReplayCost, BillableTextOfAMessage) {
  struct Case {
    const char* value;
    const char* billed;
  };
  // A dropped block vanishes from an array but leaves null as an object member or as the whole
  // value. An image_url key goes even when its value is plain text, while a string is blanked when
  // it starts as a data URL, not when it mentions one midway.
  const Case cases[] = {
      {R"([{"type":"text","text":"a"},{"type":"image","source":{"data":"AAAA"}}])", R"([{"type":"text","text":"a"}])"},
      {R"({"role":"user","shot":{"type":"image","x":1}})", R"({"role":"user","shot":null})"},
      {R"({"type":"input_image","image_url":"x"})", "null"},
      {R"(["data:image/png;base64,iVBOR","see data:image/png here","data:audio/wav;x"])",
       R"(["","see data:image/png here",""])"},
      {R"({"type":"reasoning","encrypted_content":"zzz","summary":[]})", R"({"type":"reasoning","summary":[]})"},
      {R"({"a":{"image_url":"plain text","b":1}})", R"({"a":{"b":1}})"},
      {R"({"type":"audio"})", "null"},
      {R"([1,true,null,"t"])", R"([1,true,null,"t"])"},
  };
  for (const Case& c : cases) {
    const Json value = core::loads(c.value);
    const std::string before = core::dumps(value);
    // Both sides go through the same writer, so the spacing used in the table does not matter.
    EXPECT_EQ(bench::_dumps(bench::billable(value)), bench::_dumps(core::loads(c.billed))) << c.value;
    EXPECT_EQ(core::dumps(value), before);  // the argument is not changed
  }
}

TEST(ReplayCost, FirstChangeByIdentityThenWireText) {
  const Message a = message(R"({"role":"user","content":"a"})");
  const Message b = message(R"({"role":"assistant","content":"b"})");
  const Message b_copy = message(R"({"role":"assistant","content":"b"})");
  const Message b_reordered = message(R"({"content":"b","role":"assistant"})");
  const Message c = message(R"({"role":"user","content":"c"})");
  struct Case {
    Messages before;
    Messages after;
    std::size_t cut;
  };
  // The cut is the index of the first differing message, or the shorter length when one list is a
  // prefix of the other. b_copy has another pointer but the same text, so the cut stays 2;
  // b_reordered has its keys swapped, which changes the text sent and gives 1.
  const Case cases[] = {
      {{a, b}, {a, b}, 2},         {{a, b}, {a, b, c}, 2}, {{a, b, c}, {a, b}, 2},  {{}, {a}, 0},
      {{a, b}, {a, b_copy, c}, 2}, {{a, b}, {a, b_reordered}, 1},                  {{a, b}, {a, c}, 1},
  };
  for (const Case& k : cases) EXPECT_EQ(bench::first_change(k.before, k.after), k.cut);
}

TEST(ReplayCost, SizesTokeniseEachDistinctTextOnce) {
  bench::Sizer sizer;
  const Message a = message(R"({"role":"user","content":"hello there, general"})");
  const Message a_copy = message(R"({"role":"user","content":"hello there, general"})");
  const Message with_image = message(
      R"({"role":"user","content":[{"type":"text","text":"hello"},{"type":"image","source":{"data":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="}}]})");
  const Message text_only = message(R"({"role":"user","content":[{"type":"text","text":"hello"}]})");
  const std::int64_t size = sizer.size(a);
  EXPECT_GT(size, 0);
  // A new pointer with known text must be answered from the text, without a second tokenisation.
  EXPECT_EQ(sizer.size(a_copy), size);
  EXPECT_EQ(sizer.size(a), size);
  EXPECT_EQ(sizer.tokenised(), 1u);
  // The image is not billed as text: the same size as the text alone, one tokenisation.
  EXPECT_EQ(sizer.size(with_image), sizer.size(text_only));
  EXPECT_EQ(sizer.tokenised(), 2u);
  // Forgets the pointers other than a's but keeps the sizes by text: a_copy is sized again below
  // and the count stays at 2.
  sizer.keep_only({a.get()});
  EXPECT_EQ(sizer.identities(), 1u);
  EXPECT_EQ(sizer.size(a_copy), size);
  EXPECT_EQ(sizer.tokenised(), 2u);
}

TEST(ReplayCost, CacheReadsAndWritesPricedPerArm) {
  const Message a = message(R"({"role":"user","content":"a"})");
  const Message b = message(R"({"role":"assistant","content":"b"})");
  const Message c = message(R"({"role":"user","content":"c"})");
  // Runs parallel to sent, so c is the 3,000. With the 20,000 from the terms the request totals
  // 103,000; when warm, 20,000 + 40,000 + 40,000 is read and 3,000 written.
  const std::vector<std::int64_t> sizes = {40'000, 40'000, 3'000};
  const Messages sent = {a, b, c};
  const Messages before = {a, b};
  const Messages longer = {a, b, c, a};
  struct Case {
    const char* name;
    const Messages* prev;
    bool cold;
    std::int64_t read;
    std::int64_t written;
  };
  const Case cases[] = {
      {"warm", &before, false, 100'000, 3'000},
      {"first request of the arm", nullptr, false, 0, 103'000},
      {"served cold", &before, true, 0, 103'000},
      {"re-sent unchanged", &sent, false, 103'000, 0},
      {"shorter than before", &longer, false, 103'000, 0},
  };
  for (const Case& k : cases) {
    bench::RequestTerms terms{20'000, k.cold, 3.0, bench::WRITE_5M};
    const bench::Cost cost = bench::cache_cost(sent, sizes, k.prev, terms);
    EXPECT_EQ(cost.read, k.read) << k.name;
    EXPECT_EQ(cost.written, k.written) << k.name;
  }

  // The worked figures: 5-minute writes at 3 dollars, 1-hour writes, Codex, unpriced.
  bench::Counters counters;
  const bench::Cost warm{100'000, 3'000};
  bench::charge(counters, "with", warm, {20'000, false, 3.0, bench::WRITE_5M});
  // Reads weigh a tenth and 5-minute writes 1.25: 10,000 + 3,750 = 13,750. One-hour writes weigh
  // double, giving 16,000 below.
  EXPECT_EQ(std::get<double>(counters.get("with_weighted")), 13'750.0);
  EXPECT_EQ(std::get<double>(counters.get("with_usd")), 13'750.0 * 3.0 / 1'000'000);
  EXPECT_EQ(std::get<std::int64_t>(counters.get("with_read")), 100'000);
  EXPECT_EQ(std::get<std::int64_t>(counters.get("with_unpriced")), 0);
  bench::charge(counters, "hour", warm, {20'000, false, 3.0, bench::WRITE_1H});
  EXPECT_EQ(std::get<double>(counters.get("hour_weighted")), 16'000.0);
  // Without a price the weighted figure is still kept, but all 103,000 tokens count as unpriced
  // and no dollar entry appears.
  bench::charge(counters, "codex", warm, {20'000, false, std::nullopt, 1.0});
  EXPECT_EQ(std::get<double>(counters.get("codex_weighted")), 13'000.0);
  EXPECT_EQ(std::get<std::int64_t>(counters.get("codex_unpriced")), 103'000);
  EXPECT_FALSE(core::dumps(counters.to_json()).find("codex_usd") != std::string::npos);
  EXPECT_EQ(core::dumps(counters.to_json().as_object().at("with_written")), "3000");
}

TEST(ReplayCost, ColdOnlyBelowHalfFromTheCache) {
  struct Case {
    std::int64_t total;
    std::int64_t read;
    bool cold;
  };
  // The limit is strict: 50 of 100 is not cold, and neither is an empty request. One token with
  // none read is cold, which a test against total / 2 in integers would miss, since 1 / 2 is 0.
  for (const Case& c : {Case{100, 49, true}, Case{100, 50, false}, Case{0, 0, false}, Case{1, 0, true}}) {
    bench::Recorded r;
    r.total = c.total;
    r.read = c.read;
    EXPECT_EQ(bench::is_cold(r), c.cold) << c.total << " " << c.read;
  }
}

}  // namespace
