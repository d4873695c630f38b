// bench-deps: pelmora_codec pelmora_numbered_text pelmora_logs pelmora_compact pelmora_structured pelmora_native
// encode_text and decode on real tool outputs (bench/data/tool_outputs/) of
// 4 KB, 64 KB and 256 KB, and on the largest inputs the text candidates bound.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "bench_support.hpp"

namespace codec = brindlecoast::standalone::codec;

namespace {

const char* const kSamples[] = {"build_log.txt", "test_log.txt", "grep_n.txt", "prose_pydoc.txt", "api_reply.json"};

std::string read_sample(const std::string& name) {
  return bench_support::read_sample(bench_support::data_dir("tool_outputs") / name);
}

// The first `size` bytes of a sample, cut at a line end; a JSON reply is cut
// after a whole record and closed again, so it stays JSON.
std::string sample_prefix(const std::string& name, std::size_t size) {
  const std::string all = read_sample(name);
  if (all.size() <= size) return all;
  if (name.ends_with(".json")) {
    const std::size_t end = all.rfind("\n  },\n", size - 3);
    return all.substr(0, end) + "\n  }\n]\n";
  }
  return all.substr(0, all.rfind('\n', size - 1) + 1);
}

void BM_EncodeText(benchmark::State& state, const char* name) {
  const std::string text = sample_prefix(name, static_cast<std::size_t>(state.range(0)));
  codec::Encoded result;
  for (auto _ : state) {
    result = codec::encode_text(text);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(result.kind ? *result.kind : "unchanged");
  state.counters["before_tokens"] = static_cast<double>(codec::tokens(text));
  state.counters["after_tokens"] = static_cast<double>(codec::tokens(result.text));
}

// Decodes the envelope that encode_text chose (its first text candidate when
// it kept the text), throughput counted on the decoded output.
void BM_Decode(benchmark::State& state, const char* name) {
  const std::string text = sample_prefix(name, static_cast<std::size_t>(state.range(0)));
  const codec::Encoded chosen = codec::encode_text(text);
  codec::Json envelope;
  if (chosen.kind && *chosen.kind != "json_minify") {
    envelope = codec::strict_loads(chosen.text);
  } else {
    const auto candidates = codec::text_candidates(text);
    if (candidates.empty()) {
      state.SkipWithError("no envelope for this sample");
      return;
    }
    envelope = codec::Json(candidates.front());
  }
  for (auto _ : state) benchmark::DoNotOptimize(codec::decode(envelope, 4 * static_cast<std::int64_t>(text.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(envelope.at("format").as_string() == codec::JSON_FORMAT
                     ? "json"
                     : envelope.at("encoding").as_string());
}

void register_samples() {
  for (const char* name : kSamples) {
    benchmark::RegisterBenchmark((std::string("EncodeText/") + name).c_str(), BM_EncodeText, name)
        ->Arg(4 << 10)
        ->Arg(16 << 10)
        ->Arg(64 << 10)
        ->Arg(256 << 10)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Decode/") + name).c_str(), BM_Decode, name)
        ->Arg(64 << 10)
        ->Arg(256 << 10)
        ->Unit(benchmark::kMicrosecond);
  }
}

const bool kRegistered = (register_samples(), true);

// The largest inputs the candidates' rules bound: every one must finish well
// under a second.
void BM_Bounds(benchmark::State& state) {
  std::string text;
  switch (state.range(0)) {
    case 0:
      text.assign(262144, '\n');
      state.SetLabel("262,144 line feeds");
      break;
    case 1:
      text.assign(240000, 'x');
      state.SetLabel("one 240,000-character line");
      break;
    case 2:
      for (int i = 0; text.size() < 262144; ++i) text += std::to_string(i % 10) + " " + std::to_string(i) + "\n";
      state.SetLabel("short numbered lines");
      break;
    case 3:
      for (int i = 0; text.size() < 262144; ++i) text += "src/a.py:" + std::to_string(i) + ":\x1b[1mx\x1b[0m. ";
      state.SetLabel("one long line of paths, escapes and sentences");
      break;
    default:
      text.assign(240000, '1');
      state.SetLabel("240,000 digits");
      break;
  }
  for (auto _ : state) benchmark::DoNotOptimize(codec::encode_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Bounds)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
