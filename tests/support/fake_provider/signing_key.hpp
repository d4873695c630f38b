#pragma once
// An identity provider's signing key for tests: RS256 or ES256, its public
// JSON Web Key, and compact JWS tokens signed with it.

#include <filesystem>
#include <memory>
#include <string>

#include "brindlecoast/core/json.hpp"

namespace test_support {

class SigningKey {
 public:
  // `alg`: "RS256" (a fresh 2048-bit RSA key) or "ES256" (P-256).
  SigningKey(std::string kid, std::string alg);
  // An RS256 key kept in the PEM file `pem`: read when it exists, else made
  // and written there, so that processes of one test share it.
  static SigningKey kept_in(std::string kid, const std::filesystem::path& pem);

  const std::string& kid() const noexcept { return kid_; }
  // The public key as a key-set entry (kty, kid, alg, use/crv and numbers).
  brindlecoast::core::Json jwk() const;
  // A token of `claims`; the header defaults to {"alg", "kid", "typ"}.
  std::string sign(const brindlecoast::core::Json& claims,
                   const brindlecoast::core::Json& header = brindlecoast::core::Json()) const;

 private:
  SigningKey() = default;

  std::string kid_;
  std::string alg_;
  std::shared_ptr<void> key_;  // EVP_PKEY
};

}  // namespace test_support
