/*
 * Keeps each on|off choice as an empty marker file in the state folder, where the file's presence,
 * not its content, carries the setting. Code and recovery each use a pair of markers, ".force" and
 * ".off", while compaction has an ".off" marker alone. The setters change the markers first and
 * print afterwards, so a file system error throws before any confirmation appears.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "pelmora_shell/commands.hpp"
#include "pelmora_shell/home.hpp"

namespace pelmora_shell::commands {

namespace fs = std::filesystem;

namespace {

// Takes the cause from errno, so call it straight after the failing call, before anything else can
// overwrite that value.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The state folder with its missing parents; folders made here get mode
// 0700, an existing one keeps its mode.
fs::path state_folder() {
  const fs::path folder = home::pelmora_home();
  fs::path built;
  // Creates one level at a time: for "/a/b" it tries "/", "/a", then "/a/b". EEXIST counts as
  // done, which also covers another process making the same folder first.
  for (const fs::path& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create folder", built);
  }
  return folder;
}

// Makes an empty marker, or refreshes the time of one that exists.
void touch(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) fail("cannot create marker", path);
  // Opening an existing file leaves its times alone; the null argument sets both to the current
  // time.
  const bool touched = ::futimens(fd, nullptr) == 0;
  // close() may change errno, so the futimens error is kept for fail().
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (!touched) fail("cannot create marker", path);
}

void remove_marker(const fs::path& path) {
  // A marker that is already absent counts as removed, so repeating a choice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove marker", path);
}

}  // namespace

std::string code_off_path() { return (home::pelmora_home() / "code.off").string(); }

void record_switch(const std::string& name, const std::string& choice) {
  const fs::path folder = state_folder();
  const fs::path on = folder / (name + ".force");
  const fs::path off = folder / (name + ".off");
  // The new choice exists before the old one goes, so an interruption can
  // leave both, which reads as off, but never neither.
  if (choice == "off") {
    touch(off);
    remove_marker(on);
  } else {
    touch(on);
    remove_marker(off);
  }
}

void set_code(const std::optional<std::string>& choice, std::ostream& out) {
  if (!choice) throw Refusal("usage: pelmora code on|off");
  if (*choice == "default") {
    // With neither marker left, no explicit choice remains; the folder is not created just to
    // delete from it.
    const fs::path folder = home::pelmora_home();
    remove_marker(folder / "code.force");
    remove_marker(folder / "code.off");
    return;
  }
  record_switch("code", *choice);
  out << "code compression: " << *choice << " for new `pelmora run` sessions of Claude Code and Codex.\n";
}

void set_recovery(const std::optional<std::string>& choice, std::ostream& out) {
  if (!choice) throw Refusal("usage: pelmora recovery on|off");
  record_switch("recovery", *choice);
  std::string note;
  struct stat info {};
  // lstat does not follow links, so even a dangling link named code.off brings the note. The
  // recovery marker has been written by then either way.
  if (*choice != "off" && ::lstat(code_off_path().c_str(), &info) == 0) {
    note = " (code compression is off, which also keeps recovery off: `pelmora code on`)";
  }
  out << "recovery mode: " << *choice << " for new `pelmora run` sessions of Claude Code and Codex." << note << '\n';
}

void set_compaction(const std::optional<std::string>& choice, std::ostream& out) {
  if (!choice) throw Refusal("usage: pelmora compaction on|off");
  if (*choice == "off") {
    touch(state_folder() / "compaction.off");
  } else {
    // Turning compaction on only deletes the marker, so no state folder is needed.
    remove_marker(home::pelmora_home() / "compaction.off");
  }
  out << "compaction: " << *choice << " for new `pelmora run` sessions."
      << (*choice == "off" ? " Claude Code sessions go back to code compression and recovery mode." : "") << '\n';
}

}  // namespace pelmora_shell::commands
