// The health probe, the start of a session's optimizer and the note that
// explains a failed one.

#include <gtest/gtest.h>

#include "pelmora_shell/launch.hpp"
#include "pelmora_shell/launch/stage.hpp"

namespace pelmora_shell::launch {
namespace {

using testing::HealthServer;
using namespace std::chrono_literals;

// A reply counts only if its status is 200 and its body is a JSON object whose "product" is
// exactly "Pelmora", given once. The refused cases each break one of these, and the repeated key
// is refused although both values match.
TEST(Healthy, OnlyOurProductAnswers) {
  struct Case {
    std::string reply;
    bool expected;
  };
  // The chunked case splits the key "product" across chunks of 5 and 0x1e (30) bytes, so it passes
  // only if the chunks are joined before the JSON is parsed. The HTTP/1.0 case has no length at
  // all: its body runs until the connection closes.
  const Case cases[] = {
      {HealthServer::ours(), true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"pro\r\n1e\r\nduct\":\"Pelmora\",\"status\":\"ok\"}\r\n0\r\n\r\n",
       true},
      {"HTTP/1.0 200 OK\r\n\r\n{\"product\":\"Pelmora\"}", true},
      {HealthServer::reply(500, R"({"status":"ok","product":"Pelmora"})"), false},
      {HealthServer::reply(301, R"({"product":"Pelmora"})"), false},
      {HealthServer::reply(200, R"([{"product":"Pelmora"}])"), false},
      {HealthServer::reply(200, "Pelmora"), false},
      {HealthServer::reply(200, R"({"product":"Other"})"), false},
      {HealthServer::reply(200, R"({"status":"ok"})"), false},
      {HealthServer::reply(200, R"({"product":"Pelmora","product":"Pelmora"})"), false},
      {"SSH-2.0-OpenSSH_9.2\r\n", false},
  };
  for (const Case& c : cases) {
    HealthServer server({c.reply});
    EXPECT_EQ(healthy(server.url()), c.expected) << c.reply;
  }
}

// A foreign server's bytes need not be text: judged, never thrown.
TEST(Healthy, RepliesThatAreNotTextAreJudgedNotThrown) {
  EXPECT_EQ(judge_health_reply("HTTP/1.1 200 OK\r\nServer: \xff\xe2\r\nContent-Length: 2\r\n\r\n\xff\xfe", false), false);
  // A transfer encoding that cannot be read is not taken for chunked; the body is judged as it
  // stands.
  EXPECT_EQ(judge_health_reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: \xe2\r\n\r\n{\"product\":\"Pelmora\"}", true),
            true);
  // One byte of the promised 40 has arrived, so there is no verdict yet: nullopt, not false.
  EXPECT_EQ(judge_health_reply("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{", false), std::nullopt);
  // 70000 bytes without a single line end get a final false, not another nullopt, so an endless
  // reply cannot stay undecided.
  EXPECT_EQ(judge_health_reply(std::string(70000, 'x'), false), false);
}

TEST(Healthy, ProbesOneAddressWhateverTheTrailingSlashes) {
  HealthServer server({HealthServer::ours()});
  for (const std::string suffix : {"", "/", "//"}) EXPECT_TRUE(healthy(server.url() + suffix));
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/health", "/health", "/health"}));
  // The server is still up and answers plain HTTP, so it is the https scheme that makes this
  // false.
  EXPECT_FALSE(healthy("https://127.0.0.1:" + std::to_string(server.port())));
  EXPECT_FALSE(healthy("not a url"));
}

TEST(Healthy, ClosedPortIsFalseAtOnce) {
  const test_support::ClosedPort nothing;
  const int port = nothing.port();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(healthy("http://127.0.0.1:" + std::to_string(port)));
  // A refused connection has to end the probe by itself, without waiting for a deadline to run
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
}

// One deadline for the whole probe: a server that sends a byte now and then
// cannot stretch it.
TEST(Healthy, SilentAndDrippingServersEndAtTheDeadline) {
  HealthServer silent({"", 0ms, true});
  // At 40ms a step a timeout of 300ms per read would be renewed again and again and never fire;
  // only a limit on the whole probe ends this one.
  HealthServer dripping({HealthServer::ours(), 40ms});
  for (const HealthServer* server : {&silent, &dripping}) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(healthy(server->url(), 300ms));
    const auto took = std::chrono::steady_clock::now() - begin;
    // The lower bound shows that the probe really waited and did not fail early for another
    // reason; it sits 50ms under the deadline to allow for timer slack.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1000ms);
  }
}

TEST(StartFailureNote, DirectLineFirstThenEachNonBlankReasonLine) {
  EXPECT_EQ(start_failure_note(std::nullopt, "codex"),
            "pelmora: optimizer did not start; starting codex on the direct API\npelmora:   the optimizer did not start");
  // A reason that is present but blank is treated like a missing one.
  EXPECT_EQ(start_failure_note(std::string(" \n"), "claude"),
            "pelmora: optimizer did not start; starting claude on the direct API\npelmora:   the optimizer did not start");
  // Five lines go in: the two blank ones are dropped, the other three are trimmed and indented
  // alike. The note has no newline at its end.
  EXPECT_EQ(start_failure_note(std::string("optimizer did not start; see /h/proxy.log\n  line one\n\n   \n  line two  \n"),
                               "claude"),
            "pelmora: optimizer did not start; starting claude on the direct API\n"
            "pelmora:   optimizer did not start; see /h/proxy.log\npelmora:   line one\npelmora:   line two");
}

class FakeSession : public Session {
 public:
  explicit FakeSession(std::function<std::string()> on_start) : on_start_(std::move(on_start)) {}
  std::string start() override { return on_start_(); }
  void stop() override { ++stops; }
  bool optimizer_exited() override { return false; }
  int optimizer_port() override { return 0; }
  void restart_on(int) override {}
  void report_meters() override {}
  std::chrono::seconds meter_interval() const override { return std::chrono::seconds(120); }
  int stops = 0;

 private:
  std::function<std::string()> on_start_;
};

TEST(StartOptimizer, EveryFailureGivesTheReasonAndStopsWhatStarted) {
  std::shared_ptr<FakeSession> last;
  // on_start is copied into the factory because the parameter is gone once factory_for returns;
  // last is held by reference so that the test sees each new session.
  auto factory_for = [&](std::function<std::string()> on_start) -> SessionFactory {
    return [&, on_start](const std::optional<std::filesystem::path>&) {
      last = std::make_shared<FakeSession>(on_start);
      return last;
    };
  };
  const StartResult up = start_optimizer(factory_for([] { return std::string("http://127.0.0.1:7"); }), std::nullopt);
  EXPECT_EQ(up.url, "http://127.0.0.1:7");
  EXPECT_EQ(up.error, std::nullopt);
  EXPECT_EQ(up.session, last);

  struct Case {
    std::function<std::string()> on_start;
    std::string reason;
  };
  // The reason is the exception's what(); if that is empty, the type's name; and for a thrown
  // value that is no exception, a fixed sentence.
  const Case cases[] = {
      {[]() -> std::string { throw std::runtime_error("optimizer did not start; see /x/proxy.log\n  boom"); },
       "optimizer did not start; see /x/proxy.log\n  boom"},
      {[]() -> std::string { throw std::system_error(ENOSPC, std::generic_category(), "write proxy.json"); },
       "write proxy.json: No space left on device"},
      {[]() -> std::string { throw std::logic_error(""); }, "std::logic_error"},
      {[]() -> std::string { throw 7; }, "the optimizer did not start"},
  };
  for (const Case& c : cases) {
    const StartResult failed = start_optimizer(factory_for(c.on_start), std::nullopt);
    EXPECT_EQ(failed.session, nullptr);
    EXPECT_EQ(failed.url, std::nullopt);
    EXPECT_EQ(failed.error, c.reason);
    // The failed result holds no session, so the count is read through last. Each case has a new
    // session, which starts from 0.
    EXPECT_EQ(last->stops, 1);
  }
  // Here the factory itself throws, so there is no session to stop, but the reason must still come
  // back in the result.
  const StartResult no_supervisor = start_optimizer(
      [](const std::optional<std::filesystem::path>&) -> std::shared_ptr<Session> {
        throw std::filesystem::filesystem_error("cannot create folder", std::filesystem::path("/ro/p"),
                                                std::make_error_code(std::errc::read_only_file_system));
      },
      std::nullopt);
  EXPECT_EQ(no_supervisor.session, nullptr);
  EXPECT_NE(no_supervisor.error->find("Read-only file system"), std::string::npos) << *no_supervisor.error;
}

}  // namespace
}  // namespace pelmora_shell::launch
