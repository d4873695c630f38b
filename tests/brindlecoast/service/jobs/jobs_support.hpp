#pragma once
// A broker on a loop of its own over a temporary root, and small helpers
// for the job tests.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/jobs.hpp"

namespace jobs_test {

namespace fs = std::filesystem;
using brindlecoast::core::Json;
using brindlecoast::net::Task;
using brindlecoast::service::jobs::Broker;

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "jobs-test-XXXXXX").string();
    path_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  ~TempRoot() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A command line as a value (g++ 12 cannot keep a braced list alive across
// a co_await in one expression).
template <class... Words>
std::vector<std::string> command(Words... words) {
  return std::vector<std::string>{std::string(words)...};
}

// Runs `body` with a broker for `root`, then closes the broker.
inline void with_broker(const fs::path& root, const std::function<Task<void>(Broker&)>& body) {
  brindlecoast::net::EventLoop loop(1);
  loop.run([&]() -> Task<void> {
    Broker broker(root.string());
    std::exception_ptr failure;
    try {
      co_await body(broker);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await broker.close();
    if (failure) std::rethrow_exception(failure);
  }());
}

// The message the operation fails with, or "(no failure)".
inline Task<std::string> failure_of(Task<Json> operation) {
  try {
    co_await std::move(operation);
  } catch (const std::exception& failure) {
    co_return std::string(failure.what());
  }
  co_return std::string("(no failure)");
}

// Waits until the job is finished and every byte is read; the joined output.
inline Task<std::string> drain(Broker& broker, const std::string& id, Json* last = nullptr) {
  std::string out;
  while (true) {
    Json report = co_await broker.wait(id, 10);
    if (report.at("stdout").is_string()) out += report.at("stdout").as_string();
    if (!report.at("more_output").as_bool() && report.at("state").as_string() != "running") {
      if (last) *last = report;
      co_return out;
    }
  }
}

// True when process `pid` no longer runs: it does not exist, or it is a
// zombie waiting for whoever inherited it.
inline bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // The process may be reaped between the two looks; its stat file then
  // fails to read (ESRCH), which means it is gone too.
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return true;
  }
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace jobs_test
