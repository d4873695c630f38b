#pragma once
// Pilots: a consented comparison of two arms, a baseline and a candidate, on
// one kind of workload for one tenant. The contract is a control-plane record
// of kind "pilot"; a session's arm is a keyed hash of the tenant, the pilot
// and the session, so every turn of a session lands on the same arm and
// nothing is stored per session.
//
// Each call is one tenant transaction under the durable-state lock, so calls
// for one tenant run one after another. Refusals are storage::Denied.

#include <cstdint>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::storage::kernel {
class Kernel;
}

namespace brindlecoast::service::pilots {

inline constexpr std::int64_t DEFAULT_TTL = 2'419'200;  // 28 days
inline constexpr std::string_view ASSIGNMENT = "session_hmac_v1";
inline constexpr std::string_view CARRYOVER_CONTROL =
    "keep all turns of a session on this arm; isolate caches and learning by arm";

class Pilots {
 public:
  // Keeps the store; touches no database.
  explicit Pilots(storage::kernel::Kernel& store) : store_(store) {}

  // Registers the pilot `key` owned by `actor`; returns the record
  // {"id", "revision", "expires", "value"}. "invalid_pilot_contract" (400)
  // unless `consent` is the JSON value true, the workload is "coding",
  // "research" or "structured_tools", the criteria a text of 20 to 4,000
  // characters and baseline and candidate two different non-empty texts;
  // then the lock's and the record write's refusals ("revision_conflict"
  // for a pilot in force under the key).
  core::Json register_pilot(std::string_view tenant, std::string_view actor, const core::Json& key,
                            const core::Json& workload, const core::Json& success_criteria,
                            const core::Json& baseline, const core::Json& candidate,
                            const core::Json& consent = core::Json(false),
                            const core::Json& ttl = core::Json(DEFAULT_TTL));

  // {"pilot", "arm", "session_hash", "carryover_control",
  // "paid_commitment_verified"} of `session` in the pilot `key`. Writes
  // nothing. "invalid_pilot_session" (400) unless the session is a text of
  // 1 to 256 characters with a UTF-8 form, before the store is touched;
  // "record_not_found" (404) for a pilot that does not exist, has expired or
  // is not the actor's.
  core::Json assign(std::string_view tenant, std::string_view actor, const core::Json& key,
                    const core::Json& session) const;

 private:
  storage::kernel::Kernel& store_;
};

}  // namespace brindlecoast::service::pilots
