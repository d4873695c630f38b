#include "brindlecoast/core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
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

int length(std::string_view s) {
  if (s.size() > static_cast<std::size_t>(INT_MAX)) throw InvalidValue("data too large for AES-GCM");
  return static_cast<int>(s.size());
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw RuntimeFailure("secure random source failed");
  }
  return out;
}

std::string uuid4() {
  std::string raw = random_bytes(16);
  raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0F) | 0x40);
  raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3F) | 0x80);
  std::string hex = hex_lower(raw);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Aes256Gcm::Aes256Gcm(std::string_view key) : key_(key) {
  if (key_.size() != kKeySize) throw InvalidValue("AES-256-GCM needs a 32-byte key");
}

Aes256Gcm::~Aes256Gcm() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string Aes256Gcm::encrypt(std::string_view nonce, std::string_view plaintext, std::string_view aad) const {
  if (nonce.size() != kNonceSize) throw InvalidValue("AES-GCM nonce must be 12 bytes");
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key_), bytes(nonce)) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(aad), length(aad)) == 1) &&
            EVP_EncryptUpdate(ctx.get(), o, &n, bytes(plaintext), length(plaintext)) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), o + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                o + plaintext.size()) == 1;
  if (!ok) throw RuntimeFailure("AES-GCM encryption failed");
  return out;
}

std::optional<std::string> Aes256Gcm::decrypt(std::string_view nonce, std::string_view sealed,
                                              std::string_view aad) const {
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return std::nullopt;
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(body.size()));
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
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

}  // namespace brindlecoast::core
