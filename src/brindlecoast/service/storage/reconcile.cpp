// Reconciliation: the operator's correction of a request whose usage was not
// settled in full, from an outside source such as the provider's statement.
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage/refusals.hpp"

namespace brindlecoast::service::storage {

namespace {

constexpr std::size_t kMaxReference = 200;

// An integer of the ledger: a JSON integer (never a boolean or a whole
// double) that fits the BIGINT columns and is not negative.
bool ledger_integer(const core::Json& value) { return value.is_int64() && value.as_int() >= 0; }

bool valid_usage(const core::Json& usage) {
  if (!usage.is_object()) return false;
  const core::JsonObject& counts = usage.as_object();
  if (counts.size() != 3) return false;
  for (const char* key : {"input", "cached_input", "output"}) {
    const core::Json* count = counts.find(key);
    if (count == nullptr || !ledger_integer(*count)) return false;
  }
  return counts.at("cached_input").as_int() <= counts.at("input").as_int();
}

// Requests whose cost is still open: never settled in full ("unknown"), or
// settled "complete" without a price. The second kind counts as unknown spend
// when nothing was reserved, and only a reconciliation can close it before
// its budget windows pass.
constexpr const char* kReconcilable = "(state = 'unknown' OR (state = 'complete' AND cost_microusd IS NULL))";

}  // namespace

void Store::reconcile(std::string_view tenant, std::string_view request, const core::Json& usage,
                      const core::Json& amount, const core::Json& reference) {
  if (!ledger_integer(amount) || !reference.is_string() || reference.as_string().empty() ||
      core::text::length(reference.as_string()) > kMaxReference) {
    throw core::InvalidValue("Reconciliation needs nonnegative micro USD and an evidence reference");
  }
  if (!valid_usage(usage)) throw core::InvalidValue("Invalid reconciled usage");
  tx(tenant, [&](sql::Connection& c) {
    this->tenant(tenant, &c, true);
    // Locked, so a purge or a second reconciliation waits for this one.
    const sql::Params key{{"id", request}, {"tenant", tenant}};
    sql::Result rows = c.execute(
        "SELECT id FROM requests WHERE id = :id AND tenant = :tenant AND " + std::string(kReconcilable) +
            std::string(c.for_update()),
        key);
    if (rows.empty()) throw Denied(refusals::request_not_reconcilable);
    sql::Result updated = c.execute(
        "UPDATE requests SET state = 'reconciled', usage_complete = :complete, cost_microusd = :cost, "
        "input_tokens = :input, cached_tokens = :cached, output_tokens = :output "
        "WHERE id = :id AND tenant = :tenant AND " +
            std::string(kReconcilable),
        {{"complete", true},
         {"cost", amount.as_int()},
         {"input", usage.at("input").as_int()},
         {"cached", usage.at("cached_input").as_int()},
         {"output", usage.at("output").as_int()},
         {"id", request},
         {"tenant", tenant}});
    // A row that went between the read and the update is no correction made.
    if (updated.affected != 1) throw Denied(refusals::request_not_reconcilable);
    audit(c, tenant, "usage.reconciled",
          core::JsonObject{{"request", request}, {"reference", reference}, {"cost_microusd", amount}});
  });
}

}  // namespace brindlecoast::service::storage
