#include "pelmora_shell/account_modules.hpp"

#include <utility>

#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/clients.hpp"
#include "pelmora_shell/notices/sweep.hpp"

namespace pelmora_shell {

std::vector<brindlecoast::service::storage::kernel::Install> account_modules() {
  return {
      clients::install,
      notices::install,
  };
}

std::vector<brindlecoast::service::storage::kernel::Install> account_service_modules() {
  std::vector<brindlecoast::service::storage::kernel::Install> all = brindlecoast::service::storage_modules();
  for (auto& install : account_modules()) all.push_back(std::move(install));
  return all;
}

}  // namespace pelmora_shell
