// The stdio relay, run as the program a desktop client starts, in front of a
// scripted remote MCP server on loopback: what it forwards, what it answers
// locally, and how it refuses keys and URLs before any traffic.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/net_support.hpp"
#include "brindlecoast/service/relay.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

using brindlecoast::core::dumps;
using brindlecoast::core::Json;
using brindlecoast::core::loads;
namespace net = brindlecoast::net;
namespace relay = brindlecoast::service::relay;

Json rpc_result(const Json& id, Json result) {
  return Json::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// The remote: it wants the key "sk-test" and answers initialize, a
// three-page catalogue (the last cursor empty), a tool whose result is an
// error, a failing method, two pages of resources and one read.
class Remote {
 public:
  // The handler drains the body, records the request, checks the key and method, and then answers.
  // Recording comes before the key check so that refused requests show up in the counts as well.
  Remote()
      : server_([this](net::Request& request) -> net::Task<net::Response> {
          std::string body;
          while (std::optional<std::string> chunk = co_await request.body->next()) body += *chunk;
          {
            // The handler and the accessors below share these lists, so both sides take the lock.
            // The inner block releases it before the reply is worked out.
            std::lock_guard guard(lock_);
            paths_.push_back(request.path);
            keys_.push_back(request.headers.get("x-pelmora-key"));
          }
          const std::string key = request.headers.get("x-pelmora-key");
          // The key doubles as a switch: "sk-endless" is accepted too and turns on the catalogue
          // without an end, so a test selects that behaviour by the key it gives the relay.
          if (key != "sk-test" && key != "sk-endless") {
            co_return net::Response::json(401, Json::object({{"error", "invalid_api_key_or_scope"}}));
          }
          if (request.method != "POST") co_return net::Response::text(405, "");
          const Json message = loads(body);
          // A message without an id is a notification, which gets a bare 202 and no JSON-RPC
          // answer. The handshake's second message takes this path.
          if (message.find("id") == nullptr) {
            net::Response accepted;
            accepted.status = 202;
            co_return accepted;
          }
          co_return net::Response::json(200, answer(message, key == "sk-endless"));
        }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Returns a copy made under the lock, so a caller can walk through it without holding up the
  // handler.
  std::vector<std::string> paths() {
    std::lock_guard guard(lock_);
    return paths_;
  }
  std::vector<std::string> keys() {
    std::lock_guard guard(lock_);
    return keys_;
  }

 private:
  // With `endless`, every tools/list page names a next one.
  static Json answer(const Json& message, bool endless) {
    const Json& id = message.at("id");
    const std::string method = message.at("method").as_string();
    const Json params = message.find("params") ? message.at("params") : Json::object();
    if (method == "initialize") {
      return rpc_result(id, Json::object({{"protocolVersion", "2025-06-18"},
                                          {"capabilities", Json::object({{"tools", Json::object()}})},
                                          {"serverInfo", Json::object({{"name", "remote"}, {"version", "1"}})}}));
    }
    if (method == "tools/list") {
      const Json* cursor = params.find("cursor");
      const std::string page = cursor ? cursor->as_string() : "";
      // Without a cursor the page is "", which yields tool_p1 and the cursor p2; p2 leads to p3,
      // and p3 to an empty cursor. In endless mode the cursors run "x", "xx", "xxx", so no page is
      // the last and no cursor repeats.
      const std::string next = endless ? page + "x" : page.empty() ? "p2" : page == "p2" ? "p3" : "";
      // The last page carries nextCursor as an empty string instead of leaving it out, so the
      // relay has to take an empty cursor as the end.
      Json result = Json::object({{"tools", Json::array({Json::object({{"name", Json("tool_" + (page.empty() ? "p1" : page))},
                                                                        {"inputSchema", Json::object({{"type", "object"}})}})})},
                                  {"nextCursor", Json(next)}});
      return rpc_result(id, std::move(result));
    }
    if (method == "tools/call") {
      const std::string name = params.at("name").as_string();
      // Two kinds of failure: "broken" is a JSON-RPC error, while "fails" below is a normal result
      // with isError set. The call to "broken" comes without arguments, so it has to return before
      // they are looked up.
      if (name == "broken") {
        return Json::object({{"jsonrpc", "2.0"}, {"id", id},
                             {"error", Json::object({{"code", -32602}, {"message", "Unknown tool: broken"}})}});
      }
      return rpc_result(id, Json::object({{"content", Json::array({Json::object({{"type", "text"}, {"text", "x"}})})},
                                          {"structuredContent", params.at("arguments")},
                                          {"isError", name == "fails"},
                                          {"_meta", Json::object({{"m", 1}})}}));
    }
    if (method == "resources/list") {
      // The answer names a next page whatever cursor came in. The forwarding test expects a single
      // request for it and a reply in which nextCursor is gone.
      return rpc_result(id, Json::object({{"resources", Json::array({Json::object({{"uri", "mem://a"}, {"name", "a"}})})},
                                          {"nextCursor", "r2"}}));
    }
    if (method == "resources/read") {
      if (params.at("uri").as_string() == "mem://gone") {
        return Json::object({{"jsonrpc", "2.0"}, {"id", id},
                             {"error", Json::object({{"code", -32002}, {"message", "Resource not found"}})}});
      }
      return rpc_result(id, Json::object({{"contents", Json::array({Json::object({{"uri", params.at("uri")},
                                                                                  {"mimeType", "application/octet-stream"},
                                                                                  {"blob", "AAE="}})})}}));
    }
    return Json::object({{"jsonrpc", "2.0"}, {"id", id},
                         {"error", Json::object({{"code", -32601}, {"message", "Method not found"}})}});
  }

  std::mutex lock_;
  std::vector<std::string> paths_;
  std::vector<std::string> keys_;
  // Declared last, so it is constructed after the lock and the lists that its handler uses, and
  // destroyed before them. Moving it up would let the handler meet members that do not exist yet
  // or any more.
  net_test::RunningServer server_;
};

// The relay reads one JSON message per line, so the closing newline is part of the message.
std::string line(int id, const std::string& method, const Json& params = Json::object()) {
  return dumps(Json::object({{"jsonrpc", "2.0"}, {"id", id}, {"method", Json(method)}, {"params", params}})) + "\n";
}

// The handshake is a request with id 0 and a notification. It adds one answer to the output, and
// the tests number their own requests from 1.
const std::string kHello =
    line(0, "initialize", Json::object({{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                                        {"clientInfo", Json::object({{"name", "t"}, {"version", "1"}})}})) +
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";

// The relay with PELMORA_API_KEY set to `env_key` (unset when null).
test_support::ProcessResult run_relay(const std::vector<std::string>& args, const char* env_key,
                                      const std::string& input = "") {
  // Going through env changes the variable for the child alone. A null key removes a value
  // inherited from the developer's shell, whereas an empty string leaves the variable set but
  // empty; the key test needs both.
  std::vector<std::string> argv = {"/usr/bin/env"};
  if (env_key) {
    argv.push_back(std::string("PELMORA_API_KEY=") + env_key);
  } else {
    argv.insert(argv.end(), {"-u", "PELMORA_API_KEY"});
  }
  argv.push_back(test_support::built_executable("service/pelmora-relay"));
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_process(argv, input);
}

// Looks answers up by id, so the tests do not depend on the order in which they were written. A
// second answer with the same id would replace the first, which means that the size counts
// distinct ids.
std::map<std::int64_t, Json> answers_by_id(const std::string& out) {
  std::map<std::int64_t, Json> answers;
  std::istringstream lines(out);
  for (std::string text; std::getline(lines, text);) {
    Json answer = loads(text);
    answers[answer.at("id").as_int()] = std::move(answer);
  }
  return answers;
}

TEST(Relay, ForwardsTheFourRequestsOverOneSession) {
  Remote remote;
  // The client's cursor must not reach the remote: passed on, it would bring back a tool called
  // tool_ignored instead of the three pages expected below.
  const std::string input = kHello + line(1, "tools/list", Json::object({{"cursor", "ignored"}})) +
                            line(2, "tools/call", Json::object({{"name", "echo"}, {"arguments", Json::object({{"a", 1}})}})) +
                            line(3, "tools/call", Json::object({{"name", "fails"}, {"arguments", Json::object()}})) +
                            line(4, "tools/call", Json::object({{"name", "broken"}})) +
                            line(5, "resources/list") + line(6, "resources/read", Json::object({{"uri", "mem://b"}})) +
                            line(7, "resources/read", Json::object({{"uri", "mem://gone"}})) + line(8, "prompts/list") +
                            line(9, "ping");
  test_support::ProcessResult run = run_relay({"--url", remote.url() + "///"}, "sk-test", input);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::map<std::int64_t, Json> answers = answers_by_id(run.out);
  // Ids 0 to 9 give ten answers; the initialized notification gets none.
  ASSERT_EQ(answers.size(), 10u) << run.out;

  const Json& hello = answers[0].at("result");
  // The relay answers initialize under its own name, not the remote's "remote", and offers
  // resources although the remote announces only tools.
  EXPECT_EQ(hello.at("serverInfo").at("name").as_string(), "Pelmora");
  EXPECT_NE(hello.at("capabilities").find("resources"), nullptr);
  // Three remote pages come back as one list without a nextCursor, so the client has no pages to
  // follow.
  EXPECT_EQ(dumps(answers[1].at("result")),
            R"({"tools":[{"name":"tool_p1","inputSchema":{"type":"object"}},{"name":"tool_p2","inputSchema":{"type":"object"}},)"
            R"({"name":"tool_p3","inputSchema":{"type":"object"}}]})");
  EXPECT_EQ(dumps(answers[2].at("result")),
            R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"a":1},"isError":false,"_meta":{"m":1}})");
  EXPECT_TRUE(answers[3].at("result").at("isError").as_bool());  // passed on as a result
  // A JSON-RPC error for a tool call is turned into a result with isError set, and its message
  // becomes the text. For resources/read, checked below, the error stays an error with its code.
  EXPECT_EQ(dumps(answers[4].at("result")), R"({"content":[{"type":"text","text":"Unknown tool: broken"}],"isError":true})");
  EXPECT_EQ(dumps(answers[5].at("result")), R"({"resources":[{"uri":"mem://a","name":"a"}]})");
  EXPECT_EQ(dumps(answers[6].at("result")),
            R"({"contents":[{"uri":"mem://b","mimeType":"application/octet-stream","blob":"AAE="}]})");
  EXPECT_EQ(dumps(answers[7].at("error")), R"({"code":-32002,"message":"Resource not found"})");
  EXPECT_EQ(answers[8].at("error").at("code").as_int(), -32601);  // not forwarded
  EXPECT_EQ(dumps(answers[9].at("result")), "{}");

  // Every request went to /mcp/ with the key; nothing of prompts/list.
  for (const std::string& path : remote.paths()) EXPECT_EQ(path, "/mcp/");
  for (const std::string& key : remote.keys()) EXPECT_EQ(key, "sk-test");
  // Two messages for the handshake, three catalogue pages, three tool calls, one resource list and
  // two reads: 11 requests. A single handshake shows that the session is shared, and ping and
  // prompts/list add nothing.
  EXPECT_EQ(remote.paths().size(), 2u + 3u + 3u + 1u + 2u);
}

// The key: which source wins, what counts as none, which files pass.
TEST(Relay, SettlesTheKeyAndRefusesBeforeAnyTraffic) {
  Remote remote;
  test_support::ScratchDir dir("pelmora-relay-");
  auto key_file = [&](const std::string& name, const std::string& text, mode_t mode) {
    // The stream is a temporary, closed at the end of its statement, so the text is on disk before
    // the mode changes. Setting the mode afterwards gives the exact bits whatever the umask is,
    // and lets the 0400 file be written first.
    const std::string path = (dir / name).string();
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  // The spaces and the newline have to be stripped by the relay, because the remote compares the
  // key exactly.
  const std::string good = key_file("good", "  sk-test \n", 0600);
  // The target is a private file that passes on its own, so the refusal expected for this path is
  // about the link itself.
  std::filesystem::create_symlink(good, dir / "link");
  struct Case {
    std::vector<std::string> args;
    const char* env;
    int status;
    std::string message;  // on standard error; empty: the relay served
  };
  const std::string url = remote.url();
  // A key file wins over the variable, and an empty --key-file counts as not given. A blank file
  // is different: it is an error even with a good variable. Any permission bit for group or others
  // is refused, as 0640 and 0601 show, while 04700 passes because its extra bit lies outside
  // those. Plain HTTP is accepted for the loopback remote but not for other hosts. Status 1 is a
  // refused setup and 2 a usage error.
  const std::vector<Case> cases = {
      {{"--url", url, "--key-file", good}, "wrong", 0, ""},
      {{"--url", url, "--key-file", key_file("s4700", "sk-test", 04700)}, nullptr, 0, ""},
      {{"--url", url, "--key-file", key_file("r0400", "sk-test", 0400)}, nullptr, 0, ""},
      {{"--url", url, "--key-file", ""}, "sk-test", 0, ""},
      {{"--url", url, "--key-file", key_file("blank", "\n", 0600)}, "sk-test", 1, "Configure PELMORA_API_KEY or --key-file"},
      {{"--url", url}, "", 1, "Configure PELMORA_API_KEY or --key-file"},
      {{"--url", url}, nullptr, 1, "Configure PELMORA_API_KEY or --key-file"},
      {{"--url", url, "--key-file", key_file("g640", "sk-test", 0640)}, nullptr, 1, "API key file must be private to its owner"},
      {{"--url", url, "--key-file", key_file("o604", "sk-test", 0604)}, nullptr, 1, "API key file must be private to its owner"},
      {{"--url", url, "--key-file", key_file("x610", "sk-test", 0610)}, nullptr, 1, "API key file must be private to its owner"},
      {{"--url", url, "--key-file", key_file("x601", "sk-test", 0601)}, nullptr, 1, "API key file must be private to its owner"},
      {{"--url", url, "--key-file", (dir / "link").string()}, nullptr, 1, "API key file must be private to its owner"},
      {{"--url", url, "--key-file", (dir / "missing").string()}, nullptr, 1, "No such file or directory"},
      {{"--url", "http://svc.test"}, "sk-test", 1, "Remote gateways must use HTTPS"},
      {{"--url", "http://testserver"}, "sk-test", 1, "Remote gateways must use HTTPS"},
      {{"--url", "https://u@svc.test"}, "sk-test", 1, "A valid gateway origin is required"},
      {{"--url", url}, "sk-other", 1, "HTTP 401"},  // the remote refuses the key
      {{"--key-file", good}, "sk-test", 2, "--url"},
      {{"--url", url, "--bogus"}, "sk-test", 2, "--bogus"},
  };
  for (const Case& c : cases) {
    // All cases share one remote, so its log keeps growing and has to be compared with its length
    // before this run.
    const std::size_t before = remote.paths().size();
    test_support::ProcessResult run = run_relay(c.args, c.env, kHello + line(1, "ping"));
    const std::string shown = dumps(Json(c.args.back()));
    EXPECT_EQ(run.status, c.status) << shown << " " << run.err;
    if (c.message.empty()) {
      // The answer to the ping shows that the relay got through the handshake and went on serving.
      EXPECT_NE(run.out.find(R"("id":1,"result":{})"), std::string::npos) << shown << run.out;
    } else {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << shown << " " << run.err;
      EXPECT_EQ(run.out, "") << shown;  // nothing answered before the handshake
      // The case with HTTP 401 does reach the remote, so it is exempt from the count. The test on
      // the text also exempts the two messages that mention HTTPS, whose URLs point at other
      // hosts.
      if (c.status == 2 || c.message.find("HTTP") == std::string::npos) {
        EXPECT_EQ(remote.paths().size(), before) << shown;
      }
    }
  }
}

// A catalogue that goes on past 20 pages fails that one request; the relay
// keeps serving.
TEST(Relay, ACatalogueOfMoreThanTwentyPagesFailsOnlyItsRequest) {
  Remote remote;
  test_support::ProcessResult run =
      run_relay({"--url", remote.url()}, "sk-endless", kHello + line(1, "tools/list") + line(2, "ping"));
  // The end of the input is a normal exit, and the failed catalogue request leaves the status at
  // 0.
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::int64_t, Json> answers = answers_by_id(run.out);
  ASSERT_EQ(answers.size(), 3u) << run.out;
  EXPECT_EQ(answers[1].at("error").at("message").as_string(), "Catalog pagination limit");
  EXPECT_EQ(dumps(answers[2].at("result")), "{}");
  // The handshake takes two requests and the catalogue exactly 20: the relay gives up without
  // asking for page 21, and reports an error instead of a partial list.
  EXPECT_EQ(remote.paths().size(), 2u + 20u);
}

TEST(Relay, EndpointIsTheBaseWithoutTrailingSlashes) {
  // All trailing slashes go before "/mcp/" is added, so one, three or none give the same address,
  // and a path in the base is kept.
  EXPECT_EQ(relay::endpoint("https://svc.test"), "https://svc.test/mcp/");
  EXPECT_EQ(relay::endpoint("https://svc.test///"), "https://svc.test/mcp/");
  EXPECT_EQ(relay::endpoint("https://svc.test/base/"), "https://svc.test/base/mcp/");
}

// The executables that start the relay with "-m brindlecoast.service.relay".
TEST(Relay, TheOtherEntriesRunTheSameRelay) {
  for (const char* program : {"service/pelmora", "service/pelmora-setup"}) {
    test_support::ProcessResult run = test_support::run_process(
        {"/usr/bin/env", "-u", "PELMORA_API_KEY", test_support::built_executable(program), "-m",
         "brindlecoast.service.relay", "--url", "http://svc.test"});
    // The plain HTTP address would be refused as well, but the message is about the key, so the
    // key is settled before the URL is checked. Neither program needs a remote for this.
    EXPECT_EQ(run.status, 1) << program;
    EXPECT_NE(run.err.find("Configure PELMORA_API_KEY or --key-file"), std::string::npos) << program << run.err;
  }
}

}  // namespace
