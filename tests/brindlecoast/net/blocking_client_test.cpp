// The client for blocking callers: many threads over one loop and one pool,
// each given its own reply; numeric hosts connected without the resolver's
// thread; renewed authorities never served by an older connection; a close
// that ends the exchanges in flight.
#include "brindlecoast/net/blocking_client.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/fake_provider/test_ca.hpp"
#include "support/scratch.hpp"

namespace {

using namespace brindlecoast::net;
using namespace std::chrono_literals;
using test_support::FakeProvider;
using test_support::FakeReply;

// Threads of this process now.
std::size_t threads_now() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

ClientRequest get(const std::string& url) {
  ClientRequest request;
  request.url = url;
  return request;
}

// A TLS fake that answers each GET with its own target, so that a reply
// handed to the wrong caller shows.
class BlockingClientTest : public ::testing::Test {
 protected:
  BlockingClientTest()
      : certs_(test_support::make_test_certificates(dir_.path())),
        fake_({.cert_file = certs_.cert_file, .key_file = certs_.key_file}) {
    fake_.respond([](const test_support::RecordedRequest& request) -> std::optional<FakeReply> {
      return FakeReply::json(200, brindlecoast::core::Json::object({{"target", request.target}}));
    });
  }

  ClientOptions options() const {
    ClientOptions o;
    o.ca_file = certs_.ca_file.string();
    o.connect_timeout = 30s;
    o.read_timeout = 30s;
    o.write_timeout = 30s;
    o.pool_timeout = 30s;
    o.keep_alive = 600s;
    return o;
  }
  std::string target_of(const BlockingClient::Reply& reply) const {
    return brindlecoast::core::loads(reply.body).at("target").as_string();
  }

  test_support::ScratchDir dir_;
  test_support::TestCertificates certs_;
  FakeProvider fake_;
};

TEST_F(BlockingClientTest, ConcurrentCallersShareTheLoopAndAtMostThePoolsConnections) {
  ClientOptions o = options();
  o.max_connections = 3;
  o.max_idle = 3;
  BlockingClient client(o);
  constexpr int kThreads = 8;
  constexpr int kCalls = 10;
  std::atomic<int> right{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        try {
          const BlockingClient::Reply reply = client.exchange(get(fake_.url() + target));
          right += reply.status == 200 && target_of(reply) == target;
        } catch (const std::exception& failure) {
          ADD_FAILURE() << target << ": " << failure.what();
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(right.load(), kThreads * kCalls);
  EXPECT_GE(fake_.connections(), 1u);
  EXPECT_LE(fake_.connections(), 3u);
}

TEST_F(BlockingClientTest, NumericHostsConnectWithoutTheResolversThread) {
  // The loop's own two threads (its thread and its worker) come with the
  // first exchange; a name adds the resolver's, an address does not.
  const std::size_t before = threads_now();
  BlockingClient client(options());
  EXPECT_EQ(client.exchange(get(fake_.url() + "/by-address")).status, 200);
  EXPECT_EQ(threads_now(), before + 2);
  const std::string by_name = "https://localhost:" + std::to_string(fake_.port()) + "/by-name";
  EXPECT_EQ(target_of(client.exchange(get(by_name))), "/by-name");
  EXPECT_EQ(threads_now(), before + 3);
  client.close();
  EXPECT_EQ(threads_now(), before);
}

TEST_F(BlockingClientTest, RenewedAuthoritiesAreNeverServedByAnOlderConnection) {
  const std::string ca = (dir_ / "trust.pem").string();
  std::filesystem::copy_file(certs_.ca_file, ca);
  ClientOptions o = options();
  o.ca_file = ca;
  o.trust = std::make_shared<TlsTrust>();
  BlockingClient client(o);
  EXPECT_EQ(client.exchange(get(fake_.url() + "/1")).status, 200);
  EXPECT_EQ(client.exchange(get(fake_.url() + "/2")).status, 200);
  EXPECT_EQ(fake_.connections(), 1u);

  // The same authority written again: loaded anew, so a new connection.
  auto touch = [&] {
    std::filesystem::last_write_time(ca, std::filesystem::last_write_time(ca) + std::chrono::seconds(10));
  };
  touch();
  EXPECT_EQ(client.exchange(get(fake_.url() + "/3")).status, 200);
  EXPECT_EQ(fake_.connections(), 2u);

  // Another authority: the kept connection would still answer, but the
  // fake's certificate no longer chains to what the file now holds.
  test_support::ScratchDir other_dir;
  const test_support::TestCertificates other = test_support::make_test_certificates(other_dir.path());
  std::filesystem::copy_file(other.ca_file, ca, std::filesystem::copy_options::overwrite_existing);
  touch();
  try {
    client.exchange(get(fake_.url() + "/4"));
    ADD_FAILURE() << "an exchange under the replaced authority succeeded";
  } catch (const UpstreamError& failure) {
    EXPECT_EQ(failure.kind(), UpstreamError::Kind::Connect) << failure.what();
  }
  EXPECT_EQ(fake_.requests().size(), 3u);
}

TEST_F(BlockingClientTest, CloseEndsConcurrentExchangesInFlightAndRefusesLaterOnes) {
  FakeReply silence;
  silence.silence = true;
  fake_.respond([silence](const test_support::RecordedRequest&) -> std::optional<FakeReply> { return silence; });
  ClientOptions o = options();
  o.read_timeout = std::chrono::hours(1);  // only the close can end them
  BlockingClient client(o);
  constexpr int kCallers = 4;
  std::atomic<int> closed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      try {
        client.exchange(get(fake_.url() + "/held/" + std::to_string(t)));
      } catch (const UpstreamError& failure) {
        closed += failure.kind() == UpstreamError::Kind::Closed;
      }
    });
  }
  ASSERT_TRUE(fake_.wait_for_requests(kCallers, 60000));
  client.close();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(closed.load(), kCallers);
  EXPECT_TRUE(client.closed());
  try {
    client.exchange(get(fake_.url() + "/after"));
    ADD_FAILURE() << "an exchange after the close was sent";
  } catch (const UpstreamError& failure) {
    EXPECT_EQ(failure.kind(), UpstreamError::Kind::Closed);
  }
  client.close();
  EXPECT_EQ(fake_.requests().size(), static_cast<std::size_t>(kCallers));
}

TEST_F(BlockingClientTest, ABodyPastTheLimitStopsThereAndItsConnectionIsDropped) {
  // A body far larger than one read: the limit is crossed long before its
  // end.
  const std::string big(1 << 20, 'x');
  fake_.respond([&big](const test_support::RecordedRequest&) -> std::optional<FakeReply> {
    FakeReply reply;
    reply.chunks = {{big, 0}};
    return reply;
  });
  BlockingClient client(options());
  const std::string url = fake_.url() + "/big";
  EXPECT_EQ(client.exchange(get(url)).body, big);
  const BlockingClient::Reply cut = client.exchange(get(url), 100000);
  EXPECT_TRUE(cut.over_limit);
  EXPECT_LE(cut.body.size(), 100000u);
  EXPECT_EQ(cut.body, big.substr(0, cut.body.size()));
  const BlockingClient::Reply exact = client.exchange(get(url), big.size());
  EXPECT_FALSE(exact.over_limit);
  EXPECT_EQ(exact.body.size(), big.size());
  // The first connection served the first two; the cut one was not reused.
  EXPECT_EQ(fake_.connections(), 2u);
}

}  // namespace
