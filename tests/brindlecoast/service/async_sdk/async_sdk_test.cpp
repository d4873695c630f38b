// The asynchronous client against a loopback gateway that records what it
// is sent and streams its replies slowly: what goes out, what comes back,
// and that a stream ended early (closed, cancelled, refused) leaves no
// connection open, as the system's socket table shows it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "brindlecoast/net/net_support.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"
#include "brindlecoast/service/async_sdk.hpp"

namespace {

namespace core = brindlecoast::core;
namespace sdk = brindlecoast::service::sdk;
using brindlecoast::service::async_sdk::AsyncPelmoraClient;
using brindlecoast::service::async_sdk::StatusError;
using brindlecoast::service::async_sdk::Stream;
using core::Json;
using namespace brindlecoast::net;

// Holds copies, so a test can look at a request after the request and its connection are gone.
struct Seen {
  std::string method, path;
  Headers headers;
  std::string body;
};

// Two chunks, the second only when `release` is set; the server notes how
// each reply ended.
class SlowBody : public BodyProducer {
 public:
  // Both pointers refer to the gateway's own counters and are not owned, so the gateway must
  // outlive every reply it streams.
  SlowBody(std::atomic<bool>* release, std::atomic<int>* unfinished) : release_(release), unfinished_(unfinished) {}
  // Each pull advances a counter: the first gives "first", the second waits for `release` and
  // gives "second", the third ends the body. The wait suspends the coroutine for 5 ms at a time
  // and does not block the server's thread, so the loop stays free to notice a client that leaves.
  Task<std::optional<std::string>> next() override {
    ++sent_;
    if (sent_ == 1) co_return std::string("first");
    if (sent_ == 2) {
      while (!release_->load()) co_await sleep_for(std::chrono::milliseconds(5));
      co_return std::string("second");
    }
    co_return std::nullopt;
  }
  // Only a reply cut short is counted; a body read to its end leaves the count alone.
  Task<void> finish(bool complete) override {
    if (!complete) ++*unfinished_;
    co_return;
  }

 private:
  std::atomic<bool>* release_;
  std::atomic<int>* unfinished_;
  int sent_ = 0;
};

class Gateway {
 public:
  Gateway()
      : server_([this](Request& request) -> Task<Response> {
          // Awaited first: GCC 12 mishandles co_await in a braced initialiser.
          std::string body = co_await request.read_body();
          Seen seen{request.method, request.path, request.headers, std::move(body)};
          {
            // The handler runs on the server's thread while the test reads the list from its own.
            // Requests are recorded before any answer is chosen, so refused ones are listed too.
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(seen);
          }
          // The key's value picks the reply: a test that wants a 401 simply builds its client with
          // the key "refused".
          if (request.headers.get("x-pelmora-key") == "refused") {
            co_return Response::error(401, "api_key_or_access_token_required");
          }
          // Echoes the path and the parsed body, so a test can check what was sent from the reply
          // alone.
          if (request.path.starts_with("/pelmora/")) {
            co_return Response::json(200, Json::object({{"path", request.path}, {"body", core::loads(seen.body)}}));
          }
          Response response;
          // The length is given explicitly because the bytes contain zeros; built from the bare
          // literal, the string would end at the first of them.
          if (request.headers.get("x-want") == "gzip") {
            response.headers.add("content-encoding", "gzip");
            response.body = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\x00", 12);
            co_return response;
          }
          response.headers.add("content-type", "text/event-stream");
          response.stream = std::make_shared<SlowBody>(&release, &unfinished);
          co_return response;
        }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::uint16_t port() const { return server_.port(); }
  // Returns a copy made under the lock, so the caller can walk it while further requests arrive.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // The client side's established connections to this gateway.
  std::string connections() const {
    // Filtering on the destination port lists the clients' ends and leaves out the gateway's own.
    // The header line is switched off, so empty output means no connection, and errors are merged
    // into the output so that a failing `ss` does not look like an empty table.
    const std::string command =
        "ss -Htn state established '( dport = :" + std::to_string(server_.port()) + " )' 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[512];
    for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (pipe != nullptr) ::pclose(pipe);
    return out;
  }

  // One flag for the whole gateway: once set, every stream's second chunk goes out. It starts
  // false, so by default a stream stalls after "first".
  std::atomic<bool> release{false};
  std::atomic<int> unfinished{0};

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
  // Declared last so that it is destroyed first: its handler uses the mutex, the list and both
  // atomics, which must still exist while the server shuts down.
  net_test::RunningServer server_;
};

// Polls `done` until it holds, for at most a minute: what it waits for is
// the gateway's own thread noticing a client that left.
bool eventually(const std::function<bool()>& done) {
  // The condition is tested before the deadline, so one that already holds succeeds without any
  // sleep. The steady clock keeps a change of the system time from shortening or stretching the
  // wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs `body` on a fresh loop, with a client of `key` built on it.
void with_client(const Gateway& gateway, const std::string& key,
                 const std::function<Task<void>(AsyncPelmoraClient&)>& body) {
  EventLoop loop;
  // The closure is a temporary that lives until `run` returns, so the coroutine may use its
  // captures. Keeping the task to run it in a later statement would leave them dangling.
  loop.run([&]() -> Task<void> {
    AsyncPelmoraClient client(co_await current_executor(), gateway.url(), key);
    co_await client.scoped(body);
  }());
}

TEST(AsyncPelmoraClient, StreamsTheRawChunksWithTheClientsKeyOverTheProviders) {
  Gateway gateway;
  // Set before any request, so both chunks come without a wait.
  gateway.release = true;
  std::vector<std::string> chunks;
  with_client(gateway, "k1", [&](AsyncPelmoraClient& client) -> Task<void> {
    // The caller's headers carry a key of their own, which must lose to the client's k1, next to a
    // provider header that must pass through unchanged.
    const Headers provider = {{"x-pelmora-key", "not-mine"}, {"anthropic-version", "2023-06-01"}};
    Stream stream = client.stream("/v1/messages", Json::object({{"model", "m"}, {"stream", true}}), provider);
    while (std::optional<std::string> chunk = co_await stream.next()) chunks.push_back(*chunk);
    // The caller's headers are its own still.
    EXPECT_EQ(provider.get("x-pelmora-key"), "not-mine");
    Stream gzipped = client.stream("/v1/responses", Json::object({}), Headers{{"x-want", "gzip"}});
    std::string raw;
    while (std::optional<std::string> chunk = co_await gzipped.next()) raw += *chunk;
    // The bytes arrive as the gateway sent them, despite the content encoding: the stream does not
    // decompress.
    EXPECT_EQ(raw, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\x00", 12));
  });
  // Compared as one string, so the result does not depend on how the bytes were split into chunks.
  std::string joined;
  for (const std::string& chunk : chunks) joined += chunk;
  EXPECT_EQ(joined, "firstsecond");
  const std::vector<Seen> seen = gateway.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/messages");
  // Asks for all values of the header, so a leftover "not-mine" sent beside k1 would fail here,
  // where a lookup of a single value might miss it.
  EXPECT_EQ(seen[0].headers.all("x-pelmora-key"), std::vector<std::string>{"k1"});
  EXPECT_EQ(seen[0].headers.get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"model":"m","stream":true})");
  EXPECT_EQ(gateway.unfinished, 0);
}

TEST(AsyncPelmoraClient, AStreamSendsNothingUntilItsFirstChunkIsAskedFor) {
  Gateway gateway;
  with_client(gateway, "", [&](AsyncPelmoraClient& client) -> Task<void> {
    // A trailing slash, a path that is not offered, a path of the service's own, a missing leading
    // slash and an empty path: the match has to be exact.
    const std::vector<std::string> paths = {"/v1/messages/", "/v1/completions", "/pelmora/compress", "v1/messages", ""};
    for (const std::string& path : paths) {
      Stream stream = client.stream(path, Json::object({}));
      // Building a stream with a bad path neither throws nor sends; the error appears only when
      // the first chunk is asked for.
      EXPECT_TRUE(gateway.seen().empty());
      try {
        co_await stream.next();
        ADD_FAILURE() << path;
      } catch (const core::InvalidValue& e) {
        EXPECT_STREQ(e.what(), "Invalid provider path");
      }
      // Ended: nothing more, and still nothing sent.
      EXPECT_FALSE(co_await stream.next());
    }
    // A stream never pulled sends nothing either.
    { Stream unused = client.stream("/v1/chat/completions", Json::object({})); }
  });
  EXPECT_TRUE(gateway.seen().empty());
}

TEST(AsyncPelmoraClient, AStreamEndedEarlyLeavesNoConnection) {
  Gateway gateway;
  with_client(gateway, "k1", [&](AsyncPelmoraClient& client) -> Task<void> {
    // Closed after the first chunk.
    {
      Stream stream = client.stream("/v1/messages", Json::object({}));
      EXPECT_EQ(co_await stream.next(), std::optional<std::string>("first"));
      // Shows that the socket table does list an open stream, without which the empty results
      // below would prove nothing.
      EXPECT_NE(gateway.connections(), "");
      stream.close();
      // There is no co_await between the close and this check, so close() must have dropped the
      // connection by the time it returns.
      EXPECT_EQ(gateway.connections(), "");
      EXPECT_FALSE(co_await stream.next());
    }
    // Discarded after the first chunk.
    {
      // Leaving the block destroys the stream without a call to close(), and that alone has to end
      // the connection.
      Stream stream = client.stream("/v1/messages", Json::object({}));
      EXPECT_TRUE(co_await stream.next());
    }
    EXPECT_EQ(gateway.connections(), "");
    // Cancelled while it waits for a chunk the gateway holds back.
    Stream waiting = client.stream("/v1/chat/completions", Json::object({}));
    EXPECT_TRUE(co_await waiting.next());
    // `release` is never set here, so the second chunk cannot come and the 50 ms limit always
    // wins. The inner task is cancelled while suspended in next(), and its failure line is not
    // reached.
    const bool finished = co_await within(std::chrono::milliseconds(50), [&]() -> Task<void> {
      co_await waiting.next();
      ADD_FAILURE() << "the held chunk came";
    }());
    EXPECT_FALSE(finished);
    EXPECT_EQ(gateway.connections(), "");
    // A cancelled stream has ended: it reports no more chunks and does not take up the held one
    // again.
    EXPECT_FALSE(co_await waiting.next());
    // Refused before any chunk.
    AsyncPelmoraClient refused(co_await current_executor(), gateway.url(), "refused");
    Stream stream = refused.stream("/v1/messages", Json::object({}));
    try {
      co_await stream.next();
      ADD_FAILURE() << "no refusal";
    } catch (const StatusError& e) {
      EXPECT_EQ(e.status(), 401);
    }
    // This client was built outside with_client, so no scope closes it and the test has to.
    co_await refused.close();
    EXPECT_EQ(gateway.connections(), "");
  });
  // The gateway saw each early end as a reply its client left.
  EXPECT_TRUE(eventually([&] { return gateway.unfinished == 3; }));
}

TEST(AsyncPelmoraClient, CompressAndComponentPostTheirBodiesAndNeedASuccess) {
  Gateway gateway;
  with_client(gateway, "k1", [&](AsyncPelmoraClient& client) -> Task<void> {
    const Json abc("abc");
    Json reply = co_await client.compress(abc);
    // The caller passes only the text; the fidelity is the client's own default.
    EXPECT_EQ(core::dumps(reply), R"({"path":"/pelmora/compress","body":{"text":"abc","fidelity":"value_preserving"}})");
    core::JsonObject members;
    members.set("key", Json("p"));
    reply = co_await client.component("pilot-assign", members);
    EXPECT_EQ(core::dumps(reply), R"({"path":"/pelmora/v1/pilot-assign","body":{"key":"p"}})");
    // Without members the body is still an empty JSON object, not an empty string.
    reply = co_await client.component("identity");
    EXPECT_EQ(core::dumps(reply.at("body")), "{}");
    // An empty name, a capital, a slash, a digit and a path that climbs upwards: each is refused
    // before it can become part of a URL.
    const std::vector<std::string> actions = {"", "Identity", "a/b", "x1", "../admin"};
    for (const std::string& action : actions) {
      try {
        co_await client.component(action);
        ADD_FAILURE() << action;
      } catch (const core::InvalidValue& e) {
        EXPECT_STREQ(e.what(), "Invalid component action");
      }
    }
  });
  // Two components and one compress call. The five refused actions added nothing, so they were
  // stopped on the client's side.
  EXPECT_EQ(gateway.seen().size(), 3u);
  with_client(gateway, "refused", [&](AsyncPelmoraClient& client) -> Task<void> {
    try {
      const Json text("abc");
      co_await client.compress(text);
      ADD_FAILURE();
    } catch (const StatusError& e) {
      EXPECT_EQ(e.status(), 401);
    }
  });
  // Without a key no key header goes out.
  with_client(gateway, "", [&](AsyncPelmoraClient& client) -> Task<void> {
    const Json text("x");
    co_await client.compress(text);
  });
  // The keyless call was the last one made, so its request is the last in the list. The header
  // must be absent, not merely empty.
  EXPECT_FALSE(gateway.seen().back().headers.find("x-pelmora-key"));
}

TEST(AsyncPelmoraClient, AcceptsAndRefusesTheBaseUrlsTheSynchronousClientDoes) {
  const std::vector<std::string> urls = {
      "https://svc.test",        "https://svc.test///",     "http://127.0.0.1:8825/", "http://localhost",
      "http://[::1]:9",          "http://svc.test",         "ftp://svc.test",         "https://",
      "https://u:p@svc.test",    "https://svc.test/?q=1",   "https://svc.test/#f",    "svc.test",
      "https://user@svc.test",   "http://10.0.0.1",
  };
  EventLoop loop;
  loop.run([&]() -> Task<void> {
    const Executor executor = co_await current_executor();
    for (const std::string& url : urls) {
      // No expected results are written down: the synchronous client sets them. For each URL both
      // clients must give the same base URL, or fail with the same message, so a change to the
      // rules of one alone shows up here.
      std::string sync_result, async_result;
      try {
        sdk::PelmoraClient sync(url);
        sync_result = "ok " + sync.base_url();
      } catch (const core::InvalidValue& e) {
        sync_result = e.what();
      }
      try {
        AsyncPelmoraClient async(executor, url, "k");
        async_result = "ok " + async.base_url;
        // No HTTP client was passed in, so this one built its own and has to close it.
        EXPECT_TRUE(async.owned);
        co_await async.close();
      } catch (const core::InvalidValue& e) {
        async_result = e.what();
      }
      EXPECT_EQ(async_result, sync_result) << url;
    }
  }());
}

TEST(AsyncPelmoraClient, LeavingTheScopeClosesOnlyAClientItBuilt) {
  Gateway gateway;
  EventLoop loop;
  loop.run([&]() -> Task<void> {
    const Executor executor = co_await current_executor();
    auto shared = std::make_shared<HttpClient>(executor, ClientOptions{});
    // Passing an HTTP client in leaves its ownership with the caller, so `owned` is false.
    AsyncPelmoraClient client(executor, gateway.url(), "k1", {.client = shared});
    EXPECT_FALSE(client.owned);
    try {
      co_await client.scoped([](AsyncPelmoraClient&) -> Task<void> {
        // The co_return after it is never reached but makes the lambda a coroutine. Without it the
        // exception would be thrown by the plain call, before there is any task for the scope to
        // await.
        throw std::runtime_error("inside");
        co_return;
      });
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "inside");
    }
    // The caller's client still works.
    AsyncPelmoraClient again(executor, gateway.url(), "k1", {.client = shared});
    // The scope above was left by an exception, the path on which a shared client could most
    // easily be closed by mistake; a working request shows that it was not.
    const Json text("y");
    const Json reply = co_await again.compress(text);
    EXPECT_EQ(reply.at("path").as_string(), "/pelmora/compress");
    // Closed by the test, as its owner, while the loop still runs.
    shared->close();
  }());
}

}  // namespace

namespace {

// The developer tool's stream, closed after one chunk while its client
// stays open: no connection of it remains.
TEST(AsyncPelmoraClient, TheDevtoolStreamClosedAfterOneChunkHoldsNoConnection) {
  Gateway gateway;
  test_support::ScratchDir dir("pelmora-async-");
  const std::string log = (dir / "log").string();
  const std::string hold = (dir / "hold").string();
  const std::string input = (dir / "body.json").string();
  test_support::write_file(input, R"({"model":"m"})");
  // The executable arrives as $0 and the other values as numbered arguments, so none of them needs
  // quoting inside the script. `exec` replaces the shell, so the child's id and exit status are
  // those of the tool itself.
  const pid_t child = test_support::start_process(
      {"/bin/sh", "-c",
       "exec \"$0\" async-stream \"$1\" /v1/messages --key k1 --header anthropic-version:1 --chunks 1 --hold \"$2\" < \"$3\"",
       test_support::built_executable("tests/devtool"), gateway.url(), hold, input},
      log);
  ASSERT_GT(child, 0);
  const bool closed = test_support::wait_until(
      [&] { return test_support::read_file(log).find("closed\n") != std::string::npos; }, std::chrono::seconds(60));
  // Read while the tool is still held open. Once it exits the system closes its sockets anyway,
  // and an empty table would say nothing about the stream.
  const std::string open = gateway.connections();
  // Lets the tool go on to its exit. This and the wait for the child come before the assertions,
  // so that a failure does not leave the process behind.
  test_support::write_file(hold, "");
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(closed) << test_support::read_file(log);
  EXPECT_EQ(open, "");
  EXPECT_EQ(WEXITSTATUS(status), 0) << test_support::read_file(log);
  // The gateway held the second chunk back, so the tool saw only "first" and reports that the
  // stream had not ended by itself.
  EXPECT_NE(test_support::read_file(log).find(R"({"chunks":["first"],"ended":false})"), std::string::npos)
      << test_support::read_file(log);
  ASSERT_EQ(gateway.seen().size(), 1u);
  EXPECT_EQ(gateway.seen()[0].headers.get("x-pelmora-key"), "k1");
  EXPECT_EQ(gateway.seen()[0].headers.get("anthropic-version"), "1");
}

}  // namespace
