// The fake account service answers as the real one's routes are known to
// answer; the desktop's sign-in and meter tests rely on it.

#include "support/fake_account/fake_account.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace test_support {
namespace {

namespace core = brindlecoast::core;

struct Answer {
  int status = 0;
  std::string head;
  core::Json body;
};

// One request on a fresh connection, read to its end.
Answer post(std::uint16_t port, const std::string& target, const std::string& body, const std::string& key) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!key.empty()) request += "x-pelmora-key: " + key + "\r\n";
  request += "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Read the head, then exactly the body its content-length announces (the
  // fake may keep the connection open).
  std::string reply;
  char buffer[4096];
  std::size_t split = std::string::npos;
  std::size_t want = 0;
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
    if (split == std::string::npos && (split = reply.find("\r\n\r\n")) != std::string::npos) {
      auto at = reply.find("content-length: ");
      if (at == std::string::npos) at = reply.find("Content-Length: ");
      want = at == std::string::npos ? 0 : std::stoul(reply.substr(at + 16));
    }
    if (split != std::string::npos && reply.size() >= split + 4 + want) break;
  }
  ::close(fd);
  Answer out;
  EXPECT_NE(split, std::string::npos) << reply;
  out.head = reply.substr(0, split);
  out.status = std::stoi(reply.substr(9, 3));
  const std::string rest = reply.substr(split + 4);
  if (!rest.empty()) out.body = core::loads(rest);
  return out;
}

std::string type_of(const Answer& answer) { return answer.body.at("error").at("type").as_string(); }

TEST(FakeAccount, MeterBooksEachIdOnceAndRefusesAsTheServiceDoes) {
  FakeAccount account;
  const auto p = account.port();
  auto ok = post(p, "/meter",
                 R"({"events":[{"id":"T.1","payload":{"input_tokens":4000,"cached_tokens":3000,"_key":"x"}},)"
                 R"({"id":"T.2","payload":{"input_tokens":10}}]})",
                 "K");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.head.find("cache-control: no-store"), std::string::npos);
  EXPECT_EQ(core::dumps(ok.body), R"({"accepted":[{"id":"T.1","state":"queued"},{"id":"T.2","state":"queued"}]})");
  // The same payload again is taken without a second booking; another one collides.
  EXPECT_EQ(post(p, "/meter", R"({"events":[{"id":"T.1","payload":{"cached_tokens":3000,"input_tokens":4000}}]})", "K")
                .status,
            200);
  auto clash = post(p, "/meter", R"({"events":[{"id":"T.1","payload":{"input_tokens":1}}]})", "K");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(type_of(clash), "meter_id_collision");
  auto booked = account.booked();
  ASSERT_EQ(booked.size(), 2u);
  EXPECT_EQ(booked.at("T.1").new_input_tokens, 1000);
  EXPECT_EQ(booked.at("T.2").new_input_tokens, 10);
  EXPECT_EQ(booked.at("T.1").key, "K");

  struct Case {
    std::string body, key;
    int status;
    std::string type;
  };
  const Case refused[] = {
      {R"({"events":[]})", "K", 400, "invalid_meter_batch"},
      {R"({"events":[{"id":"a"}]})", "K", 400, "invalid_meter_batch"},
      {"not json", "K", 400, "invalid_meter_batch"},
      {R"({"events":[{"id":"a b","payload":{}}]})", "K", 400, "invalid_meter_event"},
      {R"({"events":[{"id":"a","payload":{}}]})", "", 401, "invalid_api_key"},
      {R"({"events":[{"id":"a","payload":{}}]})", std::string(513, 'k'), 401, "invalid_api_key"},
  };
  for (const auto& c : refused) {
    auto answer = post(p, "/meter", c.body, c.key);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(type_of(answer), c.type) << c.body;
  }
}

TEST(FakeAccount, ScriptedRepliesAnswerTheirRouteFirst) {
  FakeAccount account;
  account.script_json(core::loads(
      R"({"/device/poll":[{"status":200,"body":"{\"status\":\"approved\",\"key\":\"mg_N\",\"tenant\":\"acme\"}"}],)"
      R"("/device/start":[{"status":302,"headers":[["location","http://127.0.0.2/"]]}]})"));
  EXPECT_EQ(post(account.port(), "/device/start", "{}", "").status, 302);
  EXPECT_EQ(post(account.port(), "/device/start", "{}", "").body.at("user_code").as_string(), "ABCDEF-123456");
  EXPECT_EQ(post(account.port(), "/device/poll", "{}", "").body.at("status").as_string(), "approved");
  EXPECT_EQ(post(account.port(), "/device/poll", "{}", "").body.at("status").as_string(), "pending");
  EXPECT_TRUE(post(account.port(), "/auth/key/revoke", "", "K0").body.at("revoked").as_bool());
  auto revokes = account.requests_to("/auth/key/revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].header("x-pelmora-key"), "K0");
}

}  // namespace
}  // namespace test_support
