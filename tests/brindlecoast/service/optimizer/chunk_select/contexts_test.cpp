// Decision contexts over the three request forms.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"

namespace {

namespace cs = brindlecoast::service::optimizer::chunk_select;
using brindlecoast::core::Json;
using brindlecoast::core::strict_loads;

// A null vocabulary turns into an empty set, so an absent vocabulary and an empty one compare
// alike. Going through std::set also keeps the expectations independent of the vocabulary's own
// order.
std::set<std::string> set_of(const std::shared_ptr<const cs::Vocabulary>& v) {
  if (!v) return {};
  return {v->begin(), v->end()};
}
std::set<std::string> set_of(const cs::Vocabulary& v) { return {v.begin(), v.end()}; }

// Contexts are keyed by the SHA-256 hex of the output's text, so a test names an output by its
// content. The reference leads into an entry of the map, so each test keeps its map in a named
// variable while it reads the context.
const cs::Context& at(const cs::Contexts& map, std::string_view text) {
  return *map.at(brindlecoast::core::sha256_hex(text));
}

TEST(ChunkContexts, MessagesFormRecordsWhatPrecededEachOutput) {
  const cs::Contexts map = cs::contexts(strict_loads(R"({"messages":[
    {"role":"system","content":"system_term_one"},
    {"role":"user","content":"fix parser_v2.py"},
    {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"src/a_b.py"}},
                                   {"type":"tool_use","id":"t2","name":"Grep","input":{"b":1,"a":"\u00e9"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"},
                              {"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"first_output_term"},
                                                                                  {"type":"image"},
                                                                                  {"type":"text","text":"second part"}]},
                              {"type":"text","text":"now_the_second request"}]},
    {"role":"tool","tool_call_id":"nobody","content":"late output"}]})"));
  const cs::Context& ok = at(map, "ok");
  // Only user text before the output counts: "now_the_second request" stands later in the same
  // message and is not in the query yet. The plain word "fix" is no term.
  EXPECT_EQ(set_of(ok.q_terms), std::set<std::string>{"parser_v2.py"});
  // Terms come from the whole serialised input, so the member name file_path counts as well as its
  // value.
  EXPECT_EQ(set_of(ok.argument_terms()), (std::set<std::string>{"file_path", "src/a_b.py"}));
  EXPECT_EQ(ok.tool, "Read");
  EXPECT_TRUE(ok.seen("system_term_one"));
  // The second call's input serialised with sorted keys and ASCII escapes.
  const cs::Context& grep = at(map, "first_output_term");
  // The text parts of one tool result are separate outputs with a key each, while the image part
  // between them adds none. Both share the call's tool and the same bound on what was seen.
  EXPECT_EQ(at(map, "second part").tool, "Grep");
  EXPECT_EQ(at(map, "second part").seen_bound, grep.seen_bound);
  EXPECT_EQ(grep.tool, "Grep");
  EXPECT_EQ(set_of(grep.argument_words()), std::set<std::string>{"u00e9"});
  EXPECT_EQ(set_of(grep.q_terms), std::set<std::string>{"parser_v2.py"});
  // Outputs of one message see each other's terms in order, never their own.
  EXPECT_FALSE(ok.seen("first_output_term"));
  EXPECT_FALSE(grep.seen("first_output_term"));
  const cs::Context& late = at(map, "late output");
  EXPECT_TRUE(late.seen("first_output_term"));
  // The query follows the latest user text, so this output no longer carries parser_v2.py.
  EXPECT_EQ(set_of(late.q_terms), std::set<std::string>{"now_the_second"});
  // The id "nobody" matches no call, so the output is still recorded, but without a tool or
  // arguments.
  EXPECT_FALSE(late.tool);
  EXPECT_TRUE(set_of(late.argument_terms()).empty());
}

TEST(ChunkContexts, ResponsesAndChatForms) {
  const cs::Contexts responses = cs::contexts(strict_loads(R"({"input":[
    {"type":"message","role":"user","content":[{"type":"input_text","text":"  look at config_loader"}]},
    {"type":"function_call","name":"exec_command","arguments":"","input":{"cmd":"cat settings_file.toml","n":5}},
    {"type":"function_call_output","output":"output one"},
    {"type":"message","role":"user","content":"<system-reminder>noise_term_x</system-reminder>"},
    {"type":"function_call","call_id":"c2","name":"exec","arguments":{"path":"a.py","limit":5}},
    {"type":"function_call_output","call_id":"c2","output":[{"type":"output_text","text":"output two"}]}],
    "messages":[{"role":"tool","content":"never walked"}]})"));
  // A body with "input" is read from there alone; the tool message under "messages" would have
  // made a third entry.
  EXPECT_EQ(responses.size(), 2u);
  const cs::Context& one = at(responses, "output one");
  // Neither the call nor its output has a call_id, and the two are still paired.
  EXPECT_EQ(one.tool, "exec_command");
  EXPECT_EQ(set_of(one.q_words), (std::set<std::string>{"look", "config_loader"}));
  // The empty "arguments" string gives way to "input", which is where settings_file.toml stands.
  EXPECT_TRUE(set_of(one.argument_terms()).contains("settings_file.toml"));
  const cs::Context& two = at(responses, "output two");
  // A query that opens with "<" leaves the query but its terms are seen.
  EXPECT_EQ(set_of(two.q_words), (std::set<std::string>{"look", "config_loader"}));
  EXPECT_TRUE(two.seen("noise_term_x"));
  // Python's display of a non-text arguments value.
  EXPECT_EQ(set_of(two.argument_words()), (std::set<std::string>{"path", "limit"}));
  // The recent terms reach back past the output's own call to the earlier exec_command.
  EXPECT_TRUE(set_of(two.recent_terms()).contains("settings_file.toml"));

  const cs::Contexts chat = cs::contexts(strict_loads(R"({"messages":[
    {"role":"assistant","content":"checking","tool_calls":[{"id":"x","function":{"name":"wait","arguments":"{\"job_name\":\"build_all\"}"}}, "skip"]},
    {"role":"tool","tool_call_id":"x","content":"chat output"},
    {"role":"tool","tool_call_id":"x","content":null}]})"));
  // The null content records nothing, and the "skip" entry among the tool calls is passed over
  // without failing the body.
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(at(chat, "chat output").tool, "wait");
  EXPECT_TRUE(set_of(at(chat, "chat output").recent_words()).contains("checking"));
}

TEST(ChunkContexts, RecentWindowAndQueryLimits) {
  // The filler and a space put far_beyond_limit at offsets 3991 to 4006, so a query cut anywhere
  // before its end loses the term.
  std::string body = R"({"messages":[{"role":"user","content":")" + std::string(3990, 'q') + " far_beyond_limit" + R"("},)";
  for (int i = 0; i < 11; ++i) {
    body += R"({"role":"assistant","content":[{"type":"tool_use","id":"c)" + std::to_string(i) +
            R"(","name":"Read","input":{"file_path":"file_)" + std::to_string(i) + R"(.py"}}]},)";
  }
  body += R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c10","content":"the output"}]}]})";
  const cs::Contexts map = cs::contexts(strict_loads(body));
  const cs::Context& ctx = at(map, "the output");
  // Eleven calls precede the output. file_0.py has dropped out while file_1.py to file_10.py span
  // the ten latest, the output's own call c10 among them.
  EXPECT_FALSE(set_of(ctx.recent_terms()).contains("file_0.py"));
  EXPECT_TRUE(set_of(ctx.recent_terms()).contains("file_1.py"));
  EXPECT_TRUE(set_of(ctx.recent_terms()).contains("file_10.py"));
  EXPECT_FALSE(set_of(ctx.q_terms).contains("far_beyond_limit"));
  // The cut applies to the query only; the full message still counts as seen.
  EXPECT_TRUE(ctx.seen("far_beyond_limit"));
}

TEST(ChunkContexts, LoneSurrogateOutputIsRecordedAndMalformedValuesFail) {
  // An output holding an unpaired surrogate is keyed by its bytes as held.
  const Json body = strict_loads(R"({"messages":[{"role":"tool","tool_call_id":"a","content":"bad \ud800 text"},
                                                  {"role":"tool","tool_call_id":"a","content":"after_surrogate"}]})");
  const cs::Contexts map = cs::contexts(body);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.contains(brindlecoast::core::sha256_hex(body.at("messages").at(0).at("content").as_string())));
  for (const char* bad : {R"({"messages":[{"role":"user","content":[{"type":"text","text":null}]}]})",
                          R"({"messages":[{"role":"tool","tool_call_id":{"a":1},"content":"x"}]})",
                          R"({"messages":[{"role":"assistant","tool_calls":5}]})"}) {
    EXPECT_THROW(cs::contexts(strict_loads(bad)), brindlecoast::core::Rejected) << bad;
  }
  // A string in place of a list gives no contexts and no error, unlike the number 5 above.
  EXPECT_TRUE(cs::contexts(strict_loads(R"({"messages":"x"})")).empty());
  EXPECT_TRUE(cs::contexts(strict_loads(R"({"messages":[{"role":"assistant","tool_calls":"text"}]})")).empty());
}

TEST(ChunkTermIndex, PositionsSurviveGrowthAndRepeatsAddNothing) {
  // Enough terms to regrow the table several times, with repeats between.
  cs::TermIndex index;
  for (int i = 0; i < 5000; ++i) {
    // add returns the number of distinct terms so far: for i = 3, term_3 makes it 4, and repeating
    // term_1 leaves it at 4.
    EXPECT_EQ(index.add("term_" + std::to_string(i)), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(index.add("term_" + std::to_string(i / 2)), static_cast<std::size_t>(i + 1));
  }
  for (int i = 0; i < 5000; i += 7) {
    const std::string term = "term_" + std::to_string(i);
    // Positions are zero-based and follow first insertion, so term_7 stays at 7 however often the
    // table has grown, and term() is the inverse.
    EXPECT_EQ(index.position(term), static_cast<std::size_t>(i)) << term;
    EXPECT_EQ(index.term(static_cast<std::size_t>(i)), term);
  }
  EXPECT_FALSE(index.position("term_5000"));
  EXPECT_FALSE(index.position(""));
  // A lookup in an index that never had a term must also come back empty.
  EXPECT_FALSE(cs::TermIndex().position("term_0"));
}

}  // namespace
