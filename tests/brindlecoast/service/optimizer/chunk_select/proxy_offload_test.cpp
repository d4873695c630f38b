// Chunk hiding end to end: service/pelmora-proxy with durable state in front
// of the fake provider. A large tool result reaches the provider as one
// marker line when the client asks for tool recovery and the expansion loop,
// the loop answers the model's call for the marker's handle with the exact
// text, and without a durable pass the result goes out as it came.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

using brindlecoast::core::Json;
using namespace std::chrono_literals;

const std::string kKey = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s";

// One request over a fresh connection; the status of the reply.
int post(std::uint16_t port, const std::string& headers, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string request = "POST /v1/messages HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n"
                              "content-type: application/json\r\nanthropic-version: 2023-06-01\r\n" +
                              headers + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (reply.size() < 12) return -1;
  return std::stoi(reply.substr(9, 3));
}

// The proxy process over a SQLite store in `dir`; with `policy`, the local
// tenant is made first with that policy.
class ProxyCommand {
 public:
  ProxyCommand(const test_support::FakeProvider& fake, const test_support::ScratchDir& dir,
               const std::optional<Json>& policy)
      : port_(test_support::free_port()), log_((dir.path() / "proxy.log").string()) {
    const Json config = Json::object({{"anthropic_url", fake.url()},
                                      {"openai_url", fake.url()},
                                      {"database_url", "sqlite:///" + (dir.path() / "proxy.db").string()},
                                      {"optimizer_warmup_ms", 0},
                                      {"optimizer_budget_ms", 5000},
                                      {"durable_state_enabled", true},
                                      {"encryption_key", kKey},
                                      {"timeout", 60}});
    const std::string config_file = (dir.path() / "proxy.json").string();
    test_support::write_file(config_file, brindlecoast::core::dumps(config));
    if (policy) {
      const std::string policy_file = (dir.path() / "policy.json").string();
      test_support::write_file(policy_file, brindlecoast::core::dumps(*policy));
      const std::string cli = test_support::built_executable("service/pelmora");
      for (const std::vector<std::string>& command :
           {std::vector<std::string>{cli, "--config", config_file, "init-db"},
            std::vector<std::string>{cli, "--config", config_file, "tenant-create", "local", "--policy", policy_file}}) {
        const test_support::ProcessResult made = test_support::run_process(command);
        if (made.status != 0) {
          ADD_FAILURE() << command[3] << ": " << made.out << made.err;
          return;
        }
      }
    }
    pid_ = test_support::start_process({test_support::built_executable("service/pelmora-proxy"), "--config",
                                        config_file, "--port", std::to_string(port_)},
                                       log_);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the proxy did not come up: " << test_support::read_file(log_);
  }
  ~ProxyCommand() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return test_support::read_file(log_); }

 private:
  std::uint16_t port_;
  std::string log_;
  pid_t pid_ = -1;
};

// 600 lines without a final line feed: line k is the first 40 digits of the
// SHA-256 of k, its digits 0-9a-f written as consonants.
std::string consonant_log() {
  const std::string from = "0123456789abcdef";
  const std::string to = "bcdfghjklmnpqrst";
  std::string out;
  for (int k = 1; k <= 600; ++k) {
    std::string line = brindlecoast::core::sha256_hex(std::to_string(k)).substr(0, 40);
    for (char& c : line) c = to[from.find(c)];
    if (k > 1) out += "\n";
    out += line;
  }
  return out;
}

Json conversation(const std::string& output) {
  return Json::object(
      {{"model", "claude-x"},
       {"max_tokens", 64},
       {"messages",
        Json::array({Json::object({{"role", "user"}, {"content", "show me the table"}}),
                     Json::object({{"role", "assistant"},
                                   {"content", Json::array({Json::object({{"type", "tool_use"},
                                                                          {"id", "toolu_cat"},
                                                                          {"name", "Bash"},
                                                                          {"input", Json::object({{"command", "cat t"}})}})})}}),
                     Json::object({{"role", "user"},
                                   {"content", Json::array({Json::object({{"type", "tool_result"},
                                                                          {"tool_use_id", "toolu_cat"},
                                                                          {"content", output}})})}})})}});
}

// The tool result's text in a forwarded body.
std::string forwarded_result(const std::string& body) {
  const Json sent = brindlecoast::core::loads(body);
  const Json& content = sent.at("messages").at(2).at("content").at(0).at("content");
  if (content.is_string()) return content.as_string();
  return content.at(0).at("text").as_string();
}

const std::string kLossy = "x-pelmora-fidelity: lossy_code\r\nx-pelmora-tool-recovery: 1\r\nx-pelmora-expand-loop: 1\r\n";

TEST(ChunkOffloadProxy, ALargeResultGoesOutAsOneMarkerAndTheLoopBringsItBack) {
  test_support::ScratchDir dir("pelmora-offload-");
  test_support::FakeProvider fake;
  ProxyCommand proxy(fake, dir, Json::object({{"code_elision_enabled", true}}));
  const std::string output = consonant_log();
  const std::string body = brindlecoast::core::dumps(conversation(output));

  ASSERT_EQ(post(proxy.port(), kLossy, body), 200) << proxy.log();
  ASSERT_EQ(fake.requests().size(), 1u);
  const std::string wire = forwarded_result(fake.requests()[0].body);
  const std::string handle = brindlecoast::core::sha256_hex(output).substr(0, 24);
  const std::string head = "[pelmora:tool h=" + handle + " lines 1-600 of 600 hidden (~";
  ASSERT_EQ(wire.substr(0, head.size()), head) << wire.substr(0, 200);
  const std::string tail = " tokens); exact text via pelmora_expand_code]";
  ASSERT_GT(wire.size(), head.size() + tail.size());
  EXPECT_EQ(wire.substr(wire.size() - tail.size()), tail);
  const std::string count = wire.substr(head.size(), wire.size() - head.size() - tail.size());
  EXPECT_FALSE(count.empty());
  EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << wire;

  // The model asks for the handle; the loop answers from the store.
  const Json call = Json::object(
      {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-x"},
       {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", "toolu_x"}, {"name", "pelmora_expand_code"},
                                              {"input", Json::object({{"handles", Json::array({Json(handle)})}})}})})},
       {"stop_reason", "tool_use"}, {"usage", Json::object({{"input_tokens", 40}, {"output_tokens", 5}})}});
  const Json answer = Json::object(
      {{"id", "msg_2"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-x"},
       {"content", Json::array({Json::object({{"type", "text"}, {"text", "done"}})})},
       {"stop_reason", "end_turn"}, {"usage", Json::object({{"input_tokens", 60}, {"output_tokens", 4}})}});
  fake.script(test_support::FakeReply::json(200, call));
  fake.script(test_support::FakeReply::json(200, answer));
  ASSERT_EQ(post(proxy.port(), kLossy, body), 200) << proxy.log();
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(forwarded_result(requests[1].body), wire);  // the same wire on the next turn
  const Json second = brindlecoast::core::loads(requests[2].body);
  const Json& result = second.at("messages").as_array().back().at("content").at(0);
  EXPECT_EQ(result.at("tool_use_id").as_string(), "toolu_x");
  EXPECT_EQ(result.at("content").as_string(), "# pelmora:body h=" + handle + "\n" + output);
}

TEST(ChunkOffloadProxy, WithoutADurablePassTheResultGoesOutUnchanged) {
  test_support::ScratchDir dir("pelmora-offload-off-");
  test_support::FakeProvider fake;
  ProxyCommand proxy(fake, dir, std::nullopt);
  const std::string output = consonant_log();
  ASSERT_EQ(post(proxy.port(), kLossy, brindlecoast::core::dumps(conversation(output))), 200) << proxy.log();
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(forwarded_result(fake.requests()[0].body), output);
}

}  // namespace
