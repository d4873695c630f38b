// bench-deps: pelmora_server pelmora_sdk pelmora_durable pelmora_net
// The remote MCP server at /mcp/ of a local proxy (SQLite store, durable
// state on), and the SDK and relay in front of services on loopback:
// - tools/list on 64 kept-alive connections at once, against GET /health on
//   the same connections (what the MCP path costs over the proxy's own
//   smallest route);
// - expand_code of 256 stored handles in one call;
// - the SDK's recovery of a 4,000,000-byte original from a scripted
//   originals service (62 requests);
// - tools/call of compress_evidence through the stdio relay
//   (build/service/pelmora-relay) against the same call posted straight to
//   /mcp/ on a kept-alive connection: the difference is what the relay adds.
// Each reports the median of its iterations ("p50_us", or "p50_ms").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/sdk.hpp"
#include "served_app.hpp"

namespace {

using brindlecoast::core::Json;
namespace core = brindlecoast::core;
namespace bench = brindlecoast::bench;
namespace fs = std::filesystem;
namespace net = brindlecoast::net;
namespace sdk = brindlecoast::service::sdk;
namespace server = brindlecoast::standalone::server;
using Clock = std::chrono::steady_clock;

// Times round trips from the client's side. Each benchmark sets up a server on loopback, takes one
// steady-clock sample per iteration and hands the samples to report_median, so setup stays out of
// the reported figure. Exchange speaks HTTP over a socket and RelayProcess speaks lines over
// pipes; both keep surplus bytes in a buffer and expect replies to be read in the order the
// requests went out. Connections and the child process are declared after the server they use, so
// they are torn down before it.
double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Reorders the caller's vector, since nth_element only places the middle element. With four
// samples it picks index 2, the third smallest. The scale must match the counter's name: 1000
// turns microseconds into milliseconds. No samples means no counter.
void report_median(benchmark::State& state, std::vector<double>& micros, const char* name = "p50_us",
                   double scale = 1) {
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters[name] = micros[micros.size() / 2] / scale;
}

// The proxy with the remote MCP server, its store in a scratch folder.
std::unique_ptr<bench::ServedApp> remote_proxy(const std::function<void(server::Application&)>& prepare = {}) {
  // The process id keeps concurrent runs apart, while repeated calls within one process use the
  // same path.
  const fs::path folder = fs::temp_directory_path() / ("pelmora-mcp-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  brindlecoast::service::config::Config c;
  c.database_url = "sqlite:///" + (folder / "s.db").string();
  c.optimize = false;
  c.optimizer_workers = 0;
  c.optimizer_warmup_ms = 0;
  c.mcp_enabled = true;
  c.durable_state_enabled = true;
  c.max_inflight = 256;
  c.encryption_key = core::base64url_encode(std::string(32, 'b'), true);
  std::unique_ptr<server::Application> app = server::create_app(c);
  // The limits are set far above what the loops can reach, so that throttling does not shape the
  // timings: 100,000,000 requests a minute is about 1.67 million a second.
  app->context().store().update_policy(
      "local", Json::object({{"requests_per_minute", 100000000}, {"tokens_per_minute", 2000000000},
                             {"max_inflight", 1024}, {"code_elision_enabled", true}}));
  // Runs while this function still owns the application, so data can be put in its store before
  // the server is handed over.
  if (prepare) prepare(*app);
  return std::make_unique<bench::ServedApp>(std::move(app), bench::patient_options(), folder);
}

// A kept-alive connection that reads replies framed by content-length.
class Exchange {
 public:
  // If this throws, the destructor does not run, which is right because there is no descriptor to
  // close.
  explicit Exchange(std::uint16_t port) : fd_(bench::connect_loopback(port)) {
    if (fd_ < 0) throw std::runtime_error("cannot connect");
  }
  ~Exchange() { ::close(fd_); }
  // The object owns its descriptor; a copy would close it a second time.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // HTTP/1.1 connections persist by default, so no connection header is needed. The length counts
  // the body's bytes, which tells the server where the next request begins.
  void post(const std::string& path, const std::string& body) {
    put("POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\ncontent-length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  void get(const std::string& path) { put("GET " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"); }

  // The next reply's body.
  std::string reply() {
    // One receive may end inside the head or already hold the whole reply, so both loops test the
    // buffer before asking for more.
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = buffer_.substr(0, end);
    // Header names are case-insensitive, so a lowered copy is searched and the buffer itself stays
    // as received. The cast matters because tolower is undefined for negative char values.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = head.find("content-length: ");
    if (at == std::string::npos) throw std::runtime_error("a reply without content-length");
    // "content-length: " is 16 characters long, and stoul stops at the carriage return after the
    // digits.
    const std::size_t length = std::stoul(head.substr(at + 16));
    while (buffer_.size() < end + 4 + length) fill();
    // The 4 skips the blank line's "\r\n\r\n". With the head ending at 100 and a length of 20, the
    // body is bytes 104 to 123 and 124 bytes are erased; anything after them belongs to the next
    // reply.
    std::string body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return body;
  }

 private:
  // send may accept only part of the text, hence the loop. MSG_NOSIGNAL makes a closed peer an
  // error return, and so an exception, instead of a SIGPIPE that would end the process.
  void put(const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }
  // Blocks until some bytes arrive. A result of 0 means the peer closed; throwing on it keeps the
  // loops in reply() from spinning.
  void fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  int fd_;
  std::string buffer_;
};

// The id can be fixed at 1 because callers have at most one request outstanding on a connection or
// pipe.
std::string rpc(const std::string& method, const Json& params) {
  return core::dumps(Json::object({{"jsonrpc", "2.0"}, {"id", 1}, {"method", Json(method)}, {"params", params}}));
}

// One round on every connection: all requests out, then every reply in.
void BM_ToolsList64Connections(benchmark::State& state) {
  const bool mcp = state.range(0) == 1;
  auto proxy = remote_proxy();
  std::vector<std::unique_ptr<Exchange>> connections;
  for (int i = 0; i < 64; ++i) connections.push_back(std::make_unique<Exchange>(proxy->port()));
  const std::string list = rpc("tools/list", Json::object());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Sending on all 64 before reading any reply is what makes the requests overlap; reading
    // inside this loop would serialise them.
    for (auto& connection : connections) {
      if (mcp) {
        connection->post("/mcp/", list);
      } else {
        connection->get("/health");
      }
    }
    for (auto& connection : connections) benchmark::DoNotOptimize(connection->reply());
    // This is a share of the round, not one request's latency: a round of 6,400 microseconds
    // counts as 100 per request.
    micros.push_back(micros_since(start) / 64);
  }
  state.SetLabel(mcp ? "tools/list at /mcp/" : "GET /health");
  report_median(state, micros, "per_request_us");
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_ToolsList64Connections)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

void BM_ExpandCode256Handles(benchmark::State& state) {
  brindlecoast::service::durable::Elisions table;
  Json handles = Json::array();
  for (int i = 0; i < 256; ++i) {
    // Handles run from "h100000" to "h100255", all seven characters long, so each entry has about
    // the same size.
    const std::string handle = "h" + std::to_string(100000 + i);
    std::string body;
    for (int line = 0; line < 20; ++line) body += "    value_" + std::to_string(line) + " = compute(" + handle + ")\n";
    table.emplace_back(handle, body);
    handles.as_array().emplace_back(handle);
  }
  // The table is captured by reference, which is fine because the callback runs before
  // remote_proxy returns.
  auto proxy = remote_proxy([&table](server::Application& app) {
    brindlecoast::service::durable::of(app.context().store()).store_elisions("local", table);
  });
  Exchange connection(proxy->port());
  const std::string call =
      rpc("tools/call", Json::object({{"name", "expand_code"}, {"arguments", Json::object({{"handles", handles}})}}));
  connection.post("/mcp/", call);
  // An untimed first call proves that all handles resolve; otherwise the loop would time a reply
  // with entries absent. The text match depends on the reply being written without spaces.
  if (connection.reply().find("\"missing\":[]") == std::string::npos) {
    state.SkipWithError("not every handle was found");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    connection.post("/mcp/", call);
    benchmark::DoNotOptimize(connection.reply());
    micros.push_back(micros_since(start));
  }
  report_median(state, micros, "p50_ms", 1000);
}
BENCHMARK(BM_ExpandCode256Handles)->UseRealTime()->MinTime(2.0);

// A scripted originals service serving a 4,000,000-byte original in full
// chunks.
class Originals {
 public:
  // Because 131 is odd, any 256 consecutive bytes contain every byte value once; the first are 7,
  // 138 and 13. The digest is taken after filling and before the server starts, as the handler
  // reads both.
  Originals() : original_(sdk::kMaxOriginal, '\0') {
    for (std::size_t i = 0; i < original_.size(); ++i) original_[i] = static_cast<char>((i * 131 + 7) % 256);
    digest_ = core::sha256_hex(original_);
    server_ = std::make_unique<bench::LoopbackServer>([this](net::Request& request) -> net::Task<net::Response> {
      const std::size_t at = std::stoul(request.query.substr(request.query.find("start=") + 6));
      // The min keeps substr from throwing when start lies past the end; the chunk is then empty.
      const std::string chunk = original_.substr(std::min(at, original_.size()), sdk::kMaxChunk);
      // Also sent as next_start, even for the last chunk, where it equals original_bytes.
      const auto end = static_cast<std::int64_t>(at + chunk.size());
      co_return net::Response::json(
          200, Json::object({{"data_base64", Json(core::base64_encode(chunk))},
                             {"sha256", Json(digest_)},
                             {"original_bytes", Json(static_cast<std::int64_t>(original_.size()))},
                             {"start", Json(static_cast<std::int64_t>(at))},
                             {"end", Json(end)},
                             {"next_start", Json(end)}}));
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // The handler looks only at start in the query, so the handle selects nothing here; the digest
  // and size describe the real bytes.
  Json record() const {
    return Json::object({{"handle", Json("pmo_" + std::string(43, 'A'))},
                         {"sha256", Json(digest_)},
                         {"bytes", Json(static_cast<std::int64_t>(original_.size()))}});
  }
  const std::string& original() const { return original_; }

 private:
  std::string original_;
  std::string digest_;
  // Declared last so that it is destroyed first, before the strings its handler reads.
  std::unique_ptr<bench::LoopbackServer> server_;
};

void BM_SdkRecover4MB(benchmark::State& state) {
  Originals service;
  sdk::PelmoraClient client(service.url());
  const Json record = service.record();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::string recovered = client.recover_bytes(record);
    micros.push_back(micros_since(start));
    // Checked after the sample is taken, so the comparison is not timed. Only the length is
    // compared here.
    if (recovered.size() != service.original().size()) state.SkipWithError("short recovery");
  }
  report_median(state, micros, "p50_ms", 1000);
}
BENCHMARK(BM_SdkRecover4MB)->UseRealTime()->MinTime(3.0);

// The relay as a child process on two pipes.
class RelayProcess {
 public:
  // The parent writes to in[1] and reads from out[0]; the child gets the other ends as its
  // standard input and output. If exec fails, the child leaves through _exit, which skips the exit
  // handlers copied from the parent, and the next ask() fails.
  RelayProcess(const std::string& program, const std::string& url) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("PELMORA_API_KEY", "local", 1);
      ::execl(program.c_str(), program.c_str(), "--url", url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the relay's input comes first: waiting before that would hang if the relay runs until
  // its input ends. Its output stays open until it has exited, so late writes still have a reader.
  ~RelayProcess() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }
  // Sends one line and waits for one line back, so the message itself must not contain a newline.
  // A short write is treated as an error, not resumed.
  std::string ask(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
    std::size_t end;
    while ((end = buffer_.find('\n')) == std::string::npos) {
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the relay ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string answer = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return answer;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

void BM_CompressEvidenceCall(benchmark::State& state) {
  const bool relayed = state.range(0) == 1;
  auto proxy = remote_proxy();
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy->port());
  const std::string call =
      rpc("tools/call",
          Json::object({{"name", "compress_evidence"}, {"arguments", Json::object({{"text", "a short text"}})}}));
  std::vector<double> micros;
  if (relayed) {
    // This build's relay, beside the benchmark's folder.
    const fs::path relay_program = fs::canonical("/proc/self/exe").parent_path().parent_path() / "service" / "pelmora-relay";
    RelayProcess relay(relay_program.string(), url);
    // Waiting for this answer keeps process start-up and the handshake out of the first sample.
    relay.ask(rpc("initialize", Json::object({{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                                               {"clientInfo", Json::object({{"name", "b"}, {"version", "1"}})}})));
    for (auto _ : state) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(relay.ask(call));
      micros.push_back(micros_since(start));
    }
  } else {
    // Posts the same call text as the relayed case, so both cases ask the proxy for the same work.
    Exchange connection(proxy->port());
    for (auto _ : state) {
      const auto start = Clock::now();
      connection.post("/mcp/", call);
      benchmark::DoNotOptimize(connection.reply());
      micros.push_back(micros_since(start));
    }
  }
  state.SetLabel(relayed ? "through the relay" : "straight to /mcp/");
  report_median(state, micros);
}
BENCHMARK(BM_CompressEvidenceCall)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

}  // namespace
