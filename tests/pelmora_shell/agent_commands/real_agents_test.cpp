// The real Codex and opencode clients (the pinned ones that
// scripts/agent-clients.sh installs), connected by `pelmora connect` through
// their own configuration files to a local optimizer in front of the fake
// provider, each run offline in a network namespace of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/offline.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::agent_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindlecoast::core::Json;

using agent_tests::clients_folder;
using agent_tests::go_offline;
using agent_tests::write;

// service/pelmora-proxy passing through to `upstream`: the optimizer the
// agents are connected to.
class Proxy {
 public:
  Proxy(const std::string& upstream, const fs::path& dir) {
    const Json config = Json::object({{"openai_url", upstream},
                                      {"anthropic_url", upstream},
                                      {"database_url", "sqlite:///" + (dir / "proxy.db").string()},
                                      {"optimizer_workers", 0},
                                      {"timeout", 120}});
    test_support::write_file(dir / "proxy.json", brindlecoast::core::dumps(config));
    pid_ = test_support::start_process({test_support::built_executable("service/pelmora-proxy"), "--passthrough",
                                        "--config", (dir / "proxy.json").string(), "--port", "0"},
                                       (dir / "proxy.log").string());
    // It picks its port and names it once it listens.
    port_ = test_support::listening_port((dir / "proxy.log").string(), pid_).value_or(0);
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         port_ != 0 && std::chrono::steady_clock::now() < deadline;) {
      if (test_support::run_process({"/usr/bin/env", "curl", "-sf", "-o", "/dev/null", url() + "/health"}).status == 0) {
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the proxy did not come up: " << test_support::read_file(dir / "proxy.log");
  }
  ~Proxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class RealAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = go_offline();
    ASSERT_TRUE(why.empty()) << "cannot run the clients offline: " << why;
    clients_ = clients_folder();
    ASSERT_TRUE(clients_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "work");
    provider_ = std::make_unique<test_support::FakeProvider>();
    proxy_ = std::make_unique<Proxy>(provider_->url(), dir_.path());
  }

  // Runs a command with the scratch home and the agent's own variables.
  test_support::ProcessResult run(std::vector<std::string> command, const std::vector<std::string>& environment,
                                  const std::optional<std::string>& input = std::nullopt) {
    std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + (dir_ / "home").string(),
                                     "PELMORA_AGENT_STATE_DIR=" + (dir_ / "state").string(), "PELMORA_KEY_FILE=" +
                                     (dir_ / "no-key").string()};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {"timeout", "240"});
    argv.insert(argv.end(), command.begin(), command.end());
    return test_support::run_process(argv, input, (dir_ / "work").string());
  }

  std::vector<test_support::RecordedRequest> model_requests(std::string_view target) const {
    std::vector<test_support::RecordedRequest> found;
    for (const auto& request : provider_->requests()) {
      if (request.target == target) found.push_back(request);
    }
    return found;
  }

  test_support::ScratchDir dir_{"pelmora-real-agents-"};
  std::optional<fs::path> clients_;
  std::unique_ptr<test_support::FakeProvider> provider_;
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(RealAgents, CodexSignedInWithAKeySendsItsBearerThroughTheProvider) {
  const fs::path codex_home = dir_ / "codex";
  fs::create_directories(codex_home);
  // The user's own settings; connect adds its provider and selector.
  write((codex_home / "config.toml").string(), "model = \"gpt-5.5-codex\"\n[analytics]\nenabled = false\n");
  const std::vector<std::string> env = {"CODEX_HOME=" + codex_home.string()};
  const std::string codex = (*clients_ / "node_modules" / ".bin" / "codex").string();
  const auto login = run({codex, "login", "--with-api-key"}, env, std::string("sk-codex-test\n"));
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  const auto connected =
      run({test_support::built_executable("bin/pelmora"), "connect", "--agent", "codex", "--url", proxy_->url()}, env);
  ASSERT_EQ(connected.status, 0) << connected.out << connected.err;
  const auto ran = run({codex, "exec", "--skip-git-repo-check", "hi"}, env);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  const auto requests = model_requests("/v1/responses");
  ASSERT_FALSE(requests.empty()) << ran.err;
  EXPECT_EQ(requests.front().header("authorization"), "Bearer sk-codex-test");
  EXPECT_NE(test_support::read_file(codex_home / "config.toml").find("x-pelmora-session = \"m-"), std::string::npos);
}

TEST_F(RealAgents, OpencodeReadsTheFileUnderItsConfigHome) {
  const fs::path config_home = dir_ / "xdg";
  fs::create_directories(config_home / "opencode");
  write((config_home / "opencode" / "opencode.json").string(),
        "{\"$schema\": \"https://opencode.ai/config.json\", \"model\": \"anthropic/claude-sonnet-4-5\", "
        "\"autoupdate\": false, \"share\": \"disabled\"}");
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config_home.string(), "ANTHROPIC_API_KEY=sk-ant-test"};
  const auto connected = run(
      {test_support::built_executable("bin/pelmora"), "connect", "--agent", "opencode", "--url", proxy_->url()}, env);
  ASSERT_EQ(connected.status, 0) << connected.out << connected.err;
  EXPECT_NE(connected.out.find("config: " + (config_home / "opencode" / "opencode.json").string()), std::string::npos);
  const std::string opencode =
      (*clients_ / "node_modules" / "opencode-linux-x64" / "bin" / "opencode").string();
  const auto ran = run({opencode, "run", "hi"}, env);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  const auto requests = model_requests("/v1/messages");
  ASSERT_FALSE(requests.empty()) << ran.out << ran.err;
  EXPECT_EQ(requests.front().header("x-api-key"), "sk-ant-test");
}

}  // namespace
}  // namespace pelmora_shell::agent_commands
