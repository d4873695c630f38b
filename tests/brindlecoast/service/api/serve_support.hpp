#pragma once
// The hosted service as an operator runs it: the service's command line makes
// the database (`init-db`), `serve` runs the application on a free port with
// its secrets from the environment and a scratch home, and calls reach it
// over a socket; the server is stopped with SIGTERM when the object goes.

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "brindlecoast/standalone/server/proxy_support.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"

namespace serve_test {

class ServedService {
 public:
  // The operator key of the environment.
  static constexpr char kToken[] = "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk";

  // Hosted on an SQLite file with durable state and the public URL
  // "https://svc.test", with the default optimizer and its worker processes.
  ServedService() {
    const std::string config = (dir_.path() / "c.json").string();
    std::ofstream(config) << R"({"hosted":true,"database_url":"sqlite:///)" << (dir_.path() / "s.db").string()
                          << R"(","durable_state_enabled":true,"public_url":"https://svc.test"})";
    const std::string cli = test_support::built_executable("service/pelmora");
    const test_support::ProcessResult made = test_support::run_process({cli, "--config", config, "init-db"});
    made_ = made.status == 0;
    EXPECT_TRUE(made_) << made.out << made.err;
    if (!made_) return;
    const std::string home = dir_.path().string();
    // On a port it picks and names once it listens.
    pid_ = test_support::start_process({cli, "serve", "--config", config, "--port", "0"},
                                       (dir_.path() / "serve.log").string(),
                                       {"HOME=" + home, "XDG_CONFIG_HOME=" + home, "XDG_DATA_HOME=" + home,
                                        "PELMORA_HOME=" + home});
    port_ = test_support::listening_port((dir_.path() / "serve.log").string(), pid_).value_or(0);
    up_ = port_ != 0;
  }
  ~ServedService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    EXPECT_TRUE(!made_ || up_) << log();
  }
  ServedService(const ServedService&) = delete;
  ServedService& operator=(const ServedService&) = delete;

  // True once the server answers connections.
  bool up() const { return up_; }

  proxy_test::Reply call(const std::string& method, const std::string& target, const std::string& headers,
                         const std::string& body = "") {
    proxy_test::Client client(port_);
    client.send(proxy_test::request_text(method, target, headers, body));
    return client.read();
  }
  // The header line of the operator key.
  static std::string operator_key() { return std::string("x-pelmora-admin-key: ") + kToken + "\r\n"; }

  std::string log() const {
    std::ifstream in(dir_.path() / "serve.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  test_support::ScratchDir dir_{"pelmora-serve-"};
  test_support::ScopedEnv key_{"PELMORA_ENCRYPTION_KEY", "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s"};
  test_support::ScopedEnv admin_{"PELMORA_ADMIN_TOKEN", kToken};
  bool made_ = false;
  bool up_ = false;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace serve_test
