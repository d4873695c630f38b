// Codex rollouts to recorded requests.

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

// payload is raw JSON. The default stamp appears as 1735689602 in a record's t, and the earlier
// one that reasoning() passes as 1735689601, so t tells which item opened the request.
std::string item(const std::string& payload, const std::string& stamp = "2025-01-01T00:00:02Z") {
  return R"({"timestamp":")" + stamp + R"(","type":"response_item","payload":)" + payload + "}";
}
std::string message(const std::string& role, const std::string& text) {
  return item(R"({"type":"message","role":")" + role + R"(","content":[{"type":"input_text","text":")" + text +
              R"("}]})");
}
std::string call(const std::string& id) {
  return item(R"({"type":"function_call","name":"shell","arguments":"{}","call_id":")" + id + R"("})");
}
std::string output(const std::string& id) {
  return item(R"({"type":"function_call_output","call_id":")" + id + R"(","output":"ok"})");
}
// Counts as output and so opens a request, but it is not carried into later input. Its stamp is
// one second before that of the other items, which is why request() expects the earlier second by
// default.
std::string reasoning() { return item(R"({"type":"reasoning","summary":[]})", "2025-01-01T00:00:01Z"); }
// Carries no timestamp, so a record's t cannot come from here; it comes from the item that opened
// the request.
std::string usage(std::int64_t input, std::int64_t cached) {
  return R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"cached_input_tokens":)" + std::to_string(cached) + "}}}}";
}
// The member is passed whole, so a case can also send a context that names no model.
std::string context(const std::string& model_member) {
  return R"({"type":"turn_context","payload":{)" + model_member + "}}";
}

// The input items as the records carry them.
const std::string kUser = R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]})";
// The bare payload of call(), without the line around it. The two texts have to stay alike, or the
// expected input no longer matches the rollout.
std::string kCall(const std::string& id) {
  return R"({"type":"function_call","name":"shell","arguments":"{}","call_id":")" + id + R"("})";
}
std::string kOutput(const std::string& id) {
  return R"({"type":"function_call_output","call_id":")" + id + R"(","output":"ok"})";
}
// model is JSON text, so a name needs its own quotes, and null means that no model was known.
std::string request(const std::string& items, const std::string& model = "null", std::int64_t total = 40000,
                    std::int64_t read = 30000, const std::string& t = "1735689601") {
  return R"({"items":)" + items + R"(,"model":)" + model + R"(,"t":)" + t + R"(,"total":)" + std::to_string(total) +
         R"(,"read":)" + std::to_string(read) + R"(,"write":1})";
}

struct Case {
  // Also the folder the case's rollout is written to, so it has to be unique and free of slashes.
  const char* name;
  std::vector<std::string> lines;
  std::string expected;
  std::optional<std::int64_t> max_requests = std::nullopt;
};

TEST(CodexRequests, Rollouts) {
  // Output opens a request, and the next usage closes it into a record. In the first case
  // reasoning opens one with the input "hi" and usage(40000, 30000) records it; "done" opens the
  // second, whose input has gained c1 and its output; usage(1, 1) finds nothing open and is
  // dropped. The model is read when the usage arrives: a context without one keeps "a", and "c"
  // replaces "b" while call d is open. Messages from a compaction's list keep their id and status,
  // unlike those read from lines of their own.
  const std::vector<Case> cases = {
      {"a call's input is what came before its first output; reasoning is never carried",
       {context(R"("model":"gpt-5")"), message("user", "hi"), reasoning(), call("c1"), usage(40000, 30000), output("c1"),
        message("assistant", "done"), usage(50000, 40000), usage(1, 1)},
       "[" + request("[" + kUser + "]", "\"gpt-5\"") + "," +
           request("[" + kUser + "," + kCall("c1") + "," + kOutput("c1") + "]", "\"gpt-5\"", 50000, 40000,
                   "1735689602") +
           "]"},
      {"user and developer messages are input, never output",
       {message("user", "hi"), message("developer", "rules"), usage(5, 0), call("c1"), usage(7, 1)},
       "[" + request("[" + kUser +
                         R"(,{"type":"message","role":"developer","content":[{"type":"input_text","text":"rules"}]}])",
                     "null", 7, 1, "1735689602") +
           "]"},
      {"usage without info, or before any output, records nothing",
       {R"({"type":"event_msg","payload":{"type":"token_count","info":null}})", message("user", "hi"), reasoning(),
        R"({"type":"event_msg","payload":{"type":"token_count","info":null}})", usage(3, 0)},
       "[" + request("[" + kUser + "]", "null", 3, 0) + "]"},
      {"a compaction drops the pending call and replaces the history",
       {message("user", "old"), call("c0"),
        R"({"type":"compacted","payload":{"replacement_history":[)" + kUser +
            R"(,{"type":"message","id":"m9","status":"done","role":"user","content":[]},{"type":"local_shell_call"},7]}})",
        usage(9, 9), reasoning(), usage(40000, 30000)},
       "[" + request("[" + kUser + R"(,{"type":"message","id":"m9","status":"done","role":"user","content":[]}])") +
           "]"},
      {"a compaction without a history list empties it",
       {message("user", "old"), R"({"type":"compacted","payload":{"replacement_history":"x"}})", reasoning(),
        usage(1, 0)},
       "[" + request("[]", "null", 1, 0) + "]"},
      {"ids, status and metadata are left out, the rest keeps its order",
       {item(R"({"type":"message","id":"m1","status":"completed","role":"user","internal_chat_message_metadata_passthrough":{},"content":[{"type":"input_text","text":"hi"}]})"),
        reasoning(), usage(40000, 30000)},
       "[" + request("[" + kUser + "]") + "]"},
      {"the model as known when the usage arrives",
       {message("user", "hi"), reasoning(), usage(1, 0), context(R"("model":"a")"), call("c"), context("\"x\":1"),
        usage(2, 0), context(R"("model":"b")"), call("d"), context(R"("model":"c")"), usage(3, 0)},
       "[" + request("[" + kUser + "]", "null", 1, 0) + "," +
           request("[" + kUser + "]", "\"a\"", 2, 0, "1735689602") + "," +
           request("[" + kUser + "," + kCall("c") + "]", "\"c\"", 3, 0, "1735689602") + "]"},
      {"items of neither table are not carried and start nothing",
       {message("user", "hi"), item(R"({"type":"local_shell_call","action":{}})"), usage(1, 0), reasoning(),
        usage(2, 0)},
       "[" + request("[" + kUser + "]", "null", 2, 0) + "]"},
      {"lines of other shapes are skipped; odd counts count 0",
       {"[1]", R"({"type":"response_item","payload":[1]})", R"({"type":"turn_context","payload":{"model":5}})",
        message("user", "hi"), reasoning(),
        R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":[1]}}})",
        R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":"9","cached_input_tokens":1e30}}}})",
        R"({"type":"event_msg","payload":{"type":"token_count")"},
       "[" + request("[" + kUser + "]", "null", 0, 0) + "]"},
  };
  test_support::ScratchDir dir;
  for (const Case& c : cases) {
    const std::string path = write_lines(dir / c.name / "rollout-1.jsonl", c.lines);
    const std::vector<bench::Recorded> records = bench::codex_requests_of(path, c.max_requests);
    EXPECT_EQ(summary(records), core::loads(c.expected)) << c.name << "\n" << core::dumps(summary(records));
    for (const bench::Recorded& record : records) {
      EXPECT_EQ(record.agent, "codex");
      EXPECT_EQ(record.field, "input");
      EXPECT_EQ(record.write, 1.0);
    }
  }
}

TEST(CodexRequests, ItemsKeepTheirMembersInOrderAndAreShared) {
  test_support::ScratchDir dir;
  // Each call opens a request and each usage closes it, so the inputs grow by a call and its
  // output: 1, 3 and 5 items.
  const std::string path = write_lines(
      dir / "rollout-1.jsonl",
      {item(R"({"type":"message","id":"m1","status":"completed","role":"user","content":[]})"), call("c1"),
       usage(1, 0), output("c1"), call("c2"), usage(2, 0), output("c2"), call("c3"), usage(3, 0)});
  const std::vector<bench::Recorded> records = bench::codex_requests_of(path);
  ASSERT_EQ(records.size(), 3u);
  // Compared as text, which shows id and status cut out and type, role and content left in their
  // order.
  EXPECT_EQ(core::dumps(*records[0].items[0]), R"({"type":"message","role":"user","content":[]})");
  // The same address, not just equal content: the message is held once for the first and the last
  // record.
  EXPECT_EQ(records[0].items[0].get(), records[2].items[0].get());
  // Index 2 is the output of c1, last in the second input and followed by c2 and its output in the
  // third.
  EXPECT_EQ(records[1].items[2].get(), records[2].items[2].get());
  // A limit of 2 stops after two records, while 0 means no limit.
  EXPECT_EQ(bench::codex_requests_of(path, 2).size(), 2u);
  EXPECT_EQ(bench::codex_requests_of(path, 0).size(), 3u);
}

}  // namespace
