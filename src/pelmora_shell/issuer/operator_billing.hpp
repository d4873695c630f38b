#pragma once
// The pieces of the operator's billing routes that stand alone.

#include <string>
#include <string_view>

namespace pelmora_shell::issuer {

// The operator check: `supplied` equals the configured `token`, compared in
// time that does not depend on where they differ. Never with an empty
// token, nor when either is not ASCII.
bool operator_token_matches(std::string_view token, std::string_view supplied) noexcept;

// "manual-" and 16 lower-case hex digits from 8 secure random bytes.
std::string manual_id();

}  // namespace pelmora_shell::issuer
