// Sent forms: what is remembered after a pass and put back before the next.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/engine.hpp"

namespace brindlecoast::service::engine {
namespace {

using core::Json;
using core::strict_loads;

// The scope under which these tests remember and replay. A lookup under a different one, such as
// 64 times 'b', must find nothing.
const std::string kScope(64, 'a');

// A body whose conversation is `items`.
Json body_of(const char* items) { return strict_loads(std::string(R"({"model":"m","messages":)") + items + "}"); }

TEST(EngineReplay, BodiesWithoutAConversationAreLeftAlone) {
  Engine engine;
  // No list at all, members of the wrong kind, and a root that is not an object. Both replaying
  // and remembering must accept these quietly and store nothing.
  for (const char* text : {R"({"model":"m"})", R"({"messages":"text","input":{}})", R"(["not an object"])"}) {
    const Json body = strict_loads(text);
    const Replay replay = engine.replay_sent(body, kScope);
    EXPECT_FALSE(replay.body) << text;
    EXPECT_TRUE(replay.replayed.empty()) << text;
    engine.remember_sent(body, body, kScope, {});
  }
  EXPECT_EQ(engine.cache_stats().sent.entries, 0U);
  // "input" comes before "messages" and "contents".
  const Json both = strict_loads(R"({"contents":[{"a":1}],"messages":[{"b":2}],"input":[{"c":3}]})");
  // The choice follows a fixed order of member names, not the order in the body, where "contents"
  // stands first here.
  EXPECT_EQ(message_list(both)->member, "input");
}

TEST(EngineReplay, RememberedFormsComeBackWithTheIncomingBreakpoints) {
  Engine engine;
  const Json inbound = body_of(R"([{"role":"user","content":"ask"},"not an object",)"
                               R"({"role":"user","content":[{"type":"text","text":"long"},{"type":"text","text":"x"}]}])");
  const Json outbound = body_of(R"([{"role":"user","content":"ask"},"changed too",)"
                                R"({"role":"user","content":[{"type":"text","text":"short"},{"type":"text","text":"x"}]}])");
  // Two entries result from three items: the unchanged ask and the shortened message. The string
  // in the middle is skipped even though it differs between the two bodies.
  engine.remember_sent(inbound, outbound, kScope, {});
  EXPECT_EQ(engine.cache_stats().sent.entries, 2U);  // the text item is never remembered

  // The same conversation with the breakpoint moved onto the second block.
  const Json next = body_of(R"([{"role":"user","content":"ask","cache_control":{"type":"ephemeral"}},"not an object",)"
                            R"({"role":"user","content":[{"type":"text","text":"long"},)"
                            R"({"type":"text","text":"x","cache_control":{"type":"ephemeral"}}]},)"
                            R"({"role":"user","content":"new"}])");
  const Json original = next;
  const Replay replay = engine.replay_sent(next, kScope);
  ASSERT_TRUE(replay.body);
  // Position 0 counts as replayed although its content went out unchanged. Position 1 is not an
  // object and position 3 was never sent before, so neither is listed.
  EXPECT_EQ(replay.replayed, (std::set<std::size_t>{0, 2}));
  // The stored message is found although the breakpoint moved, so breakpoints play no part in the
  // match. The result takes its text from the stored form and its breakpoints from the incoming
  // body.
  const Json expected = body_of(R"([{"role":"user","content":"ask","cache_control":{"type":"ephemeral"}},"not an object",)"
                                R"({"role":"user","content":[{"type":"text","text":"short"},)"
                                R"({"type":"text","text":"x","cache_control":{"type":"ephemeral"}}]},)"
                                R"({"role":"user","content":"new"}])");
  EXPECT_TRUE(replay.body->identical(expected)) << core::dumps(*replay.body);
  EXPECT_TRUE(next.identical(original));
  // Keys are kept by position, so an item that cannot be remembered holds an empty key and the
  // later indexes still line up.
  EXPECT_EQ(replay.keys[0], message_key(next.at("messages").at(0)));
  EXPECT_TRUE(replay.keys[1].empty());
}

TEST(EngineReplay, RawMessagesAreSettledUnlessRevisitedAndOtherSettingsSeeNothing) {
  Engine engine;
  const Json body = body_of(R"([{"role":"user","content":"a"},{"role":"user","content":"a"}])");
  engine.remember_sent(body, body, kScope, {});
  // The two equal messages share a key, so 96 is charged once and not twice.
  EXPECT_EQ(engine.cache_stats().sent.bytes, 96);  // one key, one raw marker
  EXPECT_EQ(engine.replay_sent(body, kScope).replayed, (std::set<std::size_t>{0, 1}));
  // With revisiting on, a message that went out raw is no longer settled and is open to processing
  // again. Nothing else was stored, so no body is built.
  const Replay revisit = engine.replay_sent(body, kScope, true);
  EXPECT_FALSE(revisit.body);
  EXPECT_TRUE(revisit.replayed.empty());
  EXPECT_TRUE(engine.replay_sent(body, std::string(64, 'b')).replayed.empty());
}

TEST(EngineReplay, RememberComparesValuesNotMemberOrderAndSkipsSettledPositions) {
  Engine engine;
  const Json inbound = body_of(R"([{"role":"user","content":"a","n":1.50},{"role":"user","content":"b"}])");
  // Same values in another member order: went out as received.
  const Json reordered = body_of(R"([{"n":1.50,"content":"a","role":"user"},{"role":"user","content":"B"}])");
  // Position 1 is passed as already settled, so its change from "b" to "B" is not stored and only
  // position 0 adds an entry.
  engine.remember_sent(inbound, reordered, kScope, {1});
  EXPECT_EQ(engine.cache_stats().sent.entries, 1U);
  EXPECT_EQ(engine.cache_stats().sent.bytes, 96);
  const Replay replay = engine.replay_sent(inbound, kScope);
  EXPECT_EQ(replay.replayed, (std::set<std::size_t>{0}));
  // The raw marker settles position 0 without supplying a replacement, so there is nothing to put
  // into a new body.
  EXPECT_FALSE(replay.body);

  // A number lexeme is part of the value: 1.5 is not 1.50.
  Engine other;
  const Json lexeme = body_of(R"([{"role":"user","content":"a","n":1.5},{"role":"user","content":"b"}])");
  // No position is settled this time. The rewritten number makes the first message a changed form,
  // which is stored whole and comes back with 1.5 in place of 1.50.
  other.remember_sent(inbound, lexeme, kScope, {});
  const Replay changed = other.replay_sent(inbound, kScope);
  ASSERT_TRUE(changed.body);
  EXPECT_EQ(core::dumps(changed.body->at("messages").at(0)), R"({"role":"user","content":"a","n":1.5})");
}

TEST(EngineReplay, NothingIsRememberedWhenTheListsDoNotLineUp) {
  Engine engine;
  const Json inbound = body_of(R"([{"role":"user","content":"a"},{"role":"user","content":"b"}])");
  // The first pair differs in length, the second has an object where the list should be, and the
  // third has two items but under another member. Pairing by position would be meaningless in
  // each, so the whole call stores nothing.
  engine.remember_sent(inbound, body_of(R"([{"role":"user","content":"a"}])"), kScope, {});
  engine.remember_sent(inbound, strict_loads(R"({"messages":{"0":1}})"), kScope, {});
  engine.remember_sent(inbound, strict_loads(R"({"input":[{},{}]})"), kScope, {});
  EXPECT_EQ(engine.cache_stats().sent.entries, 0U);
}

TEST(EngineReplay, AChangedMessageIsChargedItsCharactersAndTheLaterPositionWins) {
  Engine engine;
  const Json inbound = body_of(R"([{"role":"user","content":"a"},{"role":"user","content":"a"}])");
  const Json outbound = body_of(
      R"([{"role":"user","content":"é1","cache_control":{}},{"role":"user","content":"é2","cache_control":{}}])");
  // Both inbound messages have the same key but different outgoing forms, so the second form
  // replaces the first.
  engine.remember_sent(inbound, outbound, kScope, {});
  // Characters, not bytes, of the outgoing message with its breakpoints.
  EXPECT_EQ(engine.cache_stats().sent.bytes, 49 + 256);
  const Replay replay = engine.replay_sent(inbound, kScope);
  // Both positions get the later form. Its stored breakpoint is dropped because the incoming
  // messages carry none.
  EXPECT_EQ(core::dumps(replay.body->at("messages")),
            R"([{"role":"user","content":"é2"},{"role":"user","content":"é2"}])");
}

TEST(EngineReplay, AFormCarriesTheRecordsOfItsChangedTexts) {
  Engine engine;
  const Json inbound = body_of(R"([{"role":"user","content":"ask"},{"role":"tool","content":"long text"},)"
                               R"({"role":"tool","content":"other long text"}])");
  const Json outbound = body_of(R"([{"role":"user","content":"ask"},{"role":"tool","content":"short"},)"
                                R"({"role":"tool","content":"brief"}])");
  const Json first = strict_loads(R"({"encoding":"a","before_tokens":9,"after_tokens":2})");
  const Json second = strict_loads(R"({"encoding":"b","before_tokens":7,"after_tokens":1})");
  // A record of the unchanged first message has no form to stay with.
  const RecordsAt records = {{0, {first}}, {1, {first, second}}, {2, {second}}};
  engine.remember_sent(inbound, outbound, kScope, {}, nullptr, std::nullopt, &records);
  // Each form is charged its records too.
  const auto charge = [](const char* message, std::initializer_list<Json> held) {
    // Mirrors the engine's charge for a changed form: message characters, a fixed 256, and the
    // serialized size of each record held with it. The raw first message costs 96 and its record
    // adds nothing.
    std::int64_t size = static_cast<std::int64_t>(core::text::length(message)) + 256;
    for (const Json& record : held) size += static_cast<std::int64_t>(core::dumps(record).size());
    return size;
  };
  EXPECT_EQ(engine.cache_stats().sent.bytes, 96 + charge(R"({"role":"tool","content":"short"})", {first, second}) +
                                     charge(R"({"role":"tool","content":"brief"})", {second}));

  // Only the forms put back carry their records, in message order.
  Json next = inbound;
  // New content gives the third message a different key, so its stored form and record stay behind
  // while the first two positions still match.
  next["messages"].as_array()[2]["content"] = Json("a new output");
  const Replay replay = engine.replay_sent(next, kScope);
  EXPECT_EQ(replay.replayed, (std::set<std::size_t>{0, 1}));
  ASSERT_EQ(replay.carried.size(), 2U);
  // The stored record comes back with "carried" appended, which tells it apart from the record of
  // a fresh change.
  EXPECT_EQ(core::dumps(replay.carried[0]), R"({"encoding":"a","before_tokens":9,"after_tokens":2,"carried":true})");
  EXPECT_EQ(core::dumps(replay.carried[1]), R"({"encoding":"b","before_tokens":7,"after_tokens":1,"carried":true})");
  // carried_at runs parallel to carried and names the message each record belongs to; both records
  // sit at position 1. With the original body and revisiting on, only the raw position 0 drops
  // out, so the changed forms still bring two records for position 1 and one for position 2.
  EXPECT_EQ(replay.carried_at, (std::vector<std::size_t>{1, 1}));
  // A raw message revisited carries nothing.
  EXPECT_TRUE(engine.replay_sent(inbound, kScope, true).carried_at == (std::vector<std::size_t>{1, 1, 2}));
}

TEST(EngineReplay, AnEntryPastItsLifetimeIsProcessedAfresh) {
  core::ManualClock time(1'700'000'000.0, 50.0);
  // The clock is advanced after the engine is built and the engine sees it move, so the clock has
  // to outlive the engine. The 3600 given here does not limit sent forms, which are still found at
  // 20'000 seconds.
  Engine engine(1'000'000, 3600, time);
  const Json body = body_of(R"([{"role":"user","content":"a"}])");
  engine.remember_sent(body, body, kScope, {});
  // Lookups at 20'000, 40'000 and 60'000 seconds all succeed. They also set up the next check,
  // since a lifetime renewed by reading would now run from the last of them.
  for (int day = 0; day < 3; ++day) {
    time.advance(20'000);
    EXPECT_EQ(engine.replay_sent(body, kScope).replayed.size(), 1U);
  }
  // This brings the total to exactly 86'400 seconds since the form was stored. It is gone at that
  // point, so the limit itself is already too late and the earlier lookups did not extend it.
  time.advance(86'400 - 60'000);
  EXPECT_TRUE(engine.replay_sent(body, kScope).replayed.empty());
}

TEST(EngineResponseKey, CoversVersionScopePathContextAndBody) {
  const Json body = strict_loads(R"({"model":"m","messages":[]})");
  const std::string key = Engine::response_key("s", body, "https://api.example/v1/messages");
  // The key is the SHA-256 of one compact JSON array holding the version tag, scope, URL, context
  // and body in that order. Changing the tag, the order or the serialization changes every key.
  EXPECT_EQ(key, core::sha256_hex(R"(["pelmora.router.v13","s","https://api.example/v1/messages",{},)"
                                  R"({"model":"m","messages":[]}])"));
  // Leaving the context out is the same as passing an empty object, which appears as {} in the
  // hashed text.
  EXPECT_EQ(Engine::response_key("s", body, "https://api.example/v1/messages", Json(core::JsonObject())), key);
  const Json context = strict_loads(R"({"policy":{},"fidelity":"value_preserving","source_revision":""})");
  // A context that spells out its settings gets a key of its own, even where a setting is empty.
  EXPECT_NE(Engine::response_key("s", body, "https://api.example/v1/messages", context), key);
  EXPECT_NE(Engine::response_key("t", body, "https://api.example/v1/messages"), key);
}

}  // namespace
}  // namespace brindlecoast::service::engine
