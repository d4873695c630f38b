#include "pelmora_shell/account_modules.hpp"

#include <utility>

#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/clients.hpp"
#include "pelmora_shell/device_link.hpp"
#include "pelmora_shell/disputes.hpp"
#include "pelmora_shell/google_accounts.hpp"
#include "pelmora_shell/notices/sweep.hpp"
#include "pelmora_shell/orgs.hpp"
#include "pelmora_shell/plans.hpp"
#include "pelmora_shell/price_sync.hpp"
#include "pelmora_shell/sessions.hpp"
#include "pelmora_shell/signup_refs.hpp"

namespace pelmora_shell {

std::vector<brindlecoast::service::storage::kernel::Install> account_modules() {
  return {
      sessions::install,
      device_link::install,
      orgs::install,
      signup_refs::install,
      google_accounts::install,
      clients::install,
      plans::install,
      disputes::install,
      notices::install,
      price_sync::install,
  };
}

std::vector<brindlecoast::service::storage::kernel::Install> account_service_modules() {
  std::vector<brindlecoast::service::storage::kernel::Install> all = brindlecoast::service::storage_modules();
  for (auto& install : account_modules()) all.push_back(std::move(install));
  return all;
}

}  // namespace pelmora_shell
