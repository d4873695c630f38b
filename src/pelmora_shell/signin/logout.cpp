// Sign-out: the key is revoked at the account service while it is still on
// disk, then deleted here with what belongs to it, whatever the service
// answered.

#include <sys/stat.h>
#include <unistd.h>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "pelmora_shell/account.hpp"
#include "pelmora_shell/home.hpp"
#include "pelmora_shell/signin.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::signin {
namespace core = brindlecoast::core;
using core::Json;

bool revoke_key(const std::string& key, const std::string& gateway, double timeout) {
  try {
    // Checked before the key goes into a request header; the form allows no blanks or line breaks.
    if (key.empty() || !key_form(key)) return false;
    std::string base = gateway;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/auth/key/revoke";
    // Neither a bare word nor plain http off the loopback host.
    if (!account::key_may_travel(url)) return false;
    const account::Exchange reply = account::exchange(
        "POST", url, {{"x-pelmora-key", key}, {"content-type", "application/json"}}, "{}", timeout);
    if (!reply.status) return false;
    const int status = *reply.status;
    if (status == 401 || status == 403) return true;
    // Only a 200 whose body is an object can confirm, and an empty body counts as an empty object.
    // A 204 therefore gives false, and text that does not parse throws into the catch below.
    if (status < 200 || status > 299 || !reply.body) return false;
    const Json body = reply.body->empty() ? Json::object() : core::loads_bytes(*reply.body);
    if (!body.is_object() || status != 200) return false;
    const Json* revoked = body.find("revoked");
    // A missing member counts as success: {} gives true, {"revoked": false} gives false.
    return revoked == nullptr || core::truthy(*revoked);
  } catch (...) {
    // Swallowing everything lets logout go on to delete the local key whatever went wrong here.
    return false;
  }
}

std::vector<std::filesystem::path> forget_key() {
  std::vector<std::filesystem::path> removed;
  for (const std::filesystem::path& path :
       {home::key_path(), supervisor::unlinked_path(), supervisor::tenant_path()}) {
    struct stat info {};
    // lstat looks at the entry itself, so a dangling link is found too; unlink then removes the
    // link and not its target.
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

bool logout(const std::string& gateway, const std::function<void(const std::string&)>& out) {
  std::string key;
  bool unreadable = false;
  const std::filesystem::path path = home::key_path();
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    try {
      // Stripped because a trailing line break would make key_form refuse the key.
      key = core::pychars::strip(core::read_file(path.string(), 1 << 20));
    } catch (const core::Error&) {
      // A key that cannot be read cannot be revoked; it is still deleted.
      unreadable = true;
    }
  }
  // A missing file and a blank one both count as not signed in; forget_key still clears a leftover
  // marker, tenant file or blank key file.
  if (key.empty() && !unreadable) {
    forget_key();
    out("Not signed in on this machine; nothing to sign out of.");
    return false;
  }
  // An unreadable key is empty here, so no request is made and the result is false.
  const bool revoked = !key.empty() && revoke_key(key, gateway);
  forget_key();
  out(revoked ? "Signed out: this machine's key was revoked and deleted."
              : "Signed out on this machine: the key was deleted here, but Pelmora could not be reached to revoke "
                "it (offline?). Nothing on this machine can use it.");
  out("New `pelmora run` sessions are still optimized, with the signed-out defaults; `pelmora login` links this "
      "machine to your account again.");
  return revoked;
}

}  // namespace pelmora_shell::signin
