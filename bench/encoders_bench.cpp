// bench-deps: pelmora_instructions pelmora_logs pelmora_native pelmora_numbered_text pelmora_phrases
// The lossless text encoders on real tool outputs (bench/data/encoders/: a
// compiler log, a test-runner log, a package-manager log, numbered file reads
// and prose, plus a generated server access log) of 4 KB to 256 KB: encoding
// and decoding speed and token savings. Then the largest and nastiest inputs
// the encoders' bounds allow, each of which must finish well under a second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/instructions.hpp"
#include "brindlecoast/service/optimizer/logs.hpp"
#include "brindlecoast/service/optimizer/native.hpp"
#include "brindlecoast/service/optimizer/numbered_text.hpp"
#include "brindlecoast/service/optimizer/phrases.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "bench_support.hpp"

namespace core = brindlecoast::core;
namespace codec = brindlecoast::standalone::codec;
namespace opt = brindlecoast::service::optimizer;

namespace {

std::string read_sample(const std::string& name) {
  return bench_support::read_sample(bench_support::data_dir("encoders") / name);
}

// A server access log in the combined format, deterministic.
std::string access_log(std::size_t size) {
  static const char* const kPaths[] = {"/api/v1/items/", "/api/v1/users/", "/static/app.js?v=", "/healthz?probe="};
  static const char* const kAgents[] = {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0",
                                        "curl/7.88.1", "kube-probe/1.29"};
  // A fixed seed, so that each call starts from the same sequence of numbers.
  std::mt19937 rng(42);
  std::string out;
  char line[512];
  for (int i = 0; out.size() < size; ++i) {
    // One draw picks the host, path, status and agent. The agent uses the bits from the eighth up,
    // so it is not tied to the low bits that pick the path.
    const unsigned r = rng();
    std::snprintf(line, sizeof line,
                  "203.0.113.%u - - [17/Dec/2026:19:%02d:%02d +0000] \"GET %s%u HTTP/1.1\" %d %u \"-\" \"%s\"\n",
                  r % 254 + 1, (i / 60) % 60, i % 60, kPaths[r % 4], rng() % 5000, r % 17 == 0 ? 404 : 200,
                  rng() % 40000 + 200, kAgents[(r >> 8) % 3]);
    out += line;
  }
  // Not cut back: the log ends with the whole line that reached the requested size, so it can be
  // longer by less than one line.
  return out;
}

// `size` bytes of a sample, repeated as needed and cut at a line end.
std::string sized(const std::string& sample, std::size_t size) {
  // The sample must not be empty, or the loop that follows would not end.
  std::string out;
  while (out.size() < size) out += sample;
  out.resize(size);
  // Dropping the partial last line keeps the result at or under the requested size. With the
  // sample "abcd\n" and size 12, the cut leaves "abcd\nabcd\nab" and the result is the first 10
  // bytes. Text without a newline stays cut at the exact size.
  const std::size_t nl = out.rfind('\n');
  if (nl != std::string::npos) out.resize(nl + 1);
  return out;
}

// A numbered read of `size` bytes: the sample's lines without their gutters,
// renumbered from 1 in the sample's own gutter style.
std::string numbered(const std::string& sample, std::size_t size, bool arrow) {
  std::vector<std::string> lines;
  std::istringstream in(sample);
  for (std::string line; std::getline(in, line);) {
    // The first separator ends the gutter, so later tabs or arrows stay in the line's text. The
    // arrow takes three bytes in UTF-8 and the tab one, hence the two offsets.
    const std::size_t sep = arrow ? line.find("\u2192") : line.find('\t');
    lines.push_back(line.substr(sep + (arrow ? 3 : 1)));
  }
  std::string out;
  char gutter[32];
  for (std::size_t i = 0;; ++i) {
    if (arrow) {
      std::snprintf(gutter, sizeof gutter, "%zu\u2192", i + 1);
    } else {
      // Right-aligned in six columns, so the first line starts with five spaces, "1" and a tab.
      // The arrow style has no padding.
      std::snprintf(gutter, sizeof gutter, "%6zu\t", i + 1);
    }
    // The text wraps around while the numbering goes on: with 100 sample lines, i = 100 gives
    // number 101 with the text of the first line. The sample must have at least one line for the
    // modulo.
    const std::string next = gutter + lines[i % lines.size()] + "\n";
    // Stops before the line that would exceed the size, so the result consists of whole lines and
    // is empty if even the first does not fit.
    if (out.size() + next.size() > size) break;
    out += next;
  }
  return out;
}

// The log becomes a JSON string, so its newlines and quotes are escaped and the result is longer
// than the log passed in.
std::string command_result(const std::string& log) {
  core::JsonObject object;
  object.set("session_id", core::Json("s-17"));
  object.set("output", core::Json(log));
  object.set("wall_time_seconds", core::Json(core::JsonNumber{"3.25"}));
  object.set("exit_code", core::Json(0));
  return core::dumps(core::Json(std::move(object)));
}

// The size given to make is a target: the generators cut at line ends, overrun by part of a line
// or add a JSON wrapper. Throughput is therefore computed from the text's real size.
struct Input {
  std::string name;
  std::function<std::string(std::size_t)> make;
};

// The samples are read once, on the first call, and each generator keeps its own copy. The list
// does not change afterwards, so registered benchmarks can hold pointers to its elements.
const std::vector<Input>& inputs() {
  static const std::vector<Input> all = [] {
    const std::string compiler = read_sample("compiler.log");
    const std::string tests = read_sample("test_runner.log");
    const std::string packages = read_sample("package_manager.log");
    const std::string cat_n = read_sample("numbered_cat.txt");
    const std::string arrow = read_sample("numbered_arrow.txt");
    const std::string prose = read_sample("prose.md");
    return std::vector<Input>{
        {"compiler", [=](std::size_t n) { return sized(compiler, n); }},
        {"test_runner", [=](std::size_t n) { return sized(tests, n); }},
        {"package_manager", [=](std::size_t n) { return sized(packages, n); }},
        {"access_log", [](std::size_t n) { return access_log(n); }},
        {"numbered_cat", [=](std::size_t n) { return numbered(cat_n, n, false); }},
        {"numbered_arrow", [=](std::size_t n) { return numbered(arrow, n, true); }},
        {"prose", [=](std::size_t n) { return sized(prose, n); }},
        {"command_json", [=](std::size_t n) { return command_result(sized(tests, n)); }},
    };
  }();
  return all;
}

using Encoder = std::function<codec::Encoded(std::string_view)>;

// The name does double duty: it goes into the benchmark's name and is what applies() matches to
// pair encoders with inputs, so renaming one means changing both.
struct Candidate {
  std::string name;
  Encoder encode;
};

// An encoder that answers a refusal with nothing, its reason thrown as the
// other encoders throw theirs.
codec::Encoded or_refusal(std::optional<codec::Encoded> offered, std::string_view why) {
  // An empty optional becomes the same exception type that callers catch, so BM_Encode and
  // BM_Decode treat the encoders alike.
  if (!offered) throw core::InvalidValue(std::string(why));
  return std::move(*offered);
}

const std::vector<Candidate>& candidates() {
  static const std::vector<Candidate> all = {
      {"numbered_text",
       [](std::string_view t) {
         std::string_view why;
         return or_refusal(opt::numbered_text::candidate(t, &why), why);
       }},
      {"log_templates",
       [](std::string_view t) {
         std::string_view why;
         return or_refusal(opt::logs::candidate(t, &why), why);
       }},
      {"log_transport",
       [](std::string_view t) {
         std::string_view why;
         return or_refusal(opt::logs::transport_candidate(t, {}, &why), why);
       }},
      {"phrases", [](std::string_view t) { return opt::phrases::candidate(t); }},
  };
  return all;
}

void BM_Encode(benchmark::State& state, const Candidate* candidate, const Input* input) {
  // Built once before the loop, so generating the input is not timed.
  const std::string text = input->make(static_cast<std::size_t>(state.range(0)));
  std::string refusal;
  codec::Encoded result;
  for (auto _ : state) {
    // A refusal is caught inside the iteration and the loop goes on, so the time taken to refuse
    // is measured like the time taken to encode.
    try {
      result = candidate->encode(text);
    } catch (const core::InvalidValue& e) {
      refusal = e.what();
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  if (!refusal.empty()) {
    state.SetLabel("refused: " + refusal);
    return;
  }
  // Tokens are counted after the loop, outside the timing, on the last iteration's result.
  const double before = static_cast<double>(codec::tokens(text));
  const double after = static_cast<double>(codec::tokens(result.text));
  state.counters["tokens_in"] = before;
  state.counters["tokens_out"] = after;
  // 1000 tokens brought down to 600 give 40; an encoding with more tokens than the text gives a
  // negative figure. An input of no tokens reports 0 instead of dividing by zero.
  state.counters["saved_pct"] = before > 0 ? 100.0 * (before - after) / before : 0;
}

// Decoding speed, counted on the restored text.
void BM_Decode(benchmark::State& state, const Candidate* candidate, const Input* input) {
  const std::string text = input->make(static_cast<std::size_t>(state.range(0)));
  codec::Json envelope;
  try {
    // Encoding and parsing the envelope happen once, ahead of the loop, so only decode is timed.
    // An encoder that refuses the text leaves nothing to decode, and the benchmark is skipped with
    // the reason.
    envelope = codec::strict_loads(candidate->encode(text).text);
  } catch (const core::InvalidValue& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    // The second argument grows with the text: 256,000 bytes give 3,280,000. The size is widened
    // to 64 bits before it is multiplied.
    codec::Json restored = codec::decode(envelope, 5 * static_cast<std::int64_t>(text.size()) + 2000000);
    benchmark::DoNotOptimize(restored);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Which encoder fits which input.
bool applies(const std::string& candidate, const std::string& input) {
  // Over the eight inputs this pairs numbered_text with two, log_templates with four,
  // log_transport with one, and phrases, which falls through to the last return, with seven. A new
  // encoder would fall through there too unless it gets a line of its own.
  if (candidate == "numbered_text") return input.starts_with("numbered");
  if (candidate == "log_templates") return !input.starts_with("numbered") && input != "prose" && input != "command_json";
  if (candidate == "log_transport") return input == "command_json";
  return input != "command_json";
}

// ---- Bounded worst cases --------------------------------------------------------

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Worst {
  std::string name;
  std::function<void()> run;
};

// Runs one encoder and ignores its refusal: only the time matters here.
template <typename F>
void attempt(F&& f) {
  // Only InvalidValue counts as a refusal; another exception type passes through to the caller.
  try {
    f();
  } catch (const core::InvalidValue&) {
  }
}

// All the inputs are built on the first call, which registration makes before main, so they cost
// time and memory even when a filter selects other benchmarks.
const std::vector<Worst>& worst_cases() {
  static const std::vector<Worst> all = [] {
    // One log line of 262,000 characters of digit runs joined by dots that
    // ends in a letter: the number pattern's backtracking trap.
    const std::string dotted = repeat("INFO: 1.2 ok\n", 3) + "INFO: " + repeat("1.", 130970) + "1a\n";
    // 70 bytes a line, 259,000 in all, holding 118,400 separate numbers.
    const std::string many_values = repeat("INFO:" + repeat(" 7", 32) + "\n", 3700);
    const std::string newlines(262144, '\n');
    const std::string gutters = repeat("1\tx\n", 65536);
    // A single line whose line number has 262,140 digits, far more than an integer type can hold.
    const std::string long_gutter = std::string(262140, '9') + "\tx\n";
    // Indented JSON of 10,006 lines: an opening bracket, four lines for each of 2500 records, and
    // a last record without a trailing comma plus the closing bracket.
    const std::string numbered_json = [] {
      std::string json = "[\n";
      for (int i = 0; i < 2500; ++i) json += "  {\n    \"id\": " + std::to_string(i) + ",\n    \"ok\": true\n  },\n";
      json += "  {\n    \"id\": -1,\n    \"ok\": false\n  }\n]\n";
      return json;
    }();
    std::string numbered_rows;
    {
      std::istringstream in(numbered_json);
      int n = 1;
      // The numbered form comes to about 148,000 bytes, under the cap, so the closing bracket is
      // kept and the text without its gutters is still a complete document.
      for (std::string line; std::getline(in, line) && numbered_rows.size() < 250000; ++n) {
        numbered_rows += std::to_string(n) + "\t" + line + "\n";
      }
    }
    const std::string one_word = repeat("hello ", 30000);
    const std::string one_run(262144, 'a');
    // Two 201-letter words that differ in their last letter alone, so comparing them runs through
    // 200 equal characters before it fails.
    const std::string near_miss = repeat(repeat("a", 200) + "b " + repeat("a", 200) + "c ", 600);
    const std::string command = command_result(repeat("INFO \\\"x\\\" " + std::string(30, '\x01') + "\n", 4000));
    // Written by hand because the 200,000 spaces between the two members are valid JSON whitespace
    // that a serializer would not produce.
    const std::string spaces = "{\"output\":\"" + repeat("INFO a\\n", 3) + "\"," + std::string(200000, ' ') +
                               "\"wall_time_seconds\":1}";
    core::JsonArray parts_messages;
    parts_messages.push_back(core::Json::object({{"role", "system"}, {"content", repeat("\n\n", 49999)}}));
    std::string big_content;
    for (int i = 0; i < 10000; ++i) {
      char piece[64];
      // The number makes each 33-byte block unlike the others in its message, so no two blocks
      // there can be treated as one.
      std::snprintf(piece, sizeof piece, "instruction block number %06d\n\n", i);
      big_content += piece;
    }
    core::JsonArray entries_messages;
    entries_messages.push_back(core::Json::object({{"role", "system"}, {"content", big_content}}));
    // The same text under a second role, so each of the 10,000 blocks occurs exactly twice in the
    // request.
    entries_messages.push_back(core::Json::object({{"role", "developer"}, {"content", big_content}}));
    const core::Json parts_value(std::move(parts_messages));
    const core::Json entries_value(std::move(entries_messages));
    const std::string four_mb(4000000, '\n');

    // Each case keeps its input by value, since the strings above are gone once the list is built.
    return std::vector<Worst>{
        {"logs_dotted_line", [=] { attempt([&] { opt::logs::candidate(dotted); }); }},
        {"logs_3700_lines_32_values", [=] { attempt([&] { opt::logs::candidate(many_values); }); }},
        {"logs_262144_newlines", [=] { attempt([&] { opt::logs::candidate(newlines); }); }},
        {"numbered_65536_gutters", [=] { attempt([&] { opt::numbered_text::candidate(gutters); }); }},
        {"numbered_262144_newlines", [=] { attempt([&] { opt::numbered_text::candidate(newlines); }); }},
        {"numbered_long_gutter", [=] { attempt([&] { opt::numbered_text::candidate(long_gutter); }); }},
        {"numbered_json_rows", [=] { attempt([&] { opt::numbered_text::candidate(numbered_rows); }); }},
        {"phrases_30000_equal_words", [=] { attempt([&] { opt::phrases::candidate(one_word); }); }},
        {"phrases_one_262144_run", [=] { attempt([&] { opt::phrases::candidate(one_run); }); }},
        {"phrases_near_misses", [=] { attempt([&] { opt::phrases::candidate(near_miss); }); }},
        {"transport_escapes", [=] { attempt([&] { opt::logs::transport_candidate(command); }); }},
        {"transport_wide_object", [=] { attempt([&] { opt::logs::transport_candidate(spaces); }); }},
        {"instructions_100000_parts", [=] { attempt([&] { opt::instructions::pack(parts_value); }); }},
        {"instructions_10000_entries", [=] { attempt([&] { opt::instructions::pack(entries_value); }); }},
        {"portable_runs_4000000_newlines", [=] { benchmark::DoNotOptimize(opt::native::portable_runs(four_mb)); }},
    };
  }();
  return all;
}

void BM_Worst(benchmark::State& state, const Worst* worst) {
  for (auto _ : state) worst->run();
}

// Initializing this constant registers the benchmarks before main runs. The pointers passed on
// refer to elements of the function-local static lists, so they stay valid while the benchmarks
// run.
const bool kRegistered = [] {
  for (const Candidate& c : candidates()) {
    for (const Input& in : inputs()) {
      if (!applies(c.name, in.name)) continue;
      benchmark::RegisterBenchmark(("BM_Encode/" + c.name + "/" + in.name).c_str(), BM_Encode, &c, &in)
          ->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10)->Arg(256000)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_Decode/" + c.name + "/" + in.name).c_str(), BM_Decode, &c, &in)
          ->Arg(64 << 10)->Arg(256000)->Unit(benchmark::kMillisecond);
    }
  }
  for (const Worst& w : worst_cases()) {
    // A single iteration, so the reported time is that of one call.
    benchmark::RegisterBenchmark(("BM_Worst/" + w.name).c_str(), BM_Worst, &w)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
