#include "packaging/pelmora_app/modes.hpp"

namespace packaging::pelmora_app::modes {

// The optimizing proxy is not part of this build yet.
void proxy(const Arguments&) { unavailable("--proxy"); }

}  // namespace packaging::pelmora_app::modes
