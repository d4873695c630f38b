// The manifest's canonical form, strict base64 and the signature gate.

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/models.hpp"

namespace brindlecoast::service::optimizer::models {

namespace {

using core::Json;
using core::JsonObject;

// Numbers that were kept as written (a fraction or an exponent) become the
// double they read as; the rest is copied.
Json numbers_as_read(const Json& value, std::size_t depth) {
  // The top value counts as depth 0, so nesting exactly kMaxJsonDepth deep still passes; the limit
  // bounds this function's own recursion on the stack.
  if (depth > core::kMaxJsonDepth) throw core::RecursionExhausted("manifest nested too deeply");
  // Both 1.50 and 15e-1 become the double 1.5, so either spelling gives the same text to sign.
  // Integers do not take this branch and reach the dump unchanged.
  if (value.is_json_number()) return Json(value.to_double());
  if (value.is_array()) {
    core::JsonArray out;
    out.reserve(value.as_array().size());
    for (const Json& item : value.as_array()) out.push_back(numbers_as_read(item, depth + 1));
    return Json(std::move(out));
  }
  if (value.is_object()) {
    JsonObject out;
    for (const auto& [key, member] : value.as_object()) out.set(key, numbers_as_read(member, depth + 1));
    return Json(std::move(out));
  }
  return value;
}

// Present and non-empty: not null, false, 0, 0.0, "", [] or {}.
bool present(const JsonObject& manifest, std::string_view key) {
  const Json* value = manifest.find(key);
  return value != nullptr && core::truthy(*value);
}

// Lets unique_ptr release the OpenSSL key on each exit from verify_manifest, the throwing ones
// included.
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// Signer and verifier must produce this text byte for byte. Sorting removes the influence of
// member order, and numbers_as_read removes that of number spelling.
std::string canonical_form(const Json& manifest) {
  core::DumpOptions options;
  options.ensure_ascii = true;
  options.sort_keys = true;
  return core::dumps(numbers_as_read(manifest, 0), options);
}

// "QQ==" and "QR==" carry the same byte, "A", but only "QQ==" comes back from the encoder, so
// "QR==" is refused.
std::string decode_base64(std::string_view text) {
  std::optional<std::string> bytes = core::base64_decode(text);
  if (!bytes) throw core::DecodeError("invalid base64");
  // The decoder ignores bits set past the last byte; another text with the
  // same bytes would then verify as well, so only the one encoding is taken.
  if (core::base64_encode(*bytes) != text) throw core::DecodeError("invalid base64: bits set past the last byte");
  return *std::move(bytes);
}

std::string encode_base64(std::string_view bytes) { return core::base64_encode(bytes); }

// The signature is checked before any member is judged, so a schema or size complaint is raised
// only about signed content. The result is a reference to the argument itself, which the caller
// must keep alive while using it.
const JsonObject& verify_manifest(const JsonObject& manifest, std::string_view signature,
                                  std::string_view trusted_public_key) {
  const std::string canonical = canonical_form(Json(manifest));
  const std::string key_bytes = decode_base64(trusted_public_key);
  if (key_bytes.size() != 32) throw core::InvalidValue("trusted public key must be 32 bytes of Ed25519");
  const std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key_bytes.data()), key_bytes.size()));
  if (!key) throw core::InvalidValue("trusted public key is not an Ed25519 key");
  const std::string signature_bytes = decode_base64(signature);
  const std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL then takes the
  // whole message in the single EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    throw core::RuntimeFailure("Ed25519 verification is unavailable");
  }
  const int verified =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature_bytes.data()), signature_bytes.size(),
                       reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size());
  // Only 1 means verified. Zero is a mismatch and a negative value an error, so a plain truth test
  // would let errors through.
  if (verified != 1) throw SignatureError("model manifest signature does not verify");

  const Json* schema = manifest.find("schema");
  if (schema == nullptr || !schema->is_string() || schema->as_string() != MANIFEST_SCHEMA ||
      !present(manifest, "license") || !present(manifest, "version")) {
    throw core::InvalidValue("invalid model manifest");
  }
  const Json* max_bytes = manifest.find("max_bytes");
  // The type test must come before as_int. Both ends are allowed: 1 and MAX_MODEL_BYTES pass.
  if (max_bytes == nullptr || !max_bytes->is_int64() || max_bytes->as_int() < 1 ||
      max_bytes->as_int() > MAX_MODEL_BYTES) {
    throw core::InvalidValue("invalid model manifest");
  }
  return manifest;
}

}  // namespace brindlecoast::service::optimizer::models
