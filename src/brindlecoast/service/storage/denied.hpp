#pragma once
// The service-wide refusal and the one form in which API keys are kept.
//
// Denied is the refusal of core/refusals.hpp under the name the service's
// subsystems have always raised and caught it by: a code from the refusal
// table and its HTTP status.

#include <string>
#include <string_view>

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::storage {

using Denied = core::Refusal;

// The lower-case hexadecimal SHA-256 of the UTF-8 bytes of `raw`, the whole
// key as presented (prefix included). No salt and no secret enter it, so one
// key always gives one digest and a key is found by a primary-key lookup of
// its digest. The store keeps only this digest, never the key.
std::string key_digest(std::string_view raw);

}  // namespace brindlecoast::service::storage
