#include "packaging/pelmora_app/modes.hpp"

namespace packaging::pelmora_app::modes {

// Code elision is not part of this build yet. Once it is, this becomes
// run_self_test (self_test.hpp) over an adapter to that component.
int check_code(std::ostream&) { unavailable("--check-code"); }

}  // namespace packaging::pelmora_app::modes
