// bench-deps: pelmora_compact pelmora_structured
// Row tables, the structured encoding and line runs on API-style JSON replies
// (100 to 10,000 uniform records), a package registry document, a nested
// configuration and tool-output text: encode and decode throughput, and the
// tokens saved against the minified JSON. The "Bound" cases drive the limits
// the formats fix (20,000 pieces, nesting 64, 10,000 shapes, hostile
// expansions) and must stay far below a second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/structured.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "bench_support.hpp"

namespace core = brindlecoast::core;
namespace compact = brindlecoast::service::optimizer::compact;
namespace structured = brindlecoast::service::optimizer::structured;
namespace fs = std::filesystem;
using brindlecoast::standalone::codec::tokens;

namespace {

// Plain lower-case ASCII words without quotes or escapes, so a sentence has the same bytes inside
// a JSON string as in the build log.
constexpr const char* kWords[] = {"request", "response", "handler", "server", "cache", "token", "limit", "error",
                                  "retry",   "timeout",  "stream",  "buffer", "parser", "config", "deploy", "build",
                                  "review",  "patch",    "release", "schema", "field",  "the",    "a",      "of"};
// Three of the ten logins hold non-ASCII characters, and api_reply puts them in both the login and
// the user url, so those columns are not plain ASCII.
constexpr const char* kLogins[] = {"alice", "bob", "carol", "dmitri", "eve", "fatima", "jürgen", "kenji", "lucía", "日向"};

// Takes one draw from the caller's generator per word, so adding or dropping a call changes the
// data drawn after it. Zero or fewer words give an empty string and leave the generator untouched.
std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

// An API listing: uniform records whose urls, ids and dates share prefixes.
std::string api_reply(int records) {
  // Generator and seed are fixed, and values come from plain modulo instead of a standard
  // distribution, whose results may differ between libraries. Equal record counts therefore give
  // equal text, and encode and decode runs of one size work on the same reply.
  std::mt19937 rng(42);
  core::JsonArray out;
  for (int i = 0; i < records; ++i) {
    const int number = 4000 + i;
    const char* login = kLogins[rng() % std::size(kLogins)];
    // The id is drawn separately from the login, from 1000 to 1049, so one login can appear with
    // several ids, while its url follows entirely from the login.
    core::JsonObject user{{"login", core::Json(login)},
                          {"id", core::Json(1000 + static_cast<int>(rng() % 50))},
                          {"url", core::Json(std::string("https://api.example.com/users/") + login)}};
    core::JsonArray labels;
    // The bound is drawn anew on each pass: the first label needs a draw of 1 or 2, the second a
    // draw of 2, and k = 2 can't pass. About 1/3 of the records get no label, 4/9 get one and 2/9
    // get two, so this column varies in length.
    for (unsigned k = 0; k < rng() % 3; ++k) labels.emplace_back(k ? "bug" : "enhancement");
    char date[32];
    // Days stop at 28, which keeps the date valid in every month. Record 13 gives
    // 2024-02-14T13:13:00Z; the combination of the four fields first repeats after 840 records.
    // The 20 characters and the terminator fit the buffer.
    std::snprintf(date, sizeof date, "2024-%02d-%02dT%02d:%02d:00Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    out.emplace_back(core::JsonObject{
        {"url", core::Json("https://api.example.com/repos/acme/widget/issues/" + std::to_string(number))},
        {"id", core::Json(1979390146LL + i * 7919LL)},
        {"node_id", core::Json("I_kwDOA" + std::to_string(1000000 + i))},
        {"number", core::Json(number)},
        {"title", core::Json(sentence(rng, 4 + static_cast<int>(rng() % 8)))},
        {"user", core::Json(std::move(user))},
        {"labels", core::Json(std::move(labels))},
        {"state", core::Json(rng() % 3 ? "open" : "closed")},
        {"comments", core::Json(static_cast<int>(rng() % 20))},
        {"created_at", core::Json(date)},
        {"score", core::Json(core::JsonNumber{std::to_string(rng() % 100) + ".50"})},
    });
  }
  return core::dumps(core::Json(std::move(out)));
}

// Gives nullopt when the source root or the named file is missing, which callers turn into a
// skipped benchmark.
std::optional<std::string> data_file(const char* name) {
  const auto root = bench_support::find_source_root();
  if (!root) return std::nullopt;
  const fs::path path = *root / "bench" / "data" / "json" / name;
  if (!fs::is_regular_file(path)) return std::nullopt;
  // Parsing and dumping again drops the file's own whitespace, so pretty-printing does not inflate
  // tokens_in or the saving computed from it.
  return core::dumps(core::strict_loads(bench_support::read_file(path)));  // minified
}

// A build log: timestamps, repeated retries and long shared path prefixes.
std::string build_log(int lines) {
  // The argument counts passes, not lines: one pass in six on average writes two lines, so 4,000
  // passes give roughly 4,670 lines.
  std::mt19937 rng(7);
  std::string out;
  for (int i = 0; i < lines; ++i) {
    // Values 3 to 5 fall to the default branch, so about half the passes write a header path and
    // the other three kinds share the rest.
    switch (rng() % 6) {
      case 0:
        out += "retrying connection to registry.example.com in 5s\n";
        out += "retrying connection to registry.example.com in 5s\n";
        break;
      case 1:
        out += "Compiling widget/src/module_" + std::to_string(i) + ".cpp\n";
        break;
      case 2:
        // Adding 10 keeps the minutes between 10 and 59, two digits without padding.
        out += "[2024-05-01 10:" + std::to_string(10 + i % 50) + "] INFO " + sentence(rng, 6) + ". Done.\n";
        break;
      default:
        out += "  - widget/include/widget/" + sentence(rng, 1) + "_" + std::to_string(i) +
               ".hpp\n";
    }
  }
  return out;
}

// Call this after the timing loop, when the iteration count is final; the token counting then
// stays out of the measured time. Throughput is based on the input size, not the packed size, so a
// better packing does not look slower.
void report(benchmark::State& state, const std::string& input, const std::string& packed) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  const auto before = static_cast<double>(tokens(input));
  const auto after = static_cast<double>(tokens(packed));
  state.counters["tokens_in"] = before;
  state.counters["tokens_out"] = after;
  // Going from 2,000 to 1,500 tokens reports 25. The value is negative when packing costs tokens,
  // and the guard avoids dividing by zero when the input counts none.
  state.counters["saved_pct"] = before > 0 ? 100.0 * (before - after) / before : 0.0;
}

void BM_TableEncode(benchmark::State& state) {
  const std::string input = api_reply(static_cast<int>(state.range(0)));
  std::string packed;
  // The result is kept outside the loop because report needs the last text afterwards; every pass
  // starts again from the JSON string.
  for (auto _ : state) packed = compact::table_candidate(input).text;
  report(state, input, packed);
}
BENCHMARK(BM_TableEncode)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_TableDecode(benchmark::State& state) {
  const std::string input = api_reply(static_cast<int>(state.range(0)));
  // The envelope is built and parsed once before timing, so the loop measures decode alone. The
  // rate still uses the size of the original JSON, which makes it comparable with the encode rate.
  const core::Json envelope = core::strict_loads(compact::table_candidate(input).text);
  // The shift starts from a 64-bit one because shifting a 32-bit int by 40 is undefined.
  for (auto _ : state) benchmark::DoNotOptimize(compact::decode(envelope, std::int64_t{1} << 40));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_TableDecode)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StructuredEncode(benchmark::State& state) {
  const std::string input = api_reply(static_cast<int>(state.range(0)));
  const bool factor = state.range(1) != 0;
  std::string packed;
  for (auto _ : state) packed = structured::candidate(input, factor).text;
  report(state, input, packed);
}
// The second argument is the factor flag. Sizes 1,000 with 0 and with 1 encode identical text, so
// their difference comes from that flag alone.
BENCHMARK(BM_StructuredEncode)->Args({100, 0})->Args({1000, 0})->Args({10000, 0})->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_StructuredDecode(benchmark::State& state) {
  const std::string input = api_reply(static_cast<int>(state.range(0)));
  const core::Json envelope = core::strict_loads(structured::candidate(input).text);
  for (auto _ : state) benchmark::DoNotOptimize(structured::decode(envelope, std::int64_t{1} << 40));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_StructuredDecode)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Documents from bench/data/json when present: a registry document (package
// manifests), a nested configuration and an issue listing.
void BM_StructuredDocument(benchmark::State& state, const char* name, bool factor) {
  const auto input = data_file(name);
  // The return is needed as well as the skip: a skipped state runs no iterations, but report would
  // still dereference the empty optional.
  if (!input) {
    state.SkipWithError("bench/data/json not found");
    return;
  }
  std::string packed;
  for (auto _ : state) packed = structured::candidate(*input, factor).text;
  report(state, *input, packed);
}
// The v1 and v2 suffixes follow the factor flag, off and on. The registry document runs both ways,
// so that pair shows what factoring changes on one input.
BENCHMARK_CAPTURE(BM_StructuredDocument, registry_v1, "registry.json", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StructuredDocument, registry_v2, "registry.json", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StructuredDocument, config_v1, "config.json", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StructuredDocument, issues_v2, "issues.json", true)->Unit(benchmark::kMillisecond);

// Reads the same issue listing as issues_v2, so the token counters of the two encodings can be
// compared directly.
void BM_TableDocument(benchmark::State& state) {
  const auto input = data_file("issues.json");
  if (!input) {
    state.SkipWithError("bench/data/json not found");
    return;
  }
  std::string packed;
  for (auto _ : state) packed = compact::table_candidate(*input).text;
  report(state, *input, packed);
}
BENCHMARK(BM_TableDocument)->Unit(benchmark::kMillisecond);

void BM_TextCandidate(benchmark::State& state) {
  const std::string input = build_log(static_cast<int>(state.range(0)));
  std::string packed;
  for (auto _ : state) packed = compact::text_candidate(input).text;
  report(state, input, packed);
}
BENCHMARK(BM_TextCandidate)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_TextDecode(benchmark::State& state) {
  // Same text as the largest BM_TextCandidate run, so both rates refer to one input.
  const std::string input = build_log(4000);
  const core::Json envelope = core::strict_loads(compact::text_candidate(input).text);
  for (auto _ : state) benchmark::DoNotOptimize(compact::decode(envelope));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_TextDecode)->Unit(benchmark::kMillisecond);

// ---- Bounds -------------------------------------------------------------------

// Exactly 20,000 pieces: distinct lines sharing a long prefix (line runs), and
// distinct sentences (repeat scan with no repeats to find).
void BM_Bound_Pieces(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 20000; ++i) {
    // Argument 1 selects path lines and 0 sentences such as "Step 7 ok. ". The running number
    // keeps every piece distinct, and the count must stay in step with the piece limit.
    input += state.range(0) ? "/srv/app/releases/current/lib/" + std::to_string(i) + "\n"
                            : "Step " + std::to_string(i) + " ok. ";
  }
  if (input.back() == ' ') input.pop_back();  // a trailing blank would be piece 20,001
  for (auto _ : state) benchmark::DoNotOptimize(compact::text_candidate(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Bound_Pieces)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 20,000 distinct lines that share an 8-space indent: one line run whose
// prefix is mostly blanks, the slowest text for the tokenizer.
void BM_Bound_IndentedBlock(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 20000; ++i) input += "        x" + std::to_string(i) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(compact::text_candidate(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Bound_IndentedBlock)->Unit(benchmark::kMillisecond);

// Nesting at the limit: 64 levels of objects in arrays of four.
void BM_Bound_Depth64(benchmark::State& state) {
  std::string input = "1";
  // Even steps wrap in an object and odd steps in an array: {"k":1}, then [{"k":1},{},{},{}], and
  // so on to 32 of each with an array outermost. The empty siblings sit no deeper than the object
  // beside them, so the total nesting stays at 64.
  for (int d = 0; d < 64; ++d) input = d % 2 ? "[" + input + ",{},{},{}]" : R"({"k":)" + input + "}";
  for (auto _ : state) benchmark::DoNotOptimize(structured::candidate(input, true));
}
BENCHMARK(BM_Bound_Depth64)->Unit(benchmark::kMillisecond);

// 10,000 distinct shapes in one table: accepted by the decoder at the limit.
void BM_Bound_Shapes(benchmark::State& state) {
  std::string input = "[";
  // Each object has one key of its own, as in [{"key_0":true},{"key_1":true}], so no two records
  // share a shape. The comma comes first on all but the first.
  for (int i = 0; i < 10000; ++i) input += (i ? R"(,{"key_)" : R"({"key_)") + std::to_string(i) + R"(":true})";
  input += "]";
  for (auto _ : state) benchmark::DoNotOptimize(structured::candidate(input));
}
BENCHMARK(BM_Bound_Shapes)->Unit(benchmark::kMillisecond);

// Hostile envelopes: a few bytes asking for far more than the limit, and a
// table whose every row is charged before any is built.
void BM_Bound_HostileDecode(benchmark::State& state) {
  // The count, 10^18, still fits a signed 64-bit integer, so it is the expansion that is extreme
  // and not the number's format.
  const core::Json repeat = core::strict_loads(R"({"pelmora.concat":[{"repeat":1000000000000000000,"text":"x"}]})");
  std::string rows;
  // Each row takes about 6 bytes here, but 27 with its comma as an object keyed by the
  // 18-character column name: roughly 1.2 MB of rows stands for 5.4 MB.
  for (int i = 0; i < 200000; ++i) rows += i ? ",[\"y\"]" : "[\"y\"]";
  const core::Json table = core::strict_loads(
      R"({"format":"pelmora.rows.v1","columns":["a_long_column_name"],"prefixes":{},"rows":[)" + rows + "]}");
  for (auto _ : state) {
    // Both envelopes are decoded in every iteration, so the reported time is their sum, including
    // the cost of throwing and catching. Exception types other than InvalidValue are not caught
    // here.
    for (const core::Json* envelope : {&repeat, &table}) {
      try {
        compact::decode(*envelope);
      } catch (const core::InvalidValue&) {
      }
    }
  }
}
BENCHMARK(BM_Bound_HostileDecode)->Unit(benchmark::kMillisecond);

}  // namespace
