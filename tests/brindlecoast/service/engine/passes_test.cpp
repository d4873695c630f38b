// The pass pipeline: change records in the JSON form they leave the engine
// in, and a pass installed in one of the engine's slots.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine/passes.hpp"
#include "durable_testing.hpp"
#include "engine_testing.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;

// `text` with "V" standing for the optimizer version.
std::string versioned(std::string text) {
  // Looks for the quoted V, so a capital V inside a word is not touched. The text must contain it:
  // otherwise find returns npos and replace throws std::out_of_range. Only the first match is
  // replaced, which is enough because each expected text has one.
  const std::size_t at = text.find("\"V\"");
  return text.replace(at, 3, "\"" + std::string(OPTIMIZER_VERSION) + "\"");
}

// Each given record is parsed, labelled and dumped, and the dump is compared as text, so the place
// of each member counts as much as its value.
TEST(ChangeRecords, LeaveTheEngineLabelledWithTheMembersOfTheirKindInOrder) {
  struct Case {
    const char* name;
    const char* given;
    const char* labelled;
  };
  // A fidelity or optimizer_version that is already there gets its new value where it stands; a
  // missing one is appended, fidelity before version. In the version case, optimizer_version keeps
  // its place before "note" and fidelity lands at the very end. Values that don't fit, such as a
  // numeric encoding or a count of 1.5, pass through unchanged, and the numeric encoding is
  // labelled byte_exact.
  const std::vector<Case> cases = {
      {"router kind", R"({"encoding":"json_compact_rows_v1","before_tokens":9,"after_tokens":2})",
       R"({"encoding":"json_compact_rows_v1","before_tokens":9,"after_tokens":2,)"
       R"("fidelity":"json_value_preserving","optimizer_version":"V"})"},
      {"own label overwritten in place",
       R"({"encoding":"cold_history_v1","before_tokens":10,"after_tokens":2,)"
       R"("fidelity":"selective_recoverable","model_quality_verified":false})",
       R"({"encoding":"cold_history_v1","before_tokens":10,"after_tokens":2,)"
       R"("fidelity":"lossy_code","model_quality_verified":false,"optimizer_version":"V"})"},
      {"version overwritten in place",
       R"({"encoding":"numbered_text_v1","before_tokens":4,"after_tokens":3,"optimizer_version":"old","note":1})",
       R"({"encoding":"numbered_text_v1","before_tokens":4,"after_tokens":3,"optimizer_version":"V",)"
       R"("note":1,"fidelity":"byte_exact"})"},
      {"members in another order", R"({"before_tokens":1,"encoding":"code_elision_v1","after_tokens":0})",
       R"({"before_tokens":1,"encoding":"code_elision_v1","after_tokens":0,)"
       R"("fidelity":"lossy_code","optimizer_version":"V"})"},
      {"no kind", R"({"encoding":3,"before_tokens":1,"after_tokens":1})",
       R"({"encoding":3,"before_tokens":1,"after_tokens":1,"fidelity":"byte_exact","optimizer_version":"V"})"},
      {"counts that are no integers", R"({"encoding":"stale_read_v1","before_tokens":1.5,"after_tokens":1})",
       R"({"encoding":"stale_read_v1","before_tokens":1.5,"after_tokens":1,)"
       R"("fidelity":"lossy_code","optimizer_version":"V"})"},
      {"carried", R"({"encoding":"text_concat_v1","before_tokens":8,"after_tokens":3,"carried":true})",
       R"({"encoding":"text_concat_v1","before_tokens":8,"after_tokens":3,"carried":true,)"
       R"("fidelity":"byte_exact","optimizer_version":"V"})"},
  };
  for (const Case& c : cases) {
    // The position is handed in beside the JSON and is not a member of it, so it must not show up
    // in the labelled form either.
    const ChangeRecord record = ChangeRecord::from_json(core::strict_loads(c.given), 4);
    EXPECT_EQ(record.position, 4u) << c.name;
    // The string_view makes this a comparison of characters and not of pointers. The check is tied
    // to the case's name: only the case called "carried" has that member, so renaming it breaks
    // the test.
    EXPECT_EQ(record.carried, std::string_view(c.name) == "carried") << c.name;
    EXPECT_EQ(core::dumps(record.labelled()), versioned(c.labelled)) << c.name;
  }

  // A record built in code has no given member order, so it gets the fixed one: encoding, the two
  // counts, fidelity, version.
  ChangeRecord made;
  made.encoding = STALE_READ;
  made.before_tokens = 120;
  made.after_tokens = 14;
  EXPECT_EQ(core::dumps(made.labelled()),
            versioned(R"({"encoding":"stale_read_v1","before_tokens":120,"after_tokens":14,)"
                      R"("fidelity":"lossy_code","optimizer_version":"V"})"));
  // The carried member is written only when it is true, and then last. In the parsed case above it
  // stays where the input had it, before the labels.
  made.carried = true;
  EXPECT_EQ(core::dumps(made.labelled()),
            versioned(R"({"encoding":"stale_read_v1","before_tokens":120,"after_tokens":14,)"
                      R"("fidelity":"lossy_code","optimizer_version":"V","carried":true})"));
  EXPECT_THROW(ChangeRecord::from_json(Json::array({})), core::WrongType);
}

// A pass for the history-compaction slot: the first message's text, from
// the start index on and unless replay settled it, goes out as `short`,
// with one record at its position and one that names no message.
class ShortenFirst : public BodyPass {
 public:
  // The engine calls run on a const pass, which is why the counter below is mutable. The count
  // goes up before the early return, so it tells whether the pass was called at all and not
  // whether it changed something.
  PassResult run(const Json& body, PassContext& context) const override {
    ++calls;
    PassResult result;
    // Set before the early return, so a pass that changes nothing can still report that it gave
    // up.
    result.abandoned = abandon;
    // Message 0 is off limits when the start index lies past it or when replay has already settled
    // it. The result then has no body and no changes.
    if (context.start_index > 0 || context.replay.replayed.contains(0)) return result;
    // The incoming body is const, so the edit is made on a copy held by the result.
    result.body = body;
    (*result.body)["messages"].as_array()[0]["content"] = Json("short");
    ChangeRecord placed;
    placed.encoding = "shortened_v1";
    placed.before_tokens = 5;
    placed.after_tokens = 1;
    placed.position = 0;
    result.changes.push_back(placed);
    ChangeRecord unplaced = placed;
    // Both records have the same kind and counts and so dump to the same text. They differ only in
    // position, which decides whether a record can travel with a message to later turns.
    unplaced.position = NO_POSITION;
    result.changes.push_back(unplaced);
    return result;
  }

  // Set by a test before apply, to make the pass give up after its change.
  bool abandon = false;
  mutable int calls = 0;
};

class PassSlots : public ::testing::Test {
 protected:
  ManualClock clock;
  // The clock is declared before the engine and the store because members are constructed in
  // declaration order and both take it in their constructors.
  Engine engine{DEFAULT_CACHE_BYTES, 3600, clock};
  MemoryDurable store{clock};
  // Shared with the engine, so a test can read the call count and set abandon after the pass is
  // installed.
  std::shared_ptr<ShortenFirst> pass = std::make_shared<ShortenFirst>();
  std::string scope = Engine::scope("tenant", "anthropic", "claude-x", {});
  Json body = messages_body({records_text(40), log_text(60)});
  // The kind "shortened_v1" is made up by the pass above, and its label is expected to be
  // byte_exact, the same as for a record without a usable kind.
  const std::string shortened = versioned(R"({"encoding":"shortened_v1","before_tokens":5,"after_tokens":1,)"
                                          R"("fidelity":"byte_exact","optimizer_version":"V"})");

  void SetUp() override {
    // Installs the pass and replaces the optimizer with one that answers "packed" for whatever
    // text it gets. A tool output that comes out unchanged therefore never reached the optimizer.
    engine.history_compaction = pass;
    // Every tool output is changed.
    engine.optimizer = [](std::string_view, const router::Options&) {
      return router::Result{"packed", std::string("numbered_text_v1"), {}};
    };
  }
};

TEST_F(PassSlots, AnInstalledPassRunsFirstAndItsPlacedRecordsTravelWithTheSentForm) {
  const ApplyResult first = engine.apply(body, scope, lossy_code_options(store));
  ASSERT_TRUE(first.body);
  EXPECT_EQ(first.body->at("messages").as_array()[0].at("content"), Json("short"));
  // Two records from the pass plus one for each of the two tool outputs. The pass's records come
  // first because its slot runs before the per-text work.
  ASSERT_EQ(first.changes.size(), 4u) << "the two tool outputs are changed too";
  EXPECT_EQ(core::dumps(first.changes[0]), shortened);
  EXPECT_EQ(core::dumps(first.changes[1]), shortened);
  EXPECT_NE(first.changes[2].at("encoding"), Json("shortened_v1"));
  EXPECT_TRUE(first.carried_at.empty());

  // The next turn gets the remembered forms back: the shortened message
  // carries its placed record, and the pass is not asked to change it again.
  const ApplyResult again = engine.apply(body, scope, lossy_code_options(store));
  // The counter rises on entry, even when the pass then returns early, so a count of 1 means the
  // second turn did not call the pass at all.
  EXPECT_EQ(pass->calls, 1) << "every message was settled by replay";
  EXPECT_EQ(core::dumps(again.body->at("messages")), core::dumps(first.body->at("messages")));
  ASSERT_FALSE(again.changes.empty());
  EXPECT_EQ(again.changes[0].at("encoding"), Json("shortened_v1"));
  EXPECT_EQ(again.changes[0].at("carried"), Json(true));
  // Four records on the first turn become three here: the one at message 0 and the two tool
  // outputs come back with their messages, while the one with NO_POSITION has no message to be
  // stored with.
  EXPECT_EQ(again.changes.size(), first.changes.size() - 1) << "the unplaced record stays with its request";
  // Message 0 is listed first among the places whose records were carried over.
  EXPECT_EQ(again.carried_at.front(), 0u);
}

TEST_F(PassSlots, APassThatGivesUpEndsThePipelineWithItsChanges) {
  // The pass still shortens the first message and returns its two records, but with abandoned set.
  // The engine must send that change and stop there.
  pass->abandon = true;
  const ApplyResult result = engine.apply(body, scope, lossy_code_options(store));
  ASSERT_TRUE(result.body);
  EXPECT_EQ(result.body->at("messages").as_array()[0].at("content"), Json("short"));
  EXPECT_EQ(tool_texts(*result.body), tool_texts(body)) << "no per-text work ran";
  ASSERT_EQ(result.changes.size(), 2u);
  EXPECT_EQ(core::dumps(result.changes[0]), shortened);
  EXPECT_EQ(result.hits, 0);
  // Storing this half-finished form would make later turns replay it, so the cache of sent forms
  // has to stay empty.
  EXPECT_EQ(engine.cache_stats().sent.bytes, 0) << "nothing is remembered";
}

}  // namespace
}  // namespace brindlecoast::service::engine
