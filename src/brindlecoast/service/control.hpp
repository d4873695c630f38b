#pragma once
// Tenant records of the control plane: versioned, sealed, expiring values
// kept per tenant, kind and key. This header holds the pieces that other
// modules use on their own: the form in which record values are stored and
// digested (core's canonical), and the record key rule.

#include <string>
#include <string_view>

#include "brindlecoast/core/canonical.hpp"
#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::control {

// Record values are stored and digested in core's digest form.
using core::canonical;

// True when `key` obeys the record key rule: 1 to 128 characters, each an
// ASCII letter, digit, '_', '.', ':' or '-'.
bool is_identifier(std::string_view key) noexcept;

}  // namespace brindlecoast::service::control
