// bench-deps: pelmora_shell_supervisor pelmora_shell_commands pelmora_shell_tray_model pelmora_store pelmora_storage_modules
// The desktop's local reads: today's savings over 200,000 request rows, one
// 1,000-row page of a 200,000-row meter backlog made into its posts,
// `pelmora status` with 20 live session records, and the tray's view with
// and without the summary it is drawn from.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/commands.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "pelmora_shell/supervisor/meters.hpp"
#include "pelmora_shell/supervisor/reporting.hpp"
#include "pelmora_shell/tray_model.hpp"

namespace {

namespace service = brindlecoast::service;
namespace supervisor = pelmora_shell::supervisor;

constexpr int kRows = 200000;

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A state folder whose local.sqlite holds kRows finished local requests,
// evenly spread back from a minute ago: all started today when `days` is 0,
// else over that many days.
struct Backlog {
  std::filesystem::path home;
  double first = 0;
  double last = 0;
  explicit Backlog(int days = 0) {
    char name[] = "/tmp/pelmora-meters-bench-XXXXXX";
    home = ::mkdtemp(name);
    service::storage::Store store("sqlite:///" + (home / "local.sqlite").string(), "", true, "",
                                  service::storage_modules());
    const double midnight = supervisor::local_midnight(now());
    last = now() - 60;
    first = days == 0 ? std::max(midnight + 1, last - kRows * 0.2) : last - days * 86400.0;
    const double step = (last - first) / kRows;
    store.tx([&](service::sql::Connection& c) {
      for (int i = 0; i < kRows; ++i) {
        const double started = first + i * step;
        service::sql::Params params{{"id", "r" + std::to_string(i)},
                                    {"started", started},
                                    {"finished", started + 0.5},
                                    {"model", i % 3 == 0 ? "claude-x" : "gpt-y"},
                                    {"input", std::int64_t{4000 + i % 100}},
                                    {"saved", std::int64_t{i % 500}}};
        c.execute("INSERT INTO requests (id, tenant, started, finished, state, model, input_tokens, cached_tokens, "
                  "output_tokens, local_saved_tokens, transforms, estimated_tokens, reserved_cost) VALUES (:id, "
                  "'local', :started, :finished, 'complete', :model, :input, 100, 50, :saved, "
                  "'[\"compaction_v1\",\"json_table\"]', 0, 0)",
                  params);
      }
    });
    store.close();
  }
  ~Backlog() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

Backlog& backlog() {
  static Backlog shared;
  return shared;
}

void BM_SavingsToday(benchmark::State& state) {
  const auto database = backlog().home / "local.sqlite";
  for (auto _ : state) {
    const supervisor::Savings savings = supervisor::local_savings(database, supervisor::local_midnight(now()));
    if (savings.requests != kRows) state.SkipWithError("not every row counted");
    benchmark::DoNotOptimize(savings);
  }
}
BENCHMARK(BM_SavingsToday)->Unit(benchmark::kMillisecond);

// The same rows over 100 days, of which about 1/100 are today's.
void BM_SavingsTodayOverHundredDays(benchmark::State& state) {
  static Backlog spread(100);
  const auto database = spread.home / "local.sqlite";
  for (auto _ : state) {
    benchmark::DoNotOptimize(supervisor::local_savings(database, supervisor::local_midnight(now())));
  }
}
BENCHMARK(BM_SavingsTodayOverHundredDays)->Unit(benchmark::kMillisecond);

// One call's worth of work per 1,000 rows: open the store, read the page at
// a watermark deep in the backlog, cut it, build every event and its body.
void BM_MeterBacklogPage(benchmark::State& state) {
  Backlog& data = backlog();
  const double after = data.first + (data.last - data.first) * 0.5;
  for (auto _ : state) {
    service::storage::Store store("sqlite:///" + (data.home / "local.sqlite").string(), "", false, "",
                                  service::storage_modules());
    const supervisor::MeterRows page = supervisor::meter_rows(store, after, 0, now());
    store.close();
    std::size_t bytes = 0;
    for (const auto& chunk : supervisor::meter_chunks(page.rows, std::nullopt)) {
      auto post = supervisor::meter_events(chunk, "acme", 0);
      bytes += brindlecoast::core::dumps(brindlecoast::core::Json(std::move(post.events))).size();
    }
    if (page.rows.empty()) state.SkipWithError("empty page");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_MeterBacklogPage)->Unit(benchmark::kMillisecond);

// The 200,000-row state folder with 20 live session records (this process
// owns and "runs" each of them), made the desktop's state folder.
Backlog& busy_desk() {
  Backlog& data = backlog();
  std::filesystem::create_directories(data.home / "sessions");
  for (int i = 0; i < 20; ++i) {
    std::ofstream(data.home / "sessions" / (std::to_string(1000 + i) + ".json"))
        << supervisor::record_line(::getpid(), ::getpid(), 50000 + i, now());
  }
  ::setenv("PELMORA_HOME", data.home.c_str(), 1);
  ::setenv("PELMORA_KEY_FILE", (data.home / "pilot.key").c_str(), 1);
  ::setenv("PELMORA_CLAUDE_SETTINGS", (data.home / "claude-settings.json").c_str(), 1);
  return data;
}

// `pelmora status` on that folder.
void BM_StatusWithTwentySessions(benchmark::State& state) {
  busy_desk();
  for (auto _ : state) {
    std::ostringstream out;
    pelmora_shell::commands::show_status(out);
    if (out.str().find("sessions: 20 running") == std::string::npos) state.SkipWithError(out.str().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StatusWithTwentySessions)->Unit(benchmark::kMillisecond);

// One refresh of the tray on that folder: the model's view over a fresh
// summary of local state, as the tray's ticker and its check mark take it.
void BM_TrayRefreshWithTwentySessions(benchmark::State& state) {
  const auto desk = supervisor::Supervisor::create({.home = busy_desk().home});
  const pelmora_shell::tray_model::TrayModel model([&] { return desk->summary().to_json(); });
  for (auto _ : state) {
    const pelmora_shell::tray_model::View view = model.view();
    if (view.sessions != "20 sessions running") state.SkipWithError(view.sessions.c_str());
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_TrayRefreshWithTwentySessions)->Unit(benchmark::kMillisecond);

// The view alone, given the summary.
void BM_TrayViewOfASummary(benchmark::State& state) {
  const brindlecoast::core::JsonObject summary =
      brindlecoast::core::loads(R"({"tenant":"acme","signed_in":true,"unlinked":false,"sessions":20,"code":true,)"
                                R"("optimization":"default","requests":200000,"saved_tokens":49900000})")
          .as_object();
  for (auto _ : state) benchmark::DoNotOptimize(pelmora_shell::tray_model::view_of(summary));
}
BENCHMARK(BM_TrayViewOfASummary)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The parts of one page: opening the store, the read, and the folding.
void BM_MeterPageParts(benchmark::State& state) {
  Backlog& data = backlog();
  const double after = data.first + (data.last - data.first) * 0.5;
  const int part = static_cast<int>(state.range(0));
  service::storage::Store kept("sqlite:///" + (data.home / "local.sqlite").string(), "", false, "",
                               service::storage_modules());
  const supervisor::MeterRows read = supervisor::meter_rows(kept, after, 0, now());
  for (auto _ : state) {
    if (part == 0) {
      service::storage::Store store("sqlite:///" + (data.home / "local.sqlite").string(), "", false, "",
                                    service::storage_modules());
      store.close();
    } else if (part == 1) {
      benchmark::DoNotOptimize(supervisor::meter_rows(kept, after, 0, now()));
    } else {
      benchmark::DoNotOptimize(supervisor::meter_windows(read.rows));
    }
  }
}
BENCHMARK(BM_MeterPageParts)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
