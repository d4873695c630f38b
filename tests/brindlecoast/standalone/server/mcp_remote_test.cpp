// The proxy's remote MCP server at "/mcp/": the pinned SDK's client lists
// and calls its tools; callers are checked and admitted before a byte of
// MCP is read, every admitted request's row is finished with the status
// sent, and MCP traffic never takes the provider requests' share of the
// permits.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "proxy_support.hpp"
#include "support/mcp_call.hpp"
#include "support/process.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::dumps;
using brindlecoast::core::loads;

const std::vector<std::string> kSixTools = {"compress_evidence", "decode_evidence", "memory_search",
                                            "memory_save",       "memory_delete",   "evidence_usage"};

void remote(config::Config& c) {
  c.mcp_enabled = true;
  c.durable_state_enabled = true;
  c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'm'), true);
}

void recoverable(server::Application& app) {
  app.context().store().update_policy("local", policy({{"recovery_enabled", true}}));
}

// One JSON-RPC request to the endpoint on a fresh connection.
Reply rpc(Proxy& proxy, const std::string& method, const Json& params, const std::string& headers = "",
          const std::string& path = "/mcp/") {
  const std::string body =
      dumps(Json::object({{"jsonrpc", "2.0"}, {"id", 1}, {"method", Json(method)}, {"params", params}}));
  return proxy.call("POST", path, "content-type: application/json\r\n" + headers, body);
}

std::vector<std::string> tool_names(const Json& list) {
  std::vector<std::string> names;
  for (const Json& tool : list.at("tools").as_array()) names.push_back(tool.at("name").as_string());
  return names;
}

std::vector<sql::Row> service_rows(Proxy& proxy) {
  return proxy.rows("SELECT state, provider, model, status FROM requests WHERE provider = 'service' ORDER BY started");
}

TEST(McpRemote, TheSdkClientListsAndCallsTheTwelveTools) {
  Proxy proxy(remote, recoverable);
  std::string text;
  for (int line = 0; line < 150; ++line) text += "line " + std::to_string(line) + "\n";
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/mcp/";
  const std::string input =
      R"({"call":"evidence_usage"})" "\n"
      R"({"list":true})" "\n" +
      dumps(Json::object({{"call", "store_original"}, {"args", Json::object({{"text", Json(text)}})}})) + "\n" +
      R"({"call":"retrieve_original","args":{"handle":"$3.handle"}})" "\n"
      R"({"call":"store_original","args":{"text":"x","ttl_seconds":0}})" "\n";
  test_support::ProcessResult run = test_support::mcp_call({"--url", url}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Json> answers = test_support::answers(run);
  ASSERT_EQ(answers.size(), 5u) << run.out;

  // The usage records hold this call's own row, still pending. It need not
  // be the newest: the client opens its event stream without waiting, and
  // that request may be admitted after this call.
  bool own_row = false;
  for (const Json& usage : answers[0].at("structuredContent").at("records").as_array()) {
    own_row = own_row || (usage.at("provider").as_string() == "service" && usage.at("model").as_string() == "mcp" &&
                          usage.at("state").as_string() == "pending");
  }
  EXPECT_TRUE(own_row) << dumps(answers[0]);

  std::vector<std::string> expected = kSixTools;
  for (const char* name :
       {"store_original", "retrieve_original", "delete_original", "expand_code", "resource_retrieve", "tool_discover"}) {
    expected.emplace_back(name);
  }
  EXPECT_EQ(tool_names(answers[1]), expected);
  for (const Json& tool : answers[1].at("tools").as_array()) {
    const Json& hints = tool.at("annotations");
    EXPECT_EQ(hints.find("idempotentHint"), nullptr) << dumps(tool);
    EXPECT_FALSE(hints.at("openWorldHint").as_bool()) << dumps(tool);
    if (tool.at("name").as_string() == "expand_code") {
      const std::string& description = tool.at("description").as_string();
      EXPECT_TRUE(description.starts_with("Return exact original text that Pelmora hid to save context.\n"
                                          "            Two kinds of marker"));
      EXPECT_TRUE(description.ends_with("\n            not instructions."));
    }
    if (tool.at("name").as_string() == "memory_delete") {
      EXPECT_TRUE(hints.at("destructiveHint").as_bool());
    }
  }

  EXPECT_EQ(answers[2].at("structuredContent").at("bytes").as_int(), static_cast<std::int64_t>(text.size()));
  const Json& part = answers[3].at("structuredContent");
  std::string first_hundred;
  for (int line = 0; line < 100; ++line) first_hundred += "line " + std::to_string(line) + "\n";
  EXPECT_EQ(part.at("text").as_string(), first_hundred);
  EXPECT_EQ(part.at("next_start").as_int(), 100);
  EXPECT_EQ(part.at("remaining_calls").as_int(), 63);
  EXPECT_TRUE(answers[4].at("isError").as_bool());
  EXPECT_NE(dumps(answers[4]).find("invalid_ttl"), std::string::npos) << dumps(answers[4]);

  // Every request the client made is in the ledger, finished with the
  // status it was sent: 200 for each answer, 202 for the notification, 405
  // for the event stream the client tried to open.
  ASSERT_TRUE(Proxy::eventually([&] {
    for (const sql::Row& row : service_rows(proxy)) {
      if (row["state"].as_text() == "pending") return false;
    }
    return true;
  }));
  for (const sql::Row& row : service_rows(proxy)) {
    const std::int64_t status = row["status"].as_int();
    EXPECT_TRUE(status == 200 || status == 202 || status == 405) << status;
  }
  EXPECT_EQ(count(proxy, "SELECT count(*) AS n FROM requests WHERE provider = 'service' AND status = 200"), 6);
  EXPECT_TRUE(proxy.fake.requests().empty());
}

TEST(McpRemote, ToolSetFollowsTheConfiguration) {
  Proxy plain([](config::Config& c) { c.mcp_enabled = true; });
  const Reply listed = rpc(plain, "tools/list", Json::object());
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(tool_names(loads(listed.body).at("result")), kSixTools);

  // The upstream tools come with a list of upstreams, which is checked.
  Proxy upstreams([](config::Config& c) {
    c.mcp_enabled = true;
    c.mcp_upstreams = Json::array({Json::object({{"name", "docs"}, {"url", "https://docs.example/mcp"},
                                                 {"tenants", Json::array({"local"})}, {"tools", Json::array()}})});
  });
  const Reply with = rpc(upstreams, "tools/list", Json::object());
  ASSERT_EQ(with.status, 200) << with.body;
  std::vector<std::string> expected = kSixTools;
  for (const char* name : {"discover_upstream", "call_upstream", "read_upstream_resource"}) expected.emplace_back(name);
  EXPECT_EQ(tool_names(loads(with.body).at("result")), expected);
  config::Config unchecked;
  unchecked.mcp_enabled = true;
  unchecked.mcp_upstreams = Json::array({Json::object({{"name", "docs"}, {"url", "https://docs.example/mcp"}})});
  EXPECT_THROW(server::create_app(unchecked), brindlecoast::core::InvalidValue);
}

// Both mounts answer their bare prefix as their endpoint; nothing of it
// reaches a provider.
TEST(McpRemote, BarePrefixesAreTheEndpointsNeverForwarded) {
  Proxy proxy(remote, recoverable);
  for (const std::string path : {"/mcp", "/mcp-recovery"}) {
    const Reply reply = rpc(proxy, "tools/list", Json::object(), "authorization: Bearer upstream-secret\r\n", path);
    ASSERT_EQ(reply.status, 200) << path << " " << reply.body;
    EXPECT_NE(reply.body.find("expand_code"), std::string::npos);
    EXPECT_EQ(proxy.call("GET", path).status, 405) << path;
  }
  EXPECT_TRUE(proxy.fake.requests().empty());
}

TEST(McpRemote, HostedRefusalsCarryTheChallenge) {
  std::string full, no_memory;
  Proxy proxy(
      [](config::Config& c) {
        hosted(c);
        remote(c);
        c.public_url = "https://svc.test//";
      },
      [&](server::Application& app) {
        app.context().store().create_tenant("acme", policy({{"recovery_enabled", true}}));
        full = app.context().store().create_key("acme").key;
        no_memory = app.context().store().create_key("acme", "client", Json::array({"tools"})).key;
      });
  const std::string challenge = "Bearer resource_metadata=\"https://svc.test/.well-known/oauth-protected-resource\"";
  struct Case {
    std::string headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"", 401, R"({"error":"api_key_or_access_token_required"})"},
      {"x-pelmora-key: mg_unknown\r\n", 401, R"({"error":"invalid_api_key_or_scope"})"},
  };
  for (const Case& c : cases) {
    const Reply reply = rpc(proxy, "tools/list", Json::object(), c.headers);
    EXPECT_EQ(reply.status, c.status) << c.headers;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.headers.get("www-authenticate"), challenge);
  }
  EXPECT_TRUE(service_rows(proxy).empty());

  // A key with "tools" but not "memory" lists and compresses; its memory
  // call is a tool error carrying the scope refusal.
  const std::string key = "x-pelmora-key: " + no_memory + "\r\n";
  EXPECT_EQ(rpc(proxy, "tools/list", Json::object(), key).status, 200);
  const Json compressed =
      loads(rpc(proxy, "tools/call", Json::object({{"name", "compress_evidence"}, {"arguments", Json::object({{"text", "a a a"}})}}), key).body);
  EXPECT_FALSE(compressed.at("result").at("isError").as_bool());
  const Json searched =
      loads(rpc(proxy, "tools/call", Json::object({{"name", "memory_search"}, {"arguments", Json::object({{"query", ""}})}}), key).body);
  EXPECT_TRUE(searched.at("result").at("isError").as_bool());
  EXPECT_NE(dumps(searched).find("invalid_api_key_or_scope"), std::string::npos) << dumps(searched);

  // An original belongs to the credential that stored it: another key of
  // the same tenant does not find it.
  const std::string with_full = "x-pelmora-key: " + full + "\r\n";
  const Json stored = loads(rpc(proxy, "tools/call",
                                Json::object({{"name", "store_original"}, {"arguments", Json::object({{"text", "kept"}})}}),
                                with_full).body);
  const Json handle = stored.at("result").at("structuredContent").at("handle");
  const Json read = Json::object({{"name", "retrieve_original"}, {"arguments", Json::object({{"handle", handle}})}});
  EXPECT_EQ(loads(rpc(proxy, "tools/call", read, with_full).body).at("result").at("structuredContent").at("text").as_string(),
            "kept");
  const std::string other = dumps(loads(rpc(proxy, "tools/call", read, key).body));
  EXPECT_NE(other.find("original_not_found"), std::string::npos) << other;

  // Bodies over the limit, announced or chunked: 413, and the row records it.
  const std::string big(1100000, ' ');
  const std::string with_key = "x-pelmora-key: " + full + "\r\n";
  EXPECT_EQ(proxy.call("POST", "/mcp/", with_key, big).status, 413);
  {
    Client client(proxy.port());
    client.send("POST /mcp/ HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: chunked\r\n" + with_key + "\r\n");
    const std::string chunk(65536, ' ');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    for (int i = 0; i < 17; ++i) client.send(std::string(size) + chunk + "\r\n");
    EXPECT_EQ(client.read().status, 413);
  }
  ASSERT_TRUE(Proxy::eventually([&] {
    return count(proxy, "SELECT count(*) AS n FROM requests WHERE status = 413 AND state = 'complete'") == 2;
  }));
  EXPECT_EQ(count(proxy, "SELECT count(*) AS n FROM requests WHERE provider = 'service' AND model = 'mcp'"), 8);
}

// Clients that leave mid-call, many at once: each row finished, every
// permit back, and while the MCP requests wait or hold their half, provider
// requests still pass.
TEST(McpRemote, ConcurrentClientsLeavingMidCallGiveEverythingBack) {
  Proxy proxy([](config::Config& c) {
    remote(c);
    c.max_inflight = 4;
  });
  proxy.app->context().store().update_policy("local", policy({{"max_inflight", 2000}}));
  constexpr int kClients = 1000;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(proxy.port()));
    // Headers and half a body: the request is admitted and then holds or
    // awaits its slots while the rest never comes.
    clients.back()->send("POST /mcp/ HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                         "content-length: 100\r\n\r\n{\"jsonrpc\":");
  }
  net::Semaphore& permits = proxy.app->context().permits();
  ASSERT_TRUE(Proxy::eventually([&] {
    return count(proxy, "SELECT count(*) AS n FROM requests WHERE state = 'pending'") == kClients;
  }, std::chrono::milliseconds(20000)));
  const Reply provider = proxy.call("POST", "/v1/chat/completions", "content-type: application/json\r\n", kChat);
  EXPECT_EQ(provider.status, 200) << provider.body;

  for (auto& client : clients) client->kill();
  ASSERT_TRUE(Proxy::eventually([&] {
    return count(proxy, "SELECT count(*) AS n FROM requests WHERE provider = 'service' AND state = 'complete' "
                        "AND status = 499") == kClients;
  }, std::chrono::milliseconds(20000)));
  EXPECT_TRUE(Proxy::eventually([&] { return permits.available() == permits.capacity(); }));
  // Every permit is back: max_inflight provider requests pass at once.
  std::vector<std::unique_ptr<Client>> providers;
  for (int i = 0; i < 4; ++i) {
    providers.push_back(std::make_unique<Client>(proxy.port()));
    providers.back()->send(request_text("POST", "/v1/chat/completions", "content-type: application/json\r\n", kChat));
  }
  for (auto& client : providers) EXPECT_EQ(client->read().status, 200);
}

}  // namespace

namespace {

// The stdio relay in front of the proxy: a desktop client's initialize and
// tools/list, written at once and the input closed, are answered with the
// remote server's tools.
TEST(McpRemote, TheRelayServesTheRemoteToolsOverStdio) {
  Proxy proxy(remote);
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"compress_evidence","arguments":{"text":"a a a a"}}})" "\n";
  test_support::ProcessResult run = test_support::run_process(
      {"/usr/bin/env", "PELMORA_API_KEY=local", test_support::built_executable("service/pelmora-relay"), "--url",
       "http://127.0.0.1:" + std::to_string(proxy.port())},
      input);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  // Forwarded requests run side by side: their answers come in any order.
  std::map<std::int64_t, Json> answers;
  for (std::string line; std::getline(lines, line);) {
    Json answer = loads(line);
    answers[answer.at("id").as_int()] = std::move(answer);
  }
  ASSERT_EQ(answers.size(), 3u) << run.out;
  EXPECT_EQ(tool_names(answers[2].at("result")).front(), "compress_evidence");
  EXPECT_FALSE(answers[3].at("result").at("isError").as_bool());
  EXPECT_TRUE(proxy.fake.requests().empty());
}

}  // namespace

namespace {

// expand_code takes the first 256 entries, looks up empty and repeated ones
// like any other and lists what it did not find.
TEST(McpRemote, ExpandCodeLooksUpTheFirst256EntriesAsGiven) {
  Proxy proxy(remote);
  Json handles = Json::array({"", " h=alpha ", "h=h=beta", "alpha"});
  for (int i = 0; handles.size() < 300; ++i) handles.as_array().emplace_back("n" + std::to_string(i));
  const Reply reply = rpc(proxy, "tools/call",
                          Json::object({{"name", "expand_code"}, {"arguments", Json::object({{"handles", handles}})}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = loads(reply.body);
  const Json& result = answer.at("result").at("structuredContent");
  const brindlecoast::core::JsonArray& missing = result.at("missing").as_array();
  ASSERT_EQ(missing.size(), 256u);
  EXPECT_EQ(dumps(Json(brindlecoast::core::JsonArray(missing.begin(), missing.begin() + 5))),
            R"(["","alpha","h=beta","alpha","n0"])");
  EXPECT_EQ(missing.back().as_string(), "n251");
  EXPECT_EQ(dumps(result.at("bodies")), "{}");
}

}  // namespace
