#include "packaging/pelmora_app/modes.hpp"

namespace packaging::pelmora_app::modes {

// The desktop command line is not part of this build yet; name the word the
// user typed, which is what they will look for in the message.
std::optional<int> command_line(const Arguments& argv) {
  unavailable(argv.empty() ? std::string_view("the command line") : std::string_view(argv.front()));
}

}  // namespace packaging::pelmora_app::modes
