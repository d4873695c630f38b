/*
 * Builds one JSON object about a tenant from its plan state, plan row, payments, newest outbox
 * entry and disputes. The reads run first and the members are set afterwards, with absent values
 * written as null so that the keys stay the same for every tenant. The only transaction opened
 * here covers the outbox query, so nothing here ties the reads to one moment.
 */
#include <cmath>

#include "brindlecoast/service/commerce.hpp"
#include "pelmora_shell/issuer.hpp"

namespace pelmora_shell::issuer {

namespace {

// A member as a number, 0 when missing, null, zero or not a number.
double number_or_zero(const core::JsonObject& object, std::string_view name) {
  const core::Json* value = object.find(name);
  if (value == nullptr || !value->is_number() || value->is_bool()) return 0;
  return value->to_double();
}

core::Json member_or_null(const core::JsonObject& object, std::string_view name) {
  const core::Json* value = object.find(name);
  return value == nullptr ? core::Json() : *value;
}

}  // namespace

std::optional<core::JsonObject> session_summary(storage::Store& store, PlanReads* plans, DisputeReads* disputes,
                                                std::string_view tenant) {
  storage::TenantRecord record;
  try {
    record = store.tenant(tenant);
  } catch (const storage::Denied&) {
    return std::nullopt;
  }
  // Without a plan ledger there is nothing to say about the account.
  if (plans == nullptr) return std::nullopt;
  const core::JsonObject state = plans->state(record);
  const core::JsonObject row = plans->row(tenant);
  // No outbox row, or a null time in the newest one, gives an empty optional, and app_seen is then
  // null.
  const std::optional<double> newest = store.tx(tenant, [&](brindlecoast::service::sql::Connection& c) {
    auto result = c.execute("SELECT created FROM " + std::string(brindlecoast::service::commerce::OUTBOX) +
                                " WHERE tenant = :tenant ORDER BY created DESC LIMIT 1",
                            {{"tenant", tenant}});
    const auto* first = result.first();
    return first == nullptr || first->at(0).is_null() ? std::optional<double>() : first->at(0).as_double();
  });
  const std::optional<core::JsonObject> scheduled = plans->scheduled(tenant);
  const core::JsonArray payments = plans->payments(tenant);
  std::optional<core::JsonObject> last_payment;
  // Without a non-empty subscription id no payment is looked up, and the period end below falls
  // back to paid_until.
  if (const core::Json* subscription = row.find("subscription");
      subscription != nullptr && subscription->is_string() && !subscription->as_string().empty()) {
    last_payment = plans->last_plan_payment(tenant, subscription->as_string());
  }

  core::JsonObject summary;
  summary.set("state", member_or_null(state, "state"));
  summary.set("plan", member_or_null(state, "plan"));
  summary.set("paid_until", member_or_null(state, "paid_until"));
  core::Json period_end;
  const double payment_end = last_payment ? number_or_zero(*last_payment, "period_end") : 0;
  const double paid_until = number_or_zero(state, "paid_until");
  // The payment's own period end wins, cut to whole seconds; otherwise GRACE is taken off
  // paid_until. With neither, period_end stays null.
  if (payment_end != 0) {
    period_end = core::Json(static_cast<std::int64_t>(std::trunc(payment_end)));
  } else if (paid_until != 0) {
    period_end = core::Json(paid_until - GRACE);
  }
  summary.set("period_end", std::move(period_end));
  // Overuse is floored at zero so it never eats into credit: allowance 100, used 130 and credit 20
  // leave 20, not -10.
  const double own = std::max(0.0, number_or_zero(state, "allowance") - number_or_zero(state, "used"));
  const double left = own + number_or_zero(state, "credit");
  // A whole number is written as an integer; the 9e18 bound keeps the cast within int64 range, and
  // a fraction stays a double.
  summary.set("left", left == std::trunc(left) && std::fabs(left) < 9e18 ? core::Json(static_cast<std::int64_t>(left))
                                                                          : core::Json(left));
  summary.set("renewal", member_or_null(row, "renewal"));
  summary.set("intent", scheduled ? member_or_null(*scheduled, "intent") : core::Json());
  summary.set("app_seen", newest ? core::Json(static_cast<std::int64_t>(std::trunc(*newest))) : core::Json());
  summary.set("currency", !payments.empty() && payments.front().is_object()
                              ? member_or_null(payments.front().as_object(), "currency")
                              : core::Json());
  summary.set("disputes", disputes != nullptr ? core::Json(disputes->for_tenant(tenant)) : core::Json(core::JsonArray()));
  return summary;
}

}  // namespace pelmora_shell::issuer
