#pragma once
// The service package's version, reported by the operator command line and by
// the proxy's status and health replies.

#include <string_view>

#include "pelmora_version.hpp"

namespace brindlecoast::service {

inline constexpr std::string_view VERSION = PELMORA_SERVICE_VERSION;

}  // namespace brindlecoast::service
