#pragma once
// The storage modules of the service database, in the order a composition
// registers them on its store: each module after those it uses. Every
// program and test that builds a Store over the service database passes
// this list, so that they all see the same tables, migrate them alike and
// reach the same sub-stores. A new module adds one line to it.

#include <vector>

#include "brindlecoast/service/storage/kernel.hpp"

namespace brindlecoast::service {

// durable, control, learning, commerce, identity, oauth_vault, scim.
std::vector<storage::kernel::Install> storage_modules();

}  // namespace brindlecoast::service
