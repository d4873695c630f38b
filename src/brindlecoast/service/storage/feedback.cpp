// Verdicts on optimized requests, and the encodings a tenant's verdicts
// switch off for that tenant.
#include <map>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage/refusals.hpp"

namespace brindlecoast::service::storage {

namespace {

// Only verdicts recorded strictly after now minus the window count.
constexpr double kWindow = 2592000;
constexpr std::int64_t kMinimumVerdicts = 10;
constexpr double kRejectionShare = 0.3;

}  // namespace

void Store::feedback(std::string_view tenant, std::string_view request, const core::Json& accepted) {
  if (!accepted.is_bool()) throw core::InvalidValue("accepted must be boolean");
  const bool verdict = accepted.as_bool();
  tx(tenant, [&](sql::Connection& c) {
    this->tenant(tenant, &c, true);
    // The request row stays locked, so the purge cannot delete it under the
    // verdict and leave the verdict behind.
    sql::Result found = c.execute("SELECT id FROM requests WHERE id = :id AND tenant = :tenant AND state <> 'pending'" +
                                      std::string(c.for_update()),
                                  {{"id", request}, {"tenant", tenant}});
    if (found.empty()) throw Denied(core::Refusals::request_not_found);
    // The key on request admits one verdict; a verdict already there, seen
    // or not, leaves the insert without effect.
    sql::Result inserted = c.execute(
        "INSERT INTO feedback (request, tenant, accepted, created) VALUES (:request, :tenant, :accepted, :created) "
        "ON CONFLICT (request) DO NOTHING",
        {{"request", request}, {"tenant", tenant}, {"accepted", verdict}, {"created", now()}});
    if (inserted.affected == 0) throw Denied(refusals::feedback_already_recorded);
    audit(c, tenant, "feedback.recorded", core::JsonObject{{"request", request}, {"accepted", verdict}});
  });
}

std::vector<std::string> Store::blocked_encodings(std::string_view tenant) {
  return tx(tenant, [&](sql::Connection& c) {
    std::vector<std::string> blocked;
    const TenantRecord record = this->tenant(tenant, &c, false);
    if (!policy_of(record)->fields().learning_enabled.on) return blocked;
    // Both sides name the tenant: the verdict's tenant serves its index, the
    // request's is the one that decides. Grouped by the transforms text, so
    // each distinct list is read and parsed once however many verdicts
    // share it.
    sql::Result groups = c.execute(
        "SELECT r.transforms, COUNT(*) AS verdicts, "
        "COALESCE(SUM(CASE WHEN f.accepted THEN 0 ELSE 1 END), 0) AS rejections "
        "FROM feedback f JOIN requests r ON r.id = f.request "
        "WHERE f.tenant = :tenant AND r.tenant = :tenant AND f.created > :since GROUP BY r.transforms",
        {{"tenant", tenant}, {"since", now() - kWindow}});
    std::map<std::string, std::pair<std::int64_t, std::int64_t>, std::less<>> tally;  // verdicts, rejections
    for (const sql::Row& row : groups.rows) {
      const std::optional<std::string> transforms = row["transforms"].opt_text();
      if (!transforms || transforms->empty()) continue;
      const core::Json names = core::loads(*transforms);
      if (!names.is_array()) continue;
      const std::int64_t verdicts = row["verdicts"].as_int();
      const std::int64_t rejections = row["rejections"].as_int();
      for (const core::Json& name : names.as_array()) {
        if (!name.is_string()) continue;
        auto& [count, rejected] = tally[name.as_string()];
        count += verdicts;
        rejected += rejections;
      }
    }
    for (const auto& [name, counts] : tally) {
      const auto [count, rejected] = counts;
      if (count >= kMinimumVerdicts &&
          static_cast<double>(rejected) / static_cast<double>(count) >= kRejectionShare) {
        blocked.push_back(name);
      }
    }
    return blocked;
  });
}

}  // namespace brindlecoast::service::storage
