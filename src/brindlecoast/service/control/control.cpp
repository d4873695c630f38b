/*
 * Decides whether a key can serve as a record identifier, by its length and an ASCII character
 * set, returning false instead of throwing.
 */
#include "brindlecoast/service/control.hpp"

namespace brindlecoast::service::control {

bool is_identifier(std::string_view key) noexcept {
  if (key.empty() || key.size() > 128) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace brindlecoast::service::control
