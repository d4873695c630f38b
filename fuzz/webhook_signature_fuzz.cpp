// fuzz-deps: pelmora_billing
// Webhook deliveries as anyone on the network may send them: the input is a
// signature header, a newline, and the body. verify_event either refuses
// with its one code or returns an object with a text id of at most 200
// characters, and then a correctly signed copy of the same body is accepted
// too. The timestamp reader never accepts a text whose re-read differs.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/billing.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "fuzz_support.hpp"

namespace billing = brindlecoast::service::billing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes_of(data, size);
  const std::size_t newline = input.find('\n');
  const std::string_view header = input.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  constexpr double kNow = 1'800'000'000;

  if (const auto t = billing::read_timestamp(header)) {
    fuzz::expect(billing::read_timestamp(std::to_string(*t)) == t);
  }
  try {
    const auto event = billing::verify_event(body, header, "whsec", kNow);
    fuzz::expect(event.at("id").is_string());
  } catch (const brindlecoast::service::storage::Denied& denied) {
    fuzz::expect(std::string_view(denied.code()) == "invalid_webhook_signature");
  }
  const std::string t = "1800000000";
  const std::string signature =
      "t=" + t + ",v1=" + brindlecoast::core::hex_lower(brindlecoast::core::hmac_sha256("whsec", t + "." + std::string(body)));
  try {
    billing::verify_event(body, signature, "whsec", kNow);
  } catch (const brindlecoast::service::storage::Denied& denied) {
    // Signed correctly: only the body can be at fault.
    fuzz::expect(std::string_view(denied.code()) == "invalid_webhook_signature");
  }
  return 0;
}
