#pragma once
// Signed Stripe subscription events, with replay and ordering protection.
//
// verify_event decides whether one delivery of the payment webhook comes
// from the provider: the "stripe-signature" header carries a timestamp "t"
// and "v1" signatures, each the lower-case hex HMAC-SHA-256, keyed with the
// endpoint's signing secret, of the timestamp's decimal text, "." and the raw
// body. apply_event applies a verified subscription event straight from its
// own content, for deployments that reconcile nothing against the provider.

#include <cstdint>
#include <optional>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::storage {
class Store;
}

namespace brindlecoast::service::billing {

// Largest accepted distance, either way, between the clock and "t".
inline constexpr double kTimestampTolerance = 300;
// Longest accepted event "id", in characters.
inline constexpr std::size_t kMaxEventId = 200;
// Largest webhook body read.
inline constexpr std::size_t kWebhookBodyLimit = 1'048'576;

// The header's timestamp text read as an integer the way the provider's own
// reference tooling reads it: surrounding ASCII white space, an optional
// sign, decimal digits with single "_" between digits. Nothing for any other
// text and for a value outside 64 signed bits.
std::optional<std::int64_t> read_timestamp(std::string_view text) noexcept;

// The event the delivery carries: `raw` (the body as received) read as a
// JSON object with a text "id" of at most 200 characters, once `signature`
// holds a timestamp within 300 s of `now` (the wall clock when omitted) and
// a "v1" equal to the expected signature. Denied "billing_not_configured"
// (503) when `secret` is empty, before anything is read; otherwise every
// failure is Denied "invalid_webhook_signature" (400), whichever check it
// was. The HMAC is computed only after the timestamp passed.
core::JsonObject verify_event(std::string_view raw, std::string_view signature, std::string_view secret,
                              std::optional<double> now = std::nullopt);

// Applies a verified "customer.subscription.created|updated|deleted" event
// to the tenant of its object's metadata ("pelmora_tenant", else the older
// "morrowgather_tenant") through Store::billing_event, and answers
// {"received": true, "applied": <first delivery>}; other types answer
// {"ignored": true} and write nothing. "active" and "trialing" hand over the
// policy of the one configured price among the items (a wrapped
// {"priority", "policy"} entry unwrapped) (else Denied
// "subscription_plan_unknown", 422); other states hand no plan over (the
// store returns a tenant leaving a running state to the default policy).
// Denied "subscription_tenant_missing" (422) without a tenant.
core::JsonObject apply_event(const core::JsonObject& event, storage::Store& store, const core::JsonObject& plans);

}  // namespace brindlecoast::service::billing
