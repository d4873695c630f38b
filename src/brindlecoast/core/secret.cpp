/*
 * Compares a presented credential with the stored one, lengths first because CRYPTO_memcmp takes a
 * single length.
 */
#include "brindlecoast/core/secret.hpp"

#include <openssl/crypto.h>

namespace brindlecoast::core {

bool Secret::matches(std::string_view presented) const noexcept {
  if (presented.size() != value_.size()) return false;
  return CRYPTO_memcmp(presented.data(), value_.data(), value_.size()) == 0;
}

}  // namespace brindlecoast::core
