/*
 * Runs the proxy and a scripted provider as background processes for tests, and posts requests to
 * a loopback port over a plain socket. Each constructor writes its input files into the scratch
 * folder, starts its program with the output in a log there, and waits until that log names the
 * port; each destructor kills and reaps the child. The proxy's configuration holds the provider's
 * address, so that address must be known before the proxy is constructed.
 */
#include "support/proxy_command.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace test_support {

using brindlecoast::core::Json;
using namespace std::chrono_literals;

namespace {

// The check matters because start_process returns -1 on failure, and kill with -1 signals every
// process the user may signal. SIGKILL cannot be caught, so the wait does not depend on the
// child's own shutdown.
void stop(pid_t pid) {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

const std::string kKey = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s";

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// `headers` is empty or whole lines each ended by "\r\n", because content-length follows it
// directly. Returns the reply's status code, or -1 when the connection fails or fewer than 12
// bytes come back.
int post_messages(std::uint16_t port, const std::string& headers, const std::string& body) {
  const int fd = connect_to(port);
  if (fd < 0) return -1;
  const std::string request = "POST /v1/messages HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n"
                              "content-type: application/json\r\nanthropic-version: 2023-06-01\r\n" +
                              headers + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // The server may answer and close before taking the whole body, so a failed send still goes on
    // to read the reply.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  // The request asks for "connection: close", so the reply ends where the peer closes.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // "HTTP/1.1 200" is 12 characters long, with the code at offset 9.
  if (reply.size() < 12) return -1;
  return std::stoi(reply.substr(9, 3));
}

// With `policy`, two pelmora commands run to completion on the same configuration file before the
// proxy starts; without it, the proxy starts straight away. After a failure port_ stays 0.
ProxyCommand::ProxyCommand(const std::string& provider_url, const ScratchDir& dir, const std::optional<Json>& policy,
                           const brindlecoast::core::JsonObject& settings)
    : port_(0), log_((dir.path() / "proxy.log").string()) {
  Json config = Json::object({{"anthropic_url", provider_url},
                                    {"openai_url", provider_url},
                                    {"database_url", "sqlite:///" + (dir.path() / "proxy.db").string()},
                                    {"optimizer_warmup_ms", 0},
                                    {"optimizer_budget_ms", 5000},
                                    {"durable_state_enabled", true},
                                    {"encryption_key", kKey},
                                    {"timeout", 60}});
  for (const auto& [name, value] : settings) config.as_object().set(name, value);
  const std::string config_file = (dir.path() / "proxy.json").string();
  write_file(config_file, brindlecoast::core::dumps(config));
  if (policy) {
    const std::string policy_file = (dir.path() / "policy.json").string();
    write_file(policy_file, brindlecoast::core::dumps(*policy));
    const std::string cli = built_executable("service/pelmora");
    // Run in this order; the first failure is reported and the proxy is not started.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{cli, "--config", config_file, "init-db"},
          std::vector<std::string>{cli, "--config", config_file, "tenant-create", "local", "--policy", policy_file}}) {
      const ProcessResult made = run_process(command);
      if (made.status != 0) {
        ADD_FAILURE() << command[3] << ": " << made.out << made.err;
        return;
      }
    }
  }
  // It picks its own port and names it once it listens: a port chosen here
  // could be taken by another process before the proxy binds it.
  pid_ = start_process({built_executable("service/pelmora-proxy"), "--config", config_file, "--port", "0"}, log_);
  // Waits for listening_port's default limit of 60 seconds, or less if the proxy ends first.
  if (const std::optional<std::uint16_t> bound = listening_port(log_, pid_)) {
    port_ = *bound;
    return;
  }
  ADD_FAILURE() << "the proxy did not come up: " << read_file(log_);
}

ProxyCommand::~ProxyCommand() { stop(pid_); }

std::string ProxyCommand::log() const { return read_file(log_); }

// The message is serialized into "body" as a string, so the outer object carries it as JSON text
// and not as a nested object.
Json scripted_message(const Json& content, const std::string& stop, const std::string& id) {
  const Json reply = Json::object({{"id", id},
                                   {"type", "message"},
                                   {"role", "assistant"},
                                   {"model", "claude-x"},
                                   {"content", content},
                                   {"stop_reason", stop},
                                   {"usage", Json::object({{"input_tokens", 10}, {"output_tokens", 2}})}});
  return Json::object({{"status", 200},
                       {"headers", Json::array({Json::array({"content-type", "application/json"})})},
                       {"body", brindlecoast::core::dumps(reply)}});
}

ProviderCommand::ProviderCommand(const ScratchDir& dir, const Json& script)
    : bodies_((dir.path() / "bodies").string()), log_((dir.path() / "provider.log").string()) {
  const std::string script_file = (dir.path() / "provider-script.json").string();
  write_file(script_file, brindlecoast::core::dumps(script));
  pid_ = start_process({built_executable("tests/fake-provider"), "--script", script_file, "--bodies", bodies_}, log_);
  // It prints "port N" and a line feed once it listens.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string log = read_file(log_);
    const std::size_t at = log.find("port ");
    // The line feed must be there too: a log read in mid-write could show "port 81" of "port
    // 8123".
    const std::size_t end = at == std::string::npos ? at : log.find('\n', at);
    if (end != std::string::npos) {
      // Skips the five characters of "port ": for "port 8123" and its line feed, end - at is 9,
      // which leaves 4 digits.
      url_ = "http://127.0.0.1:" + log.substr(at + 5, end - at - 5);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the fake provider did not come up: " << read_file(log_);
}

ProviderCommand::~ProviderCommand() { stop(pid_); }

std::vector<std::string> ProviderCommand::bodies() const {
  std::vector<std::string> names;
  // Until the folder exists the result is empty; each call reads the files anew.
  if (std::filesystem::is_directory(bodies_)) {
    for (const auto& entry : std::filesystem::directory_iterator(bodies_)) {
      if (entry.path().extension() == ".body") names.push_back(entry.path().string());
    }
  }
  std::sort(names.begin(), names.end());  // numbered in arrival order, zero-padded
  std::vector<std::string> out;
  for (const std::string& name : names) out.push_back(read_file(name));
  return out;
}

std::string ProviderCommand::log() const { return read_file(log_); }

}  // namespace test_support
