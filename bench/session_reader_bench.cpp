// bench-deps: pelmora_shell_benchmark
// The benchmark's session reader over generated Claude Code transcripts:
//   Longest: sizing every transcript and choosing the longest (MB/s of
//     transcript read, and the peak of resident memory while it runs).
//   FindWithRepository: listing one repository's sessions among 100
//     transcripts of 10 MB (1 GB), each opened only for its working folder.
//   RequestsOf against ParseLines: rebuilding every request of a transcript
//     of 2,000 answers (a compaction after the first 1,000, so a request
//     carries 1,000 messages on average) against only parsing its lines,
//     with the resident memory the records hold against the file's size.
// The transcripts are written once per run into a temporary folder and
// removed at the end. PELMORA_BENCH_TRANSCRIPTS sets how many transcripts
// of 5 to 50 MB Longest sizes (default 16; 300 is the machine-wide case).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora_shell/benchmark.hpp"
#include "pelmora_shell/benchmark/lines.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = pelmora_shell::benchmark;

// A folder of the run's own, removed when the run ends.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "pelmora-session-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

Scratch& scratch() {
  static Scratch folder;
  return folder;
}

using bench_support::Random;

// Tool output as a transcript holds it: source lines inside a JSON string,
// escapes and all.
std::string tool_text(Random& random, std::size_t bytes) {
  static const char* kLines[] = {
      "    def handle(self, request):\\n",
      "        return self._routes[request.path](request)\\n",
      "2025-03-07T10:00:01Z INFO worker=7 finished batch id=\\\"b-17\\\" in 12 ms\\n",
      "  const value = await fetch(`${base}/api/items?page=${page}`);\\n",
      "\\t\\tif err != nil { return fmt.Errorf(\\\"read %s: %w\\\", path, err) }\\n",
      "caf\xc3\xa9 na\xc3\xafve r\xc3\xa9sum\xc3\xa9 \xe2\x80\x94 notes\\n"};
  std::string out;
  while (out.size() < bytes) out += kLines[random.next(6)];
  return out;
}

// One round of a session: a tool result (also written again as the request
// sent), attachments, and an answer of three lines sharing one id.
void append_round(std::string& out, Random& random, int round, std::size_t result_bytes) {
  const std::string stamp = "\"timestamp\":\"2025-03-07T10:" + std::to_string(10 + round % 50) + ":00.000Z\"";
  const std::string head = "{\"parentUuid\":\"p-" + std::to_string(round) +
                           "\",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/srv/app\",\"sessionId\":"
                           "\"s-1\",\"version\":\"2.1.351\",\"gitBranch\":\"main\",";
  const std::string result = tool_text(random, result_bytes);
  out += head + "\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"toolu_" +
         std::to_string(round) + "\",\"type\":\"tool_result\",\"content\":\"" + result + "\"}]}," + stamp + "}\n";
  out += "{\"type\":\"api-request-blob\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"toolu_" +
         std::to_string(round) + "\",\"type\":\"tool_result\",\"content\":\"" + result +
         "\"},{\"type\":\"text\",\"text\":\"<system-reminder>keep going</system-reminder>\"}]}}\n";
  out += head + "\"type\":\"attachment\",\"attachment\":{\"type\":\"todo\",\"content\":[]}," + stamp + "}\n";
  const std::string id = "msg_01" + std::to_string(1000000 + round);
  const std::string usage = "\"usage\":{\"input_tokens\":" + std::to_string(3 + random.next(20)) +
                            ",\"cache_creation_input_tokens\":" + std::to_string(random.next(4000)) +
                            ",\"cache_read_input_tokens\":" + std::to_string(1000 * round + random.next(900)) +
                            ",\"cache_creation\":{\"ephemeral_5m_input_tokens\":0,\"ephemeral_1h_input_tokens\":0},"
                            "\"output_tokens\":" + std::to_string(random.next(900)) + ",\"service_tier\":\"standard\"}";
  const std::string blocks[] = {
      "{\"type\":\"thinking\",\"thinking\":\"" + tool_text(random, 300) + "\",\"signature\":\"Eq0KCkYIBRgCKkA\"}",
      "{\"type\":\"text\",\"text\":\"Reading the handler next.\"}",
      "{\"type\":\"tool_use\",\"id\":\"toolu_" + std::to_string(round + 1) +
          "\",\"name\":\"Read\",\"input\":{\"file_path\":\"/srv/app/src/handler_" + std::to_string(round) + ".py\"}}"};
  for (const std::string& block : blocks) {
    out += head + "\"message\":{\"id\":\"" + id +
           "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-6\",\"content\":[" + block +
           "],\"stop_reason\":null,\"stop_sequence\":null," + usage + "},\"type\":\"assistant\",\"uuid\":\"u-" +
           std::to_string(round) + "\"," + stamp + "}\n";
  }
}

std::string write_transcript(const fs::path& path, std::size_t bytes, std::uint64_t seed,
                             std::size_t max_result = 30000) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  Random random{seed};
  std::string chunk = "{\"type\":\"queue-operation\",\"operation\":\"enqueue\"}\n";
  std::size_t written = 0;
  for (int round = 0; written < bytes; ++round) {
    append_round(chunk, random, round, 500 + random.next(max_result));
    if (chunk.size() > (1u << 20)) {
      out << chunk;
      written += chunk.size();
      chunk.clear();
    }
  }
  out << chunk;
  return path.string();
}

std::size_t file_bytes(const std::vector<std::string>& paths) {
  std::size_t total = 0;
  for (const std::string& path : paths) total += fs::file_size(path);
  return total;
}

// Resident memory now, and its peak since the last reset.
std::int64_t status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + std::string_view(field).size(), nullptr, 10);
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

const std::vector<std::string>& longest_set() {
  static const std::vector<std::string> paths = [] {
    const char* wanted = std::getenv("PELMORA_BENCH_TRANSCRIPTS");
    const int count = wanted ? std::max(1, std::atoi(wanted)) : 16;
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      const std::size_t mb = 5 + static_cast<std::size_t>(i * 45 / std::max(1, count - 1));
      out.push_back(write_transcript(scratch().path / "longest" / "-srv-app" / ("s" + std::to_string(i) + ".jsonl"),
                                     mb << 20, 1000 + static_cast<std::uint64_t>(i)));
    }
    return out;
  }();
  return paths;
}

void BM_Longest(benchmark::State& state) {
  const std::vector<std::string>& paths = longest_set();
  const std::size_t bytes = file_bytes(paths);
  std::int64_t peak_growth = 0;
  for (auto _ : state) {
    reset_peak();
    const std::int64_t before = status_kb("VmRSS:");
    benchmark::DoNotOptimize(bench::longest(paths, "claude", 5));
    peak_growth = std::max(peak_growth, status_kb("VmHWM:") - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["transcripts"] = static_cast<double>(paths.size());
  state.counters["data_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_resident_growth_mb"] = static_cast<double>(peak_growth) / 1e3;
  state.counters["peak_resident_mb"] = static_cast<double>(status_kb("VmHWM:")) / 1e3;
}
BENCHMARK(BM_Longest)->Unit(benchmark::kMillisecond)->MinTime(3);

// 100 transcripts of 10 MB under the repository's and its neighbours'
// project folders; each begins with lines of a real transcript (the
// working folder on its second line, as the client writes it) and the rest
// is a hole, which costs no disk and is never read.
const std::string& find_root() {
  static const std::string root = [] {
    const fs::path base = scratch().path / "find";
    const char* folders[] = {"-srv-app", "-srv-app-web", "-srv-apple", "-srv-other"};
    const char* cwds[] = {"/srv/app", "/srv/app/web", "/srv/apple", "/srv/other"};
    std::string lines;
    Random random{5};
    for (int round = 0; round < 40; ++round) append_round(lines, random, round, 2000);
    for (int i = 0; i < 100; ++i) {
      const int f = i % 4;
      const fs::path path = base / folders[f] / ("s" + std::to_string(i) + ".jsonl");
      fs::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary);
      out << "{\"type\":\"queue-operation\",\"operation\":\"enqueue\"}\n";
      out << "{\"type\":\"user\",\"cwd\":\"" << cwds[f] << "\",\"message\":{\"role\":\"user\",\"content\":\"go\"}}\n";
      out << lines;
      out.close();
      fs::resize_file(path, 10u << 20);
    }
    return base.string();
  }();
  return root;
}

void BM_FindWithRepository(benchmark::State& state) {
  const std::string& root = find_root();
  std::size_t found = 0;
  for (auto _ : state) {
    const std::vector<std::string> paths = bench::find_sessions({.repo = "/srv/app", .root = root, .limit = 0});
    found = paths.size();
    benchmark::DoNotOptimize(paths);
  }
  state.counters["files"] = 100;
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_FindWithRepository)->Unit(benchmark::kMillisecond)->MinTime(2);

// 2,000 answers, each after a tool result; a compaction after the first
// 1,000.
const std::string& answers_transcript() {
  static const std::string path = [] {
    const fs::path file = scratch().path / "answers" / "-srv-app" / "s.jsonl";
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    Random random{9};
    out << "{\"type\":\"user\",\"cwd\":\"/srv/app\",\"message\":{\"role\":\"user\",\"content\":\"start\"}}\n";
    for (int round = 0; round < 2000; ++round) {
      if (round == 1000) out << "{\"type\":\"system\",\"subtype\":\"compact_boundary\"}\n";
      std::string lines;
      append_round(lines, random, round, 8000 + random.next(16000));
      out << lines;
    }
    return file.string();
  }();
  return path;
}

// Heap bytes in use (freed memory that malloc keeps for reuse does not
// count, so repeated runs measure alike).
std::int64_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

void BM_RequestsOf(benchmark::State& state) {
  const std::string& path = answers_transcript();
  const std::size_t bytes = fs::file_size(path);
  std::int64_t held = 0;
  std::size_t records = 0;
  for (auto _ : state) {
    const std::int64_t before = heap_in_use();
    const std::vector<bench::Recorded> rebuilt = bench::requests_of(path);
    records = rebuilt.size();
    held = heap_in_use() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["file_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["requests"] = static_cast<double>(records);
  state.counters["records_mb"] = static_cast<double>(held) / 1e6;
  state.counters["records_per_file_byte"] = static_cast<double>(held) / static_cast<double>(bytes);
  state.counters["peak_resident_mb"] = static_cast<double>(status_kb("VmHWM:")) / 1e3;
}
BENCHMARK(BM_RequestsOf)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ParseLines(benchmark::State& state) {
  const std::string& path = answers_transcript();
  const std::size_t bytes = fs::file_size(path);
  for (auto _ : state) {
    bench::LineReader reader(path);
    std::string_view line;
    std::size_t objects = 0;
    while (reader.next(line)) objects += bench::object_of(line).has_value();
    benchmark::DoNotOptimize(objects);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseLines)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
