#include "packaging/pelmora_app/entry.hpp"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/core/text.hpp"

namespace packaging::pelmora_app {

namespace {

template <std::size_t N>
bool is_one_of(std::string_view arg, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), arg) != words.end();
}

// An editor's agent extension starts us with the absolute path of the agent
// it ships. Anything that is not a runnable file by that path falls through
// to the other rules, so a mistyped path ends as an unknown command.
bool names_runnable_agent(const std::string& arg) {
  if (arg.empty() || arg.front() != '/') return false;
  if (arg.find('\0') != std::string::npos) return false;
  struct stat info {};
  if (::stat(arg.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // access() checks with the real user and group, as the wrapper must.
  return ::access(arg.c_str(), X_OK) == 0;
}

std::string_view program_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Arguments tail(const Arguments& argv, std::size_t from) {
  if (from >= argv.size()) return {};
  return Arguments(argv.begin() + static_cast<std::ptrdiff_t>(from), argv.end());
}

// The rewritten list that a server mode parses: its own program name, so its
// usage and error lines name that program, then the remaining arguments.
Arguments with_program_name(std::string program, const Arguments& argv) {
  Arguments rewritten = tail(argv, 2);
  rewritten.insert(rewritten.begin(), std::move(program));
  return rewritten;
}

std::string failure_kind(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                  std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// Runs one mode call. A status the mode chose stands as it is; a failure the
// mode did not handle becomes a report and status 1.
template <class Call>
int guarded(std::string_view mode, std::ostream& err, Call&& call) {
  try {
    return call();
  } catch (const ProcessExit& exit) {
    return exit.status;
  } catch (const std::exception& failure) {
    err << "pelmora: " << mode << " failed: " << failure_kind(failure) << ": " << failure.what() << '\n';
  } catch (...) {
    err << "pelmora: " << mode << " failed with an unknown failure\n";
  }
  err.flush();
  return 1;
}

constexpr std::string_view kTrayUsage = "usage: pelmora-tray [-h]";

std::string unknown_command_message(const std::string& arg) {
  namespace text = brindlecoast::core::text;
  std::string message = "pelmora: unknown command ";
  message += brindlecoast::core::pyrepr::quote(text::decode_utf8_surrogateescape(arg));
  message += '\n';
  message += kUsage;
  message += '\n';
  return message;
}

}  // namespace

int dispatch(const Invocation& invocation, const Modes& modes, std::ostream& out, std::ostream& err) {
  const Arguments& argv = invocation.argv;
  const std::string arg = argv.size() > 1 ? argv[1] : std::string();

  // `pelmora-tray` is this program under the tray's command name, so that
  // what the tray starts again (and the `pelmora` link it may make) is the
  // executable that knows every mode.
  if (!argv.empty() && program_name(argv[0]) == "pelmora-tray") {
    if (arg == "-h" || arg == "--help") {
      out << kTrayUsage
          << "\n\nThe Pelmora tray icon: who is signed in, how many `pelmora run` sessions run, "
             "what they saved today, and the switch that compresses code in new sessions (`pelmora code`). Needs "
             "GTK 3 with Ayatana AppIndicator.\n\nexample:\n  pelmora-tray &\n"
          << std::flush;
      return 0;
    }
    // The tray takes no arguments: a word it was given is a mistake said
    // as such, not a tray started as if it had not been there.
    if (argv.size() > 1) {
      std::string words;
      for (std::size_t i = 1; i < argv.size(); ++i) words += (i > 1 ? " " : "") + argv[i];
      err << kTrayUsage << "\npelmora-tray: error: unrecognized arguments: " << words << '\n' << std::flush;
      return 2;
    }
    return guarded("the tray", err, [&] { return modes.tray(); });
  }

  if (names_runnable_agent(arg)) {
    const LaunchRequest request{"claude", tail(argv, 2), invocation.optimizer_url, arg};
    return guarded("the agent launcher", err, [&] { return modes.launch_agent(request); });
  }
  if (arg == "--jobs-mcp") {
    const Arguments rewritten = with_program_name("pelmora-jobs", argv);
    return guarded(arg, err, [&] {
      modes.jobs_mcp(rewritten);
      return 0;
    });
  }
  if (arg == "--proxy") {
    const Arguments rewritten = with_program_name("pelmora-proxy", argv);
    return guarded(arg, err, [&] {
      modes.proxy(rewritten);
      return 0;
    });
  }
  if (arg == "mcp" || arg == "ci" || arg == "run") {
    return guarded(arg, err, [&] { return modes.command_line(tail(argv, 1)).value_or(0); });
  }
  if (arg == "benchmark") {
    return guarded(arg, err, [&] { return modes.benchmark(tail(argv, 2)).value_or(0); });
  }
  if (is_one_of(arg, kAccountWords)) {
    // The account commands report through their own messages; a result they
    // return is not a status.
    return guarded(arg, err, [&] {
      modes.command_line(tail(argv, 1));
      return 0;
    });
  }
  if (arg == "--check-code") {
    return guarded(arg, err, [&] { return modes.check_code(out); });
  }
  if (arg == "--version") {
    out << kVersionLine << '\n' << std::flush;
    return 0;
  }
  if (is_one_of(arg, kHelpWords)) {
    out << kUsage << '\n' << std::flush;
    return 0;
  }
  // The worker pool starts this same executable as its optimizer worker. The
  // switch is for the pool alone and stays out of the usage line.
  if (arg == "--optimizer-worker") {
    return guarded(arg, err, [&] { return modes.optimizer_worker(tail(argv, 2)); });
  }
  // No tray on this build: a bare start shows the usage, an unknown option
  // shows it as an error.
  if (arg.empty()) {
    out << kUsage << '\n' << std::flush;
    return 0;
  }
  if (arg.front() == '-') {
    err << kUsage << '\n' << std::flush;
    return 2;
  }
  err << unknown_command_message(arg) << std::flush;
  return 2;
}

int main(int argc, char** argv) {
  Invocation invocation;
  for (int i = 0; i < argc; ++i) invocation.argv.emplace_back(argv[i]);
  if (const char* url = std::getenv("PELMORA_OPTIMIZER_URL")) invocation.optimizer_url = url;
  const int status = dispatch(invocation, builtin_modes(), std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace packaging::pelmora_app
