#pragma once
// Running a built executable as a child process, the way agents, editors and
// scripts run it: raw argument bytes, a given standard input, and the exact
// bytes of both output streams.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// `relative` (e.g. "bin/pelmora") inside the build these tests belong to,
// never another build's, which would test stale code without a word:
// PELMORA_BINARY_DIR when set, else the folder above the test executable's.
std::string built_executable(std::string_view relative);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal; -1 when it did not start
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program's path) with `input` on standard input
// (nothing: /dev/null), in `cwd` when not empty, and collects both output
// streams until the child ends. A child that stops reading early leaves the
// rest of `input` unsent; a start failure is reported to the running test.
ProcessResult run_process(const std::vector<std::string>& argv, const std::optional<std::string>& input = {},
                          const std::string& cwd = "");

// Starts `argv` (argv[0] is the program's path) in the background, standard
// input from /dev/null and both output streams into the file `log` (made
// anew, mode 0600), with `environment` (NAME=value entries) added to this
// process's own. The child's process id; -1 after a start failure, which is
// reported to the running test. The caller reaps it.
pid_t start_process(const std::vector<std::string>& argv, const std::string& log,
                    const std::vector<std::string>& environment = {});

// A loopback port that was free a moment ago (taken and let go). Only for
// an address nothing should answer on: a server told to listen on it can
// lose it to another process before it binds, and a test that then probes
// the port talks to that other process. Start a server on port 0 and read
// its port with listening_port() instead.
std::uint16_t free_port();

// A loopback port held bound but not listening while the object lives: a
// connection to it is refused, and no other process can take the port (a
// port merely let go can be taken by the next server binding port 0, which
// would then get the requests meant for nobody).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The port of a server started with `--port 0`, read from the line
// "... listening on http://HOST:PORT" it writes to `log` once it listens;
// nothing when `pid` ends first (it is left for the caller to reap) or
// `limit` passes without the line.
std::optional<std::uint16_t> listening_port(const std::string& log, pid_t pid,
                                            std::chrono::milliseconds limit = std::chrono::seconds(60));

// Polls `done` every 10 ms until it holds or `limit` has passed; its last
// answer. For a test that waits on another process's doing.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace test_support
