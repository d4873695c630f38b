// devtool sup start [--hold] [--optimizer PATH]: starts a session optimizer
// for the state folder (PELMORA_HOME, else the key file's folder) and prints
// its URL; with --hold it keeps the session until SIGTERM or SIGINT, then
// stops it. The optimizer is this build's bin/pelmora unless --optimizer
// names another program. A failed start prints its message on standard
// error.
// devtool sup policy: the local tenant's policy as stored in local.sqlite.
// devtool sup sessions: the live session records.
// devtool sup reap: reaps orphaned optimizers, then lists the live records.
// devtool sup summary: the supervisor's summary of the state folder.
// devtool sup report [--timeout S] [--posts N] [--settle S]: one usage meter
// report to the account service (PELMORA_GATEWAY); prints the events it
// accepted.
// devtool sup meter-windows [--after A] [--floor F] [--until U]: the window
// counters of the first page of finished local requests, as
// [[window_start, counters], ...]; by default everything finished so far.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <iostream>

#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "devtool/devtool.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "pelmora_shell/supervisor/meters.hpp"

namespace devtool {
namespace {

namespace core = brindlecoast::core;
namespace supervisor = pelmora_shell::supervisor;

core::Json records(const std::vector<core::JsonObject>& sessions) {
  core::JsonArray out;
  for (const core::JsonObject& record : sessions) out.emplace_back(record);
  return core::Json(std::move(out));
}

core::Json run_start(const Args& args, std::string_view) {
  bool hold = false;
  supervisor::Options options;
  options.executable = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "pelmora";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--hold") {
      hold = true;
    } else if (args[i] == "--optimizer" && i + 1 < args.size()) {
      options.executable = args[++i];
    } else {
      throw UsageError("sup start: unknown argument " + args[i]);
    }
  }
  // Taken before the start, so that a signal sent as soon as the URL is out
  // is waited for rather than fatal; the optimizer starts with none blocked.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  if (hold) pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  auto session = supervisor::Supervisor::create(std::move(options));
  std::string url;
  try {
    url = session->start();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    session->stop();
    throw;
  }
  std::cout << url << std::endl;
  if (hold) {
    int received = 0;
    sigwait(&stopping, &received);
  }
  session->stop();
  return core::Json(std::string());
}

core::Json run_policy(const Args&, std::string_view) {
  auto session = supervisor::Supervisor::create();
  brindlecoast::service::storage::Store store("sqlite:///" + (session->home() / "local.sqlite").string(), "", false,
                                              "", brindlecoast::service::storage_modules());
  return core::Json(store.tenant("local").policy);
}

core::Json run_sessions(const Args&, std::string_view) { return records(supervisor::Supervisor::create()->sessions()); }

core::Json run_reap(const Args&, std::string_view) {
  auto session = supervisor::Supervisor::create();
  session->reap_orphans();
  return records(session->sessions());
}

core::Json run_summary(const Args&, std::string_view) {
  return core::Json(supervisor::Supervisor::create()->summary().to_json());
}

// The numbers given as --name VALUE pairs, each known name once at most.
std::map<std::string, double> numbers(const Args& args, std::initializer_list<const char*> names,
                                      const char* command) {
  std::map<std::string, double> out;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const bool known = std::find_if(names.begin(), names.end(), [&](const char* n) { return args[i] == n; }) !=
                       names.end();
    if (!known || i + 1 >= args.size()) throw UsageError(std::string(command) + ": unknown argument " + args[i]);
    std::size_t used = 0;
    double value = 0;
    try {
      value = std::stod(args[i + 1], &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != args[i + 1].size()) throw UsageError(args[i] + " takes a number");
    out[args[i]] = value;
  }
  return out;
}

core::Json run_report(const Args& args, std::string_view) {
  const auto given = numbers(args, {"--timeout", "--posts", "--settle"}, "sup report");
  auto at = [&](const char* name, double fallback) { return given.count(name) ? given.at(name) : fallback; };
  std::optional<int> posts;
  if (given.count("--posts")) posts = static_cast<int>(given.at("--posts"));
  return core::Json(std::int64_t{
      supervisor::Supervisor::create()->report_meters(at("--timeout", 15), posts, at("--settle", supervisor::METER_SETTLE))});
}

core::Json run_meter_windows(const Args& args, std::string_view) {
  const auto given = numbers(args, {"--after", "--floor", "--until"}, "sup meter-windows");
  auto at = [&](const char* name, double fallback) { return given.count(name) ? given.at(name) : fallback; };
  auto session = supervisor::Supervisor::create();
  brindlecoast::service::storage::Store store("sqlite:///" + (session->home() / "local.sqlite").string(), "", false,
                                              "", brindlecoast::service::storage_modules());
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto page = supervisor::meter_rows(store, at("--after", 0), at("--floor", 0), at("--until", now));
  store.close();
  core::JsonArray out;
  for (auto& [start, counters] : supervisor::meter_windows(page.rows)) {
    out.emplace_back(core::JsonArray{core::Json(start), core::Json(std::move(counters))});
  }
  return core::Json(std::move(out));
}

DEVTOOL_RAW_COMMAND("sup start", "sup start [--hold] [--optimizer PATH]", run_start);
DEVTOOL_COMMAND("sup policy", "sup policy", run_policy);
DEVTOOL_COMMAND("sup sessions", "sup sessions", run_sessions);
DEVTOOL_COMMAND("sup reap", "sup reap", run_reap);
DEVTOOL_COMMAND("sup summary", "sup summary", run_summary);
DEVTOOL_COMMAND("sup report", "sup report [--timeout S] [--posts N] [--settle S]", run_report);
DEVTOOL_COMMAND("sup meter-windows", "sup meter-windows [--after A] [--floor F] [--until U]", run_meter_windows);

}  // namespace
}  // namespace devtool
