#pragma once
// The storage modules of the account service, in the order its composition
// registers them on the tenant store, after the service database's own
// (brindlecoast::service::storage_modules()): each module after those it
// uses. create_app builds its store with both lists; each of the account
// service's stores also attaches its module to a store it is handed without
// it (Kernel::attach), so that a store made elsewhere gets the same tables,
// migrated alike. A new store of the account service adds one line here.

#include <vector>

#include "brindlecoast/service/storage/kernel.hpp"

namespace pelmora_shell {

// sessions, device_links, orgs, signup_refs, google_accounts, clients,
// plans, disputes (which names the plans ledger's payments), notices (which
// reads the plans ledger), prices.
std::vector<brindlecoast::service::storage::kernel::Install> account_modules();

// The service database's modules, then the account service's.
std::vector<brindlecoast::service::storage::kernel::Install> account_service_modules();

}  // namespace pelmora_shell
