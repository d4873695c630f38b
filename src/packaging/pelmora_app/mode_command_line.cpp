#include <iostream>

#include "packaging/pelmora_app/modes.hpp"
#include "pelmora_shell/commands.hpp"

namespace packaging::pelmora_app::modes {

// The command line chooses its own status (a refusal, a parser error, the
// agent's code for `run`); the dispatcher drops what the account commands
// return, so a status other than 0 ends the process here.
std::optional<int> command_line(const Arguments& argv) {
  const int status = pelmora_shell::commands::main(argv, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  if (status != 0) throw ProcessExit{status};
  return status;
}

}  // namespace packaging::pelmora_app::modes
