#pragma once
// Policy learning, a storage module ("learning") that keeps its records in
// the control plane's record store and declares no table of its own.

#include <cstdint>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::storage::kernel {
class Kernel;
struct Module;
}  // namespace brindlecoast::service::storage::kernel
namespace brindlecoast::service::control {
class ControlPlane;
}
namespace brindlecoast::service::sql {
class Connection;
}

namespace brindlecoast::service::learning {

// The module's name on a kernel.
inline constexpr std::string_view NAME = "learning";

// Failure proposals (failures.cpp): what a proposal may name, and its
// default lifetime.
inline constexpr std::string_view FAILURE_CATEGORIES[] = {"command", "path", "dependency", "search",
                                                          "oversized_file"};
inline constexpr std::string_view FAILURE_ENVIRONMENT_KEYS[] = {"runtime",          "dependency_version", "version",
                                                                "dependency",       "project_revision",   "platform"};
inline constexpr std::int64_t FAILURE_TTL = 604'800;  // seven days

class Learning {
 public:
  // Keeps the kernel and the kernel's record store, which must be registered
  // first.
  explicit Learning(storage::kernel::Kernel& store);

  storage::kernel::Kernel& store() const noexcept { return store_; }
  control::ControlPlane& records() const noexcept { return records_; }

  // ---- Failure proposals (failures.cpp) -------------------------------------

  // Stores a consented failure proposal as the record "failure" `key`
  // (revision 1, expiring `ttl` seconds from now, owned by the actor), its
  // observation and fix redacted (secret.hpp), with the error signature
  // a search finds it by; returns the write's view. Refusals in order:
  // "invalid_failure_proposal" (400: `consent` not JSON true, a category
  // not among FAILURE_CATEGORIES, texts that are not strings or longer
  // than 16,000 characters together, not an array of 1 to 100 request
  // ids), "invalid_failure_environment" (400; an absent or empty
  // environment stands for {}), the tenant lock's, "learning_disabled"
  // (403), "verified_success_required" (422: a cited request without
  // accepted feedback of the tenant), then the write's.
  core::Json failure(std::string_view tenant, std::string_view actor, const core::Json& key,
                     const core::Json& category, const core::Json& observation, const core::Json& proposed_fix,
                     const core::Json& verified_request_ids, const core::Json& consent = core::Json(false),
                     const core::Json& ttl = core::Json(FAILURE_TTL),
                     const core::Json& environment = core::Json()) const;

  // A copy of a failure environment: an object whose members are among
  // FAILURE_ENVIRONMENT_KEYS, each a string of at most 256 characters in
  // which SECRET finds nothing. Denied "invalid_failure_environment"
  // (400) for anything else.
  static core::JsonObject _failure_environment(const core::Json& environment);

  // The actor's live failure records whose error signature equals that of
  // `observation` under `environment` and whose cited requests all still
  // have accepted feedback, by key: {"matches": the first `limit`,
  // "method": "exact_error_environment_v1", "abstained": no match at all,
  // "automatic_application": false}. Writes nothing. Refusals:
  // "invalid_limit" (400, not 1 to 20), "invalid_observation" (400, not a
  // string of 1 to 8,000 characters), "invalid_failure_environment" (400),
  // "explicit_failure_environment_required" (400, an empty one), the
  // tenant lock's, "learning_disabled" (403), "record_limit" (429),
  // "stored_content_unavailable" (503).
  core::Json failure_search(std::string_view tenant, std::string_view actor, const core::Json& observation,
                            const core::Json& environment, const core::Json& limit = core::Json(5)) const;

  // Whether every request id in `requests` (an array) has accepted
  // feedback of the tenant, looked up one by one on `c` and stopping at
  // the first that has none. True for an empty array.
  static bool verified(sql::Connection& c, std::string_view tenant, const core::Json& requests);

  // The error signature of an observation under a checked environment:
  // digest(canonical([casefold(strip(redact(observation))), environment])).
  static std::string error_signature(std::string_view observation, const core::JsonObject& environment);

 private:
  storage::kernel::Kernel& store_;
  control::ControlPlane& records_;
};

// The module's registration: its name and version 1, no tables.
storage::kernel::Module module();

// One registration line of a composition, after the control plane's.
void install(storage::kernel::Kernel& kernel);

// The learning install() kept on `kernel`; RuntimeFailure when the
// composition did not register the module.
Learning& of(const storage::kernel::Kernel& kernel);

}  // namespace brindlecoast::service::learning
