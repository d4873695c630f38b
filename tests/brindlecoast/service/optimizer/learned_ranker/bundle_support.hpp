/*
 * Builds a complete signed model bundle on disk, so a test can hand a loader real files and then
 * damage one of them. Manifest_for describes some model bytes, Signer signs that description, and
 * write_bundle stores both beside the model and the public key, returning the paths. The signature
 * covers the manifest's canonical form and not the bytes of manifest.json, while the model is tied
 * in through the digest inside the manifest. Changing a manifest therefore means signing it again,
 * and changing a model means making a new manifest first.
 */
#pragma once
// Signed bundles for the tests: an Ed25519 key made per test, manifests
// signed over their canonical form, and the four files of a bundle.

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/learned_ranker.hpp"
#include "brindlecoast/service/optimizer/models.hpp"
#include "support/scratch.hpp"

namespace bundle_support {

namespace models = brindlecoast::service::optimizer::models;
namespace lr = brindlecoast::service::optimizer::learned_ranker;
using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;

class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // Keygen allocates the key because this starts as null. The context can be freed straight
    // after, since the finished key does not depend on it, and key_ then becomes the sole owner.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
  }
  std::string public_key() const {
    unsigned char raw[32];
    // Goes in as the buffer's capacity and comes back as the length written, 32 for Ed25519.
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
    return models::encode_base64(std::string_view(reinterpret_cast<const char*>(raw), n));
  }
  std::string sign(const JsonObject& manifest) const {
    const std::string message = models::canonical_form(Json(manifest));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument must stay null: Ed25519 does its own hashing, and OpenSSL refuses a
    // named digest for it. It also has no update step, so the whole message goes through the
    // one-shot call below.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    unsigned char signature[64];
    std::size_t n = sizeof signature;
    EVP_DigestSign(ctx, signature, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return models::encode_base64(std::string_view(reinterpret_cast<const char*>(signature), n));
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

inline JsonObject manifest_for(std::string_view model) {
  brindlecoast::core::JsonArray names;
  for (const std::string_view name : lr::FEATURES) names.emplace_back(std::string(name));
  JsonObject m;
  m.set("schema", Json("pelmora.model.v1"));
  m.set("license", Json("test-only"));
  m.set("version", Json("ranker-1"));
  // The limit equals the model's exact size, so the model just fits its own bound.
  m.set("max_bytes", Json(static_cast<std::int64_t>(model.size())));
  m.set("sha256", Json(brindlecoast::core::sha256_hex(model)));
  m.set("feature_version", Json(std::string(lr::FEATURE_VERSION)));
  m.set("features", Json(std::move(names)));
  return m;
}

// Writes the four files and returns the bundle map.
inline JsonObject write_bundle(const test_support::ScratchDir& dir, const Signer& signer, std::string_view model,
                               const JsonObject& manifest) {
  test_support::write_file(dir / "model.onnx", model);
  test_support::write_file(dir / "manifest.json", brindlecoast::core::dumps(Json(manifest)));
  // The signature is made from the object, not from the file just written, so spacing in
  // manifest.json plays no part in it.
  test_support::write_file(dir / "manifest.sig", signer.sign(manifest) + "\n");
  test_support::write_file(dir / "key.pub", signer.public_key() + "\n");
  JsonObject bundle;
  bundle.set("model_path", Json((dir / "model.onnx").string()));
  bundle.set("manifest_path", Json((dir / "manifest.json").string()));
  bundle.set("signature_path", Json((dir / "manifest.sig").string()));
  bundle.set("public_key_path", Json((dir / "key.pub").string()));
  return bundle;
}

// Two training records (labels 0 and 1) and one validation record.
inline Json small_records() {
  // Tests change these records by index: 0 and 1 train with three and two documents, 2 validates
  // with two. That makes 5 training rows and 2 validation rows, with no session or document shared
  // between the splits.
  return brindlecoast::core::strict_loads(R"([
    {"label_source":"human_verified","split":"train","session":"s1","query":"disk full error",
     "documents":["error: disk full on /dev/sda","the weather is nice","disk usage report"],"labels":[1,0,1]},
    {"label_source":"human_verified","split":"train","session":"s2","query":"timeout",
     "documents":["request timeout after 30s","hello world"],"labels":[1,0]},
    {"label_source":"human_verified","split":"validation","session":"s3","query":"disk",
     "documents":["disk quota exceeded","lunch menu"],"labels":[1,0]}])");
}

}  // namespace bundle_support
