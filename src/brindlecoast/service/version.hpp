#pragma once
// The service package's version, reported by the operator command line and by
// the proxy's status and health replies.

#include <string_view>

namespace brindlecoast::service {

inline constexpr std::string_view VERSION = "0.6.2";

}  // namespace brindlecoast::service
