/*
 * Makes or loads an OpenSSL key pair, publishes its public half as a JSON Web Key and signs
 * compact tokens with the private half. Both outputs branch on alg_, which has to agree with the
 * kind of key in key_. Numbers and signatures become raw bytes first and base64url text after
 * that. Copies of a SigningKey share one EVP_PKEY, which the last of them frees.
 */
#include "support/fake_provider/signing_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "brindlecoast/core/digest.hpp"

namespace test_support {

using brindlecoast::core::Json;

namespace {

std::string b64(const std::string& bytes) { return brindlecoast::core::base64url_encode(bytes); }

// Big-endian bytes of a key parameter. With width 0 the length is the shortest that holds the
// number, so an exponent of 65537 takes 3 bytes. A set width pads with leading zeros, which keeps
// a P-256 coordinate at 32 bytes even when its top byte is zero.
std::string number(EVP_PKEY* key, const char* name, int width = 0) {
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key, name, &value);
  std::string out(width ? static_cast<std::size_t>(width) : static_cast<std::size_t>(BN_num_bytes(value)), '\0');
  BN_bn2binpad(value, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(value);
  return out;
}

}  // namespace

SigningKey::SigningKey(std::string kid, std::string alg) : kid_(std::move(kid)), alg_(std::move(alg)) {
  EVP_PKEY* key = alg_ == "RS256" ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  key_ = std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

SigningKey SigningKey::kept_in(std::string kid, const std::filesystem::path& pem) {
  SigningKey made;
  made.kid_ = std::move(kid);
  made.alg_ = "RS256";
  EVP_PKEY* key = nullptr;
  if (FILE* in = std::fopen(pem.c_str(), "r")) {
    key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
  }
  if (!key) {
    key = EVP_RSA_gen(2048);
    // The key is written beside pem and renamed, so pem gets its name only after this process has
    // finished writing. When the temporary file can't be opened, the key still works but stays in
    // memory.
    const std::filesystem::path temporary = pem.string() + ".tmp";
    if (FILE* out = std::fopen(temporary.c_str(), "w")) {
      PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
      std::fclose(out);
      std::filesystem::rename(temporary, pem);
    }
  }
  made.key_ = std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return made;
}

Json SigningKey::jwk() const {
  auto* key = static_cast<EVP_PKEY*>(key_.get());
  if (alg_ == "RS256") {
    return Json::object({{"kty", "RSA"}, {"kid", kid_}, {"alg", alg_}, {"use", "sig"},
                         {"n", b64(number(key, OSSL_PKEY_PARAM_RSA_N))},
                         {"e", b64(number(key, OSSL_PKEY_PARAM_RSA_E))}});
  }
  return Json::object({{"kty", "EC"}, {"kid", kid_}, {"alg", alg_}, {"crv", "P-256"},
                       {"x", b64(number(key, OSSL_PKEY_PARAM_EC_PUB_X, 32))},
                       {"y", b64(number(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32))}});
}

std::string SigningKey::sign(const Json& claims, const Json& given_header) const {
  // A given header is used whole, so it can name an alg or kid other than the key's; the signature
  // follows the key either way.
  const Json header =
      given_header.is_null() ? Json::object({{"alg", alg_}, {"kid", kid_}, {"typ", "JWT"}}) : given_header;
  const std::string input = b64(brindlecoast::core::dumps(header)) + "." + b64(brindlecoast::core::dumps(claims));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestSignInit_ex(context, nullptr, "SHA256", nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get()), nullptr);
  std::size_t size = 0;
  // Without a buffer this call only reports the largest size. The second call sets the actual one,
  // which varies for a DER-encoded ECDSA signature, hence the resize.
  EVP_DigestSign(context, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string signature(size, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  signature.resize(size);
  EVP_MD_CTX_free(context);
  if (alg_ == "ES256") {
    // JWS carries r and s raw, 32 bytes each.
    const unsigned char* der = reinterpret_cast<const unsigned char*>(signature.data());
    // The r and s taken from sig below still belong to it, so they are copied into raw before it
    // is freed.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data() + 32), 32);
    ECDSA_SIG_free(sig);
    signature = raw;
  }
  return input + "." + b64(signature);
}

}  // namespace test_support
