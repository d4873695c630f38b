// Conversation compaction end to end: service/pelmora-proxy (SQLite, durable
// state) in front of tests/fake-provider as processes. The compacted head
// goes out, is replayed byte for byte on the next turn, and the model gets a
// text the summary left out back through the expansion loop.

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "proxy_support.hpp"
#include "support/process.hpp"
#include "support/proxy_command.hpp"

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;

// 32 bytes, URL-safe Base64: the form the store's key takes.
const std::string kKey = "q2VxZ9uQm1l0y3Z6m3cX0bTtq2VxZ9uQm1l0y3Z6m3c=";

// A child process, killed and reaped with its owner.
class Child {
 public:
  // Initialisation follows the declaration order of the members, so log_ already holds the path
  // when start_process reads it; the parameter has been moved from by then.
  Child(const std::vector<std::string>& args, std::string log, const std::vector<std::string>& environment = {})
      : log_(std::move(log)), pid_(test_support::start_process(args, log_, environment)) {}
  ~Child() {
    // The guard matters because kill treats 0 and -1 as a process group and as every process it
    // may signal. SIGKILL cannot be caught, so the blocking waitpid after it is not left waiting
    // on a child that ignores the signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same pid, and the second destructor would signal a number the system may
  // have given to another process by then.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  std::string log() const { return test_support::read_file(log_); }
  // The port it named once it listens (started with --port 0); 0 when it
  // did not come up.
  std::uint16_t port() const { return test_support::listening_port(log_, pid_).value_or(0); }

 private:
  // Keep log_ above pid_: the initialiser of pid_ uses it.
  std::string log_;
  pid_t pid_;
};

Json message(const std::string& role, const Json& content) {
  return Json::object({{"role", role}, {"content", content}});
}

Json scripted(const Json& content, const std::string& stop) { return test_support::scripted_message(content, stop); }

Json text_reply(const std::string& text) {
  return scripted(Json::array({Json::object({{"type", "text"}, {"text", text}})}), "end_turn");
}

// Three client requests use up four scripted replies: the first two take one each, and the third
// takes both the tool call and the "three" that follows it.
TEST(CompactionProcess, TheHeadIsReplayedAndItsTextsComeBack) {
  // Locals are destroyed in reverse order, so the proxy dies first, then the fake provider, and
  // the directory that holds their logs, script and database goes last. A failed ASSERT returns
  // from the test and takes the same path.
  test_support::ScratchDir dir("pelmora-compaction-");
  const std::string handle = "c59d3c0480cc2d71d8f646e7";  // of the 5,000 "x" below
  const Json expand = scripted(
      Json::array({Json::object({{"type", "tool_use"},
                                 {"id", "toolu_x"},
                                 {"name", "pelmora_expand_code"},
                                 {"input", Json::object({{"handles", Json::array({handle})}})}})}),
      "tool_use");
  const std::string script = (dir / "script.json").string();
  test_support::write_file(script, brindlecoast::core::dumps(Json::array(
                                       {text_reply("one"), text_reply("two"), expand, text_reply("three")})));
  const std::string bodies = (dir / "bodies").string();
  Child fake({test_support::built_executable("tests/fake-provider"), "--script", script, "--bodies", bodies},
             (dir / "fake.log").string());
  ASSERT_TRUE(fake.started());
  std::string upstream;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       upstream.empty() && std::chrono::steady_clock::now() < deadline;) {
    const std::string log = fake.log();
    // The newline has to be there too, or a half-written number could be taken for the port. With
    // "port 4123" starting at offset 10 and its newline at 19, the substring starts at 15 and is
    // 19 - 10 - 5 = 4 characters long.
    if (const std::size_t at = log.find("port "); at != std::string::npos && log.find('\n', at) != std::string::npos) {
      upstream = "http://127.0.0.1:" + log.substr(at + 5, log.find('\n', at) - at - 5);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_FALSE(upstream.empty()) << fake.log();

  // The local tenant, made before the proxy starts, enables compaction.
  const std::string database = (dir / "proxy.db").string();
  {
    // The inner scope destroys this store before the proxy process opens the same database file.
    // The key has to be the one passed to the proxy in PELMORA_ENCRYPTION_KEY below.
    brindlecoast::service::storage::Store store("sqlite:///" + database, kKey, true, "",
                                                brindlecoast::service::storage_modules());
    store.ensure_tenant("local", Json::object({{"requests_per_minute", 100000},
                                               {"tokens_per_minute", 2000000000},
                                               {"max_inflight", 8},
                                               {"compaction_enabled", true}}));
  }
  // Both provider addresses lead to the fake, so whatever the proxy forwards ends up in its bodies
  // directory.
  const Json config = Json::object({{"anthropic_url", upstream},
                                    {"openai_url", upstream},
                                    {"database_url", "sqlite:///" + database},
                                    {"durable_state_enabled", true},
                                    {"optimizer_warmup_ms", 0},
                                    {"optimizer_workers", 0},
                                    {"timeout", 20}});
  const std::string config_file = (dir / "proxy.json").string();
  test_support::write_file(config_file, brindlecoast::core::dumps(config));
  Child proxy({test_support::built_executable("service/pelmora-proxy"), "--config", config_file, "--port", "0"},
              (dir / "proxy.log").string(), {"PELMORA_ENCRYPTION_KEY=" + kKey});
  ASSERT_TRUE(proxy.started());
  const std::uint16_t port = proxy.port();
  ASSERT_NE(port, 0) << proxy.log();
  bool up = false;
  // A port in the log shows only that the proxy listens; the test goes on once /health answers
  // 200. Each attempt opens a new connection, and a refused one just leads to another try until
  // the deadline.
  for (const auto deadline = std::chrono::steady_clock::now() + 60s; !up && std::chrono::steady_clock::now() < deadline;) {
    Client probe(port, 1000);
    if (probe.connected()) {
      probe.send(request_text("GET", "/health"));
      up = probe.read().status == 200;
    }
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << proxy.log();

  const std::string headers = "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n"
                              "x-pelmora-fidelity: lossy_code\r\nx-pelmora-expand-loop: 1\r\n"
                              "x-pelmora-compaction: hard=1,keep=1,min=500,cold=0\r\n";
  // The tool_result refers to the tool_use before it through toolu_1, and its 5,000 characters are
  // the text that handle stands for.
  JsonArray history = {
      message("user", Json("task")),
      message("assistant", Json::array({Json::object({{"type", "tool_use"},
                                                      {"id", "toolu_1"},
                                                      {"name", "Bash"},
                                                      {"input", Json::object({{"command", "ls"}})}})})),
      message("user", Json::array({Json::object(
                          {{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", std::string(5000, 'x')}})})),
      message("assistant", Json("done")),
      message("user", Json("next")),
  };
  // Each call opens its own connection and sends the whole history it is given, so nothing carries
  // over on the client's side between turns.
  const auto send = [&](const JsonArray& items) {
    Client client(port, 20000);
    const Json body = Json::object({{"model", "claude-x"}, {"max_tokens", 64}, {"messages", Json(items)}});
    client.send(request_text("POST", "/v1/messages", headers, brindlecoast::core::dumps(body)));
    return client.read();
  };
  // The number counts requests that reached the fake provider, not those the client made; 1 gives
  // "/0001.body".
  const auto forwarded = [&](int number) {
    char name[32];
    std::snprintf(name, sizeof name, "/%04d.body", number);
    return brindlecoast::core::loads(test_support::read_file(bodies + name));
  };

  const Reply first = send(history);
  ASSERT_EQ(first.status, 200) << first.body << proxy.log();
  const Json first_sent = forwarded(1);
  const JsonArray& sent = first_sent.at("messages").as_array();
  // Five messages went in. One head in place of the first three, plus the last two as they were,
  // makes 1 + 2 = 3.
  ASSERT_EQ(sent.size(), 3u) << brindlecoast::core::dumps(Json(sent));
  const std::string head = brindlecoast::core::dumps(sent[0]);
  EXPECT_NE(head.find("pelmora:compacted"), std::string::npos);
  EXPECT_NE(head.find("pelmora_expand_code"), std::string::npos);  // the summary names the loop's tool
  EXPECT_NE(head.find(handle), std::string::npos);
  // Looking for a run of 200 rather than all 5,000 also catches a long excerpt of the text left in
  // the head.
  EXPECT_EQ(head.find(std::string(200, 'x')), std::string::npos);

  // The client extends its own uncompacted history, as it never sees the head. The assistant text
  // repeats the first scripted reply.
  history.push_back(message("assistant", Json("one")));
  history.push_back(message("user", Json("more")));
  const Reply second = send(history);
  ASSERT_EQ(second.status, 200) << second.body;
  const Json second_sent = forwarded(2);
  const JsonArray& replayed = second_sent.at("messages").as_array();
  // Seven messages with the same three behind the head give 1 + 4 = 5. A compaction that reached
  // further would change this count or the head compared next.
  ASSERT_EQ(replayed.size(), 5u);
  EXPECT_EQ(brindlecoast::core::dumps(replayed[0]), head);

  // The model asks for the stored text: the loop answers from the store.
  history.push_back(message("assistant", Json("two")));
  history.push_back(message("user", Json("show the listing")));
  const Reply third = send(history);
  ASSERT_EQ(third.status, 200) << third.body << proxy.log();
  // Body 3 is the third client request, answered with the tool call; body 4 is the proxy's own
  // follow-up carrying the result, which the client never sent.
  const Json fourth_sent = forwarded(4);
  const JsonArray& answered = fourth_sent.at("messages").as_array();
  const std::string result = brindlecoast::core::dumps(answered.back());
  EXPECT_NE(result.find("toolu_x"), std::string::npos) << result.substr(0, 400);
  // The letter x needs no escaping in JSON, so the full text can be searched for directly in the
  // serialised message.
  EXPECT_NE(result.find(std::string(5000, 'x')), std::string::npos) << result.substr(0, 400);
}

}  // namespace
