// bench-deps: pelmora_server pelmora_net
// The server-side expansion loop's own time per round, beyond the
// upstream's: a request answered in one round, and one whose first reply
// asks for an elided body (recovered from the durable store, a 4 KB text)
// so that a second round follows. The difference between the two, less one
// upstream request made directly, is what a round costs the proxy.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/server.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "served_app.hpp"
#include "brindlecoast/standalone/server/upstream.hpp"

namespace {

using namespace brindlecoast;
using core::Json;
using Clock = std::chrono::steady_clock;

// Whole lines are added until the text has at least 4096 bytes, so it overshoots by less than one
// line. The 21-byte header plus the lines for i = 0 to 126 come to 4119 bytes. Nothing in it
// varies between runs, so its handle does not either.
std::string elided_text() {
  std::string text = "def compute(values):\n";
  for (int i = 0; text.size() < 4096; ++i) text += "    total_" + std::to_string(i) + " = sum(values) * " + std::to_string(i) + "\n";
  return text;
}

// The first 24 hex digits of the text's digest. The store and the upstream's reply must use the
// same handle, or the second round would ask for a body that was not stored.
std::string handle_of(const std::string& text) { return core::sha256_hex(text).substr(0, 24); }

std::string text_reply() {
  return R"({"id":"msg","type":"message","role":"assistant","content":[{"type":"text","text":"done"}],)"
         R"("stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":1}})";
}

// The handle is spliced into the JSON unescaped, which holds because it consists of hex digits
// only.
std::string call_reply(const std::string& handle) {
  return R"({"id":"msg","type":"message","role":"assistant","content":[{"type":"tool_use","id":"call_1",)"
         R"("name":"pelmora_expand_code","input":{"handles":[")" +
         handle + R"("]}}],"stop_reason":"tool_use","usage":{"input_tokens":5,"output_tokens":1}})";
}

// A provider on loopback: under /calls/ the first reply asks for the
// elided body, the answer to it (a tool result) gets text; elsewhere text.
class Upstream {
 public:
  // The handler captures `this`, so the object must stay at one address while it serves.
  explicit Upstream(std::string handle)
      : handle_(std::move(handle)),
        server_([this](net::Request& request) -> net::Task<net::Response> { return answer(request); },
                bench::patient_options()) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  net::Task<net::Response> answer(net::Request& request) {
    const std::string body = co_await request.read_body();
    // No state is kept between requests: the body alone tells the rounds apart. The client's
    // request holds no "tool_result" and gets the call; the follow-up carrying the expanded body
    // does, and gets text, which ends the loop after two rounds.
    const bool asks = request.path.starts_with("/calls/") && body.find("tool_result") == std::string::npos;
    co_return net::Response::text(200, asks ? call_reply(handle_) : text_reply(), "application/json");
  }

  // Declared before server_, so that it exists before the handler can run and is destroyed after
  // the server.
  std::string handle_;
  bench::LoopbackServer server_;
};

// The application whose catch-all route admits the request and runs the
// loop for it (as the provider route does for a request marked for it).
class Proxy {
 public:
  Proxy(const Upstream& upstream, const std::string& handle, const std::string& text) {
    // The process id in the name keeps runs at the same time from sharing one SQLite file.
    auto folder = std::filesystem::temp_directory_path() / ("pelmora-loop-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    service::config::Config config;
    config.anthropic_url = "http://127.0.0.1:" + std::to_string(upstream.port());
    config.optimize = false;
    config.optimizer_workers = 0;
    config.optimizer_warmup_ms = 0;
    config.durable_state_enabled = true;
    config.encryption_key = core::base64url_encode(std::string(32, 'k'), true);
    config.database_url = "sqlite:///" + (folder / "local.sqlite").string();
    auto made = standalone::server::create_app(config);
    auto* app = made.get();
    // The per-minute limits lie far above the 1050 requests one run sends through the proxy (50 to
    // warm up, then 10 times 100), so that throttling does not enter the timings.
    app->context().store().create_tenant("t", Json(core::JsonObject{{"requests_per_minute", 100000000},
                                                       {"tokens_per_minute", 2000000000},
                                                       {"max_inflight", 64},
                                                       {"code_elision_enabled", true}}));
    // Stored under the tenant the handler below loads, and before any request can ask for it.
    brindlecoast::service::durable::of(app->context().store()).store_elisions("t", {{handle, text}});
    // The raw pointer stays good after `made` is moved below: the move hands over ownership and
    // leaves the application where it is.
    app->set_proxy([app](net::Request& request) -> net::Task<net::Response> {
      namespace server = standalone::server;
      const service::storage::TenantRecord tenant = app->context().store().tenant("t");
      const std::string id = core::uuid4();
      app->context().store().admit("t", id, "anthropic", "m", 10, std::nullopt);
      const Json body = core::loads(co_await request.read_body());
      const std::string uri = server::target(app->context().settings(), request.path, request.headers);
      const net::Headers headers = server::forward_headers(request.headers);
      const std::optional<Json> prices;
      const std::string model = "m";
      const std::string scope(64, 'a');
      const core::JsonArray changes;
      const std::optional<std::string> key;
      // The arguments are named locals of this coroutine, so they live in its frame until the
      // awaited loop has finished, whatever references the call keeps to them.
      server::ExpandRequest call{request, uri,    headers, body, brindlecoast::service::dialect::Provider::anthropic,
                                 model,   prices, scope,   tenant, id, changes, 0.0, key, 1, std::nullopt};
      std::optional<net::Response> reply = co_await server::run_expand_loop(server::RequestContext(*app), call);
      // A declined request becomes a 500, which ends the batch in timed() and shows as a lower
      // sample count.
      if (!reply) co_return net::Response::text(500, "declined");
      co_return std::move(*reply);
    });
    served_ = std::make_unique<bench::ServedApp>(std::move(made), bench::patient_options(), folder);
  }
  std::uint16_t port() const { return served_->port(); }

 private:
  std::unique_ptr<bench::ServedApp> served_;
};

// One kept-alive connection: sends a request, reads a content-length reply.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(bench::connect_loopback(port)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The reply's status.
  int exchange(const std::string& request) {
    for (std::size_t sent = 0; sent < request.size();) {
      // send() may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a SIGPIPE that would end the process.
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      sent += static_cast<std::size_t>(n);
    }
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    const std::string head = buffer_.substr(0, end);
    // What was received past the blank line is the start of the body and stays in the buffer.
    buffer_.erase(0, end + 4);
    // The name is matched in lower case with one space after it, 16 characters in all; without a
    // match the body counts as empty.
    const std::size_t at = head.find("content-length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (buffer_.size() < length) {
      if (!fill()) return 0;
    }
    // Takes off this reply's body only, so that the next exchange starts at a status line.
    buffer_.erase(0, length);
    // In "HTTP/1.1 200 OK" the status begins at offset 9.
    return std::stoi(head.substr(9, 3));
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
};

std::string request(const std::string& path) {
  const std::string body =
      R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"what does compute do"}],"tools":[]})";
  return "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nanthropic-version: 2023-06-01\r\n" +
         "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count gives the upper
// middle value: index 250 of 500.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Connects before the first clock reading, so connecting is not timed. The first reply other than
// 200 ends the batch, and the samples taken so far are returned.
std::vector<double> timed(std::uint16_t port, const std::string& text, int count) {
  Connection connection(port);
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const auto started = Clock::now();
    if (connection.exchange(text) != 200) break;
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  return out;
}

void BM_ExpandLoopOwnTimePerRound(benchmark::State& state) {
  const std::string text = elided_text();
  const std::string handle = handle_of(text);
  Upstream upstream(handle);
  Proxy proxy(upstream, handle, text);
  const std::string one = request("/v1/messages");
  // Differs from the other request in its path only, which is what makes the upstream ask for the
  // body.
  const std::string two = request("/calls/v1/messages");
  timed(proxy.port(), two, 50);  // warm
  std::vector<double> direct, rounds1, rounds2;
  for (auto _ : state) {
    // Short batches of the three kinds take turns, so that a slow spell of the machine falls on
    // all of them rather than on one.
    for (int round = 0; round < 10; ++round) {
      auto d = timed(upstream.port(), one, 50);
      auto r1 = timed(proxy.port(), one, 50);
      auto r2 = timed(proxy.port(), two, 50);
      direct.insert(direct.end(), d.begin(), d.end());
      rounds1.insert(rounds1.end(), r1.begin(), r1.end());
      rounds2.insert(rounds2.end(), r2.begin(), r2.end());
    }
  }
  state.counters["direct_p50_us"] = median(direct);
  state.counters["one_round_p50_us"] = median(rounds1);
  state.counters["two_rounds_p50_us"] = median(rounds2);
  // With medians of 100 direct, 250 for one round and 430 for two, the second round adds 180, of
  // which 100 is the upstream's, leaving 80. It is a difference of medians, not a median of
  // differences, so noise can push it below zero.
  state.counters["round_own_p50_us"] = median(rounds2) - median(rounds1) - median(direct);
  // 500 when no batch was cut short.
  state.counters["samples"] = static_cast<double>(rounds2.size());
}
BENCHMARK(BM_ExpandLoopOwnTimePerRound)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
