// The real clients started by `pelmora run`, offline: Claude Code, Codex and
// opencode find their own session optimizer (build/bin/pelmora started
// again with --proxy) in front of the fake provider, through nothing but the
// environment and arguments the launcher gives them, and print the fake's
// reply; Claude Code also connects the optimizer's recovery server, and the
// editor's wrapper form runs Claude Code's own file. Signed in against the
// fake account service, a session's stop reports its usage meters and the
// status shows the day's requests; and Claude Code started by hand on the
// endpoints `pelmora ci start` publishes runs through the CI optimizer,
// whose stop counts its requests; and the saved figure of Claude Code and
// opencode under the launcher is what the provider was spared against the
// client run direct.
// Where this process cannot take itself offline the runs are skipped, never
// passed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/offline.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "support/fake_account/fake_account.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using brindlecoast::core::Json;

// A Responses event stream that names its output item before the text, as
// Codex needs to show it.
std::vector<std::string> response_events() {
  const Json item = Json::object(
      {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"status", "completed"},
       {"content", Json::array({Json::object({{"type", "output_text"}, {"text", "ok"}, {"annotations", Json::array()}})})}});
  Json opening = item;
  opening["status"] = "in_progress";
  opening["content"] = Json::array();
  const Json usage = Json::object({{"input_tokens", 12}, {"input_tokens_details", Json::object({{"cached_tokens", 0}})},
                                   {"output_tokens", 3}, {"output_tokens_details", Json::object({{"reasoning_tokens", 0}})},
                                   {"total_tokens", 15}});
  Json response = Json::object({{"id", "resp_fake"}, {"object", "response"}, {"status", "completed"},
                                {"model", "gpt-5"}, {"output", Json::array({item})}, {"usage", usage}});
  Json created = response;
  created["status"] = "in_progress";
  created["output"] = Json::array();
  created["usage"] = nullptr;
  const auto part = [](const char* type, std::initializer_list<brindlecoast::core::JsonObject::value_type> members) {
    Json event = Json::object({{"type", type}, {"item_id", "msg_fake"}, {"output_index", 0}, {"content_index", 0}});
    for (const auto& [key, value] : brindlecoast::core::JsonObject(members)) event[key] = value;
    return brindlecoast::core::dumps(event);
  };
  return {
      brindlecoast::core::dumps(Json::object({{"type", "response.created"}, {"response", created}})),
      brindlecoast::core::dumps(
          Json::object({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", opening}})),
      part("response.content_part.added",
           {{"part", Json::object({{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}})}}),
      part("response.output_text.delta", {{"delta", "ok"}}),
      part("response.output_text.done", {{"text", "ok"}}),
      brindlecoast::core::dumps(
          Json::object({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}})),
      brindlecoast::core::dumps(Json::object({{"type", "response.completed"}, {"response", response}})),
  };
}

class RealAgentsThroughRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = agent_tests::go_offline();
    if (!why.empty()) GTEST_SKIP() << "cannot run the clients offline (" << why << "): not run";
    // Made here, after going offline, so that it listens in the namespace
    // the clients run in.
    provider_ = std::make_unique<test_support::FakeProvider>();
    const auto clients = agent_tests::clients_folder();
    ASSERT_TRUE(clients);
    modules_ = *clients / "node_modules";
    claude_ = modules_ / "@anthropic-ai" / "claude-code-linux-x64" / "claude";
    fs::create_directories(bin());
    fs::create_directories(home() / ".codex");
    fs::create_directories(home() / ".config" / "opencode");
    fs::create_directories(work());
    fs::create_symlink(claude_, bin() / "claude");
    fs::create_symlink(modules_ / ".bin" / "codex", bin() / "codex");
    fs::create_symlink(modules_ / "opencode-linux-x64" / "bin" / "opencode", bin() / "opencode");
    // Analytics off: offline, Codex waits for its upload to fail before it
    // exits.
    test_support::write_file(home() / ".codex" / "config.toml", "[analytics]\nenabled = false\n");
    test_support::write_file(home() / ".config" / "opencode" / "opencode.json",
                             R"({"model": "anthropic/claude-sonnet-4-5", "autoupdate": false, "share": "disabled"})");
    provider_->respond([](const test_support::RecordedRequest& request) -> std::optional<test_support::FakeReply> {
      if (request.method != "POST" || request.target.find("/responses") == std::string::npos) return std::nullopt;
      std::vector<std::string> events;
      for (const std::string& data : response_events()) {
        const Json parsed = brindlecoast::core::strict_loads(data);
        events.push_back(test_support::sse_event(parsed.at("type").as_string(), parsed));
      }
      return test_support::FakeReply::event_stream(std::move(events), {});
    });
    test_support::FakeWebSocket session;
    test_support::FakeWsStep step;
    for (const std::string& data : response_events()) step.events.push_back({data, 0});
    // Codex may open more than one session and send more than one
    // response.create in each (a warm-up first): every one gets the full
    // stream.
    session.replies = {step, step, step, step};
    for (int i = 0; i < 4; ++i) provider_->script_websocket(session);
  }

  fs::path bin() const { return scratch_ / "bin"; }
  fs::path home() const { return scratch_ / "home"; }
  fs::path work() const { return scratch_ / "work"; }

  // bin/pelmora with nothing of this process's environment but the scratch
  // folders, the fake provider and `extra` (NAME=value entries).
  test_support::ProcessResult pelmora(const std::vector<std::string>& args,
                                      const std::vector<std::string>& extra = {}) {
    return client(test_support::built_executable("bin/pelmora"), args, extra);
  }

  // `program` run the same way: a client started by hand, as a CI step
  // starts its agent.
  test_support::ProcessResult client(const std::string& program, const std::vector<std::string>& args,
                                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
    for (const std::string& entry :
         {"PATH=" + bin().string() + ":/usr/bin:/bin", "HOME=" + home().string(),
          "PELMORA_HOME=" + (scratch_ / "p").string(), "PELMORA_ANTHROPIC_URL=" + provider_->url(),
          "PELMORA_OPENAI_URL=" + provider_->url(), "CODEX_HOME=" + (home() / ".codex").string(),
          std::string("ANTHROPIC_API_KEY=sk-ant-test"), std::string("IS_SANDBOX=1"), std::string("DISABLE_AUTOUPDATER=1"),
          std::string("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"), std::string("DISABLE_TELEMETRY=1")}) {
      argv.push_back(entry);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"/usr/bin/timeout", "240", program});
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(argv, std::nullopt, work().string());
  }

  // The model requests that reached the provider.
  std::vector<test_support::RecordedRequest> model_requests() const {
    std::vector<test_support::RecordedRequest> out;
    for (const auto& request : provider_->requests()) {
      if (request.target.find("/messages") != std::string::npos || request.target.find("/responses") != std::string::npos) {
        out.push_back(request);
      }
    }
    return out;
  }

  test_support::ScratchDir scratch_{"pelmora-run-agents-"};
  std::unique_ptr<test_support::FakeProvider> provider_;
  fs::path modules_;
  fs::path claude_;
};

void expect_routed(const test_support::ProcessResult& r, const std::string& command) {
  EXPECT_EQ(r.err.rfind("pelmora: routing " + command + " through http://127.0.0.1:", 0), 0u) << r.err;
}

TEST_F(RealAgentsThroughRun, ClaudeCode) {
  const auto r = pelmora({"run", "claude", "-p", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  expect_routed(r, "claude");
  ASSERT_FALSE(model_requests().empty());
  for (const auto& request : model_requests()) {
    for (const auto& [name, value] : request.headers) EXPECT_NE(name.rfind("x-pelmora-", 0), 0u) << name;
  }
  const auto json = pelmora({"run", "claude", "-p", "hi", "--output-format", "stream-json", "--verbose"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find(R"({"name":"pelmora_recovery","status":"connected")"), std::string::npos) << json.out;
}

TEST_F(RealAgentsThroughRun, TheEditorsWrapperFormRunsClaudeCodesOwnFile) {
  const auto r = pelmora({claude_.string(), "-p", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  expect_routed(r, "claude");
}

TEST_F(RealAgentsThroughRun, CodexSignedInWithItsKey) {
  const auto login = test_support::run_process(
      {"/usr/bin/env", "-i", "HOME=" + home().string(), "CODEX_HOME=" + (home() / ".codex").string(),
       (bin() / "codex").string(), "login", "--with-api-key"},
      std::string("sk-test\n"));
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  const auto r = pelmora({"run", "codex", "exec", "--skip-git-repo-check", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
  expect_routed(r, "codex");
  bool bearer = false;
  for (const auto& request : provider_->requests()) {
    for (const auto& [name, value] : request.headers) bearer |= name == "authorization" && value == "Bearer sk-test";
  }
  EXPECT_TRUE(bearer);
}

TEST_F(RealAgentsThroughRun, Opencode) {
  const auto r = pelmora({"run", "opencode", "run", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
  expect_routed(r, "opencode");
  const auto requests = model_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target.rfind("/v1/messages", 0), 0u) << requests.front().target;
}

// Whether anything accepts a connection on the loopback port of `url`.
bool answers(const std::string& url) {
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST_F(RealAgentsThroughRun, ClaudeCodeSignedInReportsItsUsageAndStatusShowsIt) {
  test_support::FakeAccount account;
  account.script("/device/start", test_support::FakeReply::json(
                                      200, Json::object({{"device_code", "D"},
                                                         {"user_code", "ABCDEF-123456"},
                                                         {"verification_url", "https://example.invalid/d"},
                                                         {"interval", 0},
                                                         {"expires_in", 30}})));
  account.script("/device/poll", test_support::FakeReply::json(200, Json::object({{"status", "pending"}})));
  account.script("/device/poll", test_support::FakeReply::json(200, Json::object({{"status", "approved"},
                                                                                   {"key", " mg_N \n"},
                                                                                   {"tenant", "acme"}})));
  const std::vector<std::string> gateway{"PELMORA_GATEWAY=" + account.url()};
  const auto login = pelmora({"login"}, gateway);
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  EXPECT_NE(login.out.find("Signed in \u2014 account acme linked to this machine.\n"), std::string::npos) << login.out;

  const auto r = pelmora({"run", "claude", "-p", "hi"}, gateway);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  ASSERT_FALSE(model_requests().empty());
  // The session's stop reported what it used, under the account's tenant
  // and with the machine's key.
  const auto booked = account.booked();
  ASSERT_FALSE(booked.empty()) << r.err;
  std::int64_t reported = 0;
  for (const auto& [id, event] : booked) {
    EXPECT_EQ(id.rfind("acme.", 0), 0u) << id;
    EXPECT_EQ(event.key, "mg_N") << id;
    reported += event.payload.at("requests").as_int();
  }
  EXPECT_GE(reported, 1);
  for (const auto& post : account.requests_to("/meter")) {
    EXPECT_EQ(post.header("x-pelmora-client").rfind("pelmora-desktop/", 0), 0u) << post.header("x-pelmora-client");
  }

  const auto status = pelmora({"status"}, gateway);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.rfind("account: acme\n", 0), 0u) << status.out;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = status.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(status.out.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 4u) << status.out;
  const std::string today = "today: ";
  ASSERT_EQ(lines[3].rfind(today, 0), 0u) << status.out;
  EXPECT_GE(std::stoll(lines[3].substr(today.size())), 1) << status.out;
  EXPECT_NE(lines[3].find(" requests, "), std::string::npos) << status.out;
}

TEST_F(RealAgentsThroughRun, ClaudeCodeStartedByHandRunsThroughTheCiOptimizer) {
  const auto start = pelmora({"ci", "start"});
  ASSERT_EQ(start.status, 0) << start.err;
  const Json state = brindlecoast::core::strict_loads(start.out);
  ASSERT_TRUE(state.at("ok").as_bool()) << start.out
                                        << test_support::read_file(scratch_ / "p" / "ci.log");
  const std::string url = state.at("url").as_string();
  const std::string mcp = state.at("mcp_url").as_string();
  EXPECT_EQ(mcp, url + "/mcp-recovery/");
  const Json registration = Json::object(
      {{"mcpServers", Json::object({{"pelmora_recovery", Json::object({{"type", "http"}, {"url", mcp}})}})}});
  const std::vector<std::string> endpoints{"ANTHROPIC_BASE_URL=" + url,
                                           "ANTHROPIC_CUSTOM_HEADERS=" + state.at("claude_headers").as_string()};
  const std::string config = brindlecoast::core::dumps(registration);

  const auto r = client(claude_.string(), {"-p", "hi", "--mcp-config", config}, endpoints);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
  const auto json =
      client(claude_.string(), {"-p", "hi", "--output-format", "stream-json", "--verbose", "--mcp-config", config},
             endpoints);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find(R"({"name":"pelmora_recovery","status":"connected")"), std::string::npos) << json.out;
  // The optimizer took the switches' headers for itself.
  ASSERT_FALSE(model_requests().empty());
  for (const auto& request : model_requests()) {
    for (const auto& [name, value] : request.headers) EXPECT_NE(name.rfind("x-pelmora-", 0), 0u) << name;
  }

  const auto stop = pelmora({"ci", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  const Json totals = brindlecoast::core::strict_loads(stop.out);
  EXPECT_EQ(stop.out.rfind("{\"stopped\": true, \"requests\": ", 0), 0u) << stop.out;
  EXPECT_GE(totals.at("requests").as_int(), 2) << stop.out;
  EXPECT_EQ(totals.at("by_provider").at("anthropic").at("requests"), totals.at("requests")) << stop.out;
  // Neither the serving process nor its optimizer is left.
  const auto serving = static_cast<pid_t>(state.at("pid").as_int());
  EXPECT_TRUE(test_support::wait_until([&] { return ::kill(serving, 0) != 0; }, std::chrono::seconds(15)));
  EXPECT_TRUE(test_support::wait_until([&] { return !answers(url); }, std::chrono::seconds(10)));
  EXPECT_EQ(pelmora({"ci"}).out, "{\"ok\": false, \"error\": \"not started\"}\n");
  const auto unknown = pelmora({"ci", "foo"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "usage: pelmora ci start | stop [--since <epoch seconds>] | status\n");
}

// The tokens of the model request bodies `bodies`, without what the client
// draws anew in each run (its metadata, its cache key, its items' ids).
std::int64_t tokens_of(const std::vector<std::string>& bodies) {
  std::int64_t total = 0;
  for (const std::string& text : bodies) {
    Json body = brindlecoast::core::loads(text);
    for (const char* drawn : {"metadata", "client_metadata", "prompt_cache_key"}) body.as_object().erase(drawn);
    for (const char* list : {"input", "messages"}) {
      Json* items = body.find(list);
      if (!items || !items->is_array()) continue;
      for (Json& item : items->as_array()) {
        if (item.is_object()) item.as_object().erase("id");
      }
    }
    total += static_cast<std::int64_t>(brindlecoast::standalone::codec::tokens(brindlecoast::core::dumps(body)));
  }
  return total;
}

// The tokens saved today that `pelmora status` shows.
std::int64_t saved_today(const std::string& status) {
  const std::size_t line = status.find("today: ");
  const std::size_t at = line == std::string::npos ? line : status.find(" requests, ", line);
  if (at == std::string::npos) return std::numeric_limits<std::int64_t>::max();
  std::string digits;
  for (std::size_t i = at + 11; i < status.size() && status[i] != ' '; ++i) {
    if (status[i] != ',') digits += status[i];
  }
  return std::stoll(digits);
}

// Under `pelmora run` the saved figure of a session where nothing is set
// aside is what the provider was spared against the client run direct
// (within 5 %): what the launcher and the optimizer add (the recovery
// server the client is given and names, the verbosity instruction) counts
// against it, so it is below 0. `direct` runs the client on the provider,
// `run` under the launcher.
class SavedFigureThroughRun : public RealAgentsThroughRun {
 protected:
  // The bodies of the model requests the provider received, in order.
  std::vector<std::string> model_bodies() const {
    std::vector<std::string> out;
    for (const auto& request : model_requests()) {
      if (request.method == "POST") out.push_back(request.body);
    }
    return out;
  }

  void expect_saved_is_spared(const std::string& what, const std::string& program,
                              const std::vector<std::string>& direct, const std::vector<std::string>& environment,
                              const std::vector<std::string>& run) {
    const auto alone = client(program, direct, environment);
    ASSERT_EQ(alone.status, 0) << alone.err;
    const std::vector<std::string> sent_direct = model_bodies();
    const auto r = pelmora(run);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> sent = model_bodies();
    ASSERT_EQ(sent.size(), 2 * sent_direct.size()) << what;
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(sent_direct.size()));
    const std::int64_t spared = tokens_of(sent_direct) - tokens_of(sent);
    const auto status = pelmora({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    const std::int64_t saved = saved_today(status.out);
    std::printf("%s: saved %lld, spared %lld\n", what.c_str(), static_cast<long long>(saved),
                static_cast<long long>(spared));
    EXPECT_LE(saved, 0) << what << "\n" << status.out;
    EXPECT_LE(std::abs(static_cast<double>(saved - spared)), 0.05 * std::abs(static_cast<double>(spared)))
        << what << ": saved " << saved << ", spared " << spared << "\n" << status.out;
  }
};

TEST_F(SavedFigureThroughRun, ClaudeCode) {
  expect_saved_is_spared("claude", claude_.string(), {"-p", "hi"}, {"ANTHROPIC_BASE_URL=" + provider_->url()},
                         {"run", "claude", "-p", "hi"});
}

TEST_F(SavedFigureThroughRun, Opencode) {
  expect_saved_is_spared("opencode", (bin() / "opencode").string(), {"run", "hi"},
                         {"ANTHROPIC_BASE_URL=" + provider_->url() + "/v1"}, {"run", "opencode", "run", "hi"});
}

}  // namespace
