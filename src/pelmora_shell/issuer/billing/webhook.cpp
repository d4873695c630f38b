// POST /billing/razorpay: the payment provider's one door into the account
// service.

#include <utility>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/billing/routes.hpp"
#include "pelmora_shell/issuer/payment_events.hpp"

namespace pelmora_shell::issuer::billing_group {

namespace {

net::Response refusal(int status, const char* type) { return net::Response::error(status, type); }

}  // namespace

net::Task<net::Response> razorpay_webhook(const Context& context, net::Request& request) {
  // Without a secret there is nothing to check a signature against, so the delivery is turned away
  // before its body is read.
  if (context.razorpay.webhook_secret.empty()) co_return refusal(503, "billing_disabled");
  std::string body;
  while (auto chunk = co_await request.body->next()) {
    body += *chunk;
    // Checked after each chunk rather than at the end, so an endless body is cut off once it
    // passes the limit; a body of exactly WEBHOOK_LIMIT bytes still passes.
    if (body.size() > WEBHOOK_LIMIT) co_return refusal(413, "payload_too_large");
  }
  const auto signature = request.headers.find("x-razorpay-signature");
  // The signature is checked over the bytes as they came, before parsing: JSON written out again
  // could differ in spacing or order and no longer match.
  if (!signature || signature->empty() ||
      !billing::verify_signature(context.razorpay.webhook_secret, body, std::string(*signature))) {
    co_return refusal(401, "invalid_signature");
  }
  core::Json event;
  try {
    event = core::loads_bytes(body);
  } catch (const core::Error&) {
    co_return refusal(400, "invalid_payload");
  }
  // A missing "event" is let through as the empty name, while one that is present but no text is
  // refused.
  const core::Json* name_member = event.is_object() ? event.as_object().find("event") : nullptr;
  if (!event.is_object() || (name_member != nullptr && !name_member->is_string())) {
    co_return refusal(400, "invalid_payload");
  }
  const std::string name = name_member != nullptr ? name_member->as_string() : "";
  const auto header_id = request.headers.find("x-razorpay-event-id");
  std::optional<std::string> event_id;
  if (header_id) event_id = std::string(*header_id);

  // From here on the delivery's work runs to its end even when the provider
  // hangs up: its steps commit apart, and a half-done hearing would leave
  // what the next one must finish.
  net::Response answer;
  PaymentEvents* events = &context.events;
  const disputes::Disputes* ledger = &context.disputes;
  Billing* notes = &context.billing;
  auto work = [&]() -> net::Task<void> {
    if (name.starts_with(disputes::EVENT_PREFIX)) {
      std::optional<core::JsonObject> result;
      std::string refused;
      const double now = core::system_clock().wall();
      co_await net::run_blocking([&] {
        try {
          // A dispute the ledger finds invalid leaves result unset, which is what selects the 400
          // below; other exceptions are not caught here.
          result = ledger->apply(event, event_id, now);
        } catch (const core::InvalidValue& invalid) {
          refused = invalid.what();
        }
      });
      if (!result) {
        core::JsonObject error;
        error.set("type", "invalid_dispute");
        error.set("message", refused);
        answer = net::Response::json(400, core::Json::object({{"error", core::Json(std::move(error))}}), NO_STORE());
        co_return;
      }
      const core::Json* matched = result->find("matched");
      // An explicit false is noted; a missing or non-boolean "matched" is not. The note names no
      // tenant, and a member the result lacks is written as null, so the row keeps the same five
      // keys.
      if (matched != nullptr && matched->is_bool() && !matched->as_bool()) {
        core::JsonObject details;
        for (const char* key : {"dispute", "payment", "amount", "currency", "state"}) {
          const core::Json* value = result->find(key);
          details.set(key, value != nullptr ? *value : core::Json(nullptr));
        }
        co_await net::run_blocking([&] { notes->note_for(std::nullopt, "billing.dispute_unmatched", details); });
      }
      answer = net::Response::json(200, core::Json(std::move(*result)), NO_STORE());
      co_return;
    }
    if (name == "refund.processed") {
      core::JsonObject result = co_await events->apply_refund(event);
      answer = net::Response::json(200, core::Json(std::move(result)), NO_STORE());
      co_return;
    }
    // Without a header id the body names itself: "rzp-" and the first 32 hex digits of its
    // SHA-256, 36 characters in all, so the same bytes delivered twice carry the same id.
    const std::string id =
        event_id && !event_id->empty() ? *event_id : "rzp-" + core::sha256_hex(body).substr(0, 32);
    core::JsonObject result = co_await events->process_event(event, id);
    answer = net::Response::json(200, core::Json(std::move(result)), NO_STORE());
  };
  co_await net::shielded(work());
  co_return answer;
}

}  // namespace pelmora_shell::issuer::billing_group
