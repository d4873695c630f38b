#pragma once
// What the end-to-end runs of the real agent clients share: the folder the
// pinned clients were installed into, and taking this process offline into
// a network namespace of its own with only loopback up.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/scratch.hpp"

namespace agent_tests {

namespace fs = std::filesystem;

inline const fs::path kSource =
    std::getenv("PELMORA_SOURCE_DIR") ? fs::path(std::getenv("PELMORA_SOURCE_DIR")) : fs::path(".");

// The folder scripts/agent-clients.sh installed the pinned clients into, or
// a failure of the running test: an end-to-end run that cannot find its
// clients must not pass for one that ran.
inline std::optional<fs::path> clients_folder() {
  fs::path folder;
  if (const char* set = std::getenv("PELMORA_AGENT_CLIENTS")) {
    folder = set;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME")) {
    folder = fs::path(cache) / "pelmora-agent-clients";
  } else {
    folder = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".cache" / "pelmora-agent-clients";
  }
  const std::string pinned = test_support::read_file(kSource / "third_party" / "agent-clients" / "package-lock.json");
  if (pinned.empty() || test_support::read_file(folder / "node_modules" / ".installed-lock.json") != pinned) {
    ADD_FAILURE() << "the pinned agent clients are not installed in " << folder
                  << ": run scripts/agent-clients.sh (scripts/test.sh does)";
    return std::nullopt;
  }
  return folder;
}

inline void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// Moves this thread, and all it starts from now on, into a network namespace
// of its own with loopback up; empty, or why not. Root makes one directly,
// anyone else inside a user namespace where the kernel allows it.
inline std::string go_offline() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    write("/proc/self/setgroups", "deny");
    write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP | IFF_RUNNING, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  const std::string why = up ? "" : std::string("loopback: ") + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return why;
}

}  // namespace agent_tests
