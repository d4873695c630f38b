// The proxy's MCP mounts: the recovery server gives back, through the
// pinned SDK's client, exactly what code elision hid on the way to the
// provider; it is mounted only with durable state.

#include <gtest/gtest.h>

#include <set>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "proxy_support.hpp"
#include "support/mcp_call.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::dumps;
using brindlecoast::core::loads;

// A Python module of 200 lines: ten functions with bodies worth hiding.
std::string python_module() {
  std::string text = "import os\nimport sys\n\n";
  // The length is checked between functions, so none is cut short. The imports hold 3 newlines and
  // each function adds 18, so the count goes 21, 39 and so on until handler_10 brings it to 201.
  for (int f = 0; std::count(text.begin(), text.end(), '\n') < 197; ++f) {
    text += "\ndef handler_" + std::to_string(f) + "(path, limit):\n";
    text += "    \"\"\"Reads the records of one file.\"\"\"\n";
    for (int line = 0; line < 14; ++line) {
      // Adding f to the factor gives each function a different body: the first line multiplies by
      // 0 in handler_0 and by 1 in handler_1.
      text += "    value_" + std::to_string(line) + " = os.path.join(path, str(limit * " + std::to_string(line + f) +
              "))\n";
    }
    text += "    return value_0\n";
  }
  while (std::count(text.begin(), text.end(), '\n') < 200) text += "# end\n";
  return text;
}

// The file travels as the result of a Read call. The id "r1" ties the result to the call that
// names the path, and the result is the third message, which is where the test looks for it.
std::string read_request(const std::string& file) {
  const Json body = Json::object(
      {{"model", "claude-x"},
       {"max_tokens", 64},
       {"messages",
        Json::array({Json::object({{"role", "user"}, {"content", "explain src/app.py"}}),
                     Json::object({{"role", "assistant"},
                                   {"content", Json::array({Json::object({{"type", "tool_use"},
                                                                          {"id", "r1"},
                                                                          {"name", "Read"},
                                                                          {"input", Json::object({{"file_path", "src/app.py"}})}})})}}),
                     Json::object({{"role", "user"},
                                   {"content", Json::array({Json::object({{"type", "tool_result"},
                                                                          {"tool_use_id", "r1"},
                                                                          {"content", Json(file)}})})}})})}});
  return dumps(body);
}

// The handles of the code-elision markers in `text`, in order.
std::vector<std::string> marker_handles(const std::string& text) {
  std::vector<std::string> out;
  constexpr std::string_view kHead = "# pelmora:body h=";
  for (std::size_t at = text.find(kHead); at != std::string::npos; at = text.find(kHead, at + 1)) {
    const std::size_t start = at + kHead.size();
    // The handle runs to the first character that is not a letter or digit. The cast is needed
    // because isalnum is undefined for negative char values.
    std::size_t end = start;
    while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// Used by both tests. These settings alone do not elide code here: the first test also turns it on
// in the tenant's policy and asks for lossy_code in the request.
void recovering(config::Config& c) {
  c.optimize = true;
  c.mcp_enabled = true;
  c.durable_state_enabled = true;
  c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'r'), true);
  c.optimizer_budget_ms = 5000;  // no deadline misses under the sanitizers
}

TEST(McpRecoveryMount, GivesBackWhatCodeElisionHidExactly) {
  Proxy proxy(recovering);
  proxy.app->context().store().update_policy("local", policy({{"code_elision_enabled", true}}));
  const std::string file = python_module();
  const Reply reply = proxy.call("POST", "/v1/messages",
                                 "anthropic-version: 2023-06-01\r\nx-pelmora-fidelity: lossy_code\r\n"
                                 "x-pelmora-recovery-mcp: 1\r\n",
                                 read_request(file));
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(proxy.fake.requests().size(), 1u);
  // The file as the provider saw it: the text of the tool result in the third message.
  const std::string sent = loads(proxy.fake.requests()[0].body).at("messages").at(2).at("content").at(0).at("content").as_string();
  const std::vector<std::string> handles = marker_handles(sent);
  // Without this check an unchanged file would pass the rest of the test with nothing recovered.
  ASSERT_FALSE(handles.empty()) << sent;

  Json asked = Json::array();
  for (const std::string& handle : handles) asked.as_array().emplace_back(handle);
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/mcp-recovery/";
  // Two calls in one run: one asks for all the handles at once, the other for a handle that does
  // not exist.
  const std::string input = dumps(Json::object({{"call", "expand_code"}, {"args", Json::object({{"handles", asked}})}})) +
                            "\n" R"({"call":"expand_code","args":{"handles":["nope"]}})" "\n";
  test_support::ProcessResult run = test_support::mcp_call({"--url", url}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Json> answers = test_support::answers(run);
  ASSERT_EQ(answers.size(), 2u) << run.out;
  const Json& expanded = answers[0].at("structuredContent");
  EXPECT_EQ(expanded.at("missing").size(), 0u) << dumps(expanded);
  // Putting each body back in place of its marker line gives the file.
  std::string restored = sent;
  // Each marker is looked up afresh in the partly restored text, because every replacement shifts
  // the positions after it.
  for (const std::string& handle : handles) {
    const Json* body = expanded.at("bodies").find(handle);
    ASSERT_NE(body, nullptr) << handle;
    const std::size_t at = restored.find("# pelmora:body h=" + handle);
    // When the marker is on the first line, rfind returns npos, and adding 1 wraps it to 0, the
    // start of the text.
    const std::size_t line_start = restored.rfind('\n', at) + 1;
    const std::size_t line_end = restored.find('\n', at);
    // The marker's own newline is replaced too, so the stored body has to bring its line ending.
    // With a line from 100 to a newline at 150, 51 characters go.
    restored.replace(line_start, line_end + 1 - line_start, body->as_string());
  }
  EXPECT_EQ(restored, file);
  // An unknown handle is listed as missing and is not a tool error, so one bad handle need not
  // cost the caller the others.
  EXPECT_EQ(dumps(answers[1].at("structuredContent")), R"({"bodies":{},"missing":["nope"]})");
}

TEST(McpRecoveryMount, MountsFollowTheConfiguration) {
  {
    Proxy proxy(recovering);
    // The mount itself answers GET with 405. Together with the empty log below, this shows that
    // the path was not forwarded to the provider.
    EXPECT_EQ(proxy.call("GET", "/mcp-recovery/").status, 405);
    EXPECT_TRUE(proxy.fake.requests().empty());
  }
  {
    // Without durable state there is nothing to recover: only the remote
    // server is mounted, and its endpoint is its mount's "/" alone.
    Proxy proxy([](config::Config& c) { c.mcp_enabled = true; });
    EXPECT_EQ(proxy.call("POST", "/mcp/x", "", "{}").status, 404);
    // Without the mount, the recovery path matches the same route as an ordinary provider path.
    // The router is asked directly, because a real request would reach the fake and break the
    // check that follows.
    EXPECT_EQ(proxy.app->router().match(net::Request{.method = "POST", .path = "/mcp-recovery/"}),
              proxy.app->router().match(net::Request{.method = "POST", .path = "/v1/messages"}));
    EXPECT_TRUE(proxy.fake.requests().empty());
  }
}

}  // namespace
