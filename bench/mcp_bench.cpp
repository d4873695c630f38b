// bench-deps: pelmora_mcp pelmora_router
// The stdio evidence server's costs over the codec it serves:
// - decode_evidence of an envelope of about 1 KB, called through the whole
//   stdio transport (a request line written to the server's input pipe, the
//   answer line read back) against the codec's own decode of the same
//   envelope (strict_loads, decode): the difference is what stdio adds;
// - compress_evidence of 1,000,000 bytes (the tool: binding, encode_text,
//   both token estimates and the call result with its dumps text) against
//   encode_text alone, and encode_text with the two estimates.
// Each reports the median of its iterations as "p50_us".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "brindlecoast/service/mcp.hpp"
#include "brindlecoast/standalone/codec.hpp"

namespace {

using brindlecoast::core::Json;
namespace core = brindlecoast::core;
namespace codec = brindlecoast::standalone::codec;
namespace mcp = brindlecoast::service::mcp;
namespace mcp_core = brindlecoast::service::mcp_core;
namespace net = brindlecoast::net;
using Clock = std::chrono::steady_clock;

std::string sample(std::size_t size, const char* name = "build_log.txt") {
  const std::string all = bench_support::read_sample(bench_support::data_dir("tool_outputs") / name);
  std::string out;
  while (out.size() < size) out += all;
  out.resize(size);
  return out;
}

// An envelope whose JSON text is about 1 KB: search results of one file,
// which the codec groups by path.
std::string envelope_1k() {
  std::string lines;
  for (int line = 1; line < 400; ++line) {
    lines += "src/brindlecoast/service/storage/store.cpp:" + std::to_string(line * 7) + ":  auto row = tx.query(" +
             std::to_string(line) + ");\n";
    codec::Encoded encoded = codec::encode_text(lines);
    if (encoded.kind && encoded.text.size() >= 1000) return encoded.text;
  }
  throw std::runtime_error("no text packs into an envelope of 1 KB");
}

void report_median(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
}

void BM_DecodeEvidence1KB_Codec(benchmark::State& state) {
  const std::string envelope = envelope_1k();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    Json decoded = codec::decode(codec::strict_loads(envelope));
    std::string text = decoded.is_string() ? decoded.as_string() : codec::dumps(decoded);
    benchmark::DoNotOptimize(text);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetLabel(std::to_string(envelope.size()) + " B envelope");
  report_median(state, micros);
}
BENCHMARK(BM_DecodeEvidence1KB_Codec);

void BM_DecodeEvidence1KB_Stdio(benchmark::State& state) {
  const std::string envelope = envelope_1k();
  auto server = mcp::evidence_server(std::nullopt);
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread serving([&] {
    mcp_core::serve_stdio(*server, mcp_core::StdioOptions{.input = in[0], .output = out[1], .handle_signals = false});
  });
  const std::string request =
      codec::dumps(Json::object({{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "tools/call"},
                                 {"params", Json::object({{"name", "decode_evidence"},
                                                          {"arguments", Json::object({{"envelope", Json(envelope)}})}})}})) +
      "\n";
  std::string pending;
  char buffer[1 << 16];
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::write(in[1], request.data() + sent, request.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    while (pending.find('\n') == std::string::npos) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    pending.erase(0, pending.find('\n') + 1);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(in[1]);
  serving.join();
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
  report_median(state, micros);
}
BENCHMARK(BM_DecodeEvidence1KB_Stdio);

void BM_Compress1MB_EncodeText(benchmark::State& state) {
  const std::string text = sample(1000000);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    codec::Encoded encoded = codec::encode_text(text);
    benchmark::DoNotOptimize(encoded);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_median(state, micros);
}
BENCHMARK(BM_Compress1MB_EncodeText)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_Compress1MB_Counted(benchmark::State& state) {
  const std::string text = sample(1000000);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    codec::TokenScope scope;
    codec::Encoded encoded = codec::encode_text(text);
    std::size_t a = codec::tokens(text);
    std::size_t b = codec::tokens(encoded.text);
    benchmark::DoNotOptimize(a + b);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    state.SetLabel(std::to_string(encoded.text.size()) + " B packed, " + (encoded.kind ? *encoded.kind : "none"));
  }
  report_median(state, micros);
}
BENCHMARK(BM_Compress1MB_Counted)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_Compress1MB_Tool(benchmark::State& state) {
  const std::string text = sample(1000000);
  auto server = mcp::evidence_server(std::nullopt);
  const Json params = Json::object({{"name", "compress_evidence"}, {"arguments", Json::object({{"text", Json(text)}})}});
  net::EventLoop loop(1);
  std::vector<double> micros;
  for (auto _ : state) {
    // The transport hands the call its message; the copy is not the tool's.
    state.PauseTiming();
    Json message = params;
    state.ResumeTiming();
    const auto start = Clock::now();
    Json result;
    loop.run([&]() -> net::Task<void> { result = co_await server->call(std::move(message), nullptr); }());
    benchmark::DoNotOptimize(result);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_median(state, micros);
}
BENCHMARK(BM_Compress1MB_Tool)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
