#pragma once
// Secure random bytes, random UUIDs, AES-256-GCM and HMAC-SHA-256 over
// OpenSSL.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;

namespace brindlecoast::core {

// `n` bytes from the operating system's secure random source. Throws
// RuntimeFailure when the source fails.
std::string random_bytes(std::size_t n);

// A random (version 4) UUID in its 36-character lower-case hyphenated form.
std::string uuid4();

// AES-256-GCM with 12-byte nonces and 16-byte tags. The object holds its key
// and may be shared between threads.
class Aes256Gcm {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // `key` must be 32 bytes (InvalidValue otherwise).
  explicit Aes256Gcm(std::string_view key);
  ~Aes256Gcm();
  Aes256Gcm(const Aes256Gcm&) = delete;
  Aes256Gcm& operator=(const Aes256Gcm&) = delete;

  // The ciphertext of `plaintext` (as long as it) followed by the tag.
  // `nonce` must be 12 bytes and must never repeat under one key.
  std::string encrypt(std::string_view nonce, std::string_view plaintext, std::string_view aad) const;
  // The same ciphertext and tag appended to `out`, so that a caller building
  // nonce, ciphertext and tag in one buffer makes no second copy of a large
  // text. `out` is as it was when encryption fails.
  void encrypt_append(std::string& out, std::string_view nonce, std::string_view plaintext,
                      std::string_view aad) const;

  // The plaintext, or nothing when `sealed` (ciphertext and tag) does not
  // authenticate under `nonce` and `aad` or is shorter than a tag.
  std::optional<std::string> decrypt(std::string_view nonce, std::string_view sealed, std::string_view aad) const;

 private:
  std::string key_;
};

// HMAC-SHA-256 under one key, through OpenSSL's EVP MAC interface. The keyed
// state is prepared once; the object may be shared between threads.
class HmacSha256 {
 public:
  static constexpr std::size_t kSize = 32;

  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // The 32-byte MAC of `data`.
  std::string digest(std::string_view data) const;

 private:
  evp_mac_ctx_st* keyed_ = nullptr;
};

// The 32-byte HMAC-SHA-256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace brindlecoast::core
