// bench-deps: pelmora_config_views
// The typed configuration views at the ingestion limit of 4,000,000 bytes:
// ordinary documents (long strings, many small keys up to the node limit),
// one scalar of the whole size, and the refusals (a document past the node
// limit, an alias chain reaching the visit limit, nesting no reader
// follows). Each is built at a quarter, half and the whole of its size, so
// the figures show whether the cost grows linearly.

#include <benchmark/benchmark.h>

#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/config_views.hpp"

namespace {

namespace cv = brindlecoast::service::optimizer::config_views;

constexpr std::size_t kFull = 4000000;

std::size_t bytes_of(const benchmark::State& state) { return kFull / 4 * static_cast<std::size_t>(state.range(0)); }

// Lines from `line(i)` until the text would pass `bytes`.
template <typename Line>
std::string lines(std::size_t bytes, Line line) {
  std::string out;
  for (std::size_t i = 0;; ++i) {
    const std::string next = line(i);
    if (out.size() + next.size() > bytes) return out;
    out += next;
  }
}

std::string filler(std::size_t i, std::size_t n) {
  std::string s;
  while (s.size() < n) s += "lorem ipsum dolor " + std::to_string(i) + " ";
  return s.substr(0, n);
}

// ~30,000 tables of two keys each, one with a long string.
std::string toml_tables(std::size_t bytes) {
  return lines(bytes, [](std::size_t i) {
    return "[service_" + std::to_string(i) + "]\nport = " + std::to_string(1000 + i % 60000) + "\nnote = \"" +
           filler(i, 90) + "\"\n";
  });
}

// Small keys up to 99,000 nodes, then comments to the size.
std::string toml_keys(std::size_t bytes) {
  std::string out = lines(bytes, [](std::size_t i) {
    return i < 99000 ? "k" + std::to_string(i) + " = " + std::to_string(i) + "\n" : std::string(80, '#') + "\n";
  });
  return out;
}

// One array of about 2,000,000 one-digit elements: the most values a text
// of this size holds, all built by the parser before the walk refuses them.
std::string toml_tiny_array(std::size_t bytes) {
  std::string out = "v = [";
  while (out.size() + 3 <= bytes) out += "1,";
  return out + "]\n";
}

std::string toml_one_string(std::size_t bytes) { return "s = '" + std::string(bytes - 7, 'x') + "'\n"; }

std::string toml_over_limit(std::size_t bytes) {
  return lines(bytes, [](std::size_t i) { return "k" + std::to_string(i) + " = " + std::to_string(i) + "\n"; });
}

std::string yaml_mapping(std::size_t bytes) {
  return lines(bytes, [](std::size_t i) {
    return "service_" + std::to_string(i) + ":\n  port: " + std::to_string(1000 + i % 60000) + "\n  note: \"" +
           filler(i, 90) + "\"\n";
  });
}

std::string yaml_keys(std::size_t bytes) {
  return lines(bytes, [](std::size_t i) {
    return i < 49000 ? "k" + std::to_string(i) + ": " + std::to_string(i) + "\n" : "# " + std::string(78, 'c') + "\n";
  });
}

std::string yaml_one_scalar(std::size_t bytes) { return "s: " + std::string(bytes - 4, 'x') + "\n"; }

std::string yaml_over_limit(std::size_t bytes) {
  return lines(bytes, [](std::size_t i) { return "- " + std::to_string(i) + "\n"; });
}

// Nine aliases of the level before on each line, then comments to the size.
std::string yaml_alias_chain(std::size_t bytes) {
  std::string out = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 30; ++i) {
    out += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) out += (k ? ", *a" : "*a") + std::to_string(i - 1);
    out += "]\n";
  }
  while (out.size() + 80 <= bytes) out += "# " + std::string(77, 'c') + "\n";
  return out;
}

std::string deep_flow(std::size_t bytes) { return std::string(bytes, '['); }

template <typename View>
void run(benchmark::State& state, View view, const std::string& text) {
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(view(text));
    } catch (const cv::ConfigViewError&) {
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_TomlTables(benchmark::State& s) { run(s, cv::toml_view, toml_tables(bytes_of(s))); }
void BM_TomlKeysToTheNodeLimit(benchmark::State& s) { run(s, cv::toml_view, toml_keys(bytes_of(s))); }
void BM_TomlOneString(benchmark::State& s) { run(s, cv::toml_view, toml_one_string(bytes_of(s))); }
void BM_TomlPastTheNodeLimit(benchmark::State& s) { run(s, cv::toml_view, toml_over_limit(bytes_of(s))); }
void BM_TomlTinyArray(benchmark::State& s) { run(s, cv::toml_view, toml_tiny_array(bytes_of(s))); }
void BM_TomlDeepBrackets(benchmark::State& s) { run(s, cv::toml_view, "v = " + deep_flow(bytes_of(s))); }
void BM_YamlMapping(benchmark::State& s) { run(s, cv::yaml_view, yaml_mapping(bytes_of(s))); }
void BM_YamlKeysToTheNodeLimit(benchmark::State& s) { run(s, cv::yaml_view, yaml_keys(bytes_of(s))); }
void BM_YamlOneScalar(benchmark::State& s) { run(s, cv::yaml_view, yaml_one_scalar(bytes_of(s))); }
void BM_YamlPastTheNodeLimit(benchmark::State& s) { run(s, cv::yaml_view, yaml_over_limit(bytes_of(s))); }
void BM_YamlAliasChain(benchmark::State& s) { run(s, cv::yaml_view, yaml_alias_chain(bytes_of(s))); }
void BM_YamlDeepFlow(benchmark::State& s) { run(s, cv::yaml_view, deep_flow(bytes_of(s))); }

#define QUARTERS(bm) BENCHMARK(bm)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)
QUARTERS(BM_TomlTables);
QUARTERS(BM_TomlKeysToTheNodeLimit);
QUARTERS(BM_TomlOneString);
QUARTERS(BM_TomlPastTheNodeLimit);
QUARTERS(BM_TomlTinyArray);
QUARTERS(BM_TomlDeepBrackets);
QUARTERS(BM_YamlMapping);
QUARTERS(BM_YamlKeysToTheNodeLimit);
QUARTERS(BM_YamlOneScalar);
QUARTERS(BM_YamlPastTheNodeLimit);
QUARTERS(BM_YamlAliasChain);
QUARTERS(BM_YamlDeepFlow);

}  // namespace
