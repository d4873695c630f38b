// Attempts and settlement: each upstream try of a request is recorded, and
// the request is settled once with its token counts, cost and savings.
#include <algorithm>
#include <cmath>
#include <set>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/storage/money.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage/refusals.hpp"

namespace brindlecoast::service::storage {

namespace {

constexpr const char* kUsageKeys[] = {"input", "cached_input", "output"};

// A number of a change record as the arithmetic of settlement treats it: an
// integer stays exact, anything with a fraction or an exponent is a double.
struct Number {
  bool is_double = false;
  std::int64_t integer = 0;
  double real = 0;

  double value() const { return is_double ? real : static_cast<double>(integer); }
};

bool is_number(const core::Json& value) { return value.is_number(); }

Number number_of(const core::Json& value) {
  if (value.is_int64()) return Number{false, value.as_int(), 0};
  if (value.is_integer()) throw core::OutOfRange("token count overflow");
  if (value.is_number()) return Number{true, 0, value.to_double()};
  throw core::InvalidValue("Invalid change record");
}

Number subtract(const Number& a, const Number& b) {
  if (!a.is_double && !b.is_double) return Number{false, checked_sub(a.integer, b.integer, "token count"), 0};
  return Number{true, 0, a.value() - b.value()};
}

Number add(const Number& a, const Number& b) {
  if (!a.is_double && !b.is_double) return Number{false, checked_add(a.integer, b.integer, "token count"), 0};
  return Number{true, 0, a.value() + b.value()};
}

// Round half to even, as the ledger has always rounded.
std::int64_t round_even(double value) {
  if (!std::isfinite(value)) throw core::OutOfRange("token count overflow");
  // The default rounding mode rounds halves to the even neighbour.
  double rounded = std::nearbyint(value);
  if (rounded < -9.2233720368547758e18 || rounded >= 9.2233720368547758e18) {
    throw core::OutOfRange("token count overflow");
  }
  return static_cast<std::int64_t>(rounded);
}

// Refuses a change list settlement could not read.
void check_changes(const core::Json& changes) {
  if (changes.is_null()) return;
  if (!changes.is_array()) throw core::InvalidValue("Invalid change record");
  for (const core::Json& change : changes.as_array()) {
    const core::Json* encoding = change.is_object() ? change.find("encoding") : nullptr;
    const core::Json* before = change.is_object() ? change.find("before_tokens") : nullptr;
    const core::Json* after = change.is_object() ? change.find("after_tokens") : nullptr;
    if (encoding == nullptr || !encoding->is_string() || before == nullptr || !is_number(*before) ||
        after == nullptr || !is_number(*after)) {
      throw core::InvalidValue("Invalid change record");
    }
    const core::Json* limit = change.find("client_limit");
    if (encoding->as_string() == "compaction_v1" && limit != nullptr && !is_number(*limit)) {
      throw core::InvalidValue("Invalid change record");
    }
  }
}

// A usage map must hold the three counts settlement sums.
void check_usage(const core::Json& usage) {
  if (usage.is_null()) return;
  if (!usage.is_object()) throw core::InvalidValue("Invalid usage");
  for (const char* key : kUsageKeys) {
    const core::Json* count = usage.find(key);
    if (count == nullptr || !count->is_int64() || count->as_int() < 0) throw core::InvalidValue("Invalid usage");
  }
}

// The encodings the provider saw. A record that says its pass was held back
// (a "held" member) names an encoding that changed nothing on this request:
// listing it would let feedback on the request count against that encoding.
// Nor is one that lists what the proxy added to the request (an "added"
// member) a transform of the client's text: it only costs the request its
// tokens, which the saved figure counts.
std::string transforms_of(const core::Json& changes) {
  std::set<std::string> names;
  if (changes.is_array()) {
    for (const core::Json& change : changes.as_array()) {
      if (change.find("held") != nullptr || change.find("added") != nullptr) continue;
      names.insert(change.at("encoding").as_string());
    }
  }
  core::JsonArray sorted(names.begin(), names.end());
  return json_text(core::Json(std::move(sorted)));
}

}  // namespace

std::int64_t saved_tokens(const core::Json& changes, std::optional<std::int64_t> billed) {
  check_changes(changes);
  Number total;
  if (!changes.is_array()) return 0;
  for (const core::Json& change : changes.as_array()) {
    Number before = number_of(change.at("before_tokens"));
    Number after = number_of(change.at("after_tokens"));
    const core::Json* limit = change.find("client_limit");
    if (change.at("encoding").as_string() == "compaction_v1" && limit != nullptr) {
      if (!billed || *billed == 0 || after.value() <= 0) continue;
      double quotient = before.value() * static_cast<double>(*billed) / after.value();
      Number cap = number_of(*limit);
      // The smaller of the two, the quotient when they are equal.
      before = cap.value() < quotient ? cap : Number{true, 0, quotient};
      after = Number{false, *billed, 0};
    }
    total = add(total, subtract(before, after));
  }
  return total.is_double ? round_even(total.real) : total.integer;
}

namespace {

// An attempt's row as it will be stored, its arguments checked.
struct AttemptRow {
  std::string id = core::uuid4();
  std::optional<std::string> catalog;
  std::optional<std::string> usage;  // the usage map's text, citing the catalogue
  bool usage_known = false;
  std::int64_t status = 0;
  std::optional<std::int64_t> price;
  bool complete = false;
};

AttemptRow attempt_row(const Store& store, std::int64_t status, const core::Json& usage,
                       std::optional<std::int64_t> price, bool complete) {
  // Refused here, a malformed usage map could otherwise make every later
  // settlement of the request fail and hold its concurrency slot.
  check_usage(usage);
  if (price && *price < 0) throw core::InvalidValue("Invalid price");
  AttemptRow row;
  row.catalog = store.price_catalog_id();
  row.usage_known = !usage.is_null();
  if (row.usage_known) {
    core::JsonObject stored = usage.as_object();
    if (row.catalog && !row.catalog->empty()) stored.set("price_catalog_id", *row.catalog);
    row.usage = json_text(core::Json(std::move(stored)));
  }
  row.status = status;
  row.price = price;
  row.complete = complete;
  return row;
}

// The request's state as its row lock found it: a request that is not this
// tenant's is not found, one settled is refused, so that an attempt is never
// stored uncounted.
void check_pending(const sql::Result& locked) {
  if (locked.empty()) throw Denied(core::Refusals::request_not_found);
  if (locked.rows[0]["state"].as_text() != "pending") throw Denied(refusals::request_not_pending);
}

bool found_pending(const sql::Result& locked) {
  return !locked.empty() && locked.rows[0]["state"].as_text() == "pending";
}

constexpr const char* kRequestState = "SELECT state FROM requests WHERE id = :id AND tenant = :tenant";
constexpr std::string_view kInsertAttempt =
    "INSERT INTO attempts (id, request, tenant, status, usage, cost_microusd, complete) ";

sql::Params attempt_params(std::string_view request, std::string_view tenant, const AttemptRow& row) {
  return {{"id", row.id},       {"request", request}, {"tenant", tenant},        {"status", row.status},
          {"usage", row.usage}, {"cost", row.price},  {"complete", row.complete}};
}

void audit_pricing(Store& store, sql::Connection& c, std::string_view request, std::string_view tenant,
                   const AttemptRow& row, bool deferred) {
  if (!row.catalog || row.catalog->empty()) return;
  const core::JsonObject details{{"request", request},
                                 {"attempt", row.id},
                                 {"price_catalog_id", *row.catalog},
                                 {"usage_known", row.usage_known}};
  if (deferred) {
    store.audit_deferred(c, tenant, "usage.pricing", details);
  } else {
    store.audit(c, tenant, "usage.pricing", details);
  }
}

// Stores the attempt on `c`, after taking the request's row lock. The lock
// orders this attempt against the request's settlement: an attempt either
// lands before it and is counted, or finds the request settled and is
// refused, never stored uncounted.
void store_attempt(Store& store, sql::Connection& c, std::string_view request, std::string_view tenant,
                   const AttemptRow& row) {
  check_pending(c.execute(kRequestState + std::string(c.for_update()), {{"id", request}, {"tenant", tenant}}));
  audit_pricing(store, c, request, tenant, row, false);
  c.defer(std::string(kInsertAttempt) + "VALUES (:id, :request, :tenant, :status, :usage, :cost, :complete)",
          attempt_params(request, tenant, row));
}

// The same on PostgreSQL without a round trip of its own: the lock, the
// attempt (written only while the request is pending) and its audit are
// sent with the next statement, and check_pending() of `locked` must follow
// that statement, whose transaction is undone when it refuses.
void queue_attempt(Store& store, sql::Connection& c, std::string_view request, std::string_view tenant,
                   const AttemptRow& row, sql::Result& locked) {
  c.defer(kRequestState + std::string(c.for_update()), {{"id", request}, {"tenant", tenant}}, &locked);
  audit_pricing(store, c, request, tenant, row, true);
  c.defer(
      std::string(kInsertAttempt) +
      "SELECT CAST(:id AS VARCHAR), CAST(:request AS VARCHAR), CAST(:tenant AS VARCHAR), CAST(:status AS INTEGER), "
      "CAST(:usage AS TEXT), CAST(:cost AS BIGINT), CAST(:complete AS BOOLEAN) WHERE EXISTS (SELECT 1 FROM requests "
      "WHERE id = :request AND tenant = :tenant AND state = 'pending')",
      attempt_params(request, tenant, row));
}

// What settlement writes, besides the sums it reads from the attempts.
struct Closing {
  std::int64_t status = 0;
  const core::Json& changes;
  std::string transforms;
  double optimizer_ms = 0;
  bool cache_hit = false;
};

// How settle_on() reads the request: unlocked (the lock comes with the
// update), after taking the request's lock, or with the lock this
// transaction already holds.
enum class Lock { later, first, held };

// One pass of settlement on `c` (see Store::finish): true when the request
// is not pending and is left as it is; otherwise the update is sent with
// the transaction's COMMIT and `updated` tells whether it applied. The
// statements queued on `c` go with the read; `queued`, when given, is
// checked right after it (see queue_attempt).
bool settle_on(Store& store, sql::Connection& c, std::string_view request, std::string_view tenant,
               const Closing& closing, Lock lock, sql::Result& updated, const sql::Result* queued = nullptr) {
  const bool postgres = c.dialect() == sql::Dialect::PostgreSQL;
  // The request's lock orders this settlement with its attempts and its
  // release; the tenant's key share with whatever holds the tenant's row
  // lock in full (reconciliation, the purge, the release, a policy change).
  // Admissions and other settlements do not wait for it: what a settlement
  // moves of the tallies it adds to them, whatever the others read (an
  // admission that read the counts before this commits is decided as if it
  // came first), so they meet on the tallies' own rows alone, which every
  // writer takes in one order (tallies.cpp). The tenant's lock comes before
  // the update, whose triggers move the tenant's tallies: whatever locks
  // the tenant takes it before the tallies, so the tallies are never held
  // while waiting for the tenant.
  const sql::Params key{{"id", request}, {"tenant", tenant}};
  const std::string request_lock =
      "SELECT id FROM requests WHERE id = :id AND tenant = :tenant AND state = 'pending'" +
      std::string(c.for_update());
  const std::string tenant_lock =
      "SELECT id FROM tenants WHERE id = :tenant" + std::string(postgres ? " FOR KEY SHARE" : "");
  if (lock == Lock::first) {
    c.defer(request_lock, key);
    c.defer(tenant_lock, {{"tenant", tenant}});
  }
  // The request with its attempts, one row per attempt (one with no
  // attempt columns when it has none).
  sql::Result rows = c.execute(
      "SELECT r.provider, r.state, a.id AS attempt, a.usage, a.cost_microusd, a.complete FROM requests r "
      "LEFT JOIN attempts a ON a.request = r.id AND a.tenant = r.tenant WHERE r.id = :id AND r.tenant = :tenant",
      {{"id", request}, {"tenant", tenant}});
  if (queued != nullptr) check_pending(*queued);
  // A request no longer pending never is again.
  const bool left_alone = rows.empty() || rows.rows[0]["state"].as_text() != "pending";
  if (rows.empty()) store.tenant(tenant, &c, false);  // "unknown_tenant" when that is why
  if (left_alone) return true;
  const bool service = rows.rows[0]["provider"].opt_text() == "service";
  std::int64_t attempts = 0;
  bool all_complete = true;
  bool all_priced = true;
  std::int64_t cost = 0;
  std::int64_t sums[3] = {0, 0, 0};
  std::optional<std::int64_t> billed;
  for (const sql::Row& attempt : rows.rows) {
    if (attempt["attempt"].is_null()) continue;
    ++attempts;
    std::optional<std::string> usage = attempt["usage"].opt_text();
    if (!attempt["complete"].as_bool() || !usage) all_complete = false;
    std::optional<std::int64_t> price = attempt["cost_microusd"].opt_int();
    if (!price) all_priced = false;
    cost = checked_add(cost, price.value_or(0), "cost");
    if (!usage || usage->empty()) continue;
    core::Json known = core::loads(*usage);
    check_usage(known);
    for (int i = 0; i < 3; ++i) sums[i] = checked_add(sums[i], known.at(kUsageKeys[i]).as_int(), "token count");
    billed = known.at("input").as_int();
  }
  const bool complete = closing.cache_hit || service || (attempts > 0 && all_complete);
  const bool priced = closing.cache_hit || service || (complete && all_priced);
  // The update's count of attempts is taken after the request's lock:
  // an attempt storing meanwhile has committed by then.
  if (postgres && lock == Lock::later) c.defer(request_lock, key);
  if (postgres && lock != Lock::first) c.defer(tenant_lock, {{"tenant", tenant}});
  c.defer(
      "UPDATE requests SET state = :state, finished = :finished, status = :status, input_tokens = :input, "
      "cached_tokens = :cached, output_tokens = :output, usage_complete = :complete, cost_microusd = :cost, "
      "transforms = :transforms, local_saved_tokens = :saved, optimizer_ms = :optimizer_ms, "
      "cache_hit = :cache_hit WHERE id = :id AND tenant = :tenant AND state = 'pending' AND "
      "(SELECT COUNT(*) FROM attempts WHERE request = :id AND tenant = :tenant) = :attempts",
      {{"state", complete ? "complete" : "unknown"},
       {"finished", store.now()},
       {"status", closing.status},
       {"input", sums[0]},
       {"cached", sums[1]},
       {"output", sums[2]},
       {"complete", complete},
       {"cost", priced ? std::optional<std::int64_t>(cost) : std::nullopt},
       {"transforms", closing.transforms},
       {"saved", saved_tokens(closing.changes, billed)},
       {"optimizer_ms", closing.optimizer_ms},
       {"cache_hit", closing.cache_hit},
       {"id", request},
       {"tenant", tenant},
       {"attempts", attempts}},
      &updated);
  return false;
}

}  // namespace

void Store::attempt(std::string_view request, std::string_view tenant, std::int64_t status, const core::Json& usage,
                    std::optional<std::int64_t> price, bool complete) {
  const AttemptRow row = attempt_row(*this, status, usage, price, complete);
  tx(tenant, [&](sql::Connection& c) { store_attempt(*this, c, request, tenant, row); });
}

// On PostgreSQL settlement holds its locks for no round trip: the request
// and its attempts are read unlocked; then the request's row lock, the
// tenant's key share (which admissions and other settlements do not wait
// for), the update (made only while the request is still pending with the
// attempts that were read, its triggers moving the tenant's tallies last)
// and the COMMIT travel together. Should an attempt have landed in between,
// settlement starts again with the rows read under the locks. The request's
// lock is always taken before the tenant's, and only while the request is
// pending: whatever locks the tenant first (admission, reconciliation,
// feedback) never waits for a pending request. On SQLite the write
// transaction holds the database from its start.
void Store::finish(std::string_view request, std::string_view tenant, std::int64_t status, const core::Json& changes,
                   double optimizer_ms, bool cache_hit) {
  check_changes(changes);
  const Closing closing{status, changes, transforms_of(changes), optimizer_ms, cache_hit};
  for (bool locked : {false, true}) {
    sql::Result updated;
    bool left_alone = false;  // nothing to settle
    tx(tenant, [&](sql::Connection& c) {
      left_alone = settle_on(*this, c, request, tenant, closing, locked ? Lock::first : Lock::later, updated);
    });
    // Settled now, or found settled or released: either way once.
    if (left_alone || updated.affected == 1) return;
    // An attempt landed, or another settlement or the release won, between
    // the read and the locks: again, under the locks.
  }
}

// The attempt takes the request's row lock first, so no other attempt can
// land before the settlement reads the request's attempts: the settlement's
// read and update follow in the same transaction, under that lock, as a
// finish() right after attempt() would run them. On PostgreSQL the lock,
// the attempt and the read travel together, then the update with the
// COMMIT: two round trips.
void Store::settle(std::string_view request, std::string_view tenant, const FinalAttempt& last, std::int64_t status,
                   const core::Json& changes, double optimizer_ms, bool cache_hit) {
  const AttemptRow row = attempt_row(*this, last.status, last.usage, last.price, last.complete);
  bool attempt_refused = false;
  bool left_alone = false;
  sql::Result updated;
  try {
    check_changes(changes);
    const Closing closing{status, changes, transforms_of(changes), optimizer_ms, cache_hit};
    tx(tenant, [&](sql::Connection& c) {
      sql::Result locked;
      const bool postgres = c.dialect() == sql::Dialect::PostgreSQL;
      try {
        if (postgres) {
          queue_attempt(*this, c, request, tenant, row, locked);
        } else {
          store_attempt(*this, c, request, tenant, row);
        }
      } catch (...) {
        attempt_refused = true;
        throw;
      }
      try {
        left_alone = settle_on(*this, c, request, tenant, closing, Lock::held, updated, postgres ? &locked : nullptr);
      } catch (const Denied&) {
        // The queued attempt's refusal is the attempt's, as store_attempt()'s.
        if (postgres && !found_pending(locked)) attempt_refused = true;
        throw;
      }
    });
  } catch (...) {
    if (attempt_refused) throw;
    // The settlement's part failed (its checks, its arithmetic, or a write
    // refused with the COMMIT): the two steps apart, so that what is stored
    // is what they store, the attempt without its settlement.
    attempt(request, tenant, last.status, last.usage, last.price, last.complete);
    finish(request, tenant, status, changes, optimizer_ms, cache_hit);
    return;
  }
  if (left_alone || updated.affected == 1) return;
  // Not reached while the request's lock holds; should it be, the
  // settlement runs again as finish() runs it, on the attempt now stored.
  finish(request, tenant, status, changes, optimizer_ms, cache_hit);
}

}  // namespace brindlecoast::service::storage
