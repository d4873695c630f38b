#pragma once
// The provider-call cost ledger of paired evidence: a task outcome and every
// provider call it made, reconciled call by call against an independent
// inventory into a row whose costs are exact decimal sums, and the check that
// every stored row is exactly what that reconciliation rebuilds and that
// both arms of a task ran under one comparison contract.

#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/usage/decimal.hpp"

namespace brindlecoast::service::eval_accounting {

// A money value read exactly: an integer by its digits, a double by its
// shortest text, a text as written (blanks around it allowed, no digit
// grouping). InvalidValue "explicit cost required" for a boolean, null, a
// list or an object; "invalid cost" for other text, a non-finite or a
// negative value.
usage::decimal::Decimal amount(const core::Json& value);

struct Contract {
  core::Json fidelity;
  core::Json recovery_contract;
  core::Json provider;
  core::Json model;
  core::Json cost_basis = core::Json("billed");
};

// The reconciled row of `task` and its provider-call records `calls`.
core::Json reconcile(const core::Json& task, const core::Json& calls, const core::Json& expected_call_ids,
                     const core::Json& gateway_fee, const core::Json& deployment, const Contract& contract);

// True when every row of `observations` carries a complete comparison
// contract bound by its digest, billed costs (unless `allow_modeled`), the
// very ledger reconcile() rebuilds from its own records, and the contract of
// the first row of its task. Fails on the first bad row.
bool validate_pairs(const core::Json& observations, bool allow_modeled = false);

}  // namespace brindlecoast::service::eval_accounting
