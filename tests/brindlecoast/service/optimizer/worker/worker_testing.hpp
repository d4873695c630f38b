#pragma once
// Runs the built executable's optimizer worker as a child process for the
// worker and pool tests.

#include <string>
#include <vector>

#include "support/process.hpp"

namespace brindlecoast::service::optimizer::testing {

// The desktop executable of the build these tests belong to.
inline std::string executable_path() { return test_support::built_executable("bin/pelmora"); }

using Run = test_support::ProcessResult;

// The worker mode with `arguments`, fed `input`.
inline Run run_worker(const std::vector<std::string>& arguments, const std::string& input) {
  std::vector<std::string> argv = {executable_path(), "--optimizer-worker"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return test_support::run_process(argv, input);
}

// Output split after every line feed (the last piece may lack one).
inline std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    if (end == std::string::npos) {
      result.push_back(out.substr(start));
      break;
    }
    result.push_back(out.substr(start, end + 1 - start));
    start = end + 1;
  }
  return result;
}

}  // namespace brindlecoast::service::optimizer::testing
