#include "packaging/pelmora_app/modes.hpp"

namespace packaging::pelmora_app::modes {

// The benchmark is not part of this build yet.
std::optional<int> benchmark(const Arguments&) { unavailable("benchmark"); }

}  // namespace packaging::pelmora_app::modes
