// Claude Code transcripts to recorded requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "pelmora_shell/benchmark/fixtures.hpp"
#include "support/scratch.hpp"

namespace {

namespace core = brindlecoast::core;
namespace bench = pelmora_shell::benchmark;
using benchmark_tests::summary;
using benchmark_tests::write_lines;

// The default usage adds up to 10 + 5000 + 300 = 5310 input tokens with 5000 read from the cache,
// the figures request() expects by default. It has no split by cache lifetime, and the records
// built from it carry the write weight 1.25.
const std::string kUsage = R"({"input_tokens":10,"cache_read_input_tokens":5000,"cache_creation_input_tokens":300})";

// content is spliced in as raw JSON, so a caller brings its own quotes or brackets; that is how
// the cases pass a bare 5 or an object where a string or a list belongs. extra has to start with a
// comma, since it lands right after the type member.
std::string user(const std::string& content, const std::string& extra = "") {
  return R"({"type":"user")" + extra + R"(,"message":{"role":"user","content":)" + content + "}}";
}
// The text is not escaped, so it must hold no quotes or backslashes. The content is a plain string
// here, while the records are expected to carry it as a text block, see texts().
std::string text_user(const std::string& text) { return user("\"" + text + "\""); }
std::string result(const std::string& id) {
  return user(R"([{"type":"tool_result","tool_use_id":")" + id + R"(","content":"ok"}])");
}
// The fixed timestamp is the second 1741341601 that request() expects as t. Lines given the same
// id are parts of one answer, each repeating the usage. extra starts with a comma, as in user().
std::string answer(const std::string& id, const std::string& blocks, const std::string& usage = kUsage,
                   const std::string& extra = "") {
  // An empty id leaves the member out of the line instead of writing an empty string, which the
  // case of answers without an id needs.
  const std::string id_member = id.empty() ? "" : R"("id":")" + id + R"(",)";
  return R"({"type":"assistant","timestamp":"2025-03-07T10:00:01Z")" + extra + R"(,"message":{)" + id_member +
         R"("role":"assistant","model":"m","content":)" + blocks + R"(,"usage":)" + usage + "}}";
}
std::string text_block(const std::string& text) { return R"({"type":"text","text":")" + text + R"("})"; }
std::string tool_use(const std::string& id) {
  return R"({"type":"tool_use","id":")" + id + R"(","name":"Read","input":{}})";
}

// A request's figures and items, in the record's own form.
std::string request(const std::string& items, std::int64_t total = 5310, std::int64_t read = 5000,
                    double write = 1.25) {
  // model and t are fixed to what answer() writes, so a case states just the items and the figures
  // that differ: request(items, 503, 0) expects 503 tokens, none read, and a write weight of 1.25.
  return R"({"items":)" + items + R"(,"model":"m","t":1741341601,"total":)" + std::to_string(total) +
         R"(,"read":)" + std::to_string(read) + R"(,"write":)" + core::format_double(write) + "}";
}
// A user message of text blocks.
std::string texts(const std::vector<std::string>& parts) {
  std::string blocks;
  for (const std::string& part : parts) blocks += (blocks.empty() ? "" : ",") + text_block(part);
  return R"({"role":"user","content":[)" + blocks + "]}";
}
const std::string kHi = texts({"hi"});

struct Case {
  // Doubles as the folder of the case's file, so names have to differ from each other and hold no
  // slash.
  const char* name;
  std::vector<std::string> lines;
  std::string expected;  // the records' summary
  std::optional<std::int64_t> max_requests = std::nullopt;
  // A path below the case's folder. The subagents folder in it decides whether side-chain lines
  // are read, as two cases with the same lines show.
  std::string file = "s.jsonl";
};

TEST(ClaudeRequests, Transcripts) {
  // Appears in the lines but in no expected record: the reader drops thinking blocks from the
  // history.
  const std::string thinking = R"({"type":"thinking","thinking":"hmm"})";
  // A record's items are the conversation before its answer. In the first case the three msg_1
  // lines make one record holding just "hi"; their text and tool call then join into one assistant
  // message in the record of msg_2, followed by the tool result. The lifetime split sets the write
  // weight but adds nothing to the total: 4 and 4 tokens give 1.25, 0 and 1 give 2.0, an empty
  // split 1.25, each with a total of 1. A null count is 0, so 3 + null + 500 is 503.
  const std::vector<Case> cases = {
      {"one answer over three lines, then the next turn",
       {text_user("hi"), answer("msg_1", "[" + thinking + "]"), answer("msg_1", "[" + text_block("ok") + "]"),
        answer("msg_1", "[" + tool_use("t1") + "]"), result("t1"), answer("msg_2", "[" + text_block("done") + "]")},
       "[" + request("[" + kHi + "]") + "," +
           request("[" + kHi + R"(,{"role":"assistant","content":[)" + text_block("ok") + "," + tool_use("t1") +
                   R"(]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}])") +
           "]"},
      {"two user lines in a row merge, plain text as a text block",
       {result("t0"), text_user("next"), answer("msg_1", "[]")},
       "[" + request(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t0","content":"ok"},)" +
                     text_block("next") + "]}]") +
           "]"},
      {"after a compaction an answer before any user line records nothing",
       {text_user("old"), answer("msg_1", "[" + text_block("a") + "]"),
        R"({"type":"system","subtype":"compact_boundary"})", answer("msg_2", "[" + text_block("b") + "]"),
        text_user("hi"), answer("msg_3", "[]")},
       "[" + request("[" + texts({"old"}) + "]") + "," +
           request(R"([{"role":"assistant","content":[)" + text_block("b") + "]}," + kHi + "]") + "]"},
      {"write weights by cache lifetime; a record keeps its last message as it was",
       {text_user("hi"),
        answer("msg_1", "[]", R"({"input_tokens":1,"cache_creation":{"ephemeral_5m_input_tokens":4,"ephemeral_1h_input_tokens":4}})"),
        text_user("b"),
        answer("msg_2", "[]", R"({"input_tokens":1,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":1}})"),
        text_user("c"), answer("msg_3", "[]", R"({"input_tokens":1,"cache_creation":{}})")},
       "[" + request("[" + kHi + "]", 1, 0, 1.25) + "," + request("[" + texts({"hi", "b"}) + "]", 1, 0, 2.0) + "," +
           request("[" + texts({"hi", "b", "c"}) + "]", 1, 0, 1.25) + "]"},
      {"false counts count 0",
       {text_user("hi"), answer("msg_1", "[]", R"({"input_tokens":3,"cache_read_input_tokens":null,"cache_creation_input_tokens":500})")},
       "[" + request("[" + kHi + "]", 503, 0) + "]"},
      {"an empty usage neither records nor marks the id",
       {text_user("hi"), answer("msg_1", "[]", "{}"), answer("msg_1", "[]")},
       "[" + request("[" + kHi + "]") + "]"},
      {"answers without an id share one",
       {text_user("hi"), answer("", "[]"), text_user("b"), answer("", "[]")},
       "[" + request("[" + kHi + "]") + "]"},
      {"side chains are skipped in a main transcript",
       {text_user("hi"), answer("msg_1", "[]", kUsage, R"(,"isSidechain":true)")},
       "[]"},
      {"and read in a subagent's own",
       {text_user("hi"), answer("msg_1", "[]", kUsage, R"(,"isSidechain":true)")},
       "[" + request("[" + kHi + "]") + "]", std::nullopt, "S/subagents/a.jsonl"},
      {"a cut last line and lines of other shapes are skipped",
       {"[1,2]", "\"text\"", R"({"type":"user","message":[1]})", user("5"), user(R"({"a":1})"),
        R"({"type":7,"message":{"role":"user","content":"x"}})",
        R"({"type":"user","message":{"role":"user","content":"hi"},"deep":)" + std::string(2000, '[') +
            std::string(2000, ']') + "}",
        text_user("hi"), answer("msg_0", "[]"), R"({"type":"assistant","message":{"id":"msg_1","role":"assistant","usage":)"},
       "[" + request("[" + kHi + "]") + "]"},
      {"answers with a model or id of another kind are skipped",
       {text_user("hi"),
        R"({"type":"assistant","timestamp":"2025-03-07T10:00:01Z","message":{"id":"msg_1","role":"assistant","model":5,"usage":{"input_tokens":1}}})",
        R"({"type":"assistant","timestamp":"2025-03-07T10:00:01Z","message":{"id":[1],"role":"assistant","model":"m","usage":{"input_tokens":1}}})",
        R"({"type":"assistant","timestamp":"2025-03-07T10:00:01Z","message":{"id":"msg_2","role":"assistant","model":"m","usage":[1]}})",
        answer("msg_3", "[]")},
       "[" + request("[" + kHi + "]") + "]"},
      {"counts that are no int64 integer count 0",
       {text_user("hi"),
        answer("msg_1", "[]", R"({"input_tokens":"10","cache_read_input_tokens":1e30,"cache_creation_input_tokens":NaN})"),
        text_user("b"), answer("msg_2", "[]", R"({"input_tokens":99999999999999999999,"cache_read_input_tokens":7})")},
       "[" + request("[" + kHi + "]", 0, 0) + "," +
           request("[" + texts({"hi", "b"}) + "]", 7, 7) + "]"},
      // Claude Code writes each user turn again as the request it sent; that
      // copy, and records of other kinds, add nothing. A record without a
      // type still reads by its role.
      {"only the conversation's own records carry messages",
       {result("t1"), R"({"type":"api-request-blob","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})",
        R"({"type":"attachment","message":{"role":"user","content":"reminder"}})",
        R"({"message":{"role":"user","content":"typeless"}})", answer("msg_1", "[]")},
       "[" + request(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"},{"type":"text","text":"typeless"}]}])") +
           "]"},
  };
  test_support::ScratchDir dir;
  for (const Case& c : cases) {
    const std::string path = write_lines(dir / c.name / c.file, c.lines);
    const std::vector<bench::Recorded> records = bench::requests_of(path, c.max_requests);
    // Both sides are compared as parsed JSON, so spacing in the expected text does not matter.
    EXPECT_EQ(summary(records), core::loads(c.expected)) << c.name << "\n" << core::dumps(summary(records));
    // request() has no agent or field member, so these two are checked apart from the summary.
    for (const bench::Recorded& record : records) {
      EXPECT_EQ(record.agent, "claude");
      EXPECT_EQ(record.field, "messages");
    }
  }
}

TEST(ClaudeRequests, TheLimitStopsTheReading) {
  test_support::ScratchDir dir;
  std::vector<std::string> lines;
  // Ten questions, each with an answer under its own id, make ten records; a repeated id would be
  // folded into one.
  for (int i = 0; i < 10; ++i) {
    lines.push_back(text_user("q" + std::to_string(i)));
    lines.push_back(answer("msg_" + std::to_string(i), "[" + text_block("a") + "]"));
  }
  lines.push_back("{cut");
  const std::string path = write_lines(dir / "s.jsonl", lines);
  // No limit, 0 and 50 all give the ten records there are, 3 stops at three, and a negative limit
  // still gives one. The -999 below is just the label for no limit in a failure message.
  for (const auto& [limit, count] : std::vector<std::pair<std::optional<std::int64_t>, std::size_t>>{
           {std::nullopt, 10}, {0, 10}, {3, 3}, {-2, 1}, {50, 10}}) {
    EXPECT_EQ(bench::requests_of(path, limit).size(), count) << limit.value_or(-999);
  }
  EXPECT_TRUE(bench::requests_of(write_lines(dir / "empty.jsonl", {})).empty());
  EXPECT_THROW(bench::requests_of((dir / "missing.jsonl").string()), core::IoFailure);
}

TEST(ClaudeRequests, EarlierMessagesAreSharedNotCopied) {
  test_support::ScratchDir dir;
  const std::string path =
      write_lines(dir / "s.jsonl", {text_user("one"), answer("msg_1", "[" + text_block("a") + "]"), text_user("two"),
                                    answer("msg_2", "[" + text_block("b") + "]"), text_user("three"),
                                    answer("msg_3", "[]")});
  const std::vector<bench::Recorded> records = bench::requests_of(path);
  // Asserted rather than expected, as the indexes below would run past the end of shorter lists.
  // The items grow by an answer and a question per turn: 1, 3, 5.
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(records[1].items.size(), 3u);
  ASSERT_EQ(records[2].items.size(), 5u);
  // The messages before the last are the history's own, one object each...
  EXPECT_EQ(records[1].items[0].get(), records[2].items[0].get());
  // Comparing get() compares addresses, so two equal copies would fail here.
  EXPECT_EQ(records[1].items[1].get(), records[2].items[1].get());
  // ...and so is the copy a record took of the last one, once the answer
  // followed it unchanged: each message is held once.
  EXPECT_EQ(records[0].items[0].get(), records[1].items[0].get());
  EXPECT_EQ(records[1].items[2].get(), records[2].items[2].get());
}

TEST(ClaudeRequests, RecordsPrintInTheirOrder) {
  // model, t, read and write are left untouched, so the text below also pins their defaults: null,
  // null, 0 and 1.0.
  bench::Recorded record;
  record.agent = "claude";
  record.field = "messages";
  record.items.push_back(std::make_shared<const core::Json>(core::loads(kHi)));
  record.total = 3;
  EXPECT_EQ(core::dumps(record.to_json()),
            R"({"agent":"claude","field":"messages","items":[)" + kHi +
                R"(],"model":null,"t":null,"total":3,"read":0,"write":1.0})");
}

}  // namespace
