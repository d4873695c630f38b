#pragma once
// Linking a desktop to an account by a typed code: the desktop starts a link
// and keeps its long device code, the person types the short user code into
// the signed-in console and approves it, and the desktop's next poll
// collects a new desktop key once. Neither code is stored, only its SHA-256
// digest; the key rests in the link sealed under AES-256-GCM with a key
// derived from the service's secret, bound to the link's own row.
//
// All coordination lies in the database: approval and collection lock the
// link's row, so one link yields at most one key and hands it out at most
// once. The instance holds nothing that changes after construction.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace pelmora_shell::device_link {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;

// Prefixed to the service's secret before hashing it into the sealing key,
// so that this key is never the session-signing key or any other.
inline constexpr std::string_view KEY_LABEL = "pelmora-device-link-v1:";

// The table pelmora_device_links.
const sql::Table& FLOWS();

// The storage module "device_links" (version 1: FLOWS()), and its
// registration line for the account service's module list.
storage::kernel::Module module();
void install(storage::kernel::Kernel& kernel);

// The store has no secret to seal keys with.
class NotConfigured : public core::Error {
 public:
  NotConfigured() : core::Error("device link is not configured", "device_link_not_configured") {}
};

// SHA-256 of the text's UTF-8 bytes, 64 lower-case hexadecimal characters.
std::string digest(std::string_view value);

// A typed code reduced to what identifies it: only letters and characters
// with a numeric value kept, upper-cased with the full case mapping ("ß"
// gives "SS"), the first 32 characters.
std::string normalize(std::string_view code);

// What a device says about itself made printable: non-printable characters
// dropped (every space but U+0020 among them), cut to `limit` characters,
// then trimmed of white space at both ends.
std::string clean(std::string_view text, std::size_t limit);

class DeviceLinks {
 public:
  static constexpr double TTL = 600;
  static constexpr int INTERVAL = 3;

  // Attaches the device links module to the store (Kernel::attach): the
  // table and its index are made when the database lacks them, an existing
  // table is left as it is and recorded at version 1. An empty
  // secret leaves the store unconfigured. The verification page is
  // PELMORA_SITE_ORIGIN (default the product's site) + "/link". Links age
  // and lapse by `clock`'s wall reading; the clock outlives the links.
  DeviceLinks(std::shared_ptr<storage::Store> store, std::string_view secret,
              const core::Clock& clock = core::system_clock());
  ~DeviceLinks();
  DeviceLinks(const DeviceLinks&) = delete;
  DeviceLinks& operator=(const DeviceLinks&) = delete;

  // {device_code, user_code, verification_url, interval, expires_in}; purges
  // every expired link first, in the same transaction.
  core::JsonObject start(std::string_view device_info = "", std::string_view ip = "") const;
  // {device, ip, age} of a pending, live link; nothing otherwise.
  std::optional<core::JsonObject> lookup(std::string_view user) const;
  // True when this call approved the link and issued its key.
  bool approve(std::string_view tenant, std::string_view user) const;
  // {"status": "pending" | "expired"} or {"status": "approved", key, tenant}.
  // A seal that does not open is core::RuntimeFailure and leaves the link.
  core::JsonObject poll(std::string_view device) const;

  const std::string& verification_url() const noexcept { return verification_url_; }

 private:
  std::shared_ptr<storage::Store> store_;
  const core::Clock& clock_;
  std::unique_ptr<core::Aes256Gcm> cipher_;
  std::string verification_url_;
};

}  // namespace pelmora_shell::device_link
