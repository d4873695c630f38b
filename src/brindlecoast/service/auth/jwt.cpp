// Keys of a published key set and JWS signature checks over OpenSSL.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/auth.hpp"

namespace brindlecoast::service::auth {

namespace {

// The free function is a template argument, so the deleter holds no state and the unique_ptr
// aliases below stay the size of a plain pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Builder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Being noreturn, it can end parse_jwk without a return value. OIDC::refresh catches the exception
// and rejects the key set.
[[noreturn]] void bad_key() { throw core::InvalidValue("Invalid JSON Web Key"); }

std::string member_bytes(const core::Json& entry, std::string_view name) {
  const core::Json* value = entry.find(name);
  if (!value || !value->is_string()) bad_key();
  auto bytes = core::base64url_decode(value->as_string());
  if (!bytes || bytes->empty()) bad_key();
  return *bytes;
}

// A missing or non-text member reads as an empty string, which equals none of the names parse_jwk
// compares it with.
std::string member_text(const core::Json& entry, std::string_view name) {
  const core::Json* value = entry.find(name);
  return value && value->is_string() ? value->as_string() : std::string();
}

// Turns the collected parameters into a public key. The builder holds pointers to the pushed big
// numbers and strings, not copies, until the first line here converts it, so the caller must keep
// those values alive up to this call.
std::shared_ptr<void> key_from(const char* type, OSSL_PARAM_BLD* builder) {
  Params params(OSSL_PARAM_BLD_to_param(builder));
  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || !key) {
    bad_key();
  }
  // The deleter is stored in the shared_ptr, so the key is freed correctly although the holder
  // sees only void and the header needs no OpenSSL types.
  return std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

// Reads the bytes as an unsigned big-endian number, the form JWK uses for "n" and "e".
Bignum bignum(const std::string& bytes) {
  return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

}  // namespace

VerificationKey parse_jwk(const core::Json& entry, std::string_view algorithm) {
  if (!entry.is_object()) bad_key();
  Builder builder(OSSL_PARAM_BLD_new());
  if (!builder) bad_key();
  if (algorithm == "RS256") {
    if (member_text(entry, "kty") != "RSA") bad_key();
    Bignum n = bignum(member_bytes(entry, "n"));
    Bignum e = bignum(member_bytes(entry, "e"));
    // Counts significant bits, so leading zero bytes do not help: a 256-byte modulus whose first
    // byte is zero has at most 2040 bits and is refused.
    if (!n || !e || BN_num_bits(n.get()) < 2048) bad_key();
    OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    return {"RS256", key_from("RSA", builder.get())};
  }
  if (algorithm == "ES256") {
    if (member_text(entry, "kty") != "EC" || member_text(entry, "crv") != "P-256") bad_key();
    const std::string x = member_bytes(entry, "x");
    const std::string y = member_bytes(entry, "y");
    // Both coordinates must have the full width, as the point below is split by position alone.
    if (x.size() != 32 || y.size() != 32) bad_key();
    // The uncompressed point form: the marker byte 4, then x and y, 65 bytes in all.
    std::string point = "\x04" + x + y;
    OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
    OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    return {"ES256", key_from("EC", builder.get())};
  }
  bad_key();
}

bool verify_signature(const VerificationKey& key, std::string_view input, std::string_view signature) {
  // Declared outside the ES256 branch because signature is pointed at it there and read after the
  // branch ends.
  std::string der;
  if (key.algorithm == "ES256") {
    // JWS carries r and s raw; OpenSSL verifies the DER form.
    if (signature.size() != 64) return false;
    Signature sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data() + 32), 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On any failure they still
    // belong to this function and are freed here; BN_free accepts null, so one failed conversion
    // needs no separate case.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
      BN_free(r);
      BN_free(s);
      return false;
    }
    unsigned char* out = nullptr;
    // With out null, OpenSSL allocates the buffer itself, which is why it is copied into der and
    // released with OPENSSL_free.
    const int length = i2d_ECDSA_SIG(sig.get(), &out);
    if (length <= 0) return false;
    der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    signature = der;
  }
  // No padding is set, so an RSA key uses OpenSSL's default, PKCS #1 v1.5, which is what RS256
  // requires. For both algorithms the digest is SHA-256.
  DigestContext context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, static_cast<EVP_PKEY*>(key.key.get()),
                              nullptr) != 1) {
    return false;
  }
  // The result is 1 for a match, 0 for a mismatch and may be negative for an error; comparing with
  // 1 keeps an error from counting as a match.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

}  // namespace brindlecoast::service::auth
