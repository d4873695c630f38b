/*
 * Validates a tenant role name by length, prefix and character set, and derives a row policy's
 * name from the role's digest. role_name hands back the very reference it was given, so the
 * caller's value must outlive the result; policy_name does no validation of its own.
 */
#include "brindlecoast/service/rls.hpp"

#include <algorithm>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::rls {
namespace {

constexpr std::string_view kPrefix = "pelmora_";

bool valid(std::string_view role) {
  // The prefix has 8 characters, so accepted lengths run from 9 to 56 and the bare prefix is
  // refused.
  if (role.size() <= kPrefix.size() || role.size() > kPrefix.size() + 48) return false;
  if (role.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view rest = role.substr(kPrefix.size());
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

[[noreturn]] void refuse() { throw core::InvalidValue("Tenant role must be a dedicated pelmora_* SQL identifier"); }

}  // namespace

const core::Json& role_name(const core::Json& role) {
  if (!role.is_string() || !valid(role.as_string())) refuse();
  return role;
}

std::string policy_name(std::string_view role) { return std::string(kPrefix) + core::sha256_hex(role).substr(0, 16); }

}  // namespace brindlecoast::service::rls
