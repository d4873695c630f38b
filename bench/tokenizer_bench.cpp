// bench-deps: pelmora_codec
// The token estimate `tokens` on one thread, and the pre-tokenizer alone
// (Pieces/, BlockPieces/): real texts of four kinds at
// 4 KB, 64 KB and 1 MB, and pathological inputs of 1 MB.
//
// Texts: source code (this repository's src/brindlecoast/core), logs, JSON
// bodies and prose (the samples under bench/data/ and docs/), each kind
// concatenated in a fixed order, repeated up to the size and cut there at a
// character boundary. With
// PELMORA_TOKENIZER_CORPUS_DUMP=<folder> the benchmark first writes every text
// it measures to <folder>/<name>.txt, so that bench/tokenizer_compare.sh can
// give the reference encoder exactly the same inputs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "brindlecoast/service/tokenizer/split.hpp"
#include "brindlecoast/service/tokenizer/split_block.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;

namespace {

// The files of `folder` (recursively) with one of `extensions` and at most
// `max_size` bytes, sorted by path.
std::vector<fs::path> files_in(const fs::path& folder, const std::vector<std::string>& extensions,
                               std::uintmax_t max_size) {
  std::vector<fs::path> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.file_size() > max_size) continue;
    if (std::find(extensions.begin(), extensions.end(), entry.path().extension().string()) == extensions.end()) {
      continue;
    }
    out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Concatenates the files, repeating them in order until `size` bytes, cut at a
// character boundary.
std::string assemble(const std::vector<fs::path>& files, std::size_t size) {
  std::string all;
  for (const auto& f : files) all += bench_support::read_file(f);
  if (all.empty()) return all;
  std::string out;
  while (out.size() < size) out += all;
  std::size_t cut = size;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

std::vector<std::pair<std::string, std::string>> real_texts() {
  const fs::path root = bench_support::source_root();
  const fs::path data = root / "bench/data";
  const std::vector<std::pair<std::string, std::vector<fs::path>>> kinds = {
      {"code", files_in(root / "src/brindlecoast/core", {".cpp", ".hpp"}, 64 * 1024)},
      {"log", {data / "tool_outputs/build_log.txt", data / "tool_outputs/test_log.txt"}},
      {"json",
       {data / "json/request.json", data / "tool_outputs/api_reply.json", data / "json/issues.json",
        data / "json/registry.json", data / "json/config.json"}},
      {"prose", [&] {
         std::vector<fs::path> files = {data / "tool_outputs/prose_pydoc.txt"};
         for (const auto& f : files_in(root / "docs", {".md"}, 1 << 20)) files.push_back(f);
         return files;
       }()},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [kind, files] : kinds) {
    for (const auto& [label, size] : {std::pair<const char*, std::size_t>{"4k", 4096},
                                      {"64k", 65536},
                                      {"1m", 1 << 20}}) {
      std::string text = assemble(files, size);
      if (!text.empty()) out.emplace_back(kind + "_" + label, std::move(text));
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> pathological_texts() {
  constexpr std::size_t kSize = 1 << 20;
  std::vector<std::pair<std::string, std::string>> out;
  std::mt19937 rng(1);
  std::string letters;
  std::uniform_int_distribution<int> letter('a', 'z');
  while (letters.size() < kSize) letters.push_back(static_cast<char>(letter(rng)));
  out.emplace_back("path_letters_no_space", letters);
  static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string blob;
  std::uniform_int_distribution<int> b64(0, 63);
  while (blob.size() < kSize) blob.push_back(kBase64[b64(rng)]);
  out.emplace_back("path_base64_no_space", blob);
  out.emplace_back("path_one_char", std::string(kSize, 'a'));
  out.emplace_back("path_digits", std::string(kSize, '7'));
  out.emplace_back("path_spaces", std::string(kSize, ' '));
  out.emplace_back("path_newlines", std::string(kSize, '\n'));
  std::string cjk;
  while (cjk.size() + 3 <= kSize) cjk += "語";
  out.emplace_back("path_cjk", cjk);
  return out;
}

// The pre-tokenizer alone: the pieces of the text, with the character
// scanner and with the block scanner that counting uses.
template <class Scanner>
void pieces(benchmark::State& state, const std::string& text) {
  std::size_t count = 0;
  for (auto _ : state) {
    Scanner scanner(text);
    count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i = scanner.next(i);
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["pieces"] = static_cast<double>(count);
}

void measure(benchmark::State& state, const std::string& text) {
  std::size_t count = 0;
  for (auto _ : state) {
    count = brindlecoast::standalone::codec::tokens(text);
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["tokens"] = static_cast<double>(count);
  state.counters["bytes"] = static_cast<double>(text.size());
}

[[maybe_unused]] const bool registered = [] {
  auto texts = real_texts();
  for (auto& t : pathological_texts()) texts.push_back(std::move(t));
  if (const char* dump = std::getenv("PELMORA_TOKENIZER_CORPUS_DUMP")) {
    fs::create_directories(dump);
    for (const auto& [name, text] : texts) {
      std::ofstream out(fs::path(dump) / (name + ".txt"), std::ios::binary);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
  }
  namespace split = brindlecoast::service::tokenizer::split;
  for (auto& [name, text] : texts) {
    benchmark::RegisterBenchmark(("Pieces/" + name).c_str(), [t = text](benchmark::State& state) {
      pieces<split::Scanner>(state, t);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BlockPieces/" + name).c_str(), [t = text](benchmark::State& state) {
      pieces<split::BlockScanner>(state, t);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Tokens/" + name).c_str(), [t = std::move(text)](benchmark::State& state) {
      measure(state, t);
    })->Unit(benchmark::kMicrosecond);
  }
  // The first call builds the encoding; keep that out of the measurements.
  brindlecoast::standalone::codec::tokens("warm up");
  return true;
}();

}  // namespace
