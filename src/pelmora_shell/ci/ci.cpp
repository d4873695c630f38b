/*
 * Runs one optimizer in a detached process and lets separate short commands start it, look at it
 * and stop it. start() takes the lock, spawns serve() and polls until a state file appears;
 * serve() publishes its endpoints there, then waits for the stop file or a signal. stop() creates
 * that file, waits for "stopped" or for the process to vanish, sums the requests in the local
 * database and removes the state. The pid in the state is checked by alive() before a server is
 * reused or signalled.
 */
#include "pelmora_shell/ci.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "pelmora_shell/desktop/process.hpp"
#include "pelmora_shell/home.hpp"
#include "pelmora_shell/supervisor/local_database.hpp"

namespace pelmora_shell::ci {

namespace core = brindlecoast::core;
using core::Json;
using core::JsonObject;
namespace fs = std::filesystem;

namespace {

// The pace of all three waits: serve looks for the stop file, and start and stop look at the
// state, about twice a second.
constexpr auto kPoll = std::chrono::milliseconds(500);
constexpr std::size_t kStateLimit = 1 << 20;
constexpr std::chrono::milliseconds kBusy{5000};

double wall_now() {
  return brindlecoast::core::system_clock().wall();
}

// lstat does not follow links, so a dangling symlink counts as present. Any failure of the call,
// not only a missing file, counts as absent.
bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Reads errno, so it has to run before any clean-up call that could overwrite it; write_state
// builds its message first for that reason.
std::string os_error(const std::string& what, const fs::path& path) {
  return std::string(std::strerror(errno)) + ": " + what + " '" + path.string() + "'";
}

// A descriptor closed on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  // A copy would close the same descriptor number twice, and by then the number may belong to
  // another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // A failed open leaves -1 here, which is not passed to close.
    if (fd >= 0) ::close(fd);
  }
};

// The state file as a mapping; an absent file is nothing, a value that is
// no JSON object counts as an empty state. A file that is not JSON fails.
std::optional<JsonObject> read_state(const fs::path& path) {
  if (!present(path)) return std::nullopt;
  std::string text;
  try {
    text = core::read_file(path.string(), kStateLimit);
  } catch (const core::IoFailure&) {
    if (!present(path)) return std::nullopt;  // removed between the two looks
    throw;
  }
  Json parsed = core::loads(text);
  if (!parsed.is_object()) return JsonObject{};
  return std::move(parsed.as_object());
}

// A missing member and a falsy one read alike: a state without "ok" counts the same as one with
// "ok" false.
bool truthy_member(const JsonObject& state, std::string_view key) {
  const Json* value = state.find(key);
  return value != nullptr && core::truthy(*value);
}

std::optional<pid_t> pid_of(const JsonObject& state) {
  const Json* value = state.find("pid");
  if (value == nullptr || !value->is_int64()) return std::nullopt;
  const std::int64_t pid = value->as_int();
  // kill() takes 0 and negative ids as process groups, so such a pid must never leave this
  // function: 0 would signal the caller's own group.
  if (pid < 1 || pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Empty text stands for a link that cannot be read; callers have to test for it before they
// compare.
std::string link_target(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  return error ? std::string() : target.string();
}

// Signals blocked on this thread for the life of the scope, then restored.
class BlockedSignals {
 public:
  explicit BlockedSignals(std::initializer_list<int> signals) {
    sigemptyset(&set_);
    for (int signal : signals) sigaddset(&set_, signal);
    // Changes the mask of the calling thread only and keeps the old one for the destructor.
    // Blocking is also what makes sigtimedwait usable, since an unblocked signal would take its
    // default action.
    pthread_sigmask(SIG_BLOCK, &set_, &saved_);
  }
  ~BlockedSignals() {
    // A stop signal that arrived after the wait ended is not left pending to
    // kill the process once unblocked: the stop it asked for has happened.
    const timespec none{0, 0};
    while (sigtimedwait(&set_, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;
  // Waits at most `timeout` for one of the signals; true when one came.
  bool wait(std::chrono::milliseconds timeout) const {
    const auto ms = timeout.count();
    // Splits the milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns. The
    // nanosecond part has to stay below one second.
    const timespec span{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    return sigtimedwait(&set_, nullptr, &span) > 0;
  }

 private:
  sigset_t set_{};
  sigset_t saved_{};
};

// The serving process publishes its state only while the file is absent or
// its own: after a stop that timed out, a slow old serving process must not
// write "stopped" over the state of a newer one.
void publish(const Paths& p, const JsonObject& state) {
  std::optional<JsonObject> current;
  try {
    current = read_state(p.state);
  } catch (const core::Error&) {
    current = JsonObject{};  // unreadable: nobody's, so ours to replace
  }
  // An absent file, an empty state and a state without a valid pid have no owner and may be
  // replaced. If the file names pid 4100 and this process is 4200, nothing is written and the
  // caller is not told.
  if (current && !current->empty()) {
    const std::optional<pid_t> owner = pid_of(*current);
    if (owner && *owner != ::getpid()) return;
  }
  write_state(p.state, state);
}

}  // namespace

Paths paths(const std::optional<fs::path>& home) {
  Paths p;
  p.root = home && !home->empty() ? *home : home::pelmora_home();
  p.state = p.root / "ci.json";
  p.stop = p.root / "ci.stop";
  p.log = p.root / "ci.log";
  p.lock = p.root / "ci.lock";
  return p;
}

// These separators give the spacing of Python's json.dumps, as in {"ok": false, "error": "not
// started"}.
std::string state_text(const JsonObject& data) {
  core::DumpOptions options;
  options.ensure_ascii = true;
  options.item_separator = ", ";
  options.key_separator = ": ";
  return core::dumps(Json(data), options);
}

void write_state(const fs::path& path, const JsonObject& data) {
  const std::string text = state_text(data);
  // The temporary file sits in the same folder because rename replaces a file in one step only
  // within one file system. For "ci.json" it is "ci.tmp".
  const fs::path temporary = path.parent_path() / (path.stem().string() + ".tmp");
  // A leftover from an interrupted write has to go first, or O_EXCL below would make the open
  // fail.
  remove_quietly(temporary);
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) throw core::IoFailure(os_error("cannot create", temporary));
  std::size_t written = 0;
  // write() may take only part of the text, so the loop goes on from the count written so far; an
  // interrupted call is simply repeated.
  while (written < text.size()) {
    const ssize_t n = ::write(fd.fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string message = os_error("cannot write", temporary);
      remove_quietly(temporary);
      throw core::IoFailure(message);
    }
    written += static_cast<std::size_t>(n);
  }
  // Readers see either the old state or the whole new one, never half a line. That lets start()
  // parse the file as soon as it appears.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string message = os_error("cannot replace", path);
    remove_quietly(temporary);
    throw core::IoFailure(message);
  }
}

bool alive(std::optional<pid_t> pid) {
  if (!pid || *pid <= 0) return false;
  // Any failure counts as not alive, including a refusal because the process belongs to another
  // user.
  if (::kill(*pid, 0) != 0) return false;
  // Signal 0 reaches any process that holds a recycled id: only this
  // program's serving process counts.
  std::string cmdline;
  try {
    cmdline = core::read_file("/proc/" + std::to_string(*pid) + "/cmdline", 1 << 16);
  } catch (const core::Error&) {
    return false;
  }
  std::vector<std::string> words;
  // The kernel ends each argument with a NUL, so "pelmora\0ci\0serve\0" splits into three words
  // and the last NUL adds no empty fourth.
  for (std::size_t start = 0; start < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', start);
    words.push_back(cmdline.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (words.size() < 3 || words[1] != "ci" || words[2] != "serve") return false;
  // Without the test for empty, two links that could not be read would compare equal and pass for
  // the same program.
  const std::string mine = link_target("/proc/self/exe");
  return !mine.empty() && link_target("/proc/" + std::to_string(*pid) + "/exe") == mine;
}

JsonObject endpoints(std::string_view url, const launch::Environ* environ) {
  const launch::Environ env = environ ? *environ : launch::process_environ();
  std::string base(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string settings = launch::codex_settings(std::nullopt, env);
  // User switches travel in the path: settings of "m=1" make the Codex base end in "/d/m=1/v1",
  // and with no settings it ends in plain "/v1".
  const std::string codex = settings.empty() ? base : base + "/d/" + settings;
  JsonObject out;
  out.set("url", Json(base));
  out.set("codex_base_url", Json(codex + "/v1"));
  out.set("codex_responses_endpoint", Json(codex + "/v1/responses"));
  // The semicolon put in front lets a switch at the very start match too: "m=1" is found, while
  // the tail of "xm=1" is not. Without the switch, the member is present but empty.
  out.set("mcp_url", Json((";" + settings).find(";m=1") != std::string::npos ? base + "/mcp-recovery/" : ""));
  out.set("claude_headers", Json(launch::pelmora_headers("claude", std::nullopt, env)));
  return out;
}

int serve(const std::optional<fs::path>& home, const launch::SessionFactory& factory) {
  const Paths p = paths(home);
  // A stop file left by an earlier session would end the wait below at its first look.
  remove_quietly(p.stop);
  // A runner ends a job with SIGTERM (or SIGHUP, or an interrupt): each
  // asks for the same orderly stop as the stop file, so the optimizer goes
  // and the last usage is reported.
  const BlockedSignals signals({SIGTERM, SIGHUP, SIGINT});
  const launch::StartResult started = launch::start_optimizer(factory, home);
  if (!started.url || !started.session) {
    JsonObject failure;
    failure.set("ok", Json(false));
    failure.set("pid", Json(static_cast<std::int64_t>(::getpid())));
    failure.set("error", Json(started.error && !started.error->empty() ? *started.error
                                                                        : std::string("the optimizer did not start")));
    // start() accepts any state as an answer, so publishing the failure lets it report the error
    // at once instead of waiting out its time limit.
    publish(p, failure);
    return 1;
  }
  JsonObject state;
  state.set("ok", Json(true));
  state.set("pid", Json(static_cast<std::int64_t>(::getpid())));
  state.set("started", Json(wall_now()));
  for (auto& [key, value] : endpoints(*started.url)) state.set(key, value);
  // The first failure is kept and rethrown only at the end, so that the session is stopped and
  // "stopped" recorded even when publishing or waiting threw.
  std::exception_ptr failure;
  try {
    publish(p, state);
    while (!present(p.stop)) {
      if (signals.wait(kPoll)) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    started.session->stop();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // Set only after the session's stop has returned: `ci stop` takes "stopped" as leave to read the
  // totals, so an earlier mark could have it count before the last usage is in.
  state.set("stopped", Json(wall_now()));
  try {
    publish(p, state);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  remove_quietly(p.stop);
  if (failure) std::rethrow_exception(failure);
  return 0;
}

ServeCommand serve_command() {
  std::string self = link_target("/proc/self/exe");
  // The link itself can still be executed when its target cannot be read.
  if (self.empty()) self = "/proc/self/exe";
  return {self, "ci", "serve"};
}

int start(const std::optional<fs::path>& home, const std::function<void(const std::string&)>& out,
          const ServeCommand& command) {
  const auto say = [&](const std::string& line) {
    if (out) {
      out(line);
    } else {
      std::fputs((line + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
  };
  const Paths p = paths(home);
  if (!present(p.root)) {
    fs::create_directories(p.root);
    ::chmod(p.root.c_str(), 0700);
  }
  // Two starts at once would spawn two serving processes: the second waits
  // here until the first's state is settled, then reuses it.
  Fd lock(::open(p.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.fd < 0) throw core::IoFailure(os_error("cannot open", p.lock));
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) throw core::IoFailure(os_error("cannot lock", p.lock));
  }
  if (std::optional<JsonObject> state = read_state(p.state)) {
    // A state is reused only if it came up, was not stopped and its process still runs. A server
    // killed outright leaves "ok" without "stopped", and only alive() tells it apart.
    if (truthy_member(*state, "ok") && !truthy_member(*state, "stopped") && alive(pid_of(*state))) {
      say(state_text(*state));
      return 0;
    }
  }
  // An old state must go before the spawn: the loop below would take it for the new server's
  // answer, and publish() would not write over another pid.
  remove_quietly(p.state);

  Fd log(::open(p.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (log.fd < 0) throw core::IoFailure(os_error("cannot open", p.log));
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null.fd < 0) throw core::IoFailure(os_error("cannot open", "/dev/null"));
  desktop::SpawnOptions options;
  options.stdin_fd = null.fd;
  // The server's output goes to the log, so this command's own output carries just the JSON line
  // and the server holds no pipe of the calling step open.
  options.stdout_fd = log.fd;
  options.stderr_fd = log.fd;
  options.new_session = true;
  desktop::spawn(command, options);  // detached: never waited for here

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(START_TIMEOUT);
  while (std::chrono::steady_clock::now() < deadline) {
    // Any state ends the wait, also one with "ok" false; the caller reads the outcome from the
    // line, not from the exit status.
    if (std::optional<JsonObject> state = read_state(p.state)) {
      say(state_text(*state));
      return 0;
    }
    std::this_thread::sleep_for(kPoll);
  }
  JsonObject timed_out;
  timed_out.set("ok", Json(false));
  timed_out.set("error", Json("the optimizer did not come up in " + std::to_string(START_TIMEOUT) + "s (see " +
                              fs::absolute(p.log).string() + ")"));
  say(state_text(timed_out));
  return 0;
}

JsonObject totals(double since, const std::optional<fs::path>& home) {
  JsonObject record;
  for (const char* key : {"requests", "input_tokens", "cached_tokens", "saved_tokens"}) {
    record.set(key, Json(std::int64_t{0}));
  }
  record.set("by_provider", Json(JsonObject{}));
  const fs::path database = paths(home).root / "local.sqlite";
  // No database yet means that no request was recorded, so the zeros set above are the answer.
  if (!present(database)) return record;
  const std::string path = fs::absolute(database).string();
  supervisor::ReadOnlyDatabase db;
  const auto fail = [&](const char* what) {
    // A null handle has no error text to ask for, hence the fixed wording.
    throw core::IoFailure(std::string(what) + " '" + path + "': " + (db ? sqlite3_errmsg(db.get()) : "out of memory"));
  };
  try {
    db = supervisor::open_read_only(database, kBusy);
  } catch (const supervisor::DatabaseError& error) {
    throw core::IoFailure("cannot open the database '" + path + "': " + error.what());
  }
  static constexpr char kQuery[] =
      "select provider, count(*), sum(coalesce(input_tokens,0)), sum(coalesce(cached_tokens,0)), "
      "sum(coalesce(local_saved_tokens,0)) from requests where started >= ? and provider in "
      "('anthropic','openai','codex') group by provider";
  supervisor::Statement statement;
  try {
    statement = supervisor::prepare(db.get(), kQuery);
  } catch (const supervisor::DatabaseError&) {
    fail("cannot read");
  }
  sqlite3_bind_double(statement.get(), 1, since);
  // This reference stays good through the loop because the members that record[...] touches were
  // all set above, so none is inserted while it is held.
  JsonObject& by_provider = record["by_provider"].as_object();
  for (;;) {
    const int step = sqlite3_step(statement.get());
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) fail("cannot read");
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    JsonObject entry;
    const char* keys[] = {"requests", "input_tokens", "cached_tokens", "saved_tokens"};
    for (int i = 0; i < 4; ++i) {
      // Column 0 is the provider, so keys[i] belongs to column i + 1. Each value goes into the
      // provider's entry and onto the overall total: 3 requests in one row and 2 in another give
      // 5.
      const std::int64_t value = sqlite3_column_int64(statement.get(), i + 1);
      entry.set(keys[i], Json(value));
      Json& total = record[keys[i]];
      total = Json(total.as_int() + value);
    }
    by_provider.set(name ? name : "", Json(std::move(entry)));
  }
  return record;
}

int stop(std::optional<double> since, const std::optional<fs::path>& home,
         const std::function<void(const std::string&)>& out) {
  const Paths p = paths(home);
  // Read once and kept: the pid and "started" used below come from this copy, whatever the server
  // writes to the file meanwhile.
  const JsonObject state = read_state(p.state).value_or(JsonObject{});
  if (truthy_member(state, "ok") && !truthy_member(state, "stopped")) {
    { Fd made(::open(p.stop.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)); }
    const std::optional<pid_t> pid = pid_of(state);
    // The second test covers a server that was killed and can no longer write "stopped". Without a
    // valid pid, alive() is false and the wait ends at once.
    const auto confirmed = [&] {
      return truthy_member(read_state(p.state).value_or(JsonObject{}), "stopped") || !alive(pid);
    };
    const auto wait_until = [&](std::chrono::steady_clock::time_point deadline) {
      while (std::chrono::steady_clock::now() < deadline) {
        if (confirmed()) return true;
        std::this_thread::sleep_for(kPoll);
      }
      // One last look, in case the server finished during the final sleep.
      return confirmed();
    };
    const auto now = std::chrono::steady_clock::now();
    // alive() is asked again right before the signal, so an id that has since passed to another
    // program is not hit; it is also false for an empty pid, which makes the dereference valid.
    if (!wait_until(now + std::chrono::seconds(STOP_TIMEOUT))) {
      // It did not answer the stop file: a serving process left running
      // would keep the job's optimizer up. SIGTERM asks it for the same stop.
      if (alive(pid)) ::kill(*pid, SIGTERM);
      wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(KILL_TIMEOUT));
    }
  }
  // An explicit `since` wins, then the "started" time of the state. With neither, counting begins
  // now, so earlier requests are left out.
  double begin = wall_now();
  if (since) {
    begin = *since;
  } else if (const Json* started = state.find("started"); started != nullptr && started->is_number()) {
    begin = started->to_double();
  }
  JsonObject line;
  line.set("stopped", Json(!state.empty()));
  // The totals are read before the state file is removed. If the database cannot be read, the
  // exception leaves the file in place, and a repeated stop still finds "started".
  for (auto& [key, value] : totals(begin, home)) line.set(key, value);
  const std::string text = state_text(line);
  if (out) {
    out(text);
  } else {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  remove_quietly(p.state);
  return 0;
}

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  const std::string action = argv.empty() ? "status" : argv.front();
  const auto say = [&](const std::string& line) { out << line << '\n' << std::flush; };
  try {
    if (action == "serve") return serve();
    if (action == "start") return start(std::nullopt, say);
    if (action == "stop") {
      std::optional<double> since;
      for (std::size_t i = 0; i < argv.size(); ++i) {
        // The scan may begin at the action word itself, as that never equals "--since". The first
        // "--since" decides, and other words are ignored.
        if (argv[i] != "--since") continue;
        if (i + 1 == argv.size()) {
          err << "pelmora ci: --since needs a number of epoch seconds\n" << std::flush;
          return 1;
        }
        since = core::pychars::to_float(argv[i + 1]);
        if (!since) {
          err << "pelmora ci: --since needs a number of epoch seconds, not '" << argv[i + 1] << "'\n" << std::flush;
          return 1;
        }
        break;
      }
      return stop(since, std::nullopt, say);
    }
    if (action == "status") {
      const Paths p = paths();
      if (present(p.state)) {
        // Prints the file as it stands, without asking whether the process still runs. The exit
        // status is 0 with or without a state.
        out << core::read_file(p.state.string(), kStateLimit) << '\n' << std::flush;
      } else {
        JsonObject none;
        none.set("ok", Json(false));
        none.set("error", Json("not started"));
        say(state_text(none));
      }
      return 0;
    }
  } catch (const std::exception& e) {
    // Failures of every action end here as one line on the error stream, so no standard exception
    // leaves main.
    err << "pelmora ci: " << e.what() << '\n' << std::flush;
    return 1;
  }
  // Reached only by an unknown word, since each known action returns inside the try block.
  err << USAGE << '\n' << std::flush;
  return 1;
}

}  // namespace pelmora_shell::ci
