#pragma once
// What the policy-version operations share: the version record read under
// the fence with the actor's write access checked, and the digest that
// names a policy.

#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/sql/connection.hpp"

namespace brindlecoast::service::learning::detail {

// A version as read: its row (revision, ciphertext) and its value, an
// object.
struct Version {
  control::RecordRow row;
  core::Json value;
};

// The live version `key` of the tenant that `actor` may write; Denied
// "invalid_identifier" (400) for a malformed key, "record_not_found" (404)
// when there is none or the actor lacks write access.
Version open_version(control::ControlPlane& records, sql::Connection& c, std::string_view tenant, const core::Json& key,
                     std::string_view actor);

// The SHA-256 of the policy's canonical text: a version's `sha256`, and the
// live policy's digest whatever form its column holds.
std::string policy_digest(const core::Json& policy);

// Whether the member is the text `text`; whether it is JSON true.
bool is_text(const core::Json* value, std::string_view text) noexcept;
bool is_true(const core::Json* value) noexcept;

}  // namespace brindlecoast::service::learning::detail
