// The ordered removal and the command around it.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "pelmora_shell/connect.hpp"
#include "pelmora_shell/home.hpp"
#include "pelmora_shell/signin.hpp"
#include "pelmora_shell/uninstall.hpp"
#include "pelmora_shell/uninstall/files.hpp"
#include "pelmora_shell/uninstall/windows.hpp"

namespace pelmora_shell::uninstall {

namespace {

namespace core = brindlecoast::core;

constexpr std::size_t kKeyLimit = 64 * 1024;

constexpr std::string_view kClosing =
    "Your agents run on their direct API as before. Open a new terminal so the shell forgets the pelmora command.";

std::string first_three(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) joined += (i > 0 ? ", " : "") + names[i];
  return joined;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// The folder made absolute and resolved as far as it exists.
fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

// Why a data folder other than the default one may not be deleted whole:
// the kept line, or nothing when every entry in it is the desktop's own.
std::optional<std::string> foreign_data(const Targets& set) {
  // The tests use the resolved folder, while the messages show the path as it was given, which is
  // the spelling the user knows.
  const fs::path folder = resolved(set.data);
  if (!fs::is_directory(folder)) {
    return set.data.string() + ": is not a folder Pelmora made; delete it yourself if it is Pelmora's";
  }
  std::vector<std::string> foreign;
  for (std::string& name : entry_names(set.data)) {
    if (!home::is_state_entry(name)) foreign.push_back(std::move(name));
  }
  if (!foreign.empty()) {
    return set.data.string() + ": holds files that are not Pelmora's (" + first_three(foreign) +
           "); delete Pelmora's files in it yourself";
  }
  // The home is the inner path here and the data folder the outer one. With the home at /home/ann,
  // a data folder of /home/ann or /home is refused and /home/ann/work passes. An empty folder has
  // no foreign entries, so this test is what stops an empty home from being deleted.
  if (folder == folder.root_path() || within(resolved(set.home), folder)) {
    return set.data.string() + ": is your home folder or holds it; delete Pelmora's files in it yourself";
  }
  return std::nullopt;
}

// Compares spellings after "." and ".." are folded, without following links. A data folder that
// reaches the default place under another spelling is treated as not the default and has to pass
// foreign_data.
bool default_data(const Targets& set) { return set.data.lexically_normal() == (set.home / ".pelmora").lexically_normal(); }

// Arranges for a folder to be deleted once this process, named by its pid, has gone. An injected
// action replaces the whole arrangement. Every std::exception turns into false, so the caller
// reports the folder as kept and the later steps still run.
bool hand_over(const Actions& actions, const fs::path& folder) {
  try {
    if (actions.remove_later) return actions.remove_later(folder);
    windows::Registry* registry = windows::platform_registry();
    return windows::_remove_after_exit(
        folder, static_cast<long>(::getpid()),
        [registry](const std::string& command, const std::string& name) {
          // The callback returns nothing, so a missing registry can only be told by throwing.
          if (registry == nullptr) {
            throw std::system_error(std::make_error_code(std::errc::function_not_supported), "no registry");
          }
          windows::_set_runonce(*registry, command, name);
        },
        [](const std::string& command_line) { return windows::_start_via_wmi(command_line, windows::platform_start); },
        windows::platform_start);
  } catch (const std::exception&) {
    return false;
  }
}

// The result tells path_step whether to report a removal. A missing registry is thrown as a
// system_error on purpose of type: path_step answers that type with directions for removing the
// entry by hand.
bool take_off_path(const Actions& actions, const fs::path& entry) {
  if (actions.user_path) return actions.user_path(entry, true);
  windows::Registry* registry = windows::platform_registry();
  if (registry == nullptr) {
    throw std::system_error(std::make_error_code(std::errc::function_not_supported), "no registry");
  }
  return windows::_windows_user_path(entry, true, *registry, windows::process_environment(),
                                     windows::platform_broadcast);
}

// Runs the removal steps over one set of targets, fixed at construction, and gathers what went and
// what stayed. It keeps a reference to the actions, which must outlive it, and run moves the
// report out, so an object serves for one run.
class Removal {
 public:
  Removal(const Actions& actions, const PathOverrides& paths) : actions_(actions), set_(targets(paths)) {}

  // The order matters in two places. The key is read before data_step deletes the folder that
  // holds it, and the command links go before profile_step counts what is left in the bin folder.
  // The summary comes last because every step adds to the two lists.
  Report run(const Sink& out, const std::optional<std::string>& gateway) {
    agents_step(out);
    key_step(gateway);
    links_step();
    if (set_.path_entry) path_step(*set_.path_entry);
    if (windows()) apps_entry_step();
    profile_step();
    data_step();
    for (const fs::path& cache : set_.caches) {
      guard(cache, [&] {
        if (present(cache) && _remove_tree(cache)) removed("cache: " + cache.string());
      });
    }
    for (const fs::path& app : set_.apps) guard(app, [&] { app_step(app); });
    if (report_.removed.empty()) {
      out("Nothing of Pelmora's was found to remove.");
    } else {
      out("Removed:");
      for (const std::string& line : report_.removed) out("  " + line);
    }
    if (!report_.kept.empty()) {
      out("Left in place:");
      for (const std::string& line : report_.kept) out("  " + line);
    }
    out(std::string(kClosing));
    return std::move(report_);
  }

 private:
  bool windows() const { return set_.platform == "win32"; }
  void removed(std::string line) { report_.removed.push_back(std::move(line)); }
  void kept(std::string line) { report_.kept.push_back(std::move(line)); }

  // One step on its own: a failure it does not word itself leaves the place
  // with the error's text, and the next step runs.
  template <typename Step>
  void guard(const fs::path& place, Step&& step) {
    guard(place.string(), std::forward<Step>(step));
  }
  template <typename Step>
  void guard(const std::string& place, Step&& step) {
    // Guards nest: an inner one confines a failure to a single link or profile, and the outer one
    // catches what fails around the loop. Only exceptions derived from std::exception are turned
    // into a kept line.
    try {
      step();
    } catch (const std::exception& error) {
      kept(place + " (" + error_text(error) + ")");
    }
  }

  void agents_step(const Sink& out) {
    // The explicit std::string selects the text overload of guard; a bare literal converts equally
    // well to a path and would be ambiguous.
    guard(std::string("the agents' and editors' settings"), [&] {
      for (const std::string& name : disconnect_agents(out)) {
        removed(name + ": Pelmora's settings (the agent now runs direct)");
      }
    });
  }

  void key_step(const std::optional<std::string>& gateway) {
    const fs::path file = set_.data / "pilot.key";
    guard(file, [&] {
      if (!present(file)) return;
      // Stripping drops the line break a key file may end with, so that it does not become part of
      // the key. A file over kKeyLimit throws here, and guard then lists it as kept without a
      // revocation being tried.
      const std::string key(core::pychars::strip(read_regular(file, kKeyLimit)));
      const std::string base =
          gateway && !gateway->empty() ? *gateway : std::string(connect::DEFAULT_GATEWAY);
      bool revoked = false;
      // Revoking has its own try so that a failed request still ends in an account key line; left
      // to guard, it would show as a kept file with an error text.
      try {
        revoked = actions_.revoke ? actions_.revoke(key, base) : signin::revoke_key(key, base);
      } catch (const std::exception&) {
        revoked = false;
      }
      removed(revoked ? "account key: revoked" : "account key: deleted here; Pelmora could not be reached to revoke it");
    });
  }

  void links_step() {
    for (const fs::path& link : set_.links) {
      guard(link, [&] {
        // Anything that is not a link to the product, a missing path included, is passed over
        // without a line in the report.
        if (!_pelmora_target(link)) return;
        if (::unlink(link.c_str()) == 0) {
          removed("command: " + link.string());
        } else {
          // Unlinking needs write access to the folder, not to the link, so a link in
          // /usr/local/bin commonly fails for an ordinary user.
          kept(link.string() + " (" + errno_text(errno) + "; remove it with sudo rm)");
        }
      });
    }
  }

  void path_step(const fs::path& entry) {
    try {
      if (take_off_path(actions_, entry)) removed("PATH entry: " + entry.string());
    } catch (const std::system_error& error) {
      // This handler must stand before the one for std::exception, its base class, which would
      // otherwise take every error and lose the directions.
      kept(entry.string() + " on your user PATH (" + error_text(error) +
           "; remove it in Settings > Edit environment variables for your account)");
    } catch (const std::exception& error) {
      kept(entry.string() + " (" + error_text(error) + ")");
    }
  }

  void apps_entry_step() {
    try {
      const bool deleted =
          actions_.apps_entry ? actions_.apps_entry() : windows::_windows_apps_entry(windows::platform_registry());
      if (deleted) removed("Settings > Apps entry");
    } catch (const std::exception& error) {
      kept("the Pelmora entry in Settings > Apps (" + error_text(error) + ")");
    }
  }

  void profile_step() {
    if (set_.profiles.empty()) return;  // Windows: the user PATH entry stands for the line
    guard(set_.local_bin, [&] {
      // Listed after the command links went: the product's own link no
      // longer counts, anything else there does.
      const std::vector<std::string> others = entry_names(set_.local_bin);
      for (const fs::path& profile : set_.profiles) {
        guard(profile, [&] {
          std::string text;
          try {
            // A profile that is missing, unreadable or over the limit ends its turn silently,
            // since most shells' profiles need not exist.
            text = read_regular(profile, PROFILE_LIMIT);
          } catch (const fs::filesystem_error&) {
            return;
          }
          // A quick search for the mark, so that a profile the installer did not touch gets no
          // kept line. _strip_profile does the strict match on whole lines and may still find
          // nothing to take out.
          if (text.find(PROFILE_MARK) == std::string::npos) return;
          // The line stays while the folder holds other commands, because dropping it could take
          // those off the PATH too.
          if (!others.empty()) {
            kept("the PATH line in " + profile.string() + " (" + set_.local_bin.string() + " still holds " +
                 first_three(others) + ")");
            return;
          }
          if (_strip_profile(profile)) removed("PATH line: " + profile.string());
        });
      }
    });
  }

  void data_step() {
    const fs::path& data = set_.data;
    guard(data, [&] {
      if (!present(data)) return;
      // The default folder is deleted without a look at its entries; a folder chosen elsewhere
      // must first pass foreign_data.
      if (!default_data(set_)) {
        if (std::optional<std::string> refusal = foreign_data(set_)) {
          kept(std::move(*refusal));
          return;
        }
      }
      if (_remove_tree(data)) {
        // A false from _remove_tree can follow a partial deletion, as the walk goes on past
        // entries it cannot delete. On Windows the rest is handed over; elsewhere the folder is
        // reported as kept.
        removed("data: " + data.string());
      } else if (windows() && hand_over(actions_, data)) {
        removed("data: " + data.string() + " (finishes once running sessions exit)");
      } else {
        kept(data.string() + ": still in use; close `pelmora run` sessions, then delete it");
      }
    });
  }

  void app_step(const fs::path& app) {
    if (!present(app)) return;
    if (windows()) {
      const bool inside = actions_.running_from ? actions_.running_from(app) : _running_from(app);
      // A folder this program runs from is only ever handed over, never deleted directly, and one
      // it does not run from is only deleted directly. When the chosen way fails, control falls
      // through to the kept line.
      if (inside && hand_over(actions_, app)) {
        removed("app: " + app.string() + " (finishes once this command exits)");
        return;
      }
      if (!inside && _remove_tree(app)) {
        removed("app: " + app.string());
        return;
      }
      kept(app.string() + ": close Pelmora and any `pelmora run` terminals, then delete this folder");
      return;
    }
    const bool darwin = set_.platform == "darwin";
    const fs::path parent = app.parent_path();
    // Removing the app's own entry needs write access to its parent. Testing that first avoids
    // emptying an app whose folder could not go, and avoids quitting the menu-bar app for nothing.
    const bool writable = actions_.writable ? actions_.writable(parent) : ::access(parent.c_str(), W_OK) == 0;
    if (writable) {
      if (darwin) {
        try {
          if (actions_.quit_app) {
            actions_.quit_app();
          } else {
            _quit_menu_bar_app();
          }
        } catch (const std::exception&) {
          // Whether it quit shows in the deletion below.
        }
      }
      if (_remove_tree(app)) {
        removed("app: " + app.string());
        return;
      }
    }
    // Reached both when the parent is not writable and when the deletion failed.
    kept(app.string() + (darwin ? ": drag it to the Trash to finish" : ": remove it with sudo rm -rf"));
  }

  const Actions& actions_;
  const Targets set_;
  Report report_;
};

std::optional<std::string> terminal_line(std::ostream& out, const std::string& prompt) {
  out << prompt << std::flush;
  std::string line;
  // End of input without a line gives no answer, which agreed counts as a no.
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

bool agreed(const std::optional<std::string>& answer) {
  if (!answer) return false;
  try {
    // White space and case do not matter: " YES " agrees, while an empty line or "yep" does not.
    const std::string word = core::unicode::lower(core::pychars::strip(*answer));
    return word == "y" || word == "yes";
  } catch (const std::exception&) {
    return false;  // bytes that are no text are no yes
  }
}

}  // namespace

std::string error_text(const std::exception& error) {
  // Keeps only the system's message, such as "Permission denied", because what() of a
  // filesystem_error repeats the path that the report line already names. Errors of other
  // categories keep their own text.
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_category& category = system->code().category();
    if (category == std::generic_category() || category == std::system_category()) {
      return std::strerror(system->code().value());
    }
  }
  return error.what();
}

void print_line(const std::string& line) { std::cout << line << '\n' << std::flush; }

Report uninstall(const Sink& out, const std::optional<std::string>& gateway, const Actions& actions,
                 const PathOverrides& paths) {
  return Removal(actions, paths).run(out, gateway);
}

std::optional<Report> main(bool yes, const std::optional<std::string>& gateway, std::ostream& out,
                           const std::optional<Ask>& ask, const PathOverrides& paths, const Actions& actions) {
  if (!yes) {
    // Worked out here only to show the data folder; uninstall derives the targets again from the
    // same overrides.
    const Targets set = targets(paths);
    out << "This removes Pelmora from this machine: agent and editor settings it wrote, the account key (revoked), "
           "the pelmora command, the PATH line the installer added, "
        << set.data.string() << ", its caches and the app.\n"
        << std::flush;
    // Without an Ask, the answer must come from a terminal, so piped input cannot confirm; the
    // refusal comes after the summary is written.
    if (!ask && ::isatty(0) != 1) {
      throw connect::CommandRefusal("Not a terminal; run `pelmora uninstall --yes` to confirm.", 1);
    }
    const std::string prompt = "Remove Pelmora? [y/N] ";
    if (!agreed(ask ? (*ask)(prompt) : terminal_line(out, prompt))) {
      out << "Nothing removed.\n" << std::flush;
      return std::nullopt;
    }
  }
  return uninstall([&out](const std::string& line) { out << line << '\n' << std::flush; }, gateway, actions, paths);
}

}  // namespace pelmora_shell::uninstall
