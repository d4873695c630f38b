// Provider statement reconciliation: a provider's charges set beside the
// costs the service metered, exactly; nothing written.
#include <gmpxx.h>

#include <string>
#include <unordered_set>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/operations.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/operations/refusals.hpp"

namespace brindlecoast::service::operations {

namespace {

// Checks a statement's shape, then, within one store transaction, looks up each row's request
// under the tenant and sets the charge beside the metered cost. The helpers carry amounts between
// JSON and GMP integers so that the subtraction is exact at any size. A malformed row, a repeated
// id or an unknown request throws out of the transaction, so the caller gets a result for every
// row, in statement order, or no result.
bool is_text(const core::JsonObject& statement, std::string_view key, std::string_view value) {
  const core::Json* found = statement.find(key);
  return found != nullptr && found->is_string() && found->as_string() == value;
}

// A JSON integer of any size as an exact integer.
mpz_class exact(const core::Json& value) {
  // Decimal text carries the 64-bit value over without depending on the width of long.
  if (value.is_int64()) return mpz_class(std::to_string(value.as_int()), 10);
  return mpz_class(value.as_bigint().decimal(), 10);
}

core::Json json_of(const mpz_class& value) {
  if (value.fits_slong_p()) return core::Json(static_cast<std::int64_t>(value.get_si()));
  return core::Json(core::BigInt::from_decimal(value.get_str(10)));
}

// Expects an integer: whatever is not an int64 is read as a big integer, so the caller tests
// is_integer() first.
bool negative(const core::Json& value) {
  return value.is_int64() ? value.as_int() < 0 : value.as_bigint().negative();
}

}  // namespace

core::Json reconcile_statement(storage::Store& store, std::string_view tenant, const core::Json& statement) {
  const bool shaped = statement.is_object() && is_text(statement.as_object(), "schema", "pelmora.statement.v1") &&
                      is_text(statement.as_object(), "currency", "USD") &&
                      statement.as_object().find("rows") != nullptr && statement.as_object().at("rows").is_array();
  if (!shaped) throw core::InvalidValue("Invalid statement schema/currency");
  const core::JsonArray& lines = statement.as_object().at("rows").as_array();
  core::JsonArray compared;
  compared.reserve(lines.size());
  store.tx(tenant, [&](sql::Connection& c) {
    store.tenant(tenant, &c);
    std::unordered_set<std::string> seen;
    for (const core::Json& item : lines) {
      if (!item.is_object()) throw core::InvalidValue("Invalid statement row");
      const core::JsonObject& line = item.as_object();
      const core::Json& id = line.at("request_id");
      const core::Json& charge = line.at("charged_microusd");
      // A request id that is not a text names no request the service gave.
      if (!id.is_string() || seen.count(id.as_string()) != 0 || !charge.is_integer() || negative(charge)) {
        throw core::InvalidValue("Invalid statement row");
      }
      // Entered after the row's checks, so a second row with the same id fails the statement
      // instead of being compared twice.
      seen.insert(id.as_string());
      sql::Result found =
          c.execute("SELECT cost_microusd, usage_complete FROM requests WHERE tenant = :tenant AND id = :id",
                    {{"tenant", tenant}, {"id", id.as_string()}});
      if (found.empty()) throw storage::Denied(refusals::statement_request_not_found);
      const sql::Row& row = found.rows.front();
      // Empty when no cost is stored, which is kept apart from a cost of 0: the difference is then
      // left unset and the row needs review.
      const std::optional<std::int64_t> metered = row.at(0).opt_int();
      const bool complete = row.at(1).opt_bool().value_or(false);
      core::Json difference;
      bool matched = false;
      if (metered) {
        // Charge minus metered: 1500 against 1200 gives 300 and "review_required". 1200 against
        // 1200 gives 0, but matches only if the usage is complete; with incomplete usage the row
        // shows a difference of 0 and still needs review.
        const mpz_class delta = exact(charge) - mpz_class(std::to_string(*metered), 10);
        matched = complete && delta == 0;
        difference = json_of(delta);
      }
      compared.push_back(core::JsonObject{{"request_id", id},
                                          {"statement_microusd", charge},
                                          {"metered_microusd", metered ? core::Json(*metered) : core::Json()},
                                          {"difference_microusd", std::move(difference)},
                                          {"state", matched ? "matched" : "review_required"}});
    }
  });
  return core::JsonObject{{"rows", std::move(compared)},
                          {"unknown_not_zero", true},
                          {"reservations_released", false},
                          {"statement_sha256", core::sha256_hex(control::canonical(statement))}};
}

}  // namespace brindlecoast::service::operations
