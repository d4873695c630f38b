#pragma once
// What the launcher's tests stand on: a scratch folder $T with the stand-in
// agent installed as $T/bin/{claude,codex,aider,opencode}, a state folder
// $T/p, the record the stand-in leaves, and a small HTTP server that answers
// /health the way a test wants (ours, a foreign one, a silent or a dripping
// one).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/launch.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::launch::testing {

class Stage {
 public:
  Stage() : scratch_("pelmora-launch-") {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(home());
    for (const char* name : {"claude", "codex", "aider", "opencode"}) {
      std::filesystem::create_symlink(fake_agent(), bin() / name);
    }
  }

  static std::string fake_agent() { return test_support::built_executable("tests/fake-agent"); }
  const std::filesystem::path& root() const { return scratch_.path(); }
  std::filesystem::path bin() const { return scratch_.path() / "bin"; }
  std::filesystem::path home() const { return scratch_.path() / "p"; }
  std::filesystem::path record_path() const { return scratch_.path() / "record.json"; }

  // The launcher's environment for a run: PATH=$T/bin:/usr/bin, the state
  // folder, the record file, and `extra` on top.
  Environ environ(const Environ& extra = {}) const {
    Environ out{{"PATH", bin().string() + ":/usr/bin"},
                {"HOME", root().string()},
                {"PELMORA_HOME", home().string()},
                {"FAKE_AGENT_RECORD", record_path().string()}};
    for (const auto& [name, value] : extra) out[name] = value;
    return out;
  }

  // What the stand-in recorded; null when it left nothing.
  brindlecoast::core::Json record() const {
    const std::string text = test_support::read_file(record_path());
    if (text.empty()) return nullptr;
    return brindlecoast::core::strict_loads(text);
  }

  std::vector<std::string> recorded_args() const {
    std::vector<std::string> out;
    const brindlecoast::core::Json recorded = record();
    for (const auto& item : recorded.at("args").as_array()) out.push_back(item.as_string());
    return out;
  }

 private:
  test_support::ScratchDir scratch_;
};

// A loopback HTTP server on its own thread: every connection gets `reply`
// after the request head has arrived, a byte at a time every `drip` when
// that is set, or nothing at all when `silent`.
class HealthServer {
 public:
  struct Behaviour {
    std::string reply;
    std::chrono::milliseconds drip{0};
    bool silent = false;
  };

  explicit HealthServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~HealthServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  static std::string ours() {
    return reply(200, R"({"status":"ok","product":"Pelmora"})");
  }
  static std::string reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request targets seen, in order.
  std::vector<std::string> targets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t space = head.find(' ');
        targets_.push_back(head.substr(space + 1, head.find(' ', space + 1) - space - 1));
      }
      if (behaviour_.silent) {
        // Hold the connection until the client gives up.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
      } else if (behaviour_.drip.count() > 0) {
        for (char c : behaviour_.reply) {
          if (stopping_ || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(behaviour_.drip);
        }
      } else {
        ::send(fd, behaviour_.reply.data(), behaviour_.reply.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

  Behaviour behaviour_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

}  // namespace pelmora_shell::launch::testing
