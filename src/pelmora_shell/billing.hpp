#pragma once
// The payment provider's side of the account service: for now its
// configuration, read from the environment.

#include <cstdint>
#include <string>

namespace pelmora_shell::billing {

// The public web site's address when PELMORA_SITE_URL is absent (the
// deployment's value, a CMake cache value).
extern const char* const DEFAULT_SITE_URL;

// The payment configuration. Texts are the variables' values unchanged; an
// absent variable gives the default, one set to "" gives "".
struct Config {
  std::string key_id;          // PELMORA_RAZORPAY_KEY_ID
  std::string key_secret;      // PELMORA_RAZORPAY_KEY_SECRET
  std::string webhook_secret;  // PELMORA_RAZORPAY_WEBHOOK_SECRET
  std::string page_url;        // PELMORA_RAZORPAY_PAGE_URL
  std::int64_t plan_inr = 0;   // PELMORA_PLAN_INR
  std::string public_url;      // PELMORA_PUBLIC_URL
  std::string site_url;        // PELMORA_SITE_URL

  // Both API keys are set: checkouts can go through the provider's API.
  bool checkout_ready() const noexcept { return !key_id.empty() && !key_secret.empty(); }
};

// A fresh configuration, the seven variables read in the order above at
// every call. PELMORA_PLAN_INR must be empty or a decimal integer (sign and
// surrounding white space allowed), else core::InvalidValue.
Config config();

}  // namespace pelmora_shell::billing
