/*
 * Carries a link through one table row that is reached by two digests: start inserts it, lookup
 * and approve find it by the user code, and poll finds it by the device code. The row's columns
 * are its state: a null tenant means pending, a tenant with a ciphertext means approved, and a
 * passed expiry overrides both. approve seals a new key into the row; poll opens it, deletes the
 * row and returns the key. Both use the cipher derived in the constructor, so instances sharing a
 * database need the same secret.
 */
#include "pelmora_shell/device_link.hpp"

#include <unicode/ustring.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "pelmora_shell/billing.hpp"

namespace pelmora_shell::device_link {

namespace {

constexpr std::string_view NAME = "device_links";

// tenant stays nullable because null marks a pending link. The unique user_digest lets a typed
// code match one row at most, and the index on expires serves the purge in start.
const sql::Table declared(
    "pelmora_device_links", {sql::Column("digest", sql::Type::String, 64).primary_key(),
                             sql::Column("user_digest", sql::Type::String, 64).not_null().unique_value(),
                             sql::Column("tenant", sql::Type::String, 100),
                             sql::Column("ciphertext", sql::Type::Bytes),
                             sql::Column("device", sql::Type::String, 120),
                             sql::Column("ip", sql::Type::String, 64),
                             sql::Column("created", sql::Type::Double),
                             sql::Column("expires", sql::Type::Double).not_null().indexed()});

constexpr std::size_t NORMALIZED_LIMIT = 32;

// The full upper-case mapping of a text without surrogates.
std::string upper(const std::string& text) {
  // For ASCII the full mapping is just a to z shifted to A to Z, so ICU is not needed.
  if (core::text::is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  int32_t wide_length = 0;
  // This call only measures. With no destination it reports an overflow error along with the
  // length, and ICU functions do nothing while the error code holds a failure, so it is reset
  // before the real conversion.
  u_strFromUTF8(nullptr, 0, &wide_length, text.data(), static_cast<int32_t>(text.size()), &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<std::size_t>(wide_length) + 1);
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, text.data(),
                static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err)) throw core::InvalidValue("code is not a text");
  // One character maps to at most three.
  std::vector<UChar> mapped(static_cast<std::size_t>(wide_length) * 3 + 1);
  err = U_ZERO_ERROR;
  // The empty locale name selects the root locale; a null one would take the process's default,
  // where a Turkish setting maps "i" to a dotted capital and changes the digest.
  const int32_t mapped_length = u_strToUpper(mapped.data(), static_cast<int32_t>(mapped.size()), wide.data(),
                                             wide_length, "", &err);
  if (U_FAILURE(err)) throw core::InvalidValue("code is not a text");
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units, so this size always suffices.
  std::string out(static_cast<std::size_t>(mapped_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, mapped.data(), mapped_length, &err);
  if (U_FAILURE(err)) throw core::InvalidValue("code is not a text");
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

// The first `limit` characters of a text.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  // Stepping by whole characters keeps the cut from splitting a multi-byte sequence. The result is
  // a view into the argument, which must outlive it.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) core::text::next(text, pos);
  return text.substr(0, pos);
}

std::string upper_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char b : bytes) {
    // char may be signed, and a byte such as 0xAF would then give a negative index; unsigned, it
    // gives "AF".
    const auto v = static_cast<unsigned char>(b);
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

std::string site_origin() {
  const char* set = std::getenv("PELMORA_SITE_ORIGIN");
  // A variable that is set but empty counts as unset.
  return set != nullptr && *set != '\0' ? std::string(set) : std::string(billing::DEFAULT_SITE_URL);
}

sql::Value text_or_null(const std::string& text) { return text.empty() ? sql::Value() : sql::Value(text); }

// The bound is inclusive, matching the DELETE in start: a link made at 1000 lives 600 seconds and
// is already expired at 1600.
bool expired(const sql::Row& row, double now) { return row["expires"].as_double() <= now; }

}  // namespace

const sql::Table& FLOWS() { return declared; }

storage::kernel::Module module() {
  return storage::kernel::Module{std::string(NAME), 1, [](sql::MetaData& meta) { meta.add(declared); }, {}};
}

void install(storage::kernel::Kernel& kernel) { kernel.add(module()); }

std::string digest(std::string_view value) { return core::sha256_hex(value); }

std::string normalize(std::string_view code) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < code.size()) {
    const std::size_t at = pos;
    const char32_t cp = core::text::next(code, pos);
    // The underscore is excluded by hand because is_word accepts it. A typed "3fa9c1-07be42"
    // becomes "3FA9C107BE42", the undashed form that start digested.
    if (cp != '_' && core::unicode::is_word(cp)) kept.append(code.substr(at, pos - at));
  }
  return std::string(first_characters(upper(kept), NORMALIZED_LIMIT));
}

std::string clean(std::string_view text, std::size_t limit) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = core::text::next(text, pos);
    if (core::pyrepr::is_printable(cp)) kept.append(text.substr(at, pos - at));
  }
  // Trimming follows the cut, so the result can be shorter than the limit: " ab cd" cut to 5 is "
  // ab c", then "ab c".
  return std::string(core::pychars::strip(first_characters(kept, limit)));
}

DeviceLinks::DeviceLinks(std::shared_ptr<storage::Store> store, std::string_view secret,
                         const core::Clock& clock)
    : store_(std::move(store)),
      clock_(clock),
      verification_url_(site_origin() + "/link") {
  // Hashing gives the 32 bytes AES-256 needs from a secret of any length. Without a secret cipher_
  // stays null: start and approve throw at once, while lookup still works.
  if (!secret.empty()) {
    std::string material(KEY_LABEL);
    material.append(secret);
    const auto key = core::sha256(material);
    cipher_ = std::make_unique<core::Aes256Gcm>(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  }
  store_->attach(module());
}

DeviceLinks::~DeviceLinks() = default;

core::JsonObject DeviceLinks::start(std::string_view device_info, std::string_view ip) const {
  if (!cipher_) throw NotConfigured();
  const std::string device_code = core::base64url_encode(core::random_bytes(32));
  // Six random bytes make twelve hex digits. The digest is taken without the dash that the
  // returned code shows, since normalize drops it from what is typed.
  const std::string user_code = upper_hex(core::random_bytes(6));
  const double now = clock_.wall();
  store_->tx([&](sql::Connection& c) {
    // Links that nobody collects are removed here; poll deletes only a link whose key it has
    // opened.
    c.execute("DELETE FROM pelmora_device_links WHERE expires <= :now", {{"now", now}});
    c.execute(
        "INSERT INTO pelmora_device_links (digest, user_digest, device, ip, created, expires) "
        "VALUES (:digest, :user_digest, :device, :ip, :created, :expires)",
        {{"digest", digest(device_code)},
         {"user_digest", digest(user_code)},
         {"device", text_or_null(clean(device_info, 120))},
         {"ip", text_or_null(clean(ip, 64))},
         {"created", now},
         {"expires", now + TTL}});
  });
  core::JsonObject record;
  record.set("device_code", core::Json(device_code));
  record.set("user_code", core::Json(user_code.substr(0, 6) + "-" + user_code.substr(6)));
  record.set("verification_url", core::Json(verification_url_));
  record.set("interval", core::Json(static_cast<std::int64_t>(INTERVAL)));
  record.set("expires_in", core::Json(static_cast<std::int64_t>(TTL)));
  return record;
}

std::optional<core::JsonObject> DeviceLinks::lookup(std::string_view user) const {
  const std::string wanted = digest(normalize(user));
  auto found = store_->tx([&](sql::Connection& c) {
    return c.execute(
        "SELECT tenant, device, ip, created, expires FROM pelmora_device_links WHERE user_digest = :user_digest",
        {{"user_digest", wanted}});
  });
  const sql::Row* row = found.first();
  // Unknown, expired and already approved codes all give the same empty answer. Nothing is locked
  // here, so approve repeats these checks itself.
  if (row == nullptr || expired(*row, clock_.wall()) || !(*row)["tenant"].is_null()) return std::nullopt;
  const auto text_of = [&](const char* column, const char* fallback) {
    const sql::Value& value = (*row)[column];
    return value.is_null() || value.as_text().empty() ? std::string(fallback) : value.as_text();
  };
  const sql::Value& created = (*row)["created"];
  // A missing or zero creation time counts as now, which gives age 0. The age is cut to whole
  // seconds, 12.9 to 12, and a clock set back gives 0 instead of a negative age.
  const double started = created.is_null() || created.as_double() == 0 ? clock_.wall() : created.as_double();
  const double age = std::trunc(clock_.wall() - started);
  core::JsonObject record;
  record.set("device", core::Json(text_of("device", "Unknown device")));
  record.set("ip", core::Json(text_of("ip", "unknown")));
  record.set("age", core::Json(static_cast<std::int64_t>(age > 0 ? age : 0)));
  return record;
}

bool DeviceLinks::approve(std::string_view tenant, std::string_view user) const {
  if (!cipher_) throw NotConfigured();
  const std::string wanted = digest(normalize(user));
  return store_->tx(tenant, [&](sql::Connection& c) {
    // The row is read for update so that of two approvals the later one finds the tenant already
    // set and returns false without creating a second key.
    auto found = c.execute("SELECT digest, tenant, expires FROM pelmora_device_links WHERE user_digest = :user_digest" +
                               std::string(c.for_update()),
                           {{"user_digest", wanted}});
    const sql::Row* row = found.first();
    if (row == nullptr || expired(*row, clock_.wall()) || !(*row)["tenant"].is_null()) return false;
    const std::string link = (*row)["digest"].as_text();
    const storage::IssuedKey issued = store_->create_key(tenant, "desktop");
    std::string sealed = core::random_bytes(core::Aes256Gcm::kNonceSize);
    // The stored bytes are the nonce followed by the encrypted key. The nonce is copied because
    // appending to sealed may move its buffer while the nonce is still being read.
    const std::string nonce = sealed;
    cipher_->encrypt_append(sealed, nonce, issued.key, link);
    // Tenant and ciphertext are set in one statement, so poll never meets an approved link without
    // its key.
    c.execute("UPDATE pelmora_device_links SET tenant = :tenant, ciphertext = :ciphertext WHERE digest = :digest",
              {{"tenant", tenant}, {"ciphertext", sql::Bytes{std::move(sealed)}}, {"digest", link}});
    return true;
  });
}

core::JsonObject DeviceLinks::poll(std::string_view device) const {
  // The device code is digested exactly as given, without normalize, so the desktop must send it
  // back unchanged.
  const std::string link = digest(device);
  const auto status = [](const char* value) {
    core::JsonObject record;
    record.set("status", core::Json(value));
    return record;
  };
  return store_->tx([&](sql::Connection& c) {
    auto found = c.execute("SELECT tenant, ciphertext, expires FROM pelmora_device_links WHERE digest = :digest" +
                               std::string(c.for_update()),
                           {{"digest", link}});
    const sql::Row* row = found.first();
    // An unknown code also reads as expired, and so does one whose key was already collected,
    // because its row is gone.
    if (row == nullptr || expired(*row, clock_.wall())) return status("expired");
    if ((*row)["tenant"].is_null()) return status("pending");
    // Checked this late so that a store without a secret can still answer "expired" and "pending".
    if (!cipher_) throw NotConfigured();
    const sql::Value& stored = (*row)["ciphertext"];
    const std::string_view sealed = stored.is_null() ? std::string_view() : std::string_view(stored.as_bytes());
    std::optional<std::string> key;
    // A null or short ciphertext leaves key empty and ends in the failure below, which comes
    // before the DELETE and so keeps the row.
    if (sealed.size() >= core::Aes256Gcm::kNonceSize) {
      key = cipher_->decrypt(sealed.substr(0, core::Aes256Gcm::kNonceSize),
                             sealed.substr(core::Aes256Gcm::kNonceSize), link);
    }
    if (!key) throw core::RuntimeFailure("the sealed key of a device link does not open");
    const std::string tenant = (*row)["tenant"].as_text();
    c.execute("DELETE FROM pelmora_device_links WHERE digest = :digest", {{"digest", link}});
    try {
      // The key may have stopped being valid between approval and this poll. Refusal returns
      // normally instead of throwing, so the link stays deleted and the desktop has to start a new
      // one.
      store_->authenticate(*key, "usage");
    } catch (const storage::Denied&) {
      return status("expired");
    }
    core::JsonObject record = status("approved");
    record.set("key", core::Json(*key));
    record.set("tenant", core::Json(tenant));
    return record;
  });
}

}  // namespace pelmora_shell::device_link
