/*
 * Lists the install functions of the service's storage modules for a store to register. Nothing is
 * installed here, and the order matters: a module must stand after those whose records it reads,
 * as learning does after control.
 */
#include "brindlecoast/service/storage_modules.hpp"

#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/identity.hpp"
#include "brindlecoast/service/learning.hpp"
#include "brindlecoast/service/oauth_vault.hpp"
#include "brindlecoast/service/scim.hpp"

namespace brindlecoast::service {

std::vector<storage::kernel::Install> storage_modules() {
  return {
      durable::install,  control::install,
      learning::install,  // reads the control plane's records
      commerce::install, identity::install, oauth_vault::install, scim::install,
  };
}

}  // namespace brindlecoast::service
