/*
 * Runs the benchmark on the process's standard streams and flushes both before handing its status
 * to the dispatcher.
 */
#include <iostream>

#include "packaging/pelmora_app/modes.hpp"
#include "pelmora_shell/benchmark/command.hpp"

namespace packaging::pelmora_app::modes {

std::optional<int> benchmark(const Arguments& argv) {
  const int status = pelmora_shell::benchmark::main(argv, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace packaging::pelmora_app::modes
