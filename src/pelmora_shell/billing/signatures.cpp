// The provider's two signatures: a webhook's over its raw body, and the
// checkout pop-up's over the ids of the payment it reports.

#include <openssl/crypto.h>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "pelmora_shell/billing.hpp"

namespace pelmora_shell::billing {

namespace {

// The lower-case hex HMAC-SHA-256 of `message` under `secret` equals
// `signature`, compared in time that does not depend on where they differ.
bool signed_by(std::string_view secret, std::string_view message, std::string_view signature) {
  const std::string expected = core::hex_lower(core::hmac_sha256(secret, message));
  return signature.size() == expected.size() &&
         CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

bool verify_signature(std::string_view secret, std::string_view body, std::string_view signature) {
  return signed_by(secret, body, signature);
}

bool verify_checkout(std::string_view secret, std::string_view payment_id, std::string_view signature,
                     std::optional<std::string_view> subscription_id, std::optional<std::string_view> order_id) {
  const std::string_view subscription = subscription_id.value_or(std::string_view());
  const std::string_view order = order_id.value_or(std::string_view());
  if (secret.empty() || payment_id.empty() || signature.empty() || (subscription.empty() && order.empty())) {
    return false;
  }
  const std::string message = !subscription.empty()
                                  ? std::string(payment_id) + "|" + std::string(subscription)
                                  : std::string(order) + "|" + std::string(payment_id);
  return signed_by(secret, message, signature);
}

}  // namespace pelmora_shell::billing
