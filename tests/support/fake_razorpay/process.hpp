#pragma once
// fake-razorpay (build/tests/fake-razorpay) as a process with a request log,
// stopped with its owner: for tests of programs that reach the provider
// from another process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/process.hpp"

namespace test_support {

class FakeRazorpayProcess {
 public:
  FakeRazorpayProcess(const std::string& folder, const std::vector<std::string>& extra = {})
      : output_(folder + "/fake.out"), log_(folder + "/requests.jsonl") {
    std::vector<std::string> argv{built_executable("tests/fake-razorpay"), "--log", log_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = start_process(argv, output_);
    EXPECT_TRUE(wait_until(
        [&] {
          // Only whole lines: the last may still be being written.
          const std::string text = read(output_);
          std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
          for (std::string line; std::getline(lines, line);) {
            if (line.rfind("port ", 0) == 0) port_ = line.substr(5);
          }
          return !port_.empty();
        },
        std::chrono::seconds(60)));
  }
  ~FakeRazorpayProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  FakeRazorpayProcess(const FakeRazorpayProcess&) = delete;
  FakeRazorpayProcess& operator=(const FakeRazorpayProcess&) = delete;

  std::string url() const { return "http://127.0.0.1:" + port_; }
  std::string api() const { return url() + "/v1"; }

  // The requests logged so far, in order, and their targets.
  std::vector<brindlecoast::core::Json> requests() const {
    std::vector<brindlecoast::core::Json> out;
    std::istringstream lines(read(log_));
    for (std::string line; std::getline(lines, line);) out.push_back(brindlecoast::core::loads(line));
    return out;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : requests()) out.push_back(request.at("target").as_string());
    return out;
  }
  std::string log() const { return read(log_); }

 private:
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::string output_, log_, port_;
  pid_t pid_ = -1;
};

}  // namespace test_support
