// The MCP client against our own servers on loopback: the MCP core's
// endpoint as it is, and a scripted server that answers with event
// streams, session ids, pages, redirects and answers that never end.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/net_support.hpp"
#include "brindlecoast/service/mcp.hpp"
#include "brindlecoast/service/mcp_client.hpp"
#include "brindlecoast/service/mcp_core.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
namespace net = brindlecoast::net;
namespace mcp_client = brindlecoast::service::mcp_client;
namespace mcp_core = brindlecoast::service::mcp_core;
namespace mcp = brindlecoast::service::mcp;

// Runs `body` with a fresh HTTP client on a loop of its own.
void with_client(const std::function<net::Task<void>(net::HttpClient&)>& body) {
  // The body's exception is stored and thrown again only after the client is closed, so the
  // connections are shut down on both paths and a failure still reaches the test. The client is
  // made inside the coroutine because it needs the executor of the loop that is running.
  net::EventLoop loop(2);
  loop.run([&]() -> net::Task<void> {
    const net::Executor executor = co_await net::current_executor();
    net::HttpClient http(executor, net::ClientOptions());
    std::exception_ptr failure;
    try {
      co_await body(http);
    } catch (...) {
      failure = std::current_exception();
    }
    http.close();
    if (failure) std::rethrow_exception(failure);
  }());
}

// The port is read from the running server, so tests need no fixed port. An empty path gives a
// base to which paths can be appended.
std::string url_of(const net_test::RunningServer& server, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// Chunks handed out one by one; after the last, it waits forever when
// `hang` (an answer whose stream the server keeps open).
class Scripted : public net::BodyProducer {
 public:
  Scripted(std::vector<std::string> chunks, bool hang) : chunks_(std::move(chunks)), hang_(hang) {}
  // An empty optional marks the end of the body. The hour's wait is far beyond the time limits set
  // in these tests, so a client that waits for the end of the stream runs into its own deadline
  // first.
  net::Task<std::optional<std::string>> next() override {
    if (at_ < chunks_.size()) co_return chunks_[at_++];
    if (hang_) co_await net::sleep_for(std::chrono::hours(1));
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t at_ = 0;
  bool hang_;
};

// The id is echoed from the request, since a JSON-RPC client matches an answer to its request by
// id.
std::string rpc_result(const Json& id, const Json& result) {
  return brindlecoast::core::dumps(Json::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}));
}

// A server whose answers a test scripts per method; it keeps each request's
// headers.
struct ScriptedServer {
  using Answer = std::function<net::Response(const Json& message, const net::Request& request)>;
  // The handler reads the whole body, records the request and then asks the scripted answer for a
  // response. The server member is declared last: the lock and the lists exist before a request
  // can arrive and are destroyed after the server has gone.
  explicit ScriptedServer(Answer answer)
      : server([this, answer = std::move(answer)](net::Request& request) -> net::Task<net::Response> {
          std::string body;
          while (std::optional<std::string> chunk = co_await request.body->next()) body += *chunk;
          {
            // The lock covers only the recording. The scripted answer runs outside it, so state
            // that an answer shares with its test needs its own protection, such as the atomics
            // used below.
            std::lock_guard guard(lock);
            seen.push_back(request.headers);
            methods.push_back(request.method + " " + request.path);
          }
          // A request without a body, such as the closing DELETE, gives a null message. An answer
          // has to look at the HTTP method before it reads fields from it.
          Json message = body.empty() ? Json() : brindlecoast::core::loads(body);
          co_return answer(message, request);
        }) {}
  std::mutex lock;
  std::vector<net::Headers> seen;
  std::vector<std::string> methods;
  net_test::RunningServer server;
};

// Each scripted session gets the same session id; the version can be changed to show that the
// client adopts what the server chose.
net::Response initialize_answer(const Json& message, const std::string& version = "2025-06-18") {
  net::Response response = net::Response::text(
      200, rpc_result(message.at("id"), Json::object({{"protocolVersion", Json(version)},
                                                      {"capabilities", Json::object()},
                                                      {"serverInfo", Json::object({{"name", "s"}})}})),
      "application/json");
  response.headers.add("mcp-session-id", "session-7");
  return response;
}

// A notification has no id and expects no result, so the reply is a bare 202.
net::Response accepted() {
  net::Response response;
  response.status = 202;
  return response;
}

TEST(McpClient, TalksToTheCoreEndpointAsItIs) {
  auto server = std::make_shared<mcp_core::Server>("Pelmora");
  mcp::install_compression_tools(*server);
  net_test::RunningServer running(mcp_core::http_endpoint(server));
  with_client([&](net::HttpClient& http) -> net::Task<void> {
    mcp_client::Client client(http, mcp_client::Options{.url = url_of(running)});
    Json hello = co_await client.initialize();
    EXPECT_EQ(hello.at("serverInfo").at("name").as_string(), "Pelmora");
    EXPECT_EQ(client.protocol_version(), "2025-06-18");
    EXPECT_TRUE(client.session_id().empty());  // stateless
    JsonArray tools = co_await client.list_tools();
    EXPECT_EQ(tools.size(), 2u);
    // The ASSERT macros return with a plain return statement, which a coroutine can't contain. So
    // the size is checked with EXPECT and the coroutine left by hand before tools is indexed.
    if (tools.size() != 2u) co_return;
    EXPECT_EQ(tools[0].at("name").as_string(), "compress_evidence");
    Json call = Json::object(
        {{"name", "compress_evidence"}, {"arguments", Json::object({{"text", "a a a"}})}});
    Json result = co_await client.request("tools/call", std::move(call));
    EXPECT_FALSE(result.at("isError").as_bool());
    // Starts at 0, so a request that wrongly succeeds also fails the comparison below.
    int code = 0;
    try {
      co_await client.request("resources/list");
    } catch (const mcp_client::RpcError& error) {
      code = error.code();
    }
    EXPECT_EQ(code, -32601);  // an unknown method is the server's error
    co_await client.close();
  });
}

// The answer is read from an event stream as it comes, past the server's
// own messages and across chunk boundaries, and the stream is left once
// ours is in; the session id and protocol version travel from then on, and
// close() ends the session with a DELETE.
TEST(McpClient, ReadsEventStreamsUpToItsAnswerAndKeepsTheSession) {
  ScriptedServer scripted([](const Json& message, const net::Request& request) {
    // Handled first, because the message is null for this request.
    if (request.method == "DELETE") return net::Response::text(200, "");
    const std::string method = message.at("method").as_string();
    if (method == "initialize") return initialize_answer(message, "2025-03-26");
    if (method == "notifications/initialized") return accepted();
    const std::string answer = rpc_result(message.at("id"), Json::object({{"tools", Json::array({Json::object({{"name", "t"}})})}}));
    net::Response response;
    response.headers.add("content-type", "text/event-stream");
    // The second chunk ends between the CR and the LF of a blank line, so the reader has to take
    // the pair as one line end across two reads. The answer is cut after ten characters, right
    // behind {"jsonrpc", and sent as two data lines; the newline that joins them then falls
    // between a key and its colon. A cut inside a string would spoil the JSON.
    response.stream = std::make_shared<Scripted>(
        std::vector<std::string>{": keep-alive\r\n\r\n",
                                 "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\r\n\r",
                                 "\nid: 1\r\ndata: " + answer.substr(0, 10), "\r\ndata: " + answer.substr(10) + "\n\n"},
        /*hang=*/true);
    return response;
  });
  with_client([&](net::HttpClient& http) -> net::Task<void> {
    // The stream is never closed by the server, so without an early return on its answer the
    // client would fail after five seconds.
    mcp_client::Client client(http, mcp_client::Options{.url = url_of(scripted.server),
                                                        .headers = {{"x-pelmora-key", "k1"}},
                                                        .timeout = std::chrono::seconds(5)});
    co_await client.initialize();
    EXPECT_EQ(client.session_id(), "session-7");
    // The data lines join with "\n", which JSON takes as white space.
    JsonArray tools = co_await client.list_tools();
    EXPECT_EQ(tools.size(), 1u);
    if (tools.size() != 1u) co_return;
    co_await client.close();
  });
  // The server's handlers write these lists under the same lock.
  std::lock_guard guard(scripted.lock);
  // In order: initialize, the initialized notification, tools/list and the DELETE sent by close.
  ASSERT_EQ(scripted.methods.size(), 4u);
  EXPECT_EQ(scripted.methods[3], "DELETE /");
  // The first request can't carry either header, since both values come from its answer.
  EXPECT_FALSE(scripted.seen[0].contains("mcp-session-id"));
  EXPECT_FALSE(scripted.seen[0].contains("mcp-protocol-version"));
  for (std::size_t i = 1; i < scripted.seen.size(); ++i) {
    EXPECT_EQ(scripted.seen[i].get("mcp-session-id"), "session-7") << i;
    EXPECT_EQ(scripted.seen[i].get("mcp-protocol-version"), "2025-03-26") << i;
  }
  // The configured header goes with each request, the first and the DELETE included.
  for (const net::Headers& headers : scripted.seen) EXPECT_EQ(headers.get("x-pelmora-key"), "k1");
}

TEST(McpClient, PagesTheCatalogueUpToItsLimit) {
  // Atomic because the test changes it between listings while the server's handler reads it.
  std::atomic<int> pages{3};
  ScriptedServer scripted([&pages](const Json& message, const net::Request&) {
    const std::string method = message.at("method").as_string();
    if (method == "initialize") return initialize_answer(message);
    if (method != "tools/list") return accepted();
    const Json* cursor = message.at("params").find("cursor");
    // The cursor is simply the page number as text, and a request without one is for page 0. With
    // three pages the answers carry "1", then "2", then an empty cursor.
    const int page = cursor ? std::stoi(cursor->as_string()) : 0;
    Json result = Json::object({{"tools", Json::array({Json::object({{"name", Json("t" + std::to_string(page))}})})}});
    if (page + 1 < pages) result.as_object().set("nextCursor", Json(std::to_string(page + 1)));
    // Applies only to the listing of three pages. The longer ones end by leaving the cursor out,
    // so both ways of ending are covered.
    if (page + 1 == pages && page == 2) result.as_object().set("nextCursor", "");  // an empty cursor ends it
    return net::Response::text(200, rpc_result(message.at("id"), result), "application/json");
  });
  with_client([&](net::HttpClient& http) -> net::Task<void> {
    mcp_client::Client client(http, mcp_client::Options{.url = url_of(scripted.server)});
    co_await client.initialize();
    JsonArray three = co_await client.list_tools();
    EXPECT_EQ(three.size(), 3u);
    if (three.size() != 3u) co_return;
    EXPECT_EQ(three[2].at("name").as_string(), "t2");
    // Twenty pages are still served in full, which puts the limit exactly between this listing and
    // the next.
    pages = 20;
    JsonArray twenty = co_await client.list_tools();
    EXPECT_EQ(twenty.size(), 20u);
    pages = 21;
    // Stays empty if nothing is thrown, and the comparison then fails.
    std::string refused;
    try {
      co_await client.list_tools();
    } catch (const brindlecoast::core::InvalidValue& error) {
      refused = error.what();
    }
    EXPECT_EQ(refused, "Catalog pagination limit");  // 21 pages pass the limit
  });
}

// Redirects, caps and deadlines: each a failure of the one request.
TEST(McpClient, RefusesRedirectsOverlongAndLateAnswers) {
  std::atomic<int> strayed{0};
  // Stands for a foreign origin: the same host but another port. It would answer properly, so a
  // redirect that was wrongly followed would succeed and be counted.
  net_test::RunningServer elsewhere([&strayed](net::Request&) -> net::Task<net::Response> {
    ++strayed;
    co_return net::Response::text(200, R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
  });
  const std::string other_origin = url_of(elsewhere, "/");
  ScriptedServer scripted([&](const Json& message, const net::Request& request) {
    if (request.path == "/moved") {
      net::Response response = net::Response::text(307, "");
      response.headers.add("location", "/here");
      return response;
    }
    if (request.path == "/away") {
      net::Response response = net::Response::text(308, "");
      response.headers.add("location", other_origin);
      return response;
    }
    if (request.path == "/big") {
      // A plain JSON answer of more than 5000 bytes, to be tried with a cap of 4096.
      return net::Response::text(200, rpc_result(message.at("id"), Json(std::string(5000, 'x'))), "application/json");
    }
    if (request.path == "/slow") {
      net::Response response;
      response.headers.add("content-type", "text/event-stream");
      // One comment arrives and then nothing, so the request never gets an event and only its
      // deadline can end it.
      response.stream = std::make_shared<Scripted>(std::vector<std::string>{": hold on\n\n"}, true);
      return response;
    }
    if (request.path == "/endless") {
      net::Response response;
      response.headers.add("content-type", "text/event-stream");
      // Each chunk is 106 bytes without a line end, so no line or event is ever complete. The cap
      // has to count unfinished input as well; the total passes 4096 with the 39th chunk.
      response.stream = std::make_shared<Scripted>(std::vector<std::string>(100, "data: " + std::string(100, 'y')), true);
      return response;
    }
    // Echoes the path it was asked for, which lets the test see where a followed redirect ended
    // up.
    return net::Response::text(200, rpc_result(message.at("id"), Json::object({{"at", Json(request.path)}})),
                               "application/json");
  });
  with_client([&](net::HttpClient& http) -> net::Task<void> {
    // Gives the error text, or an empty string when the request succeeds. Only transport errors
    // are caught; another exception leaves the coroutine and fails the test. The options are taken
    // by value, so they live in the coroutine's own frame.
    auto failure_of = [&](mcp_client::Options options) -> net::Task<std::string> {
      mcp_client::Client client(http, std::move(options));
      try {
        co_await client.request("ping");
      } catch (const mcp_client::TransportError& error) {
        co_return error.what();
      }
      co_return "";
    };
    const std::string base = url_of(scripted.server, "");
    // GCC 12 mishandles braced initialisers inside co_await: options first.
    struct Case {
      mcp_client::Options options;
      std::string failure;
    };
    // The first case is a redirect within the same origin, refused because following is off by
    // default. The second allows such redirects, but its target has another port and so another
    // origin.
    const std::vector<Case> cases = {
        {{.url = base + "/moved"}, "MCP server answered with a redirect (HTTP 307)"},
        {{.url = base + "/away", .same_origin_redirects = true}, "MCP server answered with a redirect (HTTP 308)"},
        {{.url = base + "/big", .max_answer = 4096}, "MCP answer exceeds 4096 bytes"},
        {{.url = base + "/endless", .max_answer = 4096}, "MCP answer exceeds 4096 bytes"},
        {{.url = base + "/slow", .timeout = std::chrono::milliseconds(200)}, "MCP request timed out"},
    };
    for (const Case& c : cases) {
      const std::string failure = co_await failure_of(c.options);
      EXPECT_EQ(failure, c.failure) << c.options.url;
    }
    // The redirect refused above is followed once the option is on. The answer needs the id from
    // the message, so the client must send its body again to the new path.
    mcp_client::Options same{.url = base + "/moved", .same_origin_redirects = true};
    mcp_client::Client follows(http, same);
    Json followed = co_await follows.request("ping");
    EXPECT_EQ(followed.at("at").as_string(), "/here");
  });
  EXPECT_EQ(strayed, 0);  // nothing went to the other origin
}

TEST(McpEventReader, SplitsEventsWhereverTheBytesBreak) {
  // Mixes the three line ends CRLF, LF and CR. The byte order mark and the comment are skipped,
  // and "data: a" and "data:b" join to "a\nb" because one space after the colon is optional. The
  // second event has no event line and falls back to the type "message". The last is a bare "data"
  // field, which still makes an event with empty data.
  const std::string stream =
      "\xEF\xBB\xBF: comment\r\nevent: note\ndata: a\rdata:b\n\nretry: 5\nid: 9\ndata: {\"x\":\r\n\r\ndata\n\n";
  // Every split into two reads gives the same events.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // A new reader for each cut, as it carries unfinished input from one feed to the next. The
    // first and last cuts also feed it an empty piece.
    mcp_client::EventReader reader(1024);
    std::vector<mcp_client::Event> events = reader.feed(std::string_view(stream).substr(0, cut));
    for (mcp_client::Event& event : reader.feed(std::string_view(stream).substr(cut))) events.push_back(std::move(event));
    // A cut between CR and LF must not count as an extra blank line, which would end an event too
    // early.
    ASSERT_EQ(events.size(), 3u) << cut;
    EXPECT_EQ(events[0].type, "note");
    EXPECT_EQ(events[0].data, "a\nb");
    EXPECT_EQ(events[1].type, "message");
    EXPECT_EQ(events[1].id, "9");
    EXPECT_EQ(events[1].data, "{\"x\":");
    EXPECT_EQ(events[2].data, "");
  }
  mcp_client::EventReader small(16);
  // A single line of 26 bytes that never ends is more than the 16 allowed, so the limit holds
  // before a line is complete.
  EXPECT_THROW(small.feed("data: " + std::string(20, 'z')), mcp_client::TransportError);
  mcp_client::EventReader lines(16);
  // Here each line is only 9 bytes and fits, but no blank line ends the event. Its data would grow
  // to 29 bytes, so the limit also covers what is gathered over several lines.
  EXPECT_THROW({
    for (int i = 0; i < 10; ++i) lines.feed("data: zz\n");
  }, mcp_client::TransportError);
}

TEST(McpClientOrigins, SameOriginAndRedirectTargets) {
  // The host is compared without regard to case, and a missing port equals the scheme's default:
  // 80 here, 443 in the next line.
  EXPECT_TRUE(mcp_client::same_origin("http://a.test/x", "http://A.test:80/y"));
  EXPECT_TRUE(mcp_client::same_origin("https://a.test/x", "https://a.test:443/y"));
  EXPECT_FALSE(mcp_client::same_origin("http://a.test/x", "https://a.test/x"));
  EXPECT_FALSE(mcp_client::same_origin("http://a.test/x", "http://a.test:8080/x"));
  EXPECT_FALSE(mcp_client::same_origin("http://a.test/x", "http://b.test/x"));
  // What stands before the @ is user information. The host is b.test, however much the URL looks
  // like a.test.
  EXPECT_FALSE(mcp_client::same_origin("http://a.test@b.test/", "http://a.test/"));
  // A target that starts with one slash keeps scheme, host and port and replaces the path and
  // query.
  EXPECT_EQ(mcp_client::redirect_target("http://a.test:9/x", "/y?z"), "http://a.test:9/y?z");
  // Two slashes name a new host, so this is not taken for a path; no target is given. The same
  // goes for the relative "y" below.
  EXPECT_EQ(mcp_client::redirect_target("http://a.test/x", "//b.test/y"), std::nullopt);
  EXPECT_EQ(mcp_client::redirect_target("http://a.test/x", "y"), std::nullopt);
  // An absolute URL comes back unchanged even though its origin differs. Finding the target says
  // nothing about whether it may be followed; that takes the separate origin comparison.
  EXPECT_EQ(mcp_client::redirect_target("http://a.test/x", "https://b.test/"), "https://b.test/");
}

}  // namespace
