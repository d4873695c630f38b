// Re-insertion of recovered evidence: where it goes in each body form, what
// stops it, and that no tool call is ever separated from its result.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/degraded.hpp"
#include "brindlecoast/service/engine.hpp"
#include "durable_testing.hpp"
#include "engine_testing.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;

// Texts are stored and recorded under this handle. Both sides have to use the same one, or the
// engine would refuse the pair or find no text for it.
std::string content_handle(const std::string& text) { return core::sha256_hex(text).substr(0, 24); }

// Builds the exact text the engine is expected to insert: the marker on its own line, then for
// each body a header line with its handle and the body itself, with a blank line between bodies
// and none at the end. The order given is kept, so callers must pass the bodies sorted by handle.
std::string recovered_text(const std::vector<std::pair<std::string, std::string>>& bodies) {
  std::string out = std::string(RECOVERED_MARKER) + "\n";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (i) out += "\n\n";
    out += "# pelmora:body h=" + bodies[i].first + "\n" + bodies[i].second;
  }
  return out;
}

// The body a client sends on its next turn: `body` with two more messages.
Json next_turn(const Json& body, std::string_view member) {
  // Works on a copy. The old last message keeps its index and content, so an anchor key made from
  // the earlier body still matches here, while the anchor is no longer the last item.
  Json next = body;
  JsonArray& items = next.as_object().at(member).as_array();
  items.push_back(Json::object({{"role", "assistant"}, {"content", "looking"}}));
  items.push_back(Json::object({{"role", "user"}, {"content", "and now?"}}));
  return next;
}

// Holds one engine and one store on the same clock, so advancing it ages the texts and the
// engine's state together. The scope is a plain member that a test may reassign; fetch and the
// insert calls use its current value.
class Reinsert : public ::testing::Test {
 protected:
  ManualClock clock;
  Engine engine{DEFAULT_CACHE_BYTES, 3600, clock};
  MemoryDurable store{clock};
  std::string scope = Engine::scope("tenant", "anthropic", "claude-x", {});
  // Bound to the same "t1" under which fetch stores its texts. With another name the reads would
  // look in the wrong place.
  DurablePair pair{&store, "t1"};

  // Stores `texts` and records them as fetched after the last message of
  // `body`.
  std::vector<std::pair<std::string, std::string>> fetch(const Json& body, const std::vector<std::string>& texts) {
    std::vector<std::pair<std::string, std::string>> bodies;
    Elisions table;
    for (const std::string& text : texts) {
      bodies.emplace_back(content_handle(text), text);
      table.emplace_back(content_handle(text), text);
    }
    // The text goes to the store, while the engine is told the handle and the place. Insertion
    // reads the text back from the store, which is why the failure and expiry tests below can stop
    // it by changing the store alone.
    store.store_elisions("t1", table, ELISION_TTL);
    // The anchor is the last message of the given body, written as its index and key. Later turns
    // find the place again by both.
    engine.mark_recovered(scope, bodies, Engine::anchor_key(body));
    // The engine writes the texts of one anchor in handle order, so the list is sorted before it
    // is used to build the expected text.
    std::sort(bodies.begin(), bodies.end());
    return bodies;
  }

  ApplyOptions lossy() {
    ApplyOptions options;
    options.fidelity = std::string(LOSSY_CODE);
    // One minute, far more than these small bodies need, so that the time budget does not decide
    // the outcome.
    options.budget_ms = 60'000;
    options.elision = pair;
    return options;
  }
};

TEST_F(Reinsert, EachFormGetsTheTextRightAfterItsAnchor) {
  // Chat form: a new user message after the anchor.
  const Json chat = chat_body({"one"}, "fix it");
  const auto bodies = fetch(chat, {"def parse():\n    return 1\n", "second text"});
  const Json next = next_turn(chat, "messages");
  // The same body is passed twice because nothing has rewritten it between the client and this
  // call.
  const std::optional<Json> out = engine.insert_recovered(next, next, scope, pair);
  ASSERT_TRUE(out);
  const JsonArray& items = out->at("messages").as_array();
  // Two texts were fetched, but the list grows by one: everything recovered at one anchor shares a
  // single message.
  ASSERT_EQ(items.size(), next.at("messages").as_array().size() + 1);
  const std::size_t anchor = chat.at("messages").as_array().size() - 1;
  EXPECT_EQ(core::dumps(items[anchor + 1]),
            core::dumps(Json::object({{"role", "user"}, {"content", Json(recovered_text(bodies))}})));
  // What followed the anchor is still there, moved up by one place and otherwise unchanged.
  EXPECT_EQ(items[anchor + 2], next.at("messages").as_array()[anchor + 1]);

  // Responses form: a "message" item with one input_text block.
  scope = Engine::scope("tenant", "openai", "gpt-x", {});
  // The scope was switched first, so the anchors recorded for the chat body do not mix with those
  // of this one.
  const Json responses = responses_body({"out"}, "fix it");
  const auto r_bodies = fetch(responses, {"fetched in responses"});
  const Json r_next = next_turn(responses, "input");
  const std::optional<Json> r_out = engine.insert_recovered(r_next, r_next, scope, pair);
  ASSERT_TRUE(r_out);
  const std::size_t r_anchor = responses.at("input").as_array().size() - 1;
  // Without a rewritten item type the text could not go in as a plain string: this form wants a
  // "message" item whose content is a list of blocks.
  EXPECT_EQ(core::dumps(r_out->at("input").as_array()[r_anchor + 1]),
            core::dumps(Json::object(
                {{"type", "message"},
                 {"role", "user"},
                 {"content", Json::array({Json::object(
                                 {{"type", "input_text"}, {"text", Json(recovered_text(r_bodies))}})})}})));
}

TEST_F(Reinsert, AnthropicUserAnchorsGetATextBlockInstead) {
  Json body = messages_body({"tool output"}, "please fix");
  const auto bodies = fetch(body, {"fetched"});
  const Json next = next_turn(body, "messages");
  const std::optional<Json> out = engine.insert_recovered(next, next, scope, pair);
  ASSERT_TRUE(out);
  const JsonArray& items = out->at("messages").as_array();
  // The number of messages stays the same, because the text joins the anchor message and no new
  // message is added.
  EXPECT_EQ(items.size(), next.at("messages").as_array().size());
  const std::size_t anchor = body.at("messages").as_array().size() - 1;
  // The anchor's content was a plain string. To take a second block it becomes a list, with the
  // client's own words as the first text block and the recovered text after them.
  EXPECT_EQ(core::dumps(items[anchor].at("content")),
            core::dumps(Json::array({Json::object({{"type", "text"}, {"text", "please fix"}}),
                                     Json::object({{"type", "text"}, {"text", Json(recovered_text(bodies))}})})));

  // An assistant anchor in the Anthropic form gets a new user message.
  Json with_system = chat_body({"x"});
  // The top-level system member marks the body as the Anthropic form, although the rest comes from
  // the chat helper.
  with_system.as_object().set("system", "be brief");
  JsonArray& items2 = with_system.as_object().at("messages").as_array();
  // The reference points into the body, so this makes the assistant message its last item and
  // therefore the anchor of the next fetch.
  items2.push_back(Json::object({{"role", "assistant"}, {"content", "thinking"}}));
  const auto bodies2 = fetch(with_system, {"second fetch"});
  // No further turn is added here, so the anchor is the end of the list and the new message is
  // appended after it.
  const std::optional<Json> out2 = engine.insert_recovered(with_system, with_system, scope, pair);
  ASSERT_TRUE(out2);
  EXPECT_EQ(out2->at("messages").as_array().back(),
            Json::object({{"role", "user"}, {"content", Json(recovered_text(bodies2))}}));
}

TEST_F(Reinsert, NothingToInsertReturnsNothing) {
  const Json body = chat_body({"x"});
  // No anchors yet.
  EXPECT_FALSE(engine.insert_recovered(body, body, scope, pair));
  fetch(body, {"text"});
  // A Gemini body, a rewritten body of another length, a changed anchor.
  const Json gemini = Json::object({{"contents", Json::array({Json::object({{"role", "user"}})})}});
  // This body has neither messages nor input, so there is no list in which an anchor could be
  // looked up.
  EXPECT_FALSE(engine.insert_recovered(gemini, gemini, scope, pair));
  const Json next = next_turn(body, "messages");
  // The two bodies differ by two messages. Anchors are found by index, so with unequal lengths an
  // index in one body says nothing about the other.
  EXPECT_FALSE(engine.insert_recovered(body, next, scope, pair));
  Json changed = next;
  // The edited message has the anchor's index but another key. Both must match, or text would be
  // placed after a message the client has since replaced.
  changed.as_object().at("messages").as_array()[body.at("messages").as_array().size() - 1] =
      Json::object({{"role", "user"}, {"content", "edited"}});
  EXPECT_FALSE(engine.insert_recovered(changed, changed, scope, pair));
  // A read that fails or is refused leaves the body alone.
  for (const auto failure : {MemoryDurable::Failure::Database, MemoryDurable::Failure::Unreadable,
                             MemoryDurable::Failure::NoKey}) {
    store.failure = failure;
    // A failed read gives no result at all, not a body with some of the texts, and the request
    // goes on without them.
    EXPECT_FALSE(engine.insert_recovered(next, next, scope, pair));
  }
  store.failure = MemoryDurable::Failure::None;
  // Expired texts are left out; the copy is then equal to the body.
  clock.advance(ELISION_TTL + 1);
  // The anchors are still held but their texts are one second past their lifetime. The call gets
  // as far as making its copy, then finds nothing to put in, and adds no message with a bare
  // marker.
  const std::optional<Json> expired = engine.insert_recovered(next, next, scope, pair);
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, next);
}

// Two anchors in one body, where the first insertion moves the place of the second.
TEST_F(Reinsert, TwoAnchorsOfAChatBody) {
  JsonArray messages;
  for (int i = 0; i < 9; ++i) {
    // Even indexes are user messages and odd ones assistant messages, so both anchors used below,
    // 3 and 7, are assistant messages.
    messages.push_back(Json::object({{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}}));
  }
  const Json full = Json::object({{"messages", Json(messages)}});
  // The first n messages as a body of their own, as the client had sent it at that time. The
  // anchor is then message n - 1.
  const auto prefix = [&](std::size_t n) {
    return Json::object({{"messages", Json(JsonArray(messages.begin(), messages.begin() + static_cast<long>(n)))}});
  };
  fetch(prefix(4), {"at three"});
  fetch(prefix(8), {"at seven"});
  const std::optional<Json> out = engine.insert_recovered(full, full, scope, pair);
  ASSERT_TRUE(out);
  const JsonArray& items = out->at("messages").as_array();
  // Nine messages and one insertion for each of the two anchors make eleven.
  ASSERT_EQ(items.size(), 11u);
  // Anchor 3 puts its text at index 4.
  EXPECT_NE(items[4].at("content").as_string().find("at three"), std::string::npos);
  // The first insertion moves message 7 to index 8, so its text belongs at 9. Using the old index
  // without that shift would put it at 8, in front of its anchor.
  EXPECT_NE(items[9].at("content").as_string().find("at seven"), std::string::npos);
}

// Whether every tool call in a message list is directly followed by its
// results (Anthropic: the next message holds its tool_result blocks; Chat:
// "tool" messages right after; Responses: outputs right after the calls).
bool calls_followed_by_results(const Json& body) {
  // Expects a body with one of the two lists, and that list to be an array; there is no fallback
  // beyond input.
  const Json* list = body.find("messages");
  if (list == nullptr) list = body.find("input");
  const JsonArray& items = list->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    // Collects the ids of the calls this item makes, from tool_use blocks or from tool_calls. An
    // item without calls leaves the set empty and passes.
    std::set<std::string> ids;
    if (const Json* content = item.find("content"); content && content->is_array()) {
      for (const Json& block : content->as_array()) {
        if (block.find("type") && block.at("type") == Json("tool_use")) ids.insert(block.at("id").as_string());
      }
    }
    if (const Json* calls = item.find("tool_calls"); calls && calls->is_array()) {
      for (const Json& call : calls->as_array()) ids.insert(call.at("id").as_string());
    }
    std::size_t next = i + 1;
    // Calls in this form are items of their own, and parallel ones stand in a row. The run is
    // skipped and the item behind it must be an output. Type and position decide here; the call
    // ids are not compared. Later calls of the same run are checked again by the outer loop with
    // the same answer.
    if (item.find("type") && item.at("type") == Json("function_call")) {
      // Consecutive calls, then their outputs.
      while (next < items.size() && items[next].find("type") && items[next].at("type") == Json("function_call")) {
        ++next;
      }
      if (next >= items.size() || !items[next].find("type") ||
          items[next].at("type") != Json("function_call_output")) {
        return false;
      }
      continue;
    }
    // Each id is searched for from the next message on. For calls p1 and p2, the search for p2
    // passes over the tool message of p1 and finds its result one further.
    for (const std::string& id : ids) {
      bool found = false;
      for (std::size_t k = next; k < items.size() && !found; ++k) {
        const Json& candidate = items[k];
        const bool result = (candidate.find("role") && candidate.at("role") == Json("tool")) ||
                            (candidate.find("content") && candidate.at("content").is_array());
        // A message that is neither a tool message nor has list content cannot hold a result.
        // Recovered text inserted as a plain string message stops the search here, so the call
        // counts as separated.
        if (!result) break;
        if (candidate.find("tool_call_id") && candidate.at("tool_call_id") == Json(id)) found = true;
        if (const Json* content = candidate.find("content"); content && content->is_array()) {
          for (const Json& block : content->as_array()) {
            if (block.find("tool_use_id") && block.at("tool_use_id") == Json(id)) found = true;
          }
        }
        // Only tool messages may be followed by more results. After any other message the search
        // ends, so tool_result blocks must be in the message directly after the call.
        if (candidate.find("role") && candidate.at("role") != Json("tool")) break;
      }
      if (!found) return false;
    }
  }
  return true;
}

TEST_F(Reinsert, NoCallIsEverSeparatedFromItsResult) {
  // Parallel calls too: two calls answered by two results.
  Json chat = chat_body({"a", "b"});
  JsonArray& chat_items = chat.as_object().at("messages").as_array();
  // Goes in before the last item, so the user's request stays at the end and the body is still a
  // normal turn.
  chat_items.insert(chat_items.end() - 1,
                    {Json::object({{"role", "assistant"},
                                   {"content", Json()},
                                   {"tool_calls", Json::array({Json::object({{"id", "p1"}, {"function", Json::object()}}),
                                                               Json::object({{"id", "p2"}, {"function", Json::object()}})})}}),
                     Json::object({{"role", "tool"}, {"tool_call_id", "p1"}, {"content", "r1"}}),
                     Json::object({{"role", "tool"}, {"tool_call_id", "p2"}, {"content", "r2"}})});
  Json responses = responses_body({"a", "b"});
  JsonArray& r_items = responses.as_object().at("input").as_array();
  // Both calls come first and then both outputs, so an anchor on q1, q2 or the first output lies
  // inside the group.
  r_items.insert(r_items.end() - 1,
                 {Json::object({{"type", "function_call"}, {"call_id", "q1"}, {"name", "f"}, {"arguments", "{}"}}),
                  Json::object({{"type", "function_call"}, {"call_id", "q2"}, {"name", "f"}, {"arguments", "{}"}}),
                  Json::object({{"type", "function_call_output"}, {"call_id", "q1"}, {"output", "x"}}),
                  Json::object({{"type", "function_call_output"}, {"call_id", "q2"}, {"output", "y"}})});
  const std::vector<std::pair<Json, std::string>> fixtures = {
      {messages_body({"a", "b", "c"}), "messages"}, {chat, "messages"}, {responses, "input"}};
  for (const auto& [body, member] : fixtures) {
    // The fixture has to pass the check on its own, or a failure after the insertion would prove
    // nothing.
    ASSERT_TRUE(calls_followed_by_results(body));
    const JsonArray& items = body.at(member).as_array();
    // Every position as the anchor in turn: the request that fetched ended
    // there.
    for (std::size_t end = 1; end <= items.size(); ++end) {
      // A new engine for each anchor, so that only one anchor is active at a time. The store is
      // shared, which does no harm because each round has its own text and handle.
      Engine fresh(DEFAULT_CACHE_BYTES, 3600, clock);
      Json prefix = body;
      JsonArray& cut = prefix.as_object().at(member).as_array();
      // The reference points into prefix, so this shortens the body itself. It never grows the
      // list, since end is at most its size.
      cut.resize(end);
      const std::string text = "fetched after " + std::to_string(end);
      store.store_elisions("t1", {{content_handle(text), text}}, ELISION_TTL);
      fresh.mark_recovered(scope, {{content_handle(text), text}}, Engine::anchor_key(prefix));
      // The options come from a lambda that is called on the spot: those of lossy(), but with a
      // time budget of zero. The full body is sent although the fetch was recorded at the end of
      // the prefix.
      const ApplyResult result = fresh.apply(body, scope, [&] {
        ApplyOptions options = lossy();
        options.budget_ms = 0;
        return options;
      }());
      const Json& sent = sent_body(result, body);
      EXPECT_TRUE(calls_followed_by_results(sent)) << member << " anchor " << end - 1 << "\n" << core::dumps(sent);
    }
  }
}

// Goes through apply and not through insert_recovered, to show where insertion stands in relation
// to replay, to the verbatim turn and to the option that turns it off.
TEST_F(Reinsert, AlsoOnTheVerbatimTurnAndNeverIntoRememberedForms) {
  const Json body = chat_body({log_text(30)}, "summarise");
  const auto bodies = fetch(body, {"fetched text"});
  const Json next = next_turn(body, "messages");
  const ApplyResult first = engine.apply(next, scope, lossy());
  ASSERT_TRUE(first.body);
  // The one extra message is the recovered text; the other changes rewrite messages in place and
  // leave their number alone.
  EXPECT_EQ(first.body->at("messages").as_array().size(), next.at("messages").as_array().size() + 1);
  // The same turn again: replayed forms never carry the inserted text twice.
  const ApplyResult again = engine.apply(next, scope, lossy());
  // If the inserted message were remembered as part of a sent form, replay would bring it back and
  // insertion would add it a second time. Equal bodies also mean the text stays in the same place
  // from turn to turn.
  EXPECT_EQ(*again.body, *first.body);

  Json verbatim = next;
  // Asking for a checksum needs the output exactly as it was, so this question turns the request
  // into a verbatim turn.
  verbatim.as_object().at("messages").as_array().back() =
      Json::object({{"role", "user"}, {"content", "what is the checksum of that output?"}});
  const ApplyResult exact = engine.apply(verbatim, scope, lossy());
  // There is a body to send although no change is recorded: the insertion alone makes it differ
  // from the client's, and it has no change record of its own.
  ASSERT_TRUE(exact.body);
  EXPECT_TRUE(exact.changes.empty());
  const std::size_t anchor = body.at("messages").as_array().size() - 1;
  // The last message was replaced but the anchor was not, so the text still goes right after it.
  EXPECT_EQ(exact.body->at("messages").as_array()[anchor + 1].at("content"), Json(recovered_text(bodies)));

  ApplyOptions off = lossy();
  off.insert_recovered = false;
  // The anchors are still recorded at this point, so the unchanged number of messages is due to
  // the option alone.
  EXPECT_EQ(sent_body(engine.apply(next, scope, off), next).at("messages").as_array().size(),
            next.at("messages").as_array().size());
}


TEST_F(Reinsert, AReadThatFailsIsCounted) {
  degraded::Counters counts;
  // The engine is given the address, so the counter must stay alive for the calls below.
  engine.degraded_counts = &counts;
  const Json body = chat_body({"x"});
  fetch(body, {"text"});
  const Json next = next_turn(body, "messages");
  // A read that works comes first, to show that the anchor matches and that success leaves the
  // count at zero. Without it, an empty result below could have another cause than the failure.
  ASSERT_TRUE(engine.insert_recovered(next, next, scope, pair));
  EXPECT_EQ(counts.value(degraded::Kind::elision_read_failures), 0);
  for (const auto failure : {MemoryDurable::Failure::Database, MemoryDurable::Failure::Unreadable}) {
    store.failure = failure;
    EXPECT_FALSE(engine.insert_recovered(next, next, scope, pair));
  }
  // One count for each of the two failing reads. NoKey, which also stops an insertion in the test
  // further up, is not part of this loop.
  EXPECT_EQ(counts.value(degraded::Kind::elision_read_failures), 2);
}
}  // namespace
}  // namespace brindlecoast::service::engine
