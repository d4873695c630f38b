/*
 * Checks how a conversation is split for compaction: how many opening items stay, where the kept
 * tail may begin, and how a prefix is fingerprinted. Fixtures are JSON texts parsed by list, or
 * items built to a fixed size. The shape argument, "messages" or "input", tells the functions
 * which item form to expect. A lead count feeds cut_point, whose answer must lie past that lead
 * and at a place where _can_cut holds. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/compaction.hpp"

namespace brindlecoast::service::compaction {
namespace {

using core::Json;
using core::JsonArray;

// Returns the array by value, because the parsed document is a temporary that ends with this
// statement.
JsonArray list(const char* text) { return core::strict_loads(text).as_array(); }

// The lead is the unbroken run of human-side items at the start, so an assistant message first
// gives 0 even when a user message follows. In the "input" shape developer and system messages
// count too, with or without a type: developer, system, user, assistant gives 3. An already
// compacted user message does not end the run. An empty list or a non-object item gives 0.
TEST(CompactionLead, KeepsTheOpeningHumanMessages) {
  const struct {
    const char* items;
    const char* shape;
    std::size_t lead;
  } cases[] = {
      {R"([{"role":"user","content":"t"},{"role":"assistant","content":"a"}])", "messages", 1},
      {R"([{"role":"assistant","content":"a"},{"role":"user","content":"t"}])", "messages", 0},
      {R"([])", "messages", 0},
      {R"([3])", "messages", 0},
      {R"([{"type":"message","role":"developer","content":"d"},{"role":"system","content":"s"},
           {"type":"message","role":"user","content":"task"},{"type":"message","role":"assistant","content":"a"}])",
       "input", 3},
      {R"([{"type":"message","role":"developer","content":"d"},
           {"type":"message","role":"user","content":[{"type":"input_text","text":"pelmora:compacted ..."}]},
           {"type":"message","role":"user","content":"task"},{"type":"message","role":"assistant","content":"a"}])",
       "input", 3},
      {R"([{"type":"message","role":"developer","content":"d"},{"type":"message","role":"assistant","content":"a"}])",
       "input", 1},
      {R"([{"type":"function_call","call_id":"c"}])", "input", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(_lead(list(c.items), c.shape), c.lead) << c.items;
}

TEST(CompactionCut, TailsBeginWhereTheShapeAllows) {
  // user, reasoning, call, output, assistant.
  const JsonArray responses = list(R"([{"type":"message","role":"user","content":"u"},{"type":"reasoning"},
      {"type":"function_call"},{"type":"function_call_output"},{"type":"message","role":"assistant","content":"a"}])");
  // Index 1 may open a tail because reasoning starts the step; its call at 2 and the output at 3
  // must stay with it. The assistant message at 4 follows a finished step. Entry 0 is a filler,
  // since the loop starts at 1.
  const bool expected[] = {false, true, false, false, true};
  for (std::size_t i = 1; i < responses.size(); ++i) EXPECT_EQ(_can_cut(responses, i, "input"), expected[i]) << i;
  // Two calls of one step, then their outputs: no cut inside the step.
  const JsonArray parallel = list(R"([{"type":"message","role":"user","content":"u"},{"type":"function_call"},
      {"type":"function_call"},{"type":"function_call_output"},{"type":"function_call_output"}])");
  EXPECT_TRUE(_can_cut(parallel, 1, "input"));
  for (std::size_t i = 2; i < parallel.size(); ++i) EXPECT_FALSE(_can_cut(parallel, i, "input")) << i;
  // In this shape the assistant message can open a tail, while a user message and the non-object 7
  // cannot.
  const JsonArray messages = list(R"([{"role":"user"},{"role":"assistant"},{"role":"user"},7])");
  EXPECT_TRUE(_can_cut(messages, 1, "messages"));
  EXPECT_FALSE(_can_cut(messages, 2, "messages"));
  EXPECT_FALSE(_can_cut(messages, 3, "messages"));
}

TEST(CompactionCut, CutPointKeepsTheRecentTail) {
  // Items of exactly 16 estimated tokens each: 40 characters.
  const auto sized = [](const char* role) {
    // The item is measured with an empty "c" first, so the padding brings its serialized form to
    // 40 characters whatever the length of the role.
    Json item = Json::object({{"role", role}, {"c", ""}});
    const std::size_t have = core::dumps(item).size();
    item.as_object().set("c", std::string(40 - have, 'x'));
    return item;
  };
  JsonArray items = {sized("user"), sized("assistant"), sized("user"), sized("assistant"), sized("user")};
  // Stops the test here if the estimate changes, since each row below counts in steps of 16.
  ASSERT_EQ(_est(items[1]), 16);
  const struct {
    std::size_t lead;
    std::int64_t keep;
    std::optional<std::size_t> cut;
  } cases[] = {
      {1, 32, 3},             // the newest two reach 32 exactly at index 3, an assistant message
      {0, 48, 1},             // index 2 is a user message: back to 1
      {1, 48, std::nullopt},  // ... which is no later than the lead
      {1, 0, 3},              // the newest item alone, then back to a valid cut
      {1, 65, std::nullopt},  // the items after the lead hold only 64
  };
  for (const auto& c : cases) EXPECT_EQ(cut_point(items, "messages", c.lead, c.keep), c.cut) << c.keep;
  // A lead of 5 covers all five items and leaves nothing to cut.
  EXPECT_EQ(cut_point(items, "messages", 5, 0), std::nullopt);
  // With user messages alone, walking back never meets a valid cut.
  const JsonArray users = {sized("user"), sized("user"), sized("user")};
  EXPECT_EQ(cut_point(users, "messages", 1, 0), std::nullopt);
}

// A trailing system message does not hide the user prompt before it, but system and developer
// messages alone are no prompt. A user message that carries just a tool_result is not one either.
TEST(CompactionCut, HumanPromptsAndToolChanges) {
  EXPECT_TRUE(_at_human_prompt(list(R"([{"role":"user","content":"go"},{"role":"system","content":"ctx"}])"),
                               "messages"));
  EXPECT_FALSE(_at_human_prompt(list(R"([{"role":"system","content":"a"},{"role":"developer","content":"b"}])"),
                                "messages"));
  EXPECT_FALSE(_at_human_prompt({}, "messages"));
  EXPECT_FALSE(_at_human_prompt(list(R"([{"role":"user","content":[{"type":"tool_result","content":"x"}]}])"),
                                "messages"));

  const JsonArray stretch = list(R"([{"role":"user","content":[{"type":"tool_addition","name":"a"},{"type":"text"}]},
      {"role":"user","content":"plain"},5,{"role":"user","content":[{"type":"tool_removal","name":"b"}]}])");
  // Additions and removals from separate user messages are gathered in order into one system
  // message; the text block, the plain string and the stray 5 are passed over.
  const JsonArray changes = _tool_changes(stretch);
  EXPECT_EQ(core::dumps(Json(changes)),
            R"([{"role":"system","content":[{"type":"tool_addition","name":"a"},{"type":"tool_removal","name":"b"}]}])");
  EXPECT_TRUE(_tool_changes(list(R"([{"role":"user","content":[{"type":"text"}]}])")).empty());
}

TEST(CompactionFingerprint, SamplesTheCountAndItsItems) {
  JsonArray items;
  // Distinct contents make sure that hashing a different item gives a different digest.
  for (int i = 0; i < 100; ++i) items.push_back(Json::object({{"role", "user"}, {"content", std::to_string(i)}}));
  // n = 0 hashes the count alone; n = 1 the count and the first item once.
  EXPECT_EQ(_prefix_hash(items, 0), core::sha256_hex("0"));
  EXPECT_EQ(_prefix_hash({}, 0), core::sha256_hex("0"));
  // The NUL after the item is built with a count, because appending the literal "\0" would add
  // nothing.
  EXPECT_EQ(_prefix_hash(items, 1), core::sha256_hex("1" + core::dumps(items[0]) + std::string(1, '\0')));

  const std::string base = _prefix_hash(items, 100);
  // step 3: index 1 is not sampled, 0, 3 and 99 are.
  const auto changed = [&](std::size_t i) {
    // Works on a copy, so each call differs from the base in one item alone.
    JsonArray copy = items;
    copy[i].as_object().set("content", "changed");
    return _prefix_hash(copy, 100);
  };
  EXPECT_EQ(changed(1), base);
  EXPECT_NE(changed(0), base);
  EXPECT_NE(changed(3), base);
  EXPECT_NE(changed(99), base);
  // The count is part of the hash, so 99 and 100 items of the same list differ.
  EXPECT_NE(_prefix_hash(items, 99), base);

  // Prompt-cache marks on items and blocks do not count; deeper ones do,
  // and so does key order.
  const JsonArray plain = list(R"([{"role":"user","content":[{"type":"text","text":"a"}]}])");
  const JsonArray marked = list(
      R"([{"cache_control":{"type":"ephemeral"},"role":"user","content":[{"type":"text","text":"a","cache_control":{}}]}])");
  const JsonArray deeper = list(
      R"([{"role":"user","content":[{"type":"text","text":"a","x":{"cache_control":{}}}]}])");
  const JsonArray reordered = list(R"([{"content":[{"type":"text","text":"a"}],"role":"user"}])");
  EXPECT_EQ(_prefix_hash(marked, 1), _prefix_hash(plain, 1));
  EXPECT_NE(_prefix_hash(deeper, 1), _prefix_hash(plain, 1));
  EXPECT_NE(_prefix_hash(reordered, 1), _prefix_hash(plain, 1));
  // The streamed form is the wire form of the unmarked item.
  EXPECT_EQ(_prefix_hash(marked, 1),
            core::sha256_hex("1" + core::dumps(_unmarked(marked[0])) + std::string(1, '\0')));
  // String content has no blocks to strip, so it stays as it is and just the item's own mark goes.
  EXPECT_EQ(core::dumps(_unmarked(core::strict_loads(R"({"cache_control":1,"content":"text"})"))),
            R"({"content":"text"})");
  // A lone surrogate is hashed, not refused.
  EXPECT_EQ(_prefix_hash(list(R"([{"content":"\ud800"}])"), 1).size(), 64u);
}

}  // namespace
}  // namespace brindlecoast::service::compaction
