// bench-deps: pelmora_shell_price_sync pelmora_sql
// The price sync: the page readers' throughput on large pages (bytes per
// second), their time on a page of unclosed "<table" openings at 10 MB and
// 20 MB (linear: the 20 MB page takes about twice the 10 MB one), and one
// applying run over 5,000 models on an SQLite file and on PostgreSQL (pages
// from memory, the table emptied between iterations).
//
// PostgreSQL: PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL; the
// benchmark works in a schema of its own, dropped afterwards.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "pelmora_shell/price_sync.hpp"
#include "store_database.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
namespace price_sync = pelmora_shell::price_sync;

std::string anthropic_page(int models) {
  std::string page =
      "<html><body>\n<table class=\"pricing\">\n<tr><th>Model</th><th>Input</th><th>5m writes</th><th>1h writes</th>"
      "<th>Hits and refreshes</th><th>Output</th></tr>\n";
  for (int i = 0; i < models; ++i) {
    page += "<tr><td><a href=\"/models/" + std::to_string(i) + "\">Claude&nbsp;Bulk " + std::to_string(i) +
            "</a> <span class=\"note\">(preview)</span></td><td>$" + std::to_string(1 + i % 9) +
            " / MTok</td><td>$3.75 / MTok</td><td>$6 / MTok</td><td>$0.30 / MTok</td><td>$15 / MTok</td></tr>\n";
  }
  return page + "</table>\n</body></html>\n";
}

std::string openai_page(int models) {
  std::string rows;
  for (int i = 0; i < models; ++i) {
    if (!rows.empty()) rows += ",";
    rows += "[1,[[0,&quot;gpt-bulk-" + std::to_string(i) + " (preview)&quot;],[0," + std::to_string(1 + i % 9) +
            "],[0,0.125],[0,0.5],[0,10]]]";
  }
  return "<html><body><astro-island uid=\"Z1\" component-url=\"/x.js\" props=\"{&quot;tier&quot;:[0,&quot;standard&quot;],"
         "&quot;rows&quot;:[1,[" + rows + "]]}\" opts=\"{&quot;name&quot;:&quot;TextTokenPricingTables&quot;}\">"
         "</astro-island></body></html>\n";
}

// Reads `page` with `reader` once an iteration, counting its bytes.
void read_page(benchmark::State& state, price_sync::Prices (*reader)(std::string_view), const std::string& page) {
  for (auto _ : state) benchmark::DoNotOptimize(reader(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["page_mb"] = static_cast<double>(page.size()) / 1e6;
}

void BM_ParseAnthropic(benchmark::State& state) {
  read_page(state, price_sync::parse_anthropic, anthropic_page(60000));  // about 12 MB
}
BENCHMARK(BM_ParseAnthropic)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page as the provider publishes it: markup around islands of a few
// dozen rows, islands of other components and tiers among them.
std::string openai_site(int islands) {
  std::string page = "<html><head><title>Pricing</title></head><body>\n";
  for (int i = 0; i < islands; ++i) {
    page += "<section class=\"pricing-section\"><h2 id=\"s" + std::to_string(i) +
            "\">Models</h2><p>Prices per 1M tokens. <a href=\"/docs/models\">Read more</a> about batch and "
            "flex processing, cached input and the long-context rates.</p>\n";
    std::string rows;
    for (int r = 0; r < 24; ++r) {
      if (!rows.empty()) rows += ",";
      rows += "[1,[[0,&quot;gpt-" + std::to_string(i) + "-" + std::to_string(r) + " (2026-01-01)&quot;],[0," +
              std::to_string(1 + r % 9) + ".25],[0,0.125],[0,10]]]";
    }
    const char* tier = i % 3 == 0 ? "standard" : i % 3 == 1 ? "batch" : "flex";
    page += "<astro-island uid=\"Z" + std::to_string(i) + "\" component-url=\"/_astro/Tables.js\" props=\"{&quot;tier&quot;:[0,&quot;" +
            tier + "&quot;],&quot;rows&quot;:[1,[" + rows + "]]}\" ssr client=\"load\" opts=\"{&quot;name&quot;:&quot;TextTokenPricingTables&quot;,&quot;value&quot;:true}\">"
            "<table><tr><th>Model</th><th>Input</th><th>Cached input</th><th>Output</th></tr></table></astro-island>\n";
    page += "<astro-island uid=\"Y" + std::to_string(i) + "\" props=\"{}\" opts=\"{&quot;name&quot;:&quot;Nav&quot;}\"></astro-island>\n"
            "<div class=\"footnote\"><p>Regional processing endpoints are charged a 10% uplift.</p></div></section>\n";
  }
  return page + "</body></html>\n";
}

void BM_ParseOpenai(benchmark::State& state) {
  read_page(state, price_sync::parse_openai, openai_site(3000));  // about 7 MB
}
BENCHMARK(BM_ParseOpenai)->Unit(benchmark::kMillisecond)->UseRealTime();

// One island of 120,000 rows: nearly all of it JSON to read.
void BM_ParseOpenaiDense(benchmark::State& state) {
  read_page(state, price_sync::parse_openai, openai_page(120000));  // about 9 MB
}
BENCHMARK(BM_ParseOpenaiDense)->Unit(benchmark::kMillisecond)->UseRealTime();

// Openings that are never closed, at `range(0)` MB: each is where a lazy
// pattern would start scanning again.
void BM_UnclosedTables(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * 1000 * 1000;
  std::string page;
  page.reserve(size);
  while (page.size() < size) page += "<table><tr><td>Claude Opus 5</td><td>$5";
  for (auto _ : state) {
    benchmark::DoNotOptimize(price_sync::parse_anthropic(page));
    benchmark::DoNotOptimize(price_sync::parse_openai(page));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size() * 2));
}
BENCHMARK(BM_UnclosedTables)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// One applying run over 5,000 new models (range(0): 0 SQLite file, 1 PostgreSQL).
void BM_Run5000(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  auto db = store_bench::Database::open(postgres, "price-sync-bench-");
  if (!db) {
    state.SkipWithError("no PostgreSQL server configured");
    return;
  }
  auto kernel = std::make_unique<brindlecoast::service::storage::kernel::Kernel>(db->url());
  const std::string anthropic = anthropic_page(5000);
  const std::string openai = openai_page(5);
  brindlecoast::core::ManualClock clock;
  price_sync::PriceSync sync(
      *kernel,
      [&](std::string_view url) -> std::string {
        if (url == price_sync::ANTHROPIC_URL()) return anthropic;
        if (url == price_sync::OPENAI_URL()) return openai;
        throw price_sync::FetchError("HTTPStatusError", "not found");
      },
      clock);
  for (auto _ : state) {
    state.PauseTiming();
    kernel->engine().connect()->execute("DELETE FROM pelmora_prices");
    state.ResumeTiming();
    const price_sync::Report report = sync.run(true);
    if (report.applied_n != 5005) state.SkipWithError("unexpected report");
  }
  state.counters["models"] = 5005;
}
BENCHMARK(BM_Run5000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
