#pragma once
// Provider mounts: upstream model endpoints that the operator configures by
// name and clients reach under /providers/<name>/.

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::providers {

// Checks the `provider_mounts` map under the hosted-mode flag and returns it
// unchanged. Throws InvalidValue with the message of the first rule broken,
// in the first mount (in map order) that breaks one.
const core::Json& validate_mounts(const core::Json& mounts, bool hosted = false);

}  // namespace brindlecoast::service::providers
