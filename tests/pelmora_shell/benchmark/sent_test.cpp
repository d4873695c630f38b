// What the engine arms know of the lists they send, at the cost of what
// changed: each shortcut must answer exactly as the whole-list computation
// it stands for.

#include "pelmora_shell/benchmark/sent.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/compaction.hpp"

namespace {

namespace core = brindlecoast::core;
namespace bench = pelmora_shell::benchmark;
using bench::Message;
using bench::Messages;
using core::Json;

// Each call makes a new object, so two messages parsed from the same text are equal in value but
// differ as pointers. The tests that compare Message values rely on this.
Message parsed(const std::string& text) { return std::make_shared<const Json>(core::loads(text)); }

TEST(ReplaySent, SameWireOnlyForValuesThatPrintAlike) {
  struct Case {
    Json a, b;
    bool same;
  };
  // The false cases are values a numeric or set-like comparison would call equal: 1 and 1.0 differ
  // in kind, 0.0 and -0.0 compare equal as doubles, and the two objects hold the same members in
  // another order.
  const Case cases[] = {
      {core::loads(R"({"a":[1,"x",null,true,{"b":2.5}]})"), core::loads(R"({"a":[1,"x",null,true,{"b":2.5}]})"), true},
      {core::loads(R"({"a":1,"b":2})"), core::loads(R"({"b":2,"a":1})"), false},  // member order is text
      {Json(std::int64_t{1}), Json(1.0), false},
      {Json(0.0), Json(-0.0), false},
      {Json("x"), Json("y"), false},
      {core::loads("[1,2]"), core::loads("[1,2,3]"), false},
      {Json(core::JsonNumber{"1.50"}), Json(core::JsonNumber{"1.50"}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bench::same_wire(c.a, c.b), c.same) << core::dumps(c.a) << " " << core::dumps(c.b);
    // Only a true answer is also checked against the printed text, since a wrong true would let
    // different text pass as already sent.
    if (c.same) EXPECT_EQ(core::dumps(c.a), core::dumps(c.b));
  }
}

TEST(ReplaySent, ListFactsAgreeWithTheWholeListsText) {
  const Messages list = {
      parsed(R"({"role":"user","content":"caf\u00e9 \ud83d\ude00 [pelmora:tool h=0123456789abcdef01234567 lines 1-2]"})"),
      parsed(R"({"role":"assistant","content":[{"type":"text","text":"pelmora:tool h=0123456789abcdef01234567 again"}]})"),
      parsed(R"({"role":"user","content":"pelmora:tool h=89abcdef0123456789abcdef, pelmora:tool h=short"})"),
  };
  // One WireFacts serves every prefix and the handle loop below, so anything it keeps from one
  // call is put to use by the next.
  bench::WireFacts facts;
  core::JsonArray values;
  std::vector<std::string> handles;
  // Starting at 0 and including list.size() covers the empty list, which prints as [] with no
  // separators, as well as one, two and three messages.
  for (std::size_t n = 0; n <= list.size(); ++n) {
    // The copy shares the pointers, so a message is the same object in every prefix that holds it.
    const Messages prefix(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    values.clear();
    for (const Message& m : prefix) values.push_back(*m);
    EXPECT_EQ(bench::estimate(prefix, facts), brindlecoast::service::compaction::_est(Json(values))) << n;
    EXPECT_EQ(bench::wire_of(prefix), core::dumps(Json(values))) << n;
  }
  // Merging the handles message by message, in order of first appearance and without repeats, must
  // give what one scan of the whole text gives. The handle starting 0123 stands in the first two
  // messages and is kept once.
  for (const Message& m : list) {
    for (const std::string& h : facts.handles(m)) {
      if (std::find(handles.begin(), handles.end(), h) == handles.end()) handles.push_back(h);
    }
  }
  EXPECT_EQ(handles, bench::handles_in(bench::wire_of(list)));
  // The second handle is found although a comma follows it directly, while h=short yields nothing.
  EXPECT_EQ(handles, (std::vector<std::string>{"0123456789abcdef01234567", "89abcdef0123456789abcdef"}));
}

TEST(ReplaySent, AnswersAreTiedToTheObjectsTheyEqual) {
  // The object {"n":1} stands in both lists as separate objects, so the test can tell which of the
  // two was adopted.
  const Messages recorded = {parsed(R"({"n":1})"), parsed(R"({"n":2})"), parsed(R"({"n":3})")};
  const Messages prev = {parsed(R"({"n":1})"), parsed(R"({"n":"two, as sent"})")};
  // An inserted message shifts the rest: they are found from the end.
  core::JsonArray answer = {core::loads(R"({"n":1})"), core::loads(R"({"n":"two, as sent"})"),
                            core::loads(R"({"inserted":true})"), core::loads(R"({"n":2})"), core::loads(R"({"n":3})")};
  const Messages got = bench::adopt(std::move(answer), recorded, &prev);
  ASSERT_EQ(got.size(), 5u);
  // Comparing shared pointers compares addresses: the leading message must be the one from prev,
  // not the equal one in recorded.
  EXPECT_EQ(got[0], prev[0]);
  EXPECT_EQ(got[1], prev[1]);
  EXPECT_EQ(core::dumps(*got[2]), R"({"inserted":true})");
  // The answer has five messages and recorded three, so counted from the end index 3 pairs with 3
  // - 2 = 1 and index 4 with 2.
  EXPECT_EQ(got[3], recorded[1]);
  EXPECT_EQ(got[4], recorded[2]);
}

TEST(ReplaySent, TheBodyFollowsTheRecordedListAndCopiesOnlyWhatChanged) {
  const Message a = parsed(R"({"role":"user","content":"a"})");
  const Message b = parsed(R"({"role":"assistant","content":"b"})");
  const Message b2 = parsed(R"({"role":"assistant","content":"b, edited"})");
  const Message c = parsed(R"({"role":"user","content":"c"})");
  bench::Recorded r;
  r.agent = "claude";
  r.field = "messages";
  // The same Bodies object builds every body below, so each step starts from what the step before
  // left behind: first a list, then one message more, then an edited and shorter list, then an
  // empty one.
  bench::Bodies bodies;
  struct Step {
    Messages items;
    std::optional<std::string> model;
    std::string body;
  };
  const Step steps[] = {
      {{a, b}, "m", R"({"model":"m","max_tokens":1024,"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})"},
      {{a, b, c}, std::nullopt, R"({"model":"unknown","max_tokens":1024,"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"user","content":"c"}]})"},
      // The agent edited its history.
      {{a, b2}, "", R"({"model":"unknown","max_tokens":1024,"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b, edited"}]})"},
      {{}, "m", R"({"model":"m","max_tokens":1024,"messages":[]})"},
  };
  for (const Step& step : steps) {
    r.items = step.items;
    // Both a missing model and an empty one must come out as "unknown".
    r.model = step.model;
    EXPECT_EQ(core::dumps(bodies.of(r)), step.body);
  }
  // The model is still "m" from the last step. Only the list's member name and items change, and
  // no "messages" member may remain beside "input".
  r.field = "input";
  r.items = {a};
  EXPECT_EQ(core::dumps(bodies.of(r)), R"({"model":"m","max_tokens":1024,"input":[{"role":"user","content":"a"}]})");
}

TEST(ReplaySent, ThePromptOutsideTheListCountsAsTheMemberItStandsFor) {
  // The characters a member "system" holding the estimate's text adds to a
  // body beside the list, as the compactor counts them; the figure never
  // becomes that text.
  const Json bare = core::loads(R"({"model":"m","max_tokens":1024,"messages":[]})");
  for (const std::int64_t estimated : {std::int64_t{0}, std::int64_t{4}, std::int64_t{5}, std::int64_t{6},
                                       std::int64_t{1001}, std::int64_t{52'000}}) {
    // The 12 is the length of ,"system":"" without its text, so the filler makes the whole member
    // 2.5 characters per token. For 6 that is 15 - 12 = 3 blanks and 15 characters in all; for 0,
    // 4 and 5 no blank fits and the member alone counts 12.
    const double wanted = static_cast<double>(estimated) * 2.5 - 12;
    core::JsonObject with;
    with.insert("model", Json("m"));
    with.insert("max_tokens", Json(std::int64_t{1024}));
    // The sign is tested before the cast because converting a negative double to an unsigned type
    // is undefined.
    with.insert("system", Json(std::string(wanted > 0 ? static_cast<std::size_t>(wanted) : 0, ' ')));
    with.insert("messages", Json(core::JsonArray{}));
    const auto grown = static_cast<std::int64_t>(core::dumps(Json(std::move(with))).size() - core::dumps(bare).size());
    EXPECT_EQ(bench::outside_chars(estimated), grown) << estimated;
  }
  // Past OUTSIDE_MOST the figure stops growing, and the sums made with it
  // stay exact.
  const std::int64_t most = bench::outside_chars(bench::OUTSIDE_MOST);
  EXPECT_EQ(most, bench::OUTSIDE_MOST / 2 * 5);
  // The cap has to apply before the multiplication, as five times the largest int64 would
  // overflow.
  EXPECT_EQ(bench::outside_chars(std::numeric_limits<std::int64_t>::max()), most);
}

}  // namespace
