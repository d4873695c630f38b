#pragma once
// The account service as its program runs, for tests: an SQLite database made
// by the operator command line with one tenant, build/service/pelmora-accounts
// started on it, plain HTTP/1.1 exchanges, and session cookies minted with
// openssl the way an operator's shell would.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "pelmora_shell/plans.hpp"
#include "support/database/test_database.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace accounts_testing {

namespace core = brindlecoast::core;
using test_support::ScopedEnv;
using test_support::ScratchDir;


struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;  // the server closed the connection after the answer

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

inline int connect_to(std::uint16_t port, int patience_seconds = 10) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{patience_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Reads one answer (content-length framed) and then whether the server
// closed the connection.
inline Reply read_reply(int fd, bool head) {
  std::string data;
  char buffer[65536];
  Reply reply;
  std::size_t header_end = std::string::npos;
  std::size_t length = 0;
  while (true) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string head_text = data.substr(0, header_end);
        reply.status = std::stoi(head_text.substr(9, 3));
        std::size_t at = head_text.find("\r\n");
        while (at != std::string::npos) {
          const std::size_t next = head_text.find("\r\n", at + 2);
          std::string line = head_text.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
          const auto colon = line.find(':');
          std::string name = line.substr(0, colon);
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          if (name == "content-length") length = std::stoul(value);
          reply.headers.emplace_back(name, value);
          at = next;
        }
        if (head) length = 0;
      }
    }
    if (header_end != std::string::npos && data.size() >= header_end + 4 + length) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return reply;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  reply.body = data.substr(header_end + 4, length);
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  reply.closed = n == 0;
  return reply;
}

inline Reply http(std::uint16_t port, const std::string& method, const std::string& target,
           const std::vector<std::string>& headers = {}, const std::string& body = "", int patience_seconds = 10) {
  const int fd = connect_to(port, patience_seconds);
  EXPECT_GE(fd, 0);
  std::string request = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nconnection: close\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  if (!body.empty() || method == "POST") request += "content-length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  Reply reply = read_reply(fd, method == "HEAD");
  ::close(fd);
  return reply;
}

inline std::string b64url(std::string_view bytes) { return core::base64url_encode(bytes, false); }

// A session token minted outside the service, as a shell does with openssl.
inline std::string mint(const std::string& secret, const std::string& claims) {
  const std::string body = b64url(claims);
  auto mac = test_support::run_process({"/usr/bin/openssl", "dgst", "-sha256", "-hmac", secret, "-binary"}, body);
  EXPECT_EQ(mac.status, 0) << mac.err;
  return body + "." + b64url(mac.out);
}

inline std::string exp_in(int seconds) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        seconds);
}

inline const char* const kVariables[] = {"PELMORA_DATABASE_URL",   "PELMORA_SESSION_SECRET", "PELMORA_DATA_DIR",
                                  "PELMORA_GOOGLE_CLIENT_ID", "PELMORA_RAZORPAY_KEY_ID", "PELMORA_RAZORPAY_KEY_SECRET",
                                  "PELMORA_TRUSTED_PROXIES", "PELMORA_SITE_ORIGIN",    "PELMORA_ADMIN_TOKEN"};

// A meter batch of the given event texts, and one event.
inline std::string meter_event(const std::string& id, const std::string& payload) {
  return R"({"id":")" + id + R"(","payload":)" + payload + "}";
}
inline std::string meter_batch(const std::vector<std::string>& events) {
  std::string out = R"({"events":[)";
  for (std::size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
  return out + "]}";
}

class AccountService : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) cleared.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    if (postgres) {
      PELMORA_OPEN_TEST_DATABASE(database, test_support::Backend::Postgres);
      url = database->url();
    } else {
      url = "sqlite:///" + (dir / "a.db").string();
    }
    test_support::write_file(dir / "c.json", R"({"database_url":")" + url + R"("})");
    const std::string cli = test_support::built_executable("service/pelmora");
    auto init = test_support::run_process({cli, "--config", (dir / "c.json").string(), "init-db"});
    ASSERT_EQ(init.status, 0) << init.err;
    auto tenant = test_support::run_process({cli, "--config", (dir / "c.json").string(), "tenant-create", kTenant});
    ASSERT_EQ(tenant.status, 0) << tenant.err;
    secret = core::hex_lower(std::string(32, '\x5a')) + "0f";
  }

  void TearDown() override {
    stop();
    if (other_site > 0) {
      ::kill(other_site, SIGTERM);
      ::waitpid(other_site, nullptr, 0);
    }
  }

  // A second service on another port of this host, whose pages are another
  // origin to post from; stopped with the fixture. Its port once it listens,
  // 0 when it did not come up.
  std::uint16_t start_other_site(std::vector<std::string> environment = {}) {
    if (environment.empty()) environment = {"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret};
    other_site = test_support::start_process(
        {test_support::built_executable("service/pelmora-accounts"), "--port", "0"}, (dir / "other.log").string(),
        environment);
    return test_support::listening_port((dir / "other.log").string(), other_site).value_or(0);
  }

  // Starts the service with `environment` on a port it picks and waits
  // until it listens; false when it ends first or does not come up.
  bool start(std::vector<std::string> environment) {
    port = 0;
    log = (dir / ("service-" + std::to_string(++starts) + ".log")).string();
    pid = test_support::start_process(
        {test_support::built_executable("service/pelmora-accounts"), "--port", "0"}, log, environment);
    if (pid <= 0) return false;
    if (const std::optional<std::uint16_t> bound = test_support::listening_port(log, pid)) {
      port = *bound;
      return true;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid = -1;
    }
    return false;
  }
  bool start() { return start({"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret}); }

  // The exit status of a service that ends by itself (a start that fails).
  int run_to_end(std::vector<std::string> environment) {
    EXPECT_FALSE(start(std::move(environment)));
    if (pid > 0) stop();
    return exited;
  }

  int stop(int signal = SIGTERM) {
    if (pid <= 0) return exited;
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    exited = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exited;
  }

  std::string err() const { return test_support::read_file(log); }

  // A new key of the tenant, as the operator command line issues it.
  std::string issue_key() {
    auto run = test_support::run_process({test_support::built_executable("service/pelmora"), "--config",
                                          (dir / "c.json").string(), "key-create", kTenant});
    EXPECT_EQ(run.status, 0) << run.err;
    return core::strict_loads(run.out).at("key").as_string();
  }

  std::string cookie() const { return mint(secret, R"({"t":")" + std::string(kTenant) + R"(","e":"a@b.c","exp":)" + exp_in(3600) + "}"); }

  static constexpr const char* kTenant = "g-000000000001";
  // Set by a fixture that runs the service on the test PostgreSQL server.
  bool postgres = false;
  std::optional<test_support::TestDatabase> database;
  ScratchDir dir{"pelmora-accounts-"};
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  std::string url;
  std::string secret;
  std::uint16_t port = 0;
  std::string log;
  pid_t pid = -1;
  pid_t other_site = -1;
  int exited = -1;
  int starts = 0;
};

// The wall clock, in whole seconds.
inline double wall_now() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The account service with the plan ledger open on its database beside it,
// as the billing tests seed and read it, against a fake provider.
class LedgerService : public AccountService {
 protected:
  void SetUp() override {
    AccountService::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    kernel.emplace(url);
    engine = &kernel->engine();
    ledger.emplace(*kernel);
  }
  void TearDown() override {
    AccountService::TearDown();
    ledger.reset();
    engine = nullptr;
    kernel.reset();
  }

  // Another tenant, made by the operator command line.
  void create_tenant(const std::string& tenant) {
    auto made = test_support::run_process(
        {test_support::built_executable("service/pelmora"), "--config", (dir / "c.json").string(), "tenant-create", tenant});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  // The service against the provider at `api` with the sweep's reconcile
  // off, and with the key pair rzp_k/ks unless `keys` is false.
  std::vector<std::string> billing_environment(const std::string& api, bool keys = true) const {
    std::vector<std::string> env{"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret,
                                 "PELMORA_RAZORPAY_API=" + api, "PELMORA_RECONCILE=off"};
    if (keys) {
      env.push_back("PELMORA_RAZORPAY_KEY_ID=rzp_k");
      env.push_back("PELMORA_RAZORPAY_KEY_SECRET=ks");
    }
    return env;
  }
  // Lets the 300 s leases of the owed tasks a dead process held run out, then
  // tries them again `passes` times through the command line, with the key
  // pair rzp_k/ks and the provider at `api`.
  void retry_owed_after_lapse(const std::string& api, int passes = 1) {
    {
      auto c = engine->connect();
      c->execute("UPDATE pelmora_billing_tasks SET leased_until = NULL WHERE state = 'pending'");
    }
    ScopedEnv base("PELMORA_RAZORPAY_API", api);
    ScopedEnv key("PELMORA_RAZORPAY_KEY_ID", std::string("rzp_k"));
    ScopedEnv key_secret("PELMORA_RAZORPAY_KEY_SECRET", std::string("ks"));
    for (int pass = 0; pass < passes; ++pass) {
      auto retry = test_support::run_process(
          {test_support::built_executable("tests/devtool"), "billing", "retry", "--db", url});
      EXPECT_EQ(retry.status, 0) << retry.err;
    }
  }
  // The cookie header of a session of `tenant` signed in as a@x.io.
  std::string cookie_of(const std::string& tenant) const {
    return "cookie: pelmora_session=" +
           mint(secret, R"({"t":")" + tenant + R"(","e":"a@x.io","exp":)" + exp_in(3600) + "}");
  }

  std::optional<brindlecoast::service::storage::kernel::Kernel> kernel;
  brindlecoast::service::sql::Engine* engine = nullptr;
  std::optional<pelmora_shell::plans::Plans> ledger;
};

}  // namespace accounts_testing
