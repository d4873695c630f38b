#pragma once
// What buying a product means for an account now (the plan-change quote),
// the fields of the payment provider's checkout pop-up, and how the billing
// routes read the members of a console's request body. Shared by the
// preview, the checkout and the card change.

#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/billing.hpp"
#include "pelmora_shell/plans.hpp"

namespace pelmora_shell::issuer {

namespace core = brindlecoast::core;

// The quote of buying `product` (a key of PRODUCTS) in `currency` (one of
// CURRENCIES) for the account `tid` at `now` (the wall clock when absent):
// {current, renewal, replaces, starts, charge, currency, refund, intent} in
// this order, intent "topup", "new", "resume", "upgrade" or "downgrade"; or
// the refusal {"error": "already_on_plan"} for the live plan not set to
// stop. Reads the plan row and its subscription's last payment, each in a
// read transaction of its own; writes nothing. Blocking. The inputs are not
// checked: a product outside PRODUCTS is core::MissingKey.
core::JsonObject plan_change(const plans::Plans& plans, std::string_view tid, std::string_view product,
                             std::string_view currency, std::optional<double> now = std::nullopt);

// The pop-up's fields: {key (the public key id), name "Pelmora", prefill
// {email}, notes {pelmora_tenant}}, then `fields` in their order; a field
// named like one of the first four replaces it in its place. An absent
// e-mail is "".
core::JsonObject popup(const billing::Config& razorpay, std::string_view tenant,
                       const std::optional<std::string>& email, const core::JsonObject& fields);

// A body member as the console's forms are read: `fallback` when it is
// absent or falsy (null, false, 0, 0.0, "", [], {}), else its text form (a
// text as it is, any other value as Python's str() shows it: True, 1.0,
// ['pro']).
std::string member_or(const core::JsonObject& body, std::string_view name, std::string_view fallback);

}  // namespace pelmora_shell::issuer
