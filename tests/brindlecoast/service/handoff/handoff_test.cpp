/*
 * Exercises the handoff of a conversation from one agent to another. primer takes a conversation
 * body, the name of the target and a store callback, and gives back an opening text with the
 * handles it mentions, or nothing when it refuses. Keeper plays the store and counts how often it
 * is asked, which lets the tests tell a refusal before storing from one after it. as_request then
 * wraps such a text as the first request in the target's own format.
 */
#include "brindlecoast/service/handoff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindlecoast::service::handoff {
namespace {

using core::Json;

Json loads(std::string_view text) { return core::strict_loads(text); }

// A Messages conversation whose one tool result is long enough to be stored.
Json claude_body() {
  // The spaces around the first user message matter: the test expects the task in the primer
  // without them.
  return loads(R"({"model":"m","messages":[
    {"role":"user","content":"  fix the build  "},
    {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":")" +
               std::string(3000, 'e') + R"("}]},
    {"role":"assistant","content":"fixed"}]})");
}

// It answers with the keys of the table it was given, as if each row had been kept. The flags
// falsify that answer.
struct Keeper {
  int calls = 0;
  bool drop_one = false;
  bool extra = false;
  compaction::Store store() {
    // The callback holds a pointer to this Keeper, which must therefore outlive it. The flags are
    // read when the callback runs, not when it is made.
    return [this](const compaction::Table& table) {
      ++calls;
      std::vector<std::string> kept;
      for (const auto& row : table) kept.push_back(row.first);
      if (drop_one && !kept.empty()) kept.pop_back();
      if (extra) kept.push_back("ffffffffffffffffffffffff");
      return kept;
    };
  }
};

TEST(Handoff, OpensTheTargetsSessionWithTheTaskAndTheSummary) {
  Keeper keeper;
  const std::optional<Primer> out = primer(claude_body(), "codex", keeper.store());
  ASSERT_TRUE(out);
  const std::string opening = "This conversation is being continued from Claude Code. The task as the user first "
                              "gave it:\n\nfix the build\n\n";
  EXPECT_EQ(out->text.substr(0, opening.size()), opening);
  const std::string closing = "\n\nContinue from where it left off; the files on disk are current.";
  // This assertion is fatal because the next line subtracts the lengths: for a shorter text the
  // unsigned result would wrap and substr would throw. It also proves that something stands
  // between opening and closing.
  ASSERT_GT(out->text.size(), opening.size() + closing.size());
  EXPECT_EQ(out->text.substr(out->text.size() - closing.size()), closing);
  EXPECT_EQ(keeper.calls, 1);
  EXPECT_FALSE(out->handles.empty());
  EXPECT_TRUE(std::is_sorted(out->handles.begin(), out->handles.end()));
  for (const std::string& handle : out->handles) EXPECT_NE(out->text.find(handle), std::string::npos) << handle;

  // A superset of the handles is fine; one missing is not.
  keeper.extra = true;
  EXPECT_TRUE(primer(claude_body(), "claude", keeper.store()));
  keeper.extra = false;
  keeper.drop_one = true;
  // One handle that the store did not confirm makes primer return nothing, since its text would
  // point to content that is not kept.
  EXPECT_FALSE(primer(claude_body(), "codex", keeper.store()));
}

TEST(Handoff, TheTaskComesFromTheLeadsUserMessagesOnly) {
  Keeper keeper;
  const Json codex = loads(R"({"input":[{"type":"message","role":"developer","content":"be brief"},
    {"type":"message","role":"user","content":[{"type":"input_text","text":"rename x"}]},
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]}]})");
  const std::optional<Primer> out = primer(codex, "claude", keeper.store());
  ASSERT_TRUE(out);
  // rfind with position 0 tests whether the text starts with the string. The developer message
  // comes first in the input but is not taken for the task.
  EXPECT_EQ(out->text.rfind("This conversation is being continued from Codex. The task as the user first gave it:"
                            "\n\nrename x\n\n",
                            0),
            0u);
  // Nothing the user typed in the lead: no task line. Nothing stored: the
  // store is not asked.
  const Json blank = loads(R"({"input":[{"type":"message","role":"user","content":"   "},
    {"type":"message","role":"assistant","content":"ok"}]})");
  const std::optional<Primer> bare = primer(blank, "codex", keeper.store());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->text.rfind("This conversation is being continued from Codex.\n\n", 0), 0u);
  EXPECT_TRUE(bare->handles.empty());
  // The count covers both primers of this test, as neither conversation has anything long enough
  // to store.
  EXPECT_EQ(keeper.calls, 0);
}

TEST(Handoff, RefusesWhatItCannotCarry) {
  Keeper keeper;
  EXPECT_FALSE(primer(loads(R"({"model":"m"})"), "codex", keeper.store()));
  EXPECT_FALSE(primer(loads(R"({"input":"text"})"), "codex", keeper.store()));
  // The same body is accepted for the other targets above, so here the target alone is the reason.
  EXPECT_FALSE(primer(claude_body(), "gemini", keeper.store()));
  EXPECT_EQ(keeper.calls, 0);
}

TEST(Handoff, FirstRequestsOfEachAgent) {
  EXPECT_EQ(core::dumps(as_request("hi", "claude", "m")),
            R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})");
  // Any name tried here other than "claude" gets the input form, even "other".
  for (const char* to : {"codex", "other"}) {
    EXPECT_EQ(core::dumps(as_request("hi", to, "m")),
              R"({"model":"m","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}]})");
  }
}

}  // namespace
}  // namespace brindlecoast::service::handoff
