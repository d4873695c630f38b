// Two proxy processes over one database, driven over HTTP: writes naming the
// same revision of one record, arriving at both at once, let exactly one win
// and refuse every other with a conflict, never with a server error.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy_support.hpp"
#include "support/database/test_database.hpp"
#include "support/proxy_command.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::dumps;
using brindlecoast::core::JsonObject;
using brindlecoast::core::loads;
using test_support::Backend;

struct Answer {
  int status = 0;
  std::string code;  // the refusal's type, when there is one
};

// POST /pelmora/v1/<action> on a connection of its own.
Answer post(std::uint16_t port, const std::string& action, const std::string& body) {
  Client client(port, 60000);
  client.send(request_text("POST", "/pelmora/v1/" + action, "x-pelmora-key: a\r\nconnection: close\r\n", body));
  const Reply reply = client.read();
  Answer answer{reply.status, ""};
  if (reply.status != 200) {
    try {
      answer.code = loads(reply.body).at("error").at("type").as_string();
    } catch (...) {
      answer.code = reply.body;
    }
  }
  return answer;
}

class ComponentsTwoProcesses : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(database_, GetParam());
    const std::string url = database_->url();
    // Enough permits that every write of a burst is admitted at once.
    const JsonObject settings = {{"database_url", url}, {"max_inflight", 64}};
    const Json policy =
        Json::object({{"memory_enabled", true}, {"requests_per_minute", 100000}, {"max_inflight", 1000}});
    // The first makes the schema and the tenant; the second joins it.
    first_ = std::make_unique<test_support::ProxyCommand>("http://127.0.0.1:9", dir_a_, policy, settings);
    second_ = std::make_unique<test_support::ProxyCommand>("http://127.0.0.1:9", dir_b_, std::nullopt, settings);
  }

  std::uint16_t port(int i) const { return (i % 2 == 0 ? first_ : second_)->port(); }

  std::optional<test_support::TestDatabase> database_;
  test_support::ScratchDir dir_a_{"pelmora-two-a-"};
  test_support::ScratchDir dir_b_{"pelmora-two-b-"};
  std::unique_ptr<test_support::ProxyCommand> first_;
  std::unique_ptr<test_support::ProxyCommand> second_;
};

TEST_P(ComponentsTwoProcesses, WritesOfOneRevisionLetOneWin) {
  const std::string actor = [&] {
    Client client(port(0), 60000);
    client.send(request_text("POST", "/pelmora/v1/identity", "x-pelmora-key: a\r\n", "{}"));
    const Reply reply = client.read();
    EXPECT_EQ(reply.status, 200) << reply.body << first_->log();
    return reply.status == 200 ? loads(reply.body).at("actor").as_string() : std::string();
  }();
  ASSERT_FALSE(actor.empty());
  const std::string members = R"({")" + actor + R"(":"owner"})";
  // Revision 1 of each record, written through the first process.
  for (const auto& [action, body] : std::vector<std::pair<std::string, std::string>>{
           {"project", R"({"key":"p","members":)" + members + "}"},
           {"resource", R"({"key":"r","text":"first"})"},
           {"remember", R"({"key":"m","text":"first"})"}}) {
    const Answer made = post(port(0), action, body);
    ASSERT_EQ(made.status, 200) << action << " " << made.code;
  }

  struct Burst {
    std::string action;
    // The body of the i-th write; each names revision 1, or, for a pilot,
    // a key nothing holds yet.
    std::function<std::string(int)> body;
    // A later write that names the winner's revision.
    std::string next;
  };
  const std::string pilot =
      R"("workload":"coding","success_criteria":"cuts review time by a fifth","baseline":"b","candidate":"c","consent":true)";
  const std::vector<Burst> bursts = {
      {"project", [&](int) { return R"({"key":"p","expected":1,"members":)" + members + "}"; },
       R"({"key":"p","expected":2,"members":)" + members + "}"},
      {"resource", [](int i) { return R"({"key":"r","expected":1,"text":"w)" + std::to_string(i) + "\"}"; },
       R"({"key":"r","expected":2,"text":"after"})"},
      {"remember", [](int i) { return R"({"key":"m","expected":1,"text":"w)" + std::to_string(i) + "\"}"; },
       R"({"key":"m","expected":2,"text":"after"})"},
      {"pilot-register", [&](int) { return R"({"key":"pilot",)" + pilot + "}"; }, ""},
  };
  for (const Burst& burst : bursts) {
    SCOPED_TRACE(burst.action);
    constexpr int kWrites = 50;
    std::vector<Answer> answers(kWrites);
    std::latch start(kWrites);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWrites; ++i) {
      threads.emplace_back([&, i] {
        const std::string body = burst.body(i);
        start.arrive_and_wait();
        answers[static_cast<std::size_t>(i)] = post(port(i), burst.action, body);
      });
    }
    for (std::thread& t : threads) t.join();
    int won = 0;
    int conflicts = 0;
    for (const Answer& a : answers) {
      if (a.status == 200) {
        ++won;
      } else if (a.status == 409 && a.code == "revision_conflict") {
        ++conflicts;
      } else {
        ADD_FAILURE() << a.status << " " << a.code;
      }
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(conflicts, kWrites - 1);
    // Both processes see the one stored revision.
    if (!burst.next.empty()) {
      EXPECT_EQ(post(port(1), burst.action, burst.next).status, 200);
      EXPECT_EQ(post(port(0), burst.action, burst.next).code, "revision_conflict");
    }
  }
  EXPECT_EQ(post(port(1), "pilot-assign", R"({"key":"pilot","session":"s"})").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Backends, ComponentsTwoProcesses,
                         ::testing::Values(Backend::SqliteFile, Backend::Postgres), test_support::backend_test_name);

}  // namespace
