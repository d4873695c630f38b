// bench-deps: pelmora_shell_commands
// `pelmora report` on a busy machine: a proxy.log at its rotation size
// (5 MB), a prefix trace at its (8 MB) and 200,000 requests of the last
// week in local.sqlite, the whole command with its file written.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "pelmora_shell/commands.hpp"
#include "pelmora_shell/commands/report.hpp"

namespace {

namespace fs = std::filesystem;

// The rows, the trace stamps and the time handed to the database query all come from this one wall
// clock, in seconds since the epoch.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The error text is copied into a string before sqlite3_free releases it, because the throw comes
// after the free.
void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "sqlite error";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

// A temporary home folder filled with the log, trace and database, removed on destruction.
// report() gets only a stream, so the constructor passes the folder through the environment. The
// variables stay set afterwards, and the next Machine points them at its own folder.
struct Machine {
  fs::path root;
  Machine() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a mutable
    // string.
    std::string name = (fs::temp_directory_path() / "pelmora-report-bench-XXXXXX").string();
    root = ::mkdtemp(name.data());
    fs::create_directories(root / "h");
    ::setenv("HOME", (root / "h").c_str(), 1);
    ::setenv("PELMORA_HOME", (root / "state").c_str(), 1);
    ::unsetenv("PELMORA_KEY_FILE");
    // Must come before the three writers: neither ofstream nor SQLite creates a missing folder.
    fs::create_directories(root / "state");
    write_log();
    write_trace();
    write_database();
  }
  ~Machine() {
    // The error_code overload reports failure without throwing filesystem_error, which must not
    // leave a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void write_log() const {
    std::ofstream out(root / "state" / "proxy.log", std::ios::binary);
    std::size_t size = 0;
    // Bytes written end the loop, not a line count, so the file passes 5,000,000 by less than one
    // entry.
    for (int i = 0; size < 5'000'000; ++i) {
      std::string line;
      // Of every eight entries three are errors and five are INFO lines, each INFO line with its
      // own run number.
      switch (i % 8) {
        case 0:
          line = "Traceback (most recent call last):\n  File \"/srv/app/relay.py\", line 88, in send\n";
          break;
        case 1:
          line = "httpx.ReadTimeout: the provider did not answer within 600 s\n";
          break;
        case 2:
          line = "ConnectionResetError: [Errno 104] Connection reset by peer\n";
          break;
        default:
          line = "INFO 127.0.0.1 POST /v1/messages 200 in 812 ms, 48213 tokens in, 1822 saved, session run-" +
                 std::to_string(i) + "\n";
      }
      out << line;
      size += line.size();
    }
  }

  void write_trace() const {
    std::ofstream out(root / "state" / "prefix.log", std::ios::binary);
    // At about 200 bytes a line the trace holds some 40,000 records 0.01 s apart, roughly 400 s,
    // so starting an hour back keeps every stamp in the past.
    const double t = now_seconds() - 3600;
    std::size_t size = 0;
    // These are finished JSON values, quotes included, pasted into the line unescaped.
    const char* cold[] = {"null", "\"idle\"", "null", "\"client_history\"", "null", "\"model\""};
    for (int i = 0; size < 8'000'000; ++i) {
      // The different moduli make the positions drift apart: record 59 has 59, 59 and 0 for the
      // message count and the two change positions, record 60 has 0, 60 and 1.
      const std::string line = "{\"t\": " + std::to_string(t + i * 0.01) + ", \"conversation\": \"c" +
                               std::to_string(i % 97) + "\", \"prev_messages\": " + std::to_string(i % 60) +
                               ", \"cold\": " + cold[i % 6] + ", \"client_changed_at\": " + std::to_string(i % 61) +
                               ", \"pelmora_changed_at\": " + std::to_string(i % 59) +
                               ", \"client_head_changed\": false, \"pelmora_head_changed\": " +
                               (i % 13 == 0 ? "true" : "false") + "}\n";
      out << line;
      size += line.size();
    }
  }

  void write_database() const {
    sqlite3* db = nullptr;
    if (sqlite3_open((root / "state" / "local.sqlite").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    // The closing "begin" opens one transaction for all the inserts, ended by the commit below.
    // Without it each row would commit on its own.
    exec(db,
         "create table requests (id integer primary key, tenant text not null, started real not null, provider "
         "text, status integer, input_tokens integer, cached_tokens integer, local_saved_tokens integer, "
         "transforms text); create index requests_tenant_started on requests (tenant, started); begin");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "insert into requests values (null, ?, ?, 'anthropic', ?, ?, ?, ?, ?)", -1, &insert,
                       nullptr);
    const double now = now_seconds();
    const char* transforms[] = {"[\"lossy_code\", \"tool_recovery\"]", "[]", "[\"compaction\"]",
                                "[\"lossy_code\", \"cold_history\", \"context_references\"]", nullptr};
    for (int i = 0; i < 200'000; ++i) {
      sqlite3_bind_text(insert, 1, i % 10 == 0 ? "acme" : "local", -1, SQLITE_STATIC);
      // i stays below 600,000, so row i is i seconds old and the oldest about 2.3 days.
      sqlite3_bind_double(insert, 2, now - (i % 600'000));
      // The null test wins over the 502 one: row 850 divides by both 50 and 17 and gets null.
      if (i % 50 == 0) {
        sqlite3_bind_null(insert, 3);
      } else {
        sqlite3_bind_int(insert, 3, i % 17 == 0 ? 502 : 200);
      }
      sqlite3_bind_int64(insert, 4, 40'000 + i % 9'000);
      sqlite3_bind_int64(insert, 5, 30'000 + i % 7'000);
      sqlite3_bind_int64(insert, 6, i % 3'000);
      // The fifth entry is a null pointer and becomes SQL NULL, distinct from the empty list "[]".
      if (const char* names = transforms[i % 5]) {
        sqlite3_bind_text(insert, 7, names, -1, SQLITE_STATIC);
      } else {
        sqlite3_bind_null(insert, 7);
      }
      sqlite3_step(insert);
      // Reset keeps the bindings, so every pass binds all seven parameters, nulls included; a
      // skipped one would repeat the previous row's value.
      sqlite3_reset(insert);
    }
    // Finalized before the close, since sqlite3_close refuses a connection that still has
    // statements.
    sqlite3_finalize(insert);
    exec(db, "commit");
    sqlite3_close(db);
  }

  void drop_reports() const {
    for (const auto& entry : fs::directory_iterator(root / "state")) {
      if (entry.path().filename().string().rfind("report-", 0) == 0) fs::remove(entry.path());
    }
  }
};

void BM_Report(benchmark::State& state) {
  // Built before the loop and so untimed, but anew for each of the five repetitions.
  const Machine machine;
  for (auto _ : state) {
    std::ostringstream out;
    pelmora_shell::commands::report(out);
    benchmark::DoNotOptimize(out.str().size());
    state.PauseTiming();
    // Clearing the reports while the clock is stopped lets each iteration start with the same
    // folder contents.
    machine.drop_reports();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);

// Its parts on the same machine: the two queries, the log's tail and its
// scan, and the prefix trace.
void BM_ReportDatabaseLines(benchmark::State& state) {
  const Machine machine;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pelmora_shell::commands::support::database_lines(machine.root / "state" / "local.sqlite", now_seconds()));
  }
}
BENCHMARK(BM_ReportDatabaseLines)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);

void BM_ReportLogErrors(benchmark::State& state) {
  const Machine machine;
  for (auto _ : state) {
    namespace support = pelmora_shell::commands::support;
    // Reading the log and scanning it are both inside the timed expression.
    benchmark::DoNotOptimize(support::errors_line(support::kept_log_text(machine.root / "state" / "proxy.log")));
  }
}
BENCHMARK(BM_ReportLogErrors)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);

void BM_ReportPrefixLine(benchmark::State& state) {
  const Machine machine;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelmora_shell::commands::prefix_summary(machine.root / "state" / "prefix.log"));
  }
}
BENCHMARK(BM_ReportPrefixLine)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);

}  // namespace
