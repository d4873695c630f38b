// fuzz-deps: pelmora_shell_billing
// Webhook events as the provider's signed deliveries and reconciliation
// bring them, read by the ordinary JSON reader: every reader either gives
// its result of fixed shape or refuses a malformed event with WrongType, an
// amount is a 64-bit integer or nothing, a time is finite and above zero,
// and attribution asks at most one look-up and gives a record of exactly
// four members or null.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "pelmora_shell/billing.hpp"

namespace billing = pelmora_shell::billing;
using brindlecoast::core::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes_of(data, size);
  Json event;
  try {
    event = brindlecoast::core::loads(input);
  } catch (const brindlecoast::core::Error&) {
    return 0;
  }
  if (!event.is_object()) return 0;
  namespace core = brindlecoast::core;

  fuzz::completes_unless<core::WrongType>([&] { fuzz::expect(billing::_entity(event, "payment").is_object()); });
  fuzz::completes_unless<core::WrongType>([&] {
    const auto [amount, currency] = billing::amount_of(event);
    fuzz::expect(amount.is_null() || amount.is_int64());
  });
  fuzz::completes_unless<core::WrongType>([&] {
    const auto period = billing::subscription_of(event);
    fuzz::expect(period.second.is_null() || (period.second.is_number() && period.second.to_double() > 0));
  });
  fuzz::completes_unless<core::WrongType>([&] {
    const auto paid = billing::paid_at(event);
    fuzz::expect(!paid || (std::isfinite(*paid) && *paid > 0));
  });
  fuzz::completes_unless<core::WrongType>([&] { billing::payment_of(event); });
  fuzz::completes_unless<core::WrongType>([&] { billing::tenant_of(event); });
  fuzz::completes_unless<core::WrongType>([&] { billing::invoice_of(event); });
  fuzz::completes_unless<core::WrongType>([&] {
    const billing::RefundFields refund = billing::refund_of(event);
    // Blank notes come back as an empty object, present ones as they were.
    fuzz::expect(refund.notes.is_object() || core::truthy(refund.notes));
  });

  // Look-ups that find a record for every id: the event alone decides which
  // one is asked.
  int asked = 0;
  const Json record = Json::object({{"tenant", "t"}, {"product", "p"}, {"currency", nullptr}});
  const billing::Lookup lookup = [&](const Json&) {
    ++asked;
    return record;
  };
  fuzz::completes_unless<core::WrongType>([&] {
    const Json found = billing::attribution(event, lookup, lookup);
    fuzz::expect(asked <= 1);
    if (!found.is_null()) {
      fuzz::expect(found.is_object() && found.size() == 4);
      fuzz::expect(found.as_object().item(3).first == "source");
    }
  });
  return 0;
}
