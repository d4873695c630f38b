/*
 * Checks how a model request is reshaped before it is sent on: a guidance block is put into the
 * system prompt, and the reasoning effort is lowered on turns that carry tool results alone. The
 * first tests take the level lookup, the steering and the clamp one at a time, and the entry test
 * then runs both levers together and compares the copying call with the in-place one. Results hold
 * an optional body, which is empty when the request needs no change, and flags that say which
 * lever applies. The last test covers the key derived from a conversation's first user text and
 * the share of keys held out as a control arm.
 */
#include "brindlecoast/service/output_shaping.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "brindlecoast/core/digest.hpp"

namespace brindlecoast::service::output_shaping {
namespace {

using core::Json;
using dialect::Provider;
using core::strict_loads;

// The text expected at levels 1 to 5 wherever no tables are passed, so a change to the shipped
// guidance has to be repeated here.
const std::string kShipped = "Prefer concise answers. Omit restating the request back.";

// The text sits on a line of its own between the two marks. An empty text therefore leaves two
// line feeds in a row, which the block test spells out by hand.
std::string block_of(const std::string& text) { return std::string(OPEN) + "\n" + text + "\n" + std::string(CLOSE); }

// Both arguments are JSON text. The result holds just these two tables, so a clamp case depends on
// the steps it names and not on shipped ones.
Json tables_with(const char* guidance, const char* steps = "{}") {
  return Json::object({{"guidance", strict_loads(guidance)}, {"effort_steps", strict_loads(steps)}});
}

TEST(OutputShapingBlock, PicksTheLevelOrTheNearestLowerOne) {
  // "x" is not a number and is passed over, "007" counts as 7, and "04" names the same level as
  // "4" without displacing it.
  const Json ladder = strict_loads(R"({"2":"A","4":"B","x":"C","04":"D","007":"E"})");
  struct Case {
    std::int64_t level;
    std::string expected;
  };
  // Level 3 has no key of its own and falls to 2, and 100 falls to 7. Level 1 lies below the
  // lowest key, 2, so there is nothing to fall to and the result is empty, without even the marks.
  const Case cases[] = {{3, block_of("A")}, {5, block_of("B")}, {4, block_of("B")}, {1, ""},
                        {7, block_of("E")}, {100, block_of("E")}};
  for (const Case& c : cases) EXPECT_EQ(_block(c.level, ladder), c.expected) << c.level;
  EXPECT_EQ(_block(3, strict_loads(R"({"03":"zero-led"})")), block_of("zero-led"));
  // An entry whose text is empty still yields a block, unlike a level that finds no entry.
  EXPECT_EQ(_block(1, strict_loads(R"({"1":""})")), std::string(OPEN) + "\n\n" + std::string(CLOSE));
  // "0" is an ordinary key for the lookup, so it can serve as a floor for higher levels.
  EXPECT_EQ(_block(2, strict_loads(R"({"0":"floor"})")), block_of("floor"));
  // Keys past int64 count as its maximum, so only the highest level reaches
  // them; leading zeros do not make a key larger.
  const Json huge = strict_loads(R"({"9223372036854775808":"past","99999999999999999999999":"far past"})");
  // Both keys count as INT64_MAX, one above this level, so neither is reached.
  EXPECT_EQ(_block(INT64_MAX - 1, huge), "");
  const std::string top = _block(INT64_MAX, huge);
  // The two keys tie once they are capped, and the test leaves open which of them wins.
  EXPECT_TRUE(top == block_of("past") || top == block_of("far past")) << top;
  // A key that is exactly the maximum ties with one capped to it, and here the exact one, which is
  // listed first, is expected.
  EXPECT_EQ(_block(INT64_MAX, strict_loads(R"({"9223372036854775807":"max","9223372036854775808":"past"})")),
            block_of("max"));
  // The key has 23 digits but its value is INT64_MAX - 1. Judging size by the number of digits
  // would cap it at the maximum and miss this level.
  EXPECT_EQ(_block(INT64_MAX - 1, strict_loads(R"({"00009223372036854775806":"led"})")), block_of("led"));
  // One level lower the same key is out of reach, which pins its value from the other side.
  EXPECT_EQ(_block(INT64_MAX - 2, strict_loads(R"({"00009223372036854775806":"led"})")), "");
}

TEST(OutputShapingSteering, AnthropicSystemPrompt) {
  const std::string block = block_of(kShipped);
  struct Case {
    const char* body;
    std::int64_t level;
    bool applied;
  };
  // A missing, text or list "system" can be steered, while the number 5 cannot. Levels 0 and -1
  // switch steering off. The last case already holds the opening mark inside its third block, so
  // it counts as applied although nothing is added.
  const Case cases[] = {
      {R"({"model":"m","messages":[]})", 3, true},
      {R"({"system":"","model":"m"})", 5, true},
      {R"({"system":5})", 2, false},
      {R"({"system":"s"})", 0, false},
      {R"({"system":"s"})", -1, false},
      {R"({"system":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]})", 1, true},
      {R"({"system":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"x <pelmora_output_shaping> y"}]})",
       1, true},
  };
  for (const Case& c : cases) {
    const Json body = strict_loads(c.body);
    const Result r = steer_verbosity(body, Provider::anthropic, c.level);
    EXPECT_EQ(r.applied, c.applied) << c.body;
    // "applied" says that the prompt carries the shaping, not that this call put it there. A body
    // comes back just when something changed, so an already marked prompt has the flag without a
    // body.
    if (std::string(c.body).find("pelmora_output_shaping") != std::string::npos || !c.applied) {
      EXPECT_FALSE(r.body) << c.body;
    }
  }
  // Without "system": it comes last, holding exactly the block.
  const Result added = steer_verbosity(strict_loads(R"({"model":"m","messages":[]})"), Provider::anthropic, 3);
  // The body is an optional that the next lines dereference, so the test must stop here when it is
  // empty.
  ASSERT_TRUE(added.body);
  // "model" and "messages" keep places 0 and 1, so the new member is item 2.
  EXPECT_EQ(added.body->as_object().item(2).first, "system");
  EXPECT_EQ(added.body->at("system"), Json(block));
  // The empty text becomes two line feeds and the block.
  EXPECT_EQ(steer_verbosity(strict_loads(R"({"system":""})"), Provider::anthropic, 5).body->at("system"), Json("\n\n" + block));
  // Block lists gain a trailing text block without a breakpoint.
  const Result listed = steer_verbosity(
      strict_loads(R"({"system":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]})"), Provider::anthropic, 1);
  ASSERT_TRUE(listed.body);
  // Comparing the dumped text also pins the member order, "type" before "text", and shows that the
  // neighbour's cache_control was not copied.
  EXPECT_EQ(core::dumps(listed.body->at("system").at(1)), core::dumps(Json::object({{"type", "text"}, {"text", block}})));
  // Steering the result again changes nothing.
  const Result again = steer_verbosity(*listed.body, Provider::anthropic, 1);
  // The output of one pass is the input of the next, so a client that sends back a steered prompt
  // does not collect a second block.
  EXPECT_TRUE(again.applied);
  EXPECT_FALSE(again.body);
}

TEST(OutputShapingSteering, MessageListsOfTheOtherShapes) {
  const std::string block = block_of(kShipped);
  // Two system messages with text: only the second one gains the block.
  const Result two = steer_verbosity(
      strict_loads(R"({"messages":[{"role":"system","content":"one"},{"role":"developer","content":"two"},)"
                   R"({"role":"user","content":"q"}]})"),
      Provider::openai, 2);
  ASSERT_TRUE(two.body);
  // The earlier message must stay as it was, although it has a system role and text too.
  EXPECT_EQ(two.body->at("messages").at(0).at("content"), Json("one"));
  // "developer" counts as a system role. The block follows the existing text after an empty line.
  EXPECT_EQ(two.body->at("messages").at(1).at("content"), Json("two\n\n" + block));
  // Array content is never edited: a new system message goes first.
  const Result arrays = steer_verbosity(
      strict_loads(R"({"messages":["loose",{"role":"system","content":[{"type":"text","text":"s"}]}]})"), Provider::openai, 1);
  ASSERT_TRUE(arrays.body);
  // The bare string "loose" is tolerated and keeps its place behind the new message, and the array
  // content comes out as it went in.
  EXPECT_EQ(core::dumps(arrays.body->at("messages")),
            core::dumps(Json::array({Json::object({{"role", "system"}, {"content", block}}), Json("loose"),
                                     strict_loads(R"({"role":"system","content":[{"type":"text","text":"s"}]})")})));
  // An empty list gets just the system message.
  EXPECT_EQ(steer_verbosity(strict_loads(R"({"messages":[]})"), Provider::codex, 1).body->at("messages").size(), 1u);
  // "messages" is steered, not "input"; a text "input" is not steered.
  const Result both = steer_verbosity(strict_loads(R"({"input":[],"messages":[]})"), Provider::openai, 1);
  // With both lists present, the empty "input" must not gain a message.
  EXPECT_EQ(both.body->at("input").size(), 0u);
  // The "instructions" text is no substitute target: with a text "input" the whole request is left
  // alone.
  const Result text = steer_verbosity(strict_loads(R"({"input":"hello","instructions":"x"})"), Provider::codex, 1);
  EXPECT_FALSE(text.applied);
  EXPECT_FALSE(text.body);
  // Gemini's shape is never steered; a shaped prompt is recognised.
  EXPECT_FALSE(steer_verbosity(strict_loads(R"({"contents":[]})"), Provider::gemini, 1).applied);
  // The body was shaped at level 2 and is offered again at level 5. It is recognised by the block
  // it holds, so the other level neither replaces the block nor adds another.
  const Result shaped = steer_verbosity(*two.body, Provider::openai, 5);
  EXPECT_TRUE(shaped.applied);
  EXPECT_FALSE(shaped.body);
}

// Each case gives a request, the steps table and the one member expected to change. The clamp
// needs a last message made of tool results, a provider shape it handles, and a value that can go
// down.
TEST(OutputShapingClamp, LowersOnlyOnMechanicalTurns) {
  // The first message is a human question and the last one holds two tool results, so the turn is
  // mechanical because of its last message.
  const char* tool_turn = R"([{"role":"user","content":"q"},{"role":"user","content":[{"type":"tool_result"},{"type":"tool_result"}]}])";
  struct Case {
    std::string body;
    Provider provider;
    const char* steps;
    const char* field;  // member path, "a.b", changed; null: unchanged
    Json value;
  };
  // The budget is spliced in as text, so "2048.0" reaches the parser as a floating-point number
  // and not as an integer.
  const auto thinking = [&](const char* budget) {
    return std::string(R"({"thinking":{"type":"enabled","budget_tokens":)") + budget + R"(},"messages":)" + tool_turn + "}";
  };
  // A thinking budget is halved but not taken below 1024: 10000 gives 5000, while 1500 would give
  // 750 and stops at 1024. Budgets of 1024 or less stay, because the clamp must not raise them,
  // and the non-integer 2048.0 is left alone. Named efforts go through the steps table, where a
  // missing entry or one that maps to itself changes nothing. When both effort members are
  // present, reasoning_effort is the one lowered.
  const Case cases[] = {
      {thinking("10000"), Provider::anthropic, "{}", "thinking.budget_tokens", Json(5000)},
      {thinking("2048"), Provider::anthropic, "{}", "thinking.budget_tokens", Json(1024)},
      {thinking("1500"), Provider::anthropic, "{}", "thinking.budget_tokens", Json(1024)},
      {thinking("1025"), Provider::anthropic, "{}", "thinking.budget_tokens", Json(1024)},
      {thinking("1024"), Provider::anthropic, "{}", nullptr, Json()},
      {thinking("800"), Provider::anthropic, "{}", nullptr, Json()},
      {thinking("2048.0"), Provider::anthropic, "{}", nullptr, Json()},
      {R"({"thinking":{"type":"disabled","budget_tokens":4000},"messages":)" + std::string(tool_turn) + "}", Provider::anthropic,
       "{}", nullptr, Json()},
      {R"({"messages":)" + std::string(tool_turn) + "}", Provider::anthropic, "{}", nullptr, Json()},
      // A human question after the tool results: not mechanical.
      {R"({"thinking":{"type":"enabled","budget_tokens":4000},"messages":[{"role":"user","content":[{"type":"tool_result"},{"type":"text","text":"why?"}]}]})",
       Provider::anthropic, "{}", nullptr, Json()},
      // A bare string beside one tool result is ignored.
      {R"({"thinking":{"type":"enabled","budget_tokens":4000},"messages":[{"role":"user","content":["x",{"type":"tool_result"}]}]})",
       Provider::anthropic, "{}", "thinking.budget_tokens", Json(2000)},
      {R"({"thinking":{"type":"enabled","budget_tokens":4000},"messages":[{"role":"user","content":[]}]})", Provider::anthropic,
       "{}", nullptr, Json()},
      {R"({"reasoning_effort":"high","messages":[{"role":"tool","content":"ok"}]})", Provider::openai, R"({"high":"medium"})",
       "reasoning_effort", Json("medium")},
      {R"({"reasoning_effort":"high","messages":[{"role":"tool","content":"ok"}]})", Provider::openai, "{}", nullptr, Json()},
      {R"({"reasoning_effort":"low","messages":[{"role":"tool","content":"ok"}]})", Provider::openai, R"({"low":"low"})", nullptr,
       Json()},
      {R"({"reasoning":{"summary":"auto","effort":"high","x":1},"input":[{"type":"function_call_output"}]})", Provider::codex,
       R"({"high":"low"})", "reasoning.effort", Json("low")},
      {R"({"reasoning_effort":"high","reasoning":{"effort":"high"},"messages":[{"role":"tool"}]})", Provider::openai,
       R"({"high":"low"})", "reasoning_effort", Json("low")},
      {R"({"reasoning_effort":"high","contents":[{"role":"tool"}]})", Provider::gemini, R"({"high":"low"})", nullptr, Json()},
      // A request that uses the prompt cache keeps its thinking budget
      // wherever the mark sits; chat and responses requests are clamped
      // with marks as without.
      {R"({"cache_control":{"type":"ephemeral"},"thinking":{"type":"enabled","budget_tokens":10000},"messages":)" +
           std::string(tool_turn) + "}",
       Provider::anthropic, "{}", nullptr, Json()},
      {R"({"tools":[{"name":"t"},{"name":"u","cache_control":{"type":"ephemeral"}}],"thinking":{"type":"enabled","budget_tokens":10000},"messages":)" +
           std::string(tool_turn) + "}",
       Provider::anthropic, "{}", nullptr, Json()},
      {R"({"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],"thinking":{"type":"enabled","budget_tokens":10000},"messages":)" +
           std::string(tool_turn) + "}",
       Provider::anthropic, "{}", nullptr, Json()},
      {R"({"thinking":{"type":"enabled","budget_tokens":10000},"messages":[{"role":"user","content":[{"type":"text","text":"q","cache_control":{"type":"ephemeral"}}]},{"role":"user","content":[{"type":"tool_result"}]}]})",
       Provider::anthropic, "{}", nullptr, Json()},
      {R"({"thinking":{"type":"enabled","budget_tokens":10000},"messages":[{"role":"user","content":[{"type":"tool_result","content":[{"type":"text","text":"x","cache_control":{"type":"ephemeral"}}]}]}]})",
       Provider::anthropic, "{}", nullptr, Json()},
      // A mark elsewhere (inside a tool's schema, a system string) is no cache use.
      {R"({"system":"cache_control","tools":[{"name":"t","input_schema":{"cache_control":1}}],"thinking":{"type":"enabled","budget_tokens":10000},"messages":)" +
           std::string(tool_turn) + "}",
       Provider::anthropic, "{}", "thinking.budget_tokens", Json(5000)},
      {R"({"reasoning_effort":"high","messages":[{"role":"user","content":[{"type":"text","text":"q","cache_control":{}}]},{"role":"tool","content":"ok"}]})",
       Provider::openai, R"({"high":"medium"})", "reasoning_effort", Json("medium")},
  };
  for (const Case& c : cases) {
    const Json body = strict_loads(c.body);
    const Result r = clamp_effort(body, c.provider, tables_with("{}", c.steps));
    // Here the flag follows the change itself: a value already at its floor or mapped to itself
    // counts as not applied.
    EXPECT_EQ(r.applied, c.field != nullptr) << c.body;
    if (!c.field) {
      EXPECT_FALSE(r.body) << c.body;
      continue;
    }
    ASSERT_TRUE(r.body) << c.body;
    const std::string field = c.field;
    // "thinking.budget_tokens" splits into the outer member "thinking" and the inner
    // "budget_tokens", while "reasoning_effort" has no dot and is read at the top level.
    const std::size_t dot = field.find('.');
    const Json& got = dot == std::string::npos ? r.body->at(field) : r.body->at(field.substr(0, dot)).at(field.substr(dot + 1));
    EXPECT_EQ(got, c.value) << c.body;
    // Only that one value changed, in its place.
    Json expected = body;
    // The reference points into `expected`, a copy of the request, so the assignment below edits
    // that copy and the comparison covers the rest of the request as well.
    Json& slot = dot == std::string::npos ? expected.as_object()[field]
                                          : expected.as_object()[field.substr(0, dot)].as_object()[field.substr(dot + 1)];
    slot = c.value;
    EXPECT_TRUE(r.body->identical(expected)) << c.body;
  }
  // A tool output in an "input" list counts just as one in "messages" does.
  EXPECT_TRUE(_is_mechanical_turn(strict_loads(R"({"input":[{"type":"function_call_output"}]})")));
  // Plain text from the user, an empty list and a last message that is a bare string are all not
  // mechanical, and none of them may throw.
  EXPECT_FALSE(_is_mechanical_turn(strict_loads(R"({"messages":[{"role":"user","content":"text"}]})")));
  EXPECT_FALSE(_is_mechanical_turn(strict_loads(R"({"messages":[]})")));
  EXPECT_FALSE(_is_mechanical_turn(strict_loads(R"({"messages":["x"]})")));
}

TEST(OutputShapingEntry, RunsTheLeversAndReportsThem) {
  // This turn suits both levers: a text "system" to steer, and a mechanical last message with a
  // budget of 4096, which is above the floor of 1024.
  const Json turn = strict_loads(
      R"({"system":"s","thinking":{"type":"enabled","budget_tokens":4096},"messages":[{"role":"user","content":[{"type":"tool_result"}]}]})");
  struct Case {
    std::int64_t level;
    bool effort;
    bool verbosity_applied;
    bool effort_applied;
  };
  // Level 0 turns steering off and the boolean turns the clamp off, so the four rows cover each
  // lever alone, both together and neither.
  const Case cases[] = {{0, true, false, true}, {3, false, true, false}, {2, true, true, true}, {0, false, false, false}};
  for (const Case& c : cases) {
    const Shaped shaped = shape(turn, Provider::anthropic, c.level, c.effort);
    EXPECT_EQ(shaped.applied.verbosity, c.verbosity_applied) << c.level << c.effort;
    EXPECT_EQ(shaped.applied.effort, c.effort_applied) << c.level << c.effort;
    // The turn is not shaped beforehand, so here an applied lever does mean a changed body. It
    // would not hold for a prompt that already carries the block.
    EXPECT_EQ(shaped.body.has_value(), c.verbosity_applied || c.effort_applied);
    // The in-place form edits its argument, so each round starts from a fresh copy.
    Json in_place = turn;
    const Applied applied = shape_in_place(in_place, Provider::anthropic, c.level, c.effort);
    EXPECT_EQ(core::dumps(applied.json()), core::dumps(shaped.applied.json()));
    // Where no lever applied there is no shaped body to compare with, and the argument must equal
    // the original turn.
    EXPECT_TRUE(in_place.identical(shaped.body ? *shaped.body : turn));
  }
  EXPECT_EQ(core::dumps(Applied{true, false}.json()), R"({"verbosity":true,"effort":false})");
  // An empty table object means the shipped defaults.
  EXPECT_EQ(shape(turn, Provider::anthropic, 4, false, Json::object()).body->at("system"), Json("s\n\n" + block_of(kShipped)));
}

TEST(OutputShapingArms, ConversationKeyAndHoldout) {
  // The key is the first 32 hex digits of the SHA-256 of the text, here of "abc".
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223";
  struct Case {
    const char* body;
    std::string key;
  };
  // The key comes from the first user message with text that is not blank, so the assistant's
  // message and the one of three spaces are passed over. Text parts are joined with nothing
  // between them, "a" and "bc" giving "abc", and the image is skipped. A "messages" member that is
  // null still hides "input", which leaves the fallback.
  const Case cases[] = {
      {R"({"messages":[{"role":"user","content":"abc"}]})", abc},
      {R"({"messages":[{"role":"assistant","content":"x"},{"role":"user","content":"   "},{"role":"user","content":"abc"}]})", abc},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"bc"}]}]})",
       abc},
      {R"({"contents":[{"role":"user","parts":[{"text":"abc"}]}]})", abc},
      {R"({"input":[{"role":"user","content":"abc"}]})", abc},
      {R"({"messages":null,"input":[{"role":"user","content":"abc"}]})", "fb"},  // presence decides
      {R"({"messages":[{"role":"assistant","content":"abc"}]})", "fb"},
      {R"({"model":"m"})", "fb"},
  };
  for (const Case& c : cases) EXPECT_EQ(conversation_key(strict_loads(c.body), "fb"), c.key) << c.body;
  // The fallback is empty when none is given, and an empty key is kept out of the control arm
  // below.
  EXPECT_EQ(conversation_key(strict_loads(R"({"model":"m"})")), "");

  // Only the first 4,096 characters count.
  const std::string long_a = std::string(4096, 'x') + "tail one";
  // The two texts differ from character 4,097 on, past the part that is hashed.
  const std::string long_b = std::string(4096, 'x') + "tail two";
  const auto keyed = [](const std::string& text) {
    return conversation_key(Json::object({{"messages", Json::array({Json::object({{"role", "user"}, {"content", text}})})}}));
  };
  EXPECT_EQ(keyed(long_a), keyed(long_b));
  // The cut comes before the hash: the key equals the digest of the 4,096 characters alone,
  // shortened to 32 digits.
  EXPECT_EQ(keyed(long_a), core::sha256_hex(std::string(4096, 'x')).substr(0, 32));
  // Characters, not bytes.
  EXPECT_EQ(keyed(std::string(4000, 'x') + std::string(200, 'y') + "\xC3\xA9"), keyed(std::string(4000, 'x') + std::string(96, 'y')));

  // A share of 0 holds nobody out.
  EXPECT_FALSE(control_arm(abc, 0.0));
  // A conversation without a key is not held out, whatever its digest would say.
  EXPECT_FALSE(control_arm("", 0.5));
  // The arm is the first 8 digits of the arm digest over 2^32 - 1.
  const std::string digest = core::sha256_hex("pelmora:arm:" + abc);
  // Eight hex digits reach at most 2^32 - 1, so the point lies between 0 and 1 with both ends
  // possible: ffffffff gives exactly 1.0.
  const double point = static_cast<double>(std::stoul(digest.substr(0, 8), nullptr, 16)) / 4294967295.0;
  // The comparison is strict, so a share equal to the point leaves the conversation out of the
  // control arm.
  EXPECT_EQ(control_arm(abc, point), false);
  // nextafter gives the next larger double, the smallest share that takes this key in.
  EXPECT_EQ(control_arm(abc, std::nextafter(point, 2.0)), true);
  int control = 0;
  // About 1,000 of the 2,000 keys should fall in the control arm. The standard deviation is about
  // 22, so the bounds at 150 either way are wide, and as the keys are fixed the count is the same
  // on each run.
  for (int i = 0; i < 2000; ++i) control += control_arm("conversation-" + std::to_string(i), 0.5);
  EXPECT_GT(control, 850);
  EXPECT_LT(control, 1150);
}

}  // namespace
}  // namespace brindlecoast::service::output_shaping
