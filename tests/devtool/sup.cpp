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

#include <signal.h>

#include <cstdio>
#include <iostream>

#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "devtool/devtool.hpp"
#include "pelmora_shell/supervisor.hpp"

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

DEVTOOL_RAW_COMMAND("sup start", "sup start [--hold] [--optimizer PATH]", run_start);
DEVTOOL_COMMAND("sup policy", "sup policy", run_policy);
DEVTOOL_COMMAND("sup sessions", "sup sessions", run_sessions);
DEVTOOL_COMMAND("sup reap", "sup reap", run_reap);
DEVTOOL_COMMAND("sup summary", "sup summary", run_summary);

}  // namespace
}  // namespace devtool
