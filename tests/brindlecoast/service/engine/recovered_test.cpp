// The conversation scope, anchor keys and the recovered-evidence state.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/engine.hpp"

namespace brindlecoast::service::engine {
namespace {

using core::Json;
using core::strict_loads;

// The first 24 hex digits of the SHA-256, that is 96 bits. The engine recomputes this from the
// text, so the length must match what it expects.
std::string handle_of(const std::string& text) { return core::sha256_hex(text).substr(0, 24); }

// Returns a copy, and an empty state when the engine holds nothing for the scope, so tests can
// look at handles and anchors without a null check.
RecoveredState state_of(Engine& engine, std::string_view scope) {
  const RecoveredValue held = engine.recovered_state(scope);
  return held ? *held : RecoveredState{};
}

TEST(EngineScope, HeadersCountByLowerCasedNameAndValueExceptTransportAndOwnOnes) {
  // The reference key is built without a session argument. Cases that pass an empty session and
  // still match show that leaving the session out and passing "" are the same.
  const Headers base = {{"Authorization", "Bearer k1"}, {"anthropic-version", "2023-06-01"}};
  const std::string key = Engine::scope("t", "anthropic", "claude-x", base);
  struct Case {
    const char* name;
    Headers headers;
    Json session;
    // Whether the case must give the reference key or a different one.
    bool same;
  };
  // Header names are lower-cased before they are compared, so "authorization" and "Authorization"
  // in one list are the same header and the later value, "Bearer k1", wins. Request ids, tracing,
  // lengths and the service's own headers drop out, since they would give each request a scope of
  // its own. The internal mount header carries one of the service's prefixes but still counts.
  const std::vector<Case> cases = {
      {"names in another case and order", {{"ANTHROPIC-VERSION", "2023-06-01"}, {"authorization", "Bearer k1"}}, "", true},
      {"transport and own headers",
       {{"Authorization", "Bearer k1"}, {"x-request-id", "r1"}, {"User-Agent", "agent/2"}, {"traceparent", "00-1"},
        {"anthropic-version", "2023-06-01"}, {"X-Pelmora-Fidelity", "byte_exact"}, {"x-morrowgather-x", "1"},
        {"x-brindlecoast-y", "2"}, {"content-length", "12"}, {"accept-encoding", "gzip"}, {"tracestate", "a"}},
       "", true},
      {"a Codex turn's own metadata",
       {{"Authorization", "Bearer k1"}, {"anthropic-version", "2023-06-01"},
        {"x-codex-turn-metadata", R"({"session_id":"s1","turn_id":"t7"})"}},
       "", true},
      {"a repeated name keeps the later value",
       {{"authorization", "Bearer old"}, {"Authorization", "Bearer k1"}, {"anthropic-version", "2023-06-01"}}, "", true},
      {"another credential", {{"Authorization", "Bearer k2"}, {"anthropic-version", "2023-06-01"}}, "", false},
      {"another session", base, "session-2", false},
      {"an internal mount",
       {{"Authorization", "Bearer k1"}, {"anthropic-version", "2023-06-01"}, {"X-Pelmora-Internal-Mount", "azure"}},
       "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Engine::scope("t", "anthropic", "claude-x", c.headers, c.session) == key, c.same) << c.name;
  }
  // The scope is the hash of a JSON array with the three names, the headers as an object, the
  // session and the internal mount. Empty slots are kept as "", so no value can slide into its
  // neighbour's place.
  EXPECT_EQ(Engine::scope("t", "openai", "m", {}), core::sha256_hex(R"(["t","openai","m",{},"",""])"));
  // The mount header leaves the object and fills the last slot. The other names are lower-cased
  // and sorted: B and a become "a", then "b".
  EXPECT_EQ(Engine::scope("t", "openai", "m", {{"x-pelmora-internal-mount", "m1"}, {"B", "2"}, {"a", "1"}}, "s"),
            core::sha256_hex(R"(["t","openai","m",{"a":"1","b":"2"},"s","m1"])"));
}

TEST(EngineAnchorKey, LastItemOfInputOrMessages) {
  const Json one = strict_loads(R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(Engine::anchor_key(one), "0:" + message_key(one.at("messages").at(0)));
  // When both lists are present, input is used and messages ignored. Its last item has index 1,
  // hence the prefix "1:".
  const Json both = strict_loads(R"({"messages":[{"a":1}],"input":[{"b":1},{"b":2}]})");
  EXPECT_EQ(Engine::anchor_key(both), "1:" + message_key(strict_loads(R"({"b":2})")));
  // No anchor comes from a body that is not an object, a list member that is not an array, an
  // empty list, a last item that is not an object, or a body with only "contents".
  for (const char* body : {R"("text")", R"({"messages":"x","input":3})", R"({"messages":[]})",
                           R"({"messages":[{"a":1},"last"]})", R"({"contents":[{"role":"user"}]})"}) {
    EXPECT_FALSE(Engine::anchor_key(strict_loads(body))) << body;
  }
  std::string many = R"({"input":[)";
  for (int i = 0; i < 42; ++i) many += std::string(i ? "," : "") + R"({"n":)" + std::to_string(i) + "}";
  const auto key = Engine::anchor_key(strict_loads(many + "]}"));
  ASSERT_TRUE(key);
  // The last of 42 items has index 41, so the key is "41:" plus 64 hex digits, 3 + 64 = 67
  // characters.
  EXPECT_EQ(key->size(), 67U);
  EXPECT_EQ(key->substr(0, 3), "41:");
}

TEST(EngineRecovered, OnlyTrueContentHandlesAreRecordedAndAnchorsStayWhereFirstPlaced) {
  Engine engine;
  const std::string a = "alpha text", b = "beta text", c = "gamma text";
  const std::string before = engine.recovery_version("s");
  // An unknown scope has the version of an empty handle list, so a caller needs no special case
  // for it.
  EXPECT_EQ(before, core::sha256_hex("[]"));
  // Neither pair may be recorded: the first handle is cut to 12 digits, the second has its first
  // digit replaced by 0. The second is only a wrong handle as long as the real one does not start
  // with 0.
  engine.mark_recovered("s", {{core::sha256_hex(a).substr(0, 12), a}, {"0" + handle_of(a).substr(1), a}});
  EXPECT_EQ(engine.cache_stats().recovered.entries, 0U);

  engine.mark_recovered("s", {{handle_of(b), b}, {handle_of(a), a}}, "3:A");
  // The handle of a is already anchored at "3:A" and stays there; only c is new and gets "7:B".
  // Moving an anchor would shift text that has already been sent at the old place.
  engine.mark_recovered("s", {{handle_of(a), a}, {handle_of(c), c}}, "7:B");
  engine.mark_recovered("s", {{handle_of(c), c}}, std::nullopt);
  RecoveredState state = state_of(engine, "s");
  std::vector<std::string> sorted = {handle_of(a), handle_of(b), handle_of(c)};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(state.handles, sorted);
  // Anchors of one call are kept in handle order, not in the order given. The expected list starts
  // with a before b and swaps the two handles if b sorts first; the anchor keys are equal and need
  // no swap.
  std::vector<std::pair<std::string, std::string>> first_two = {{"3:A", handle_of(a)}, {"3:A", handle_of(b)}};
  if (handle_of(b) < handle_of(a)) std::swap(first_two[0].second, first_two[1].second);
  first_two.emplace_back("7:B", handle_of(c));
  EXPECT_EQ(state.anchors, first_two);
  // The size is counted as 32 bytes a handle, 96 an anchor and 128 for the entry: 96 + 288 + 128 =
  // 512.
  EXPECT_EQ(engine.cache_stats().recovered.bytes, 32 * 3 + 96 * 3 + 128);
  EXPECT_NE(engine.recovery_version("s"), before);
  EXPECT_EQ(engine.recovery_version("other"), before);
}

// Feeds 4097 distinct texts, one more than the 4096 handles a scope keeps. Anchors have their own,
// lower cap of 256.
TEST(EngineRecovered, HandlesAndAnchorsAreCappedApart) {
  Engine engine;
  std::vector<std::pair<std::string, std::string>> bodies;
  std::vector<std::string> handles;
  for (int i = 0; i < 4097; ++i) {
    const std::string text = "text " + std::to_string(i);
    bodies.emplace_back(handle_of(text), text);
    handles.push_back(handle_of(text));
  }
  std::sort(handles.begin(), handles.end());
  // The smallest handle goes, whichever came last.
  engine.mark_recovered("s", {bodies.begin(), bodies.end() - 1}, "1:A");
  engine.mark_recovered("s", {bodies.back()}, "2:B");
  RecoveredState state = state_of(engine, "s");
  EXPECT_EQ(state.handles, std::vector<std::string>(handles.begin() + 1, handles.end()));
  ASSERT_EQ(state.anchors.size(), 256U);
  // The newest anchor is at the back and survives the cut to 256.
  EXPECT_EQ(state.anchors.back(), std::make_pair(std::string("2:B"), bodies.back().first));
}

TEST(EngineRecovered, ForgetEmptiesRestoreMergesWithoutAnchorsOrNeedlessWrites) {
  brindlecoast::core::ManualClock clock(1'700'000'000.0, 0.0);
  Engine engine(32'000'000, 3600, clock);
  // Forgetting a scope that was never recorded must not create an entry for it.
  engine.forget_recovered("s");
  EXPECT_EQ(engine.cache_stats().recovered.entries, 0U);
  const std::string a = "alpha text", b = "beta text";
  engine.mark_recovered("s", {{handle_of(a), a}}, "3:A");
  engine.forget_recovered("s");
  EXPECT_TRUE(state_of(engine, "s").handles.empty());
  // The entry is emptied and not removed, so its fixed 128 bytes are still counted.
  EXPECT_EQ(engine.cache_stats().recovered.bytes, 128);
  // The version depends on the handles alone, so a forgotten scope cannot be told from an unused
  // one.
  EXPECT_EQ(engine.recovery_version("s"), engine.recovery_version("never seen"));

  engine.restore_recovered("s", {});
  // Restored handles come without a place in the conversation. They count as recovered but get no
  // anchors.
  engine.restore_recovered("s", {handle_of(a), handle_of(b)});
  RecoveredState state = state_of(engine, "s");
  EXPECT_EQ(state.handles.size(), 2U);
  EXPECT_TRUE(state.anchors.empty());
  // Nothing new: the state is not stored again, so its lifetime runs on.
  clock.advance(80'000);
  engine.restore_recovered("s", {handle_of(b)});
  // 80,000 + 6,400 seconds is 86,400, one full day after the state was stored. Had the second
  // restore written it again, the day would have started over at 80,000 and the handles would
  // still be there.
  clock.advance(6'400);
  EXPECT_TRUE(state_of(engine, "s").handles.empty());
}

}  // namespace
}  // namespace brindlecoast::service::engine
