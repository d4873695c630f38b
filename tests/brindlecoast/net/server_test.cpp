#include "brindlecoast/net/server.hpp"

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brindlecoast/net/net_support.hpp"
#include "support/process.hpp"

namespace {

using namespace net_test;
using brindlecoast::core::Json;
using namespace std::chrono_literals;

Task<Response> echo(Request& request) {
  brindlecoast::core::JsonArray headers;
  for (const auto& [name, value] : request.headers) headers.push_back(Json::array({name, value}));
  std::string body = co_await request.read_body();
  co_return Response::json(200, Json::object({{"method", request.method},
                                              {"target", request.target},
                                              {"raw_path", request.raw_path},
                                              {"path", request.path},
                                              {"query", request.query},
                                              {"headers", Json(std::move(headers))},
                                              {"body", body}}));
}

Json body_json(const std::string& reply) {
  return brindlecoast::core::loads(reply.substr(reply.find("\r\n\r\n") + 4));
}

TEST(Server, KeepsTheRawTargetDecodesThePathOnceAndKeepsEveryHeader) {
  RunningServer server(echo);
  RawConnection client(server.port());
  client.send("GET /a%2520b/%E2%82%AC/%FF?x=%20&y HTTP/1.1\r\nHost: localhost\r\nX-Rep: 1\r\nx-rep: 2\r\n\r\n");
  std::string first = client.read_until("}");
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos);
  Json echoed = body_json(first);
  EXPECT_EQ(echoed.at("target").as_string(), "/a%2520b/%E2%82%AC/%FF?x=%20&y");
  EXPECT_EQ(echoed.at("raw_path").as_string(), "/a%2520b/%E2%82%AC/%FF");
  EXPECT_EQ(echoed.at("path").as_string(), "/a%20b/\u20ac/\ufffd");
  EXPECT_EQ(echoed.at("query").as_string(), "x=%20&y");
  EXPECT_EQ(echoed.at("headers").as_array().size(), 3u);
  EXPECT_EQ(echoed.at("headers").at(1), Json::array({"X-Rep", "1"}));
  EXPECT_EQ(echoed.at("headers").at(2), Json::array({"x-rep", "2"}));
  // The connection stays open for the next request, whose body arrives in full.
  client.send("POST /next HTTP/1.1\r\nHost: localhost\r\ncontent-length: 5\r\n\r\nhello");
  EXPECT_EQ(body_json(client.read_until("}")).at("body").as_string(), "hello");
  client.send("POST /chunked HTTP/1.1\r\nHost: localhost\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(body_json(client.read_until("}")).at("body").as_string(), "abcde");
}

TEST(Server, AnswersExpectContinueWhenTheHandlerReadsTheBody) {
  RunningServer server(echo);
  RawConnection client(server.port());
  client.send("POST /x HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\ncontent-length: 4\r\n\r\n");
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("data");
  EXPECT_EQ(body_json(client.read_until("}")).at("body").as_string(), "data");
}

TEST(Server, HeadRepliesCarryTheLengthButNoBody) {
  RunningServer server([](Request&) -> Task<Response> { co_return Response::text(200, "hello"); });
  RawConnection client(server.port());
  client.send("HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string head = client.read_until("\r\n\r\n");
  EXPECT_NE(head.find("content-length: 5\r\n"), std::string::npos);
  client.send(get_request("/"));
  std::string next = client.read_until("hello");
  EXPECT_EQ(next.rfind("HTTP/1.1 200 OK", 0), 0u) << next;
}

// A producer that hands out its second chunk only after the test has seen
// the first one arrive: each chunk must be flushed when produced.
class GatedProducer : public BodyProducer {
 public:
  GatedProducer(std::atomic<bool>& gate, std::atomic<int>& finished) : gate_(gate), finished_(finished) {}
  Task<std::optional<std::string>> next() override {
    ++step_;
    if (step_ == 1) co_return std::string("one");
    if (step_ == 2) {
      while (!gate_) co_await sleep_for(5ms);
      co_return std::string("two");
    }
    co_return std::nullopt;
  }
  Task<void> finish(bool complete) override {
    finished_ = complete ? 1 : 2;
    co_return;
  }

 private:
  std::atomic<bool>& gate_;
  std::atomic<int>& finished_;
  int step_ = 0;
};

TEST(Server, FlushesEachStreamedChunkAndFinishesTheProducer) {
  std::atomic<bool> gate{false};
  std::atomic<int> finished{0};
  RunningServer server([&](Request&) -> Task<Response> {
    Response response;
    response.headers.add("content-type", "text/event-stream");
    response.stream = std::make_shared<GatedProducer>(gate, finished);
    co_return response;
  });
  RawConnection client(server.port());
  client.send(get_request("/stream"));
  std::string first = client.read_until("3\r\none\r\n");
  EXPECT_NE(first.find("transfer-encoding: chunked"), std::string::npos);
  EXPECT_NE(first.find("3\r\none\r\n"), std::string::npos);
  gate = true;
  EXPECT_EQ(client.read_until("0\r\n\r\n"), "3\r\ntwo\r\n0\r\n\r\n");
  test_support::wait_until([&] { return finished != 0; }, 60s);
  EXPECT_EQ(finished, 1);
}

TEST(Server, AClientThatGoesAwayCancelsTheHandlerAndTheStream) {
  std::atomic<bool> entered{false};
  std::atomic<bool> cancelled{false};
  std::atomic<int> finished{0};
  std::atomic<bool> gate{false};
  RunningServer server([&](Request& request) -> Task<Response> {
    if (request.path == "/slow") {
      entered = true;
      try {
        co_await sleep_for(60s);
      } catch (...) {
        cancelled = true;
        throw;
      }
      co_return Response::text(200, "late");
    }
    Response response;
    response.stream = std::make_shared<GatedProducer>(gate, finished);
    co_return response;
  });
  {
    RawConnection client(server.port());
    client.send(get_request("/slow"));
    // Gone once the handler runs, not after a guess at how long that takes.
    ASSERT_TRUE(test_support::wait_until([&] { return entered.load(); }, 60s));
  }
  {
    RawConnection client(server.port());
    client.send(get_request("/stream"));
    client.read_until("3\r\none\r\n");
  }
  test_support::wait_until([&] { return cancelled && finished != 0; }, 60s);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(finished, 2);  // finished, not complete
  test_support::wait_until([&] { return server.server().connections() == 0; }, 60s);
  EXPECT_EQ(server.server().connections(), 0u);
}

// A client that goes away in the middle of its body, when the answer cannot
// be written either: the connection's task still ends at once.
TEST(Server, AClientGoneMidBodyLeavesNoConnectionBehind) {
  std::ostringstream log;
  ServerOptions options;
  options.log = &log;
  std::atomic<int> entered{0};
  std::atomic<int> failed{0};
  RunningServer server(
      [&](Request& request) -> Task<Response> {
        ++entered;
        try {
          co_await request.read_body();
        } catch (...) {
          ++failed;
          throw;
        }
        co_return Response::text(200, "ok");
      },
      options);
  for (int i = 0; i < 5; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string head = "POST /x HTTP/1.1\r\nhost: a\r\ncontent-length: 100\r\n\r\npart";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // The reset comes once the handler reads the body.
    ASSERT_TRUE(test_support::wait_until([&] { return entered.load() == i + 1; }, 60s));
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }
  test_support::wait_until([&] { return failed == 5 && server.server().connections() == 0; }, 60s);
  EXPECT_EQ(failed, 5);
  EXPECT_EQ(server.server().connections(), 0u);
}

// A producer of fixed pieces that may say what it has in hand: `in_hand`
// answers ready() and at_end() truthfully, otherwise both stay unknown (as
// for a producer that cannot tell). With a gate, the piece at `gated` is
// handed out only once the gate opens.
class ScriptedProducer : public BodyProducer {
 public:
  ScriptedProducer(std::vector<std::string> pieces, bool in_hand, std::atomic<int>& finished,
                   std::atomic<bool>* gate = nullptr, std::size_t gated = 0)
      : pieces_(std::move(pieces)), in_hand_(in_hand), finished_(finished), gate_(gate), gated_(gated) {}
  Task<std::optional<std::string>> next() override {
    if (gate_ && next_ == gated_) {
      while (!*gate_) co_await sleep_for(5ms);
    }
    if (next_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[next_++];
  }
  bool ready() const noexcept override { return in_hand_ && !(gate_ && next_ == gated_ && !*gate_); }
  bool at_end() const noexcept override { return in_hand_ && next_ == pieces_.size(); }
  Task<void> finish(bool complete) override {
    finished_ = complete ? 1 : 2;
    co_return;
  }

 private:
  std::vector<std::string> pieces_;
  bool in_hand_;
  std::atomic<int>& finished_;
  std::atomic<bool>* gate_;
  std::size_t gated_;
  std::size_t next_ = 0;
};

// Every framing of a streamed reply, whether or not the producer can tell
// what it holds: the exact bytes after the head, and a second request on
// the same connection that must parse cleanly after them.
TEST(Server, FramesStreamedRepliesExactlyWhateverTheProducerKnows) {
  struct Case {
    std::string name;
    std::string method;
    int status;
    std::vector<std::string> pieces;
    std::string length;  // a content-length the handler gives, if any
    std::string body;    // the bytes after the head
  };
  const std::vector<Case> cases = {
      {"pieces", "GET", 200, {"abc", "de"}, "", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"one piece", "GET", 200, {std::string(300, 'x')}, "", "12c\r\n" + std::string(300, 'x') + "\r\n0\r\n\r\n"},
      {"empty pieces skipped", "GET", 200, {"", "x", ""}, "", "1\r\nx\r\n0\r\n\r\n"},
      {"no piece", "GET", 200, {}, "", "0\r\n\r\n"},
      {"given length", "GET", 200, {"ab", "cde"}, "5", "abcde"},
      {"given zero length", "GET", 200, {}, "0", ""},
      {"head request", "HEAD", 200, {"abc"}, "", ""},
      {"no content", "GET", 204, {"abc"}, "", ""},
      {"not modified", "GET", 304, {"abc"}, "", ""},
      {"early hints", "GET", 103, {"abc"}, "", ""},
  };
  for (const bool in_hand : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (in_hand ? ", in hand" : ", unknown"));
      std::atomic<int> finished{0};
      RunningServer server([&](Request& request) -> Task<Response> {
        if (request.path == "/tail") co_return Response::text(202, "tail");
        Response response;
        response.status = c.status;
        if (!c.length.empty()) response.headers.add("content-length", c.length);
        response.stream = std::make_shared<ScriptedProducer>(c.pieces, in_hand, finished);
        co_return response;
      });
      RawConnection client(server.port());
      client.send(c.method + " /case HTTP/1.1\r\nhost: localhost\r\n\r\n" + get_request("/tail"));
      std::string both = client.read_until("tail");
      const std::size_t second = both.find("HTTP/1.1 202 Accepted\r\n");
      ASSERT_NE(second, std::string::npos) << both;
      const std::string first = both.substr(0, second);
      const std::size_t head_end = first.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos) << first;
      const std::string head = first.substr(0, head_end + 2);
      EXPECT_EQ(first.substr(head_end + 4), c.body);
      EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << head;
      // A HEAD reply says what a GET would have got.
      const bool chunked = c.status >= 200 && c.status != 204 && c.status != 304 && c.length.empty();
      EXPECT_EQ(head.find("transfer-encoding: chunked\r\n") != std::string::npos, chunked) << head;
      for (int i = 0; i < 200 && finished == 0; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(finished, 1);
    }
  }
}

// A producer that has its first piece in hand but must wait for the next:
// the head and the first piece arrive at once, the rest when it comes.
TEST(Server, SendsWhatIsInHandWithoutWaitingForTheNextPiece) {
  std::atomic<bool> gate{false};
  std::atomic<int> finished{0};
  RunningServer server([&](Request&) -> Task<Response> {
    Response response;
    response.headers.add("content-type", "text/event-stream");
    response.stream = std::make_shared<ScriptedProducer>(std::vector<std::string>{"one", "two"}, true, finished,
                                                         &gate, 1);
    co_return response;
  });
  RawConnection client(server.port());
  client.send(get_request("/stream"));
  std::string first = client.read_until("3\r\none\r\n");
  EXPECT_NE(first.find("3\r\none\r\n"), std::string::npos) << first;
  EXPECT_EQ(finished, 0);
  gate = true;
  EXPECT_EQ(client.read_until("0\r\n\r\n"), "3\r\ntwo\r\n0\r\n\r\n");
  for (int i = 0; i < 200 && finished == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished, 1);
}

// A client that stops reading and goes away while a large reply is being
// written: the write fails, the producer finishes incomplete and the
// connection is gone, for a reply with its length and a streamed one.
TEST(Server, AClientGoneMidWriteFinishesTheReplyIncomplete) {
  const std::string big(32 * 1024 * 1024, 'z');
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    std::atomic<int> finished{0};
    std::atomic<bool> answered{false};
    RunningServer server([&](Request&) -> Task<Response> {
      answered = true;
      if (!streamed) co_return Response::text(200, big);
      Response response;
      response.stream = std::make_shared<ScriptedProducer>(std::vector<std::string>{big, big}, true, finished);
      co_return response;
    });
    {
      RawConnection client(server.port());
      client.send(get_request("/big"));
      client.read_until("\r\n\r\n");
      for (int i = 0; i < 200 && !answered; ++i) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);
    }
    for (int i = 0; i < 400 && server.server().connections() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.server().connections(), 0u);
    if (streamed) {
      EXPECT_EQ(finished, 2);
    }
  }
}

// Bytes whose every position differs from its neighbours': a piece sent
// twice, skipped or out of place shows.
std::string patterned(std::size_t size, std::size_t salt) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>('a' + ((i + salt) * 2654435761u >> 13) % 26);
  }
  return out;
}

// A reply far larger than the socket takes at once, to a client that
// starts reading late: what the first send leaves goes out afterwards, in
// order, and the connection then serves its next request. Whole and
// streamed, the streamed one in pieces of uneven sizes.
TEST(Server, AReplyLargerThanTheSocketTakesArrivesWholeAndInOrder) {
  const std::string whole = patterned(12 * 1024 * 1024, 0);
  const std::vector<std::string> pieces{patterned(3 * 1024 * 1024 + 17, 1), patterned(5, 2),
                                        patterned(6 * 1024 * 1024 + 1, 3)};
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    std::atomic<int> finished{0};
    RunningServer server([&](Request& request) -> Task<Response> {
      if (request.path == "/next") co_return Response::text(200, "next");
      if (!streamed) co_return Response::text(200, whole);
      Response response;
      response.stream = std::make_shared<ScriptedProducer>(pieces, true, finished);
      co_return response;
    });
    RawConnection client(server.port(), 10000);
    client.send(get_request("/big"));
    std::this_thread::sleep_for(100ms);
    std::string head = client.read_until("\r\n\r\n");
    ASSERT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
    std::string body;
    if (!streamed) {
      body = client.read_exactly(whole.size());
    } else {
      // Each piece as one chunk, the last one with the terminating chunk.
      for (const std::string& piece : pieces) {
        std::string line = client.read_until("\r\n");
        ASSERT_EQ(line, (std::ostringstream() << std::hex << piece.size() << "\r\n").str());
        body += client.read_exactly(piece.size());
        ASSERT_EQ(client.read_exactly(2), "\r\n");
      }
      EXPECT_EQ(client.read_exactly(5), "0\r\n\r\n");
    }
    const std::string expected = streamed ? pieces[0] + pieces[1] + pieces[2] : whole;
    ASSERT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected);
    client.send(get_request("/next"));
    EXPECT_NE(client.read_until("next").find("HTTP/1.1 200 OK"), std::string::npos);
    if (streamed) {
      for (int i = 0; i < 200 && finished == 0; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(finished, 1);
    }
  }
}

TEST(Server, AHandlerFailureAnswers500) {
  std::ostringstream log;
  ServerOptions options;
  options.log = &log;
  RunningServer server([](Request&) -> Task<Response> {
    throw std::runtime_error("boom");
    co_return Response{};
  }, options);
  RawConnection client(server.port());
  client.send(get_request("/"));
  std::string reply = client.read_until("Internal Server Error");
  EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error", 0), 0u);
  server.stop();
  EXPECT_NE(log.str().find("boom"), std::string::npos);
}

// A body that breaks the chunked framing is the client's error: 400 and the
// connection closed, never 500, even when the handler turns the failure into
// one of its own.
TEST(Server, AMalformedChunkedBodyAnswers400AndCloses) {
  std::ostringstream log;
  ServerOptions options;
  options.log = &log;
  const Handler converting = [](Request& request) -> Task<Response> {
    try {
      co_await request.read_body();
    } catch (const std::exception&) {
      throw std::runtime_error("the body could not be read");
    }
    co_return Response::text(200, "ok");
  };
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"size not hexadecimal", "3x\r\nabc\r\n0\r\n\r\n"},
      {"size that overflows", "1" + std::string(20, '0') + "\r\nabc\r\n0\r\n\r\n"},
      {"data without its CRLF", "3\r\nabcXY0\r\n\r\n"},
  };
  for (const Handler& handler : {Handler(echo), converting}) {
    RunningServer server(handler, options);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RawConnection client(server.port());
      client.send("POST /x HTTP/1.1\r\nHost: localhost\r\ntransfer-encoding: chunked\r\n\r\n" + c.body);
      const std::string reply = client.read_all();
      EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
      EXPECT_NE(reply.find("connection: close"), std::string::npos);
      EXPECT_NE(reply.find("Invalid HTTP request received."), std::string::npos);
    }
  }
  EXPECT_EQ(log.str().find("Exception in the application"), std::string::npos) << log.str();
}

// A body is read in one transfer coding only, "chunked" alone. Any other
// coding or list is refused before a handler runs and the connection
// closes: 501 for known codings put before "chunked", 400 for the rest. A
// body the parser would not undo is never handed on, and one whose end it
// cannot find never has its bytes read as the next request. The TE field
// names what the client takes in the reply: it frames nothing here.
TEST(Server, ReadsOnlyChunkedBodiesAndRefusesEveryOtherTransferCoding) {
  RunningServer server(echo);
  const std::string smuggled = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const struct {
    std::string fields;
    int status;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", 200},
      {"transfer-encoding: Chunked\r\n", 200},
      {"TE: gzip, chunked\r\nContent-Length: 3\r\n", 200},
      {"TE: trailers\r\nTransfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: chunkedx\r\n", 400},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked;ext=1\r\n", 400},
      {"Transfer-Encoding: chunked,\r\n", 400},
      {"Transfer-Encoding: , chunked\r\n", 400},
      {"Transfer-Encoding:\r\n", 400},
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: gzip\r\nContent-Length: 16\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: br, chunked\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: deflate,chunked\r\n", 501},
      {"Transfer-Encoding: x-gzip, compress, chunked\r\n", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    RawConnection client(server.port());
    if (c.status == 200) {
      const bool chunked = c.fields.find("Transfer-Encoding") != std::string::npos ||
                           c.fields.find("transfer-encoding") != std::string::npos;
      client.send("POST /x HTTP/1.1\r\nHost: localhost\r\n" + c.fields + "\r\n" +
                  (chunked ? "3\r\nabc\r\n0\r\n\r\n" : "abc"));
      const std::string reply = client.read_until("}");
      ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
      EXPECT_EQ(body_json(reply).at("body").as_string(), "abc");
      continue;
    }
    client.send("POST /x HTTP/1.1\r\nHost: localhost\r\n" + c.fields + "\r\n" + smuggled);
    const std::string reply = client.read_all();
    const std::string status_line = c.status == 400 ? "HTTP/1.1 400 Bad Request\r\n" : "HTTP/1.1 501 Not Implemented\r\n";
    EXPECT_EQ(reply.rfind(status_line, 0), 0u) << reply;
    EXPECT_NE(reply.find("connection: close"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
  }
}

// The Host field is host[:port] and nothing else, and a request names its
// host and its origin once: anything else is refused before a handler runs.
TEST(Server, RefusesHostsThatAreNotHostAndPortAndRepeatedHostOrOrigin) {
  RunningServer server(echo);
  const struct {
    std::string fields;
    bool served;
  } cases[] = {
      {"Host: localhost\r\n", true},
      {"Host: localhost:8825\r\n", true},
      {"Host: 127.0.0.1:65535\r\n", true},
      {"Host: [::1]:80\r\n", true},
      {"Host: [::ffff:127.0.0.1]\r\n", true},
      {"Host: api.example-1.test.\r\n", true},
      {"Host:\r\n", true},
      {"Host: localhost\r\nOrigin: http://localhost\r\n", true},
      {"Host: localhost:80@evil.test\r\n", false},
      {"Host: user@localhost\r\n", false},
      {"Host: localhost:\r\n", false},
      {"Host: localhost:65536\r\n", false},
      {"Host: localhost:80:81\r\n", false},
      {"Host: localhost:8x\r\n", false},
      {"Host: :80\r\n", false},
      {"Host: localhost/evil\r\n", false},
      {"Host: local%68ost\r\n", false},
      {"Host: [::1\r\n", false},
      {"Host: [evil.test]\r\n", false},
      {"Host: [::1]evil\r\n", false},
      {"Host: localhost\r\nhost: evil.test\r\n", false},
      {"Host: localhost\r\nHOST: localhost\r\n", false},
      {"Host: localhost\r\nOrigin: http://localhost\r\norigin: https://evil.test\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    RawConnection client(server.port());
    client.send("GET /x HTTP/1.1\r\n" + c.fields + "connection: close\r\n\r\n");
    const std::string reply = client.read_all();
    if (c.served) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    } else {
      EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
      EXPECT_NE(reply.find("Invalid HTTP request received."), std::string::npos);
    }
  }
}

TEST(Server, RunsStartUpBeforeBindingAndReportsABindFailure) {
  std::atomic<bool> started{false};
  std::atomic<bool> listening_after_start{false};
  ServerOptions options;
  options.startup = [&]() -> Task<void> {
    co_await sleep_for(100ms);
    started = true;
  };
  options.on_listening = [&](std::uint16_t) { listening_after_start = started.load(); };
  std::atomic<bool> shut_down{false};
  options.shutdown = [&]() -> Task<void> {
    shut_down = true;
    co_return;
  };
  RunningServer first(echo, options);
  EXPECT_TRUE(listening_after_start);

  // A second server on the same port cannot bind: one error line, the
  // shut-down hook runs, status 1.
  std::ostringstream log;
  EventLoop loop;
  ServerOptions taken;
  taken.port = first.port();
  taken.handle_signals = false;
  taken.log = &log;
  std::atomic<bool> second_shut_down{false};
  taken.shutdown = [&]() -> Task<void> {
    second_shut_down = true;
    co_return;
  };
  Server second(loop, echo, taken);
  EXPECT_EQ(second.run(), 1);
  EXPECT_TRUE(second_shut_down);
  const std::string expected = "error while attempting to bind on address ('127.0.0.1', " +
                               std::to_string(first.port()) + "): address already in use";
  EXPECT_NE(log.str().find(expected), std::string::npos) << log.str();
  EXPECT_EQ(first.stop(), 0);
  EXPECT_TRUE(shut_down);
}

TEST(Server, AFailedStartUpEndsWithStatusThreeWithoutListening) {
  std::ostringstream log;
  EventLoop loop;
  ServerOptions options;
  options.port = 0;
  options.handle_signals = false;
  options.log = &log;
  bool listened = false;
  options.on_listening = [&](std::uint16_t) { listened = true; };
  options.startup = []() -> Task<void> {
    throw std::runtime_error("store unreachable");
    co_return;
  };
  Server server(loop, echo, options);
  EXPECT_EQ(server.run(), 3);
  EXPECT_FALSE(listened);
  EXPECT_NE(log.str().find("store unreachable"), std::string::npos);
  EXPECT_NE(log.str().find("Application startup failed. Exiting."), std::string::npos);
}

TEST(Server, StoppingLetsShortRequestsFinishAndCancelsLongOnes) {
  std::atomic<bool> drained{false};
  std::atomic<bool> long_cancelled{false};
  std::atomic<bool> shut_down_after_cancel{false};
  ServerOptions options;
  options.graceful_timeout = 700ms;
  options.on_drain = [&] { drained = true; };
  options.shutdown = [&]() -> Task<void> {
    shut_down_after_cancel = long_cancelled.load();
    co_return;
  };
  auto server = std::make_unique<RunningServer>(
      [&](Request& request) -> Task<Response> {
        if (request.path == "/short") {
          co_await sleep_for(300ms);
          co_return Response::text(200, "short done");
        }
        try {
          co_await sleep_for(30s);
        } catch (...) {
          long_cancelled = true;
          throw;
        }
        co_return Response::text(200, "long done");
      },
      options);
  RawConnection short_client(server->port());
  RawConnection long_client(server->port());
  RawConnection idle_client(server->port());
  short_client.send(get_request("/short"));
  long_client.send(get_request("/long"));
  std::this_thread::sleep_for(50ms);
  const auto stop_started = std::chrono::steady_clock::now();
  std::thread stopper([&] { EXPECT_EQ(server->stop(), 0); });
  std::string short_reply = short_client.read_all();
  EXPECT_NE(short_reply.find("short done"), std::string::npos);
  EXPECT_NE(short_reply.find("connection: close"), std::string::npos);
  EXPECT_TRUE(idle_client.peer_closed());
  EXPECT_EQ(long_client.read_all(), "");
  stopper.join();
  const auto took = std::chrono::steady_clock::now() - stop_started;
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(drained);
  EXPECT_TRUE(shut_down_after_cancel);
  RawConnection late(server->port());
  EXPECT_FALSE(late.connected());
}

TEST(Server, RefusesMalformedStalledAndOversizedHeadsWithoutBlocking) {
  ServerOptions options;
  options.head_timeout = 300ms;
  options.header_limit = 8 * 1024;
  RunningServer server(echo, options);

  RawConnection garbage(server.port());
  garbage.send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.read_all().rfind("HTTP/1.1 400 Bad Request", 0), 0u);

  RawConnection huge(server.port());
  huge.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge.read_all().rfind("HTTP/1.1 431", 0), 0u);

  const auto started = std::chrono::steady_clock::now();
  RawConnection slow(server.port());
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(slow.peer_closed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  RawConnection odd(server.port());
  odd.send("BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body_json(odd.read_until("}")).at("method").as_string(), "BREW");

  for (int i = 0; i < 300; ++i) RawConnection dropped(server.port());
  // The count only rises as the server accepts, so it may read low before
  // the last dropped connection is taken. The listen queue is first in,
  // first out: once a later connection is answered, every dropped one has
  // been accepted.
  {
    RawConnection probe(server.port());
    probe.send(get_request("/probe"));
    EXPECT_EQ(body_json(probe.read_until("}")).at("path").as_string(), "/probe");
  }
  test_support::wait_until([&] { return server.server().connections() <= 1; }, 60s);
  EXPECT_LE(server.server().connections(), 1u);  // only `odd` may still be open
  RawConnection after(server.port());
  after.send(get_request("/still"));
  EXPECT_EQ(body_json(after.read_until("}")).at("path").as_string(), "/still");
}

// One masked client frame.
std::string client_frame(std::string_view payload) {
  std::string frame = {'\x81', static_cast<char>(0x80 | payload.size()), 1, 2, 3, 4};
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ "\x01\x02\x03\x04"[i % 4]));
  return frame;
}

const char* kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST(Server, AcceptsAndRefusesWebSocketHandshakes) {
  RunningServer server([](Request& request) -> Task<Response> {
    if (!request.is_websocket()) co_return Response::text(200, "plain");
    if (request.headers.get("x-refuse") == "1") co_return Response::websocket_refusal();
    request.websocket->accept_filters.push_back([](Headers& headers) { headers.add("x-filtered", "yes"); });
    Headers extra;
    extra.add("x-accepted", "1");
    co_await request.websocket->accept(extra);
    auto message = co_await request.websocket->receive();
    WebSocketMessage reply;
    reply.data = "echo:" + message.value().data;
    co_await request.websocket->send(reply);
    co_await request.websocket->close(1000);
    co_return Response{};
  });
  RawConnection client(server.port());
  client.send(kUpgrade);
  std::string head = client.read_until("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  EXPECT_NE(head.find("x-accepted: 1"), std::string::npos);
  EXPECT_NE(head.find("x-filtered: yes"), std::string::npos);
  client.send(client_frame("hi"));
  EXPECT_EQ(client.read_until("echo:hi"), std::string("\x81\x07") + "echo:hi");

  RawConnection refused(server.port());
  std::string refusal = kUpgrade;
  refusal.insert(refusal.size() - 2, "x-refuse: 1\r\n");
  refused.send(refusal);
  EXPECT_EQ(refused.read_all().rfind("HTTP/1.1 403 Forbidden", 0), 0u);
}

// The idle hook runs once the server has been without connections for a
// while after serving some, and not again until others have come and gone.
TEST(Server, RunsItsIdleHookOnceAfterTheLastConnectionCloses) {
  std::atomic<int> idle{0};
  ServerOptions options;
  options.idle_after = 50ms;
  options.on_idle = [&] { ++idle; };
  RunningServer server([](Request&) -> Task<Response> { co_return Response::text(200, "hello"); }, options);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(idle.load(), 0);  // nothing served yet
  {
    RawConnection client(server.port());
    client.send(get_request("/"));
    client.read_until("hello");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(idle.load(), 0);  // a connection is still open
  }
  ASSERT_TRUE(test_support::wait_until([&] { return idle.load() == 1; }, 60s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(idle.load(), 1);
  {
    RawConnection client(server.port());
    client.send(get_request("/"));
    client.read_until("hello");
  }
  ASSERT_TRUE(test_support::wait_until([&] { return idle.load() == 2; }, 60s));
  // The default hands freed memory back; it is safe at any time.
  EXPECT_NO_THROW(brindlecoast::net::release_free_memory());
}

}  // namespace
