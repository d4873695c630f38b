/*
 * Wraps OpenSSL's random source, AES-256-GCM and HMAC-SHA-256. Failed library calls throw, except
 * in decryption, where they give an empty optional just as a rejected text does. Encryption writes
 * the ciphertext and then the tag, and decryption splits that layout from its end. Each cipher
 * call makes its own context and only reads the key, whereas HMAC keys one context at construction
 * and duplicates it for each digest.
 */
#include "brindlecoast/core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::core {

namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// OpenSSL's update calls take an int length, so a larger size is refused here instead of being
// narrowed to a wrong or negative count.
int length(std::string_view s) {
  if (s.size() > static_cast<std::size_t>(INT_MAX)) throw InvalidValue("data too large for AES-GCM");
  return static_cast<int>(s.size());
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // The size test must come first: it short-circuits the call, so the cast to int never sees a
  // value it cannot hold.
  if (n > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw RuntimeFailure("secure random source failed");
  }
  return out;
}

std::string uuid4() {
  std::string raw = random_bytes(16);
  // The high four bits become the version, 4, and the low four stay random: 0xFF turns into 0x4F.
  raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0F) | 0x40);
  // The top two bits become the variant, binary 10, so this byte's first hex digit is 8, 9, a or
  // b: 0xFF turns into 0xBF.
  raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3F) | 0x80);
  std::string hex = hex_lower(raw);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Aes256Gcm::Aes256Gcm(std::string_view key) : key_(key) {
  if (key_.size() != kKeySize) throw InvalidValue("AES-256-GCM needs a 32-byte key");
}

// OPENSSL_cleanse is used because the compiler may drop an ordinary overwrite of memory that is
// about to be freed.
Aes256Gcm::~Aes256Gcm() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string Aes256Gcm::encrypt(std::string_view nonce, std::string_view plaintext, std::string_view aad) const {
  std::string out;
  encrypt_append(out, nonce, plaintext, aad);
  return out;
}

void Aes256Gcm::encrypt_append(std::string& out, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad) const {
  if (nonce.size() != kNonceSize) throw InvalidValue("AES-GCM nonce must be 12 bytes");
  Ctx ctx(EVP_CIPHER_CTX_new());
  const std::size_t start = out.size();
  // With 12 bytes already in the buffer and a 5-byte plaintext, it grows to 33: ciphertext from
  // index 12, tag from index 17. The pointer is taken after this, since resizing may move the
  // storage.
  out.resize(start + plaintext.size() + kTagSize);
  auto* o = reinterpret_cast<unsigned char*>(out.data() + start);
  int n = 0;
  // The order matters: cipher, nonce length, key and nonce, associated data, text, final step, and
  // only then the tag, which does not exist earlier. The text update overwrites the count left by
  // the associated data, so the final step starts just past the ciphertext.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key_), bytes(nonce)) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(aad), length(aad)) == 1) &&
            EVP_EncryptUpdate(ctx.get(), o, &n, bytes(plaintext), length(plaintext)) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), o + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                o + plaintext.size()) == 1;
  if (!ok) {
    out.resize(start);
    throw RuntimeFailure("AES-GCM encryption failed");
  }
}

std::optional<std::string> Aes256Gcm::decrypt(std::string_view nonce, std::string_view sealed,
                                              std::string_view aad) const {
  // This check also keeps the subtraction below from wrapping. A 16-byte input passes and stands
  // for an empty plaintext.
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return std::nullopt;
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  // The tag is copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(body.size()));
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  // The expected tag is set before the final step, which does the comparison. Until that step
  // succeeds the decrypted bytes are unauthenticated, so they stay local.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key_), bytes(nonce)) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(aad), length(aad)) == 1) &&
            EVP_DecryptUpdate(ctx.get(), o, &n, bytes(body), length(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), o + n, &n) == 1;
  if (!ok) return std::nullopt;
  return out;
}

namespace {

// The HMAC algorithm, fetched once for the process.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw RuntimeFailure("HMAC is not available");
  return mac;
}

}  // namespace

HmacSha256::HmacSha256(std::string_view key) {
  keyed_ = EVP_MAC_CTX_new(hmac_algorithm());
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  // A null key would mean "no key"; the empty key is a key like any other.
  static const unsigned char kEmpty = 0;
  const unsigned char* raw = key.empty() ? &kEmpty : bytes(key);
  if (keyed_ == nullptr || EVP_MAC_init(keyed_, raw, key.size(), params) != 1) {
    // The destructor does not run when a constructor throws, so the context is released here;
    // freeing null does nothing.
    EVP_MAC_CTX_free(keyed_);
    throw RuntimeFailure("HMAC-SHA-256 set-up failed");
  }
}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(keyed_); }

std::string HmacSha256::digest(std::string_view data) const {
  // Each call works on a copy of the keyed state, so calls never share one.
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_dup(keyed_), EVP_MAC_CTX_free);
  std::string out(kSize, '\0');
  std::size_t n = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), bytes(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, out.size()) != 1 || n != kSize) {
    throw RuntimeFailure("HMAC-SHA-256 failed");
  }
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) { return HmacSha256(key).digest(data); }

}  // namespace brindlecoast::core
