// The plans and payments ledger over the account service's database.

#include <algorithm>
#include <type_traits>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/plans.hpp"

namespace pelmora_shell::plans {

namespace {

// Differences of two stored 64-bit counters are taken in this type, so the subtraction cannot
// overflow before the result is clamped at 0 or checked. The __extension__ mark keeps pedantic
// builds quiet about a type outside the C++ standard.
__extension__ typedef __int128 i128;

using core::Json;
using core::JsonObject;

// The length given to a text column is also the limit that fits() enforces, so changing it in a
// table definition changes the check with it. A column takes NULL unless the definition adds
// not_null(), as the account row's plan and subscription show.
sql::Column text(const char* name, int length) { return sql::Column(name, sql::Type::String, length); }
sql::Column bigint(const char* name) { return sql::Column(name, sql::Type::BigInt); }
sql::Column real(const char* name) { return sql::Column(name, sql::Type::Double); }

// The ledger's seven tables, as every version of the module "plans" has
// made them so far (version 1).
const sql::Table accounts_table(
    "pelmora_plans", {text("tenant", 100).primary_key(), text("plan", 20), real("paid_until").not_null(),
                      bigint("allowance").not_null(), bigint("used").not_null(), bigint("credit").not_null(),
                      text("subscription", 60), text("renewal", 20), real("updated").not_null()});
// The primary key is what makes an event count once: _claim inserts the id here and looks at
// whether a row was added. Ids carry a prefix for their use, such as "pay:" from grant and
// "meter:" from consume, and the 220 characters must hold prefix and id together.
const sql::Table events_table(
    "pelmora_plan_events",
    {text("id", 220).primary_key(), text("tenant", 100).not_null().indexed(), real("created").not_null()});
// One row per provider subscription. A row starts in state 'created', and the open-checkout
// queries also look for 'authorized'; any other state drops out of them.
const sql::Table checkouts_table(
    "pelmora_checkouts",
    {text("subscription", 60).primary_key(), text("tenant", 100).not_null().indexed(),
     text("product", 20).not_null(), text("currency", 3).not_null(), text("intent", 20).not_null(),
     text("replaces", 60), real("starts"), text("state", 20).not_null(), real("created").not_null()});
const sql::Table orders_table(
    "pelmora_orders", {text("order_id", 60).primary_key(), text("tenant", 100).not_null().indexed(),
                       text("product", 20).not_null(), text("currency", 3).not_null(),
                       bigint("amount").not_null(), real("created").not_null()});
// The payment id is the primary key, so one payment has one row however often it is recorded. The
// refunded total starts at 0, and refunded() stops raising it at the amount.
const sql::Table payments_table(
    "pelmora_payments",
    {text("payment", 60).primary_key(), text("tenant", 100).not_null().indexed(), text("product", 20).not_null(),
     text("subscription", 60), text("invoice", 60), bigint("amount").not_null(), text("currency", 3).not_null(),
     bigint("refunded").not_null(), real("period_end"), real("created").not_null()},
    // An account's newest payments, and a subscription's, are read by these
    // without sorting every payment the account ever made; whether it ever
    // bought a product (the plan row's bought_credit) without walking them.
    {{"ix_pelmora_payments_tenant_created", {"tenant", "created"}},
     {"ix_pelmora_payments_tenant_subscription_created", {"tenant", "subscription", "created"}},
     {"ix_pelmora_payments_tenant_product", {"tenant", "product"}}});
// A row with leased_until NULL is free to be taken; one with a time in it is taken until that time
// has passed. The id doubles as the guard against queueing the same work twice.
const sql::Table tasks_table(
    "pelmora_billing_tasks",
    {text("id", 220).primary_key(), text("tenant", 100).not_null().indexed(), text("kind", 20).not_null(),
     text("subscription", 60), text("payment", 60), bigint("amount").not_null(), text("currency", 3),
     text("reason", 40), text("state", 20).not_null(), bigint("attempts").not_null(), real("leased_until"),
     text("error", 200), real("created").not_null(), real("updated").not_null()});
// The key is structured text: plan_amount splits it at colons and expects three parts with an
// amount in digits in the middle. A key of another shape can be stored, but plan_amount then finds
// nothing for it.
const sql::Table razorpay_table(
    "pelmora_razorpay_plans",
    {text("key", 60).primary_key(), text("plan_id", 60).not_null(), real("created").not_null()});

// Public methods call this once, before their transaction starts. Every time written by one call
// is therefore the same, and a call that waits for a row lock still judges by the moment it began,
// not the moment it got the lock.
double at(Now now) { return now ? *now : core::system_clock().wall(); }

// The first `limit` characters of a UTF-8 text.
std::string first_characters(std::string_view s, std::size_t limit) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // falls just before the byte that starts character limit + 1 and cannot split a character:
    // with limit 2, the four bytes of "aéb" are cut at index 3, which keeps "aé" in three bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == limit) return std::string(s.substr(0, i));
      ++n;
    }
  }
  return std::string(s);
}

// Refuses a text longer than its column before it reaches the database:
// PostgreSQL would fail the transaction half-way, SQLite would store it.
void fits(const sql::Table& table, const char* column, std::string_view value) {
  const sql::Column* c = table.column(column);
  // A column that is not found, or that has no length, is let through unmeasured, so the name
  // passed in has to match the table definition exactly. The length compared is that of
  // core::text::length, not the number of bytes.
  if (c != nullptr && c->length > 0 && core::text::length(value) > static_cast<std::size_t>(c->length)) {
    throw core::InvalidValue(std::string(column) + " is longer than " + std::to_string(c->length) +
                             " characters");
  }
}
void fits_if(const sql::Table& table, const char* column, const Text& value) {
  // An absent text is stored as NULL, so there is nothing to measure.
  if (value) fits(table, column, std::string_view(*value));
}

std::int64_t add_checked(std::int64_t a, std::int64_t b, const char* what) {
  std::int64_t out = 0;
  // The builtin reports overflow instead of running into undefined signed arithmetic. Callers
  // compute their sum before the UPDATE that stores it, so a refused sum is not written.
  if (__builtin_add_overflow(a, b, &out)) throw core::InvalidValue(std::string(what) + " would leave 64 bits");
  return out;
}

Json to_json(const sql::Value& v) {
  // The switch has no default label, so a compiler can warn when a new kind of value is added and
  // not handled here. The return after it is for a kind that matches no case.
  switch (v.kind()) {
    case sql::Value::Kind::Null:
      return nullptr;
    case sql::Value::Kind::Int:
      return v.as_int();
    case sql::Value::Kind::Double:
      return v.as_double();
    case sql::Value::Kind::Bool:
      return v.as_bool();
    case sql::Value::Kind::Text:
      return v.as_text();
    case sql::Value::Kind::Bytes:
      return v.as_bytes();
  }
  return nullptr;
}

// A row as an object of its columns in order. Columns declared DOUBLE come
// back as doubles on both databases (SQLite hands back a whole REAL as is).
Json row_json(const sql::Row& row, const sql::Table& table) {
  JsonObject out;
  out.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::string& name = row.names()[i];
    const sql::Value& v = row.at(i);
    const sql::Column* c = table.column(name);
    // Without this a time that SQLite returns as a whole number would become a JSON integer on one
    // database and a double on the other. The declared type comes from the table, so a computed
    // column that the table does not know keeps the kind the database gave it.
    if (c != nullptr && c->type == sql::Type::Double && v.kind() == sql::Value::Kind::Int) {
      out.set(name, static_cast<double>(v.as_int()));
    } else {
      out.set(name, to_json(v));
    }
  }
  return out;
}

Json first_json(const sql::Result& result, const sql::Table& table) {
  // No row becomes JSON null, which is what callers test with is_null(). When a statement returns
  // several rows, the ones after the first are ignored.
  const sql::Row* row = result.first();
  return row == nullptr ? Json(nullptr) : row_json(*row, table);
}

Json rows_json(const sql::Result& result, const sql::Table& table) {
  core::JsonArray out;
  out.reserve(result.rows.size());
  // Rows keep the order of the statement. No rows give an empty array, not null, unlike
  // first_json.
  for (const sql::Row& row : result.rows) out.push_back(row_json(row, table));
  return out;
}

// An absent text becomes NULL while an empty one stays an empty text. The two are different values
// to a query that tests for IS NULL.
sql::Value text_value(const Text& t) { return t ? sql::Value(*t) : sql::Value(); }
// Anything that is not a JSON string, null included, is written as NULL.
sql::Value json_text(const Json& j) { return j.is_string() ? sql::Value(j.as_string()) : sql::Value(); }

// A token count of a meter event: missing, zero or empty is 0; a negative
// count is 0.
std::int64_t event_tokens(const Json& tokens) {
  // Null and empty text are answered here, before whole() can judge them. After that "12" counts
  // 12, 2.9 counts 2 and -5 counts 0, while text that is no number makes whole() throw.
  if (tokens.is_null()) return 0;
  if (tokens.is_string() && tokens.as_string().empty()) return 0;
  return std::max<std::int64_t>(0, whole(tokens));
}

bool stopped(const Json& renewal) {
  // A null renewal, as on an account that never had a subscription, is not a stopped one.
  return renewal.is_string() && std::find(STOPPED.begin(), STOPPED.end(), renewal.as_string()) != STOPPED.end();
}

// SQLite takes a negative LIMIT as no limit at all and PostgreSQL refuses it; here -1 becomes 0
// and gives no rows on either.
std::int64_t clamp_limit(std::int64_t limit) { return std::max<std::int64_t>(0, limit); }

// Lets an optional subscription be compared with the column as read: an absent one equals a NULL
// column and nothing else.
Json text_json(const Text& t) { return t ? Json(*t) : Json(nullptr); }

// The account row, locked for the rest of the transaction, or null; nothing
// is created.
Json locked_row(sql::Connection& c, std::string_view tenant) {
  // The lock matters because callers work out new values from the row they read. Without it two
  // changes at once could both start from the same credit, and the later write would wipe out the
  // earlier one.
  return first_json(
      c.execute("SELECT * FROM pelmora_plans WHERE tenant = :tenant" + std::string(c.for_update()), {{"tenant", tenant}}),
      ACCOUNTS());
}

constexpr const char* kSelectPayment = "SELECT * FROM pelmora_payments";

}  // namespace

const sql::Table& ACCOUNTS() { return accounts_table; }
const sql::Table& EVENTS() { return events_table; }
const sql::Table& CHECKOUTS() { return checkouts_table; }
const sql::Table& ORDERS() { return orders_table; }
const sql::Table& PAYMENTS() { return payments_table; }
const sql::Table& TASKS() { return tasks_table; }
const sql::Table& RAZORPAY_PLANS() { return razorpay_table; }

// The dispute ledger's tables, as every version of the module "disputes" has
// made them so far (version 1). Recording a payment updates the first.
const sql::Table& DISPUTES() {
  // Built on the first call and shared afterwards; C++ guarantees that one thread builds it while
  // others wait. The event_time column is an integer, so row_json leaves it as one, while updated
  // comes back as a double.
  static const sql::Table table(
      "pelmora_disputes",
      {text("id", 100).primary_key(), text("tenant", 100).not_null().indexed(), text("payment", 60).not_null(),
       bigint("amount").not_null(), text("currency", 3).not_null(), text("state", 30).not_null(),
       bigint("event_time").not_null(), real("updated").not_null()});
  return table;
}

const sql::Table& DISPUTE_EVENTS() {
  static const sql::Table table(
      "pelmora_dispute_events",
      {text("id", 220).primary_key(), text("digest", 64).not_null(), text("dispute", 100).not_null(),
       text("outcome", 30).not_null()},
      // The review flag of an account's disputes asks, per dispute, whether
      // it ever had a conflicting event.
      {{"ix_pelmora_dispute_events_dispute", {"dispute", "outcome"}}});
  return table;
}

storage::kernel::Module module() {
  return storage::kernel::Module{std::string(NAME), 1,
                                 [](sql::MetaData& meta) {
                                   // A table has to be listed here as well as defined above, or
                                   // the module does not declare it to the kernel.
                                   for (const sql::Table* table : {&accounts_table, &events_table, &checkouts_table,
                                                                   &orders_table, &payments_table, &tasks_table,
                                                                   &razorpay_table}) {
                                     meta.add(*table);
                                   }
                                 },
                                 {}};
}

storage::kernel::Module disputes_module() {
  return storage::kernel::Module{std::string(DISPUTES_NAME), 1,
                                 [](sql::MetaData& meta) {
                                   // The accessors are called when the kernel runs this function,
                                   // which builds the tables then if nothing has asked for them
                                   // before.
                                   meta.add(DISPUTES());
                                   meta.add(DISPUTE_EVENTS());
                                 },
                                 {}};
}

void install(storage::kernel::Kernel& kernel) { kernel.add(module()); }

// Recording a payment fills in the tenant of disputes heard before it, so
// the ledger brings the dispute tables along.
Plans::Plans(storage::kernel::Kernel& store) : kernel(store) {
  // Both modules are attached while the object is built, before any of its methods can send a
  // statement that needs their tables.
  kernel.attach(module());
  kernel.attach(disputes_module());
}

template <typename F>
auto Plans::write(sql::Connection* conn, F&& work) const {
  // With a connection the work joins the caller's transaction, so a grant and a record_payment on
  // the same connection are kept or rolled back together, and committing is the caller's job. An
  // open transaction is demanded because the row locks and event claims taken here must last until
  // the rest of the work is done.
  if (conn != nullptr) {
    if (!conn->in_transaction()) throw core::InvalidValue("the caller's connection has no open transaction");
    return work(*conn);
  }
  // Without a connection the work gets a kernel transaction of its own. Its result is passed
  // straight back to the method's caller.
  return kernel.tx(std::nullopt, work);
}

template <typename F>
auto Plans::read(sql::Connection* conn, F&& work) const {
  // No open transaction is demanded for a read. Reading on the caller's connection lets the method
  // see changes that this connection has made and not yet committed.
  if (conn != nullptr) return work(*conn);
  return kernel.read(std::nullopt, work);
}

// ---- account rows and claims ----------------------------------------------

Json Plans::_row(sql::Connection& conn, std::string_view tenant, double now) const {
  // Has to run inside a transaction, since the lock lasts no longer than that. The usual case, a
  // row already there, costs one statement. A new row starts with paid_until 0.0 and no tokens, so
  // its plan counts as over until grant sets a later end.
  Json row = locked_row(conn, tenant);
  if (row.is_null()) {
    // Racing first changes of one account both get the row: the loser's
    // insert does nothing and its select waits for the winner's lock.
    conn.execute(
        "INSERT INTO pelmora_plans (tenant, plan, paid_until, allowance, used, credit, subscription, renewal, "
        "updated) VALUES (:tenant, NULL, 0.0, 0, 0, 0, NULL, NULL, :now) ON CONFLICT (tenant) DO NOTHING",
        {{"tenant", tenant}, {"now", now}});
    // Read again whether or not the insert added the row: if another transaction got there first,
    // its values count and not the zeros of the insert above.
    row = locked_row(conn, tenant);
  }
  return row;
}

bool Plans::_claim(sql::Connection& conn, std::string_view event_id, std::string_view tenant, double now) const {
  // One statement: a racing claim of the same id waits for the first and
  // then finds it, instead of failing the caller's whole transaction.
  auto result = conn.execute(
      "INSERT INTO pelmora_plan_events (id, tenant, created) VALUES (:id, :tenant, :now) "
      "ON CONFLICT (id) DO NOTHING",
      {{"id", event_id}, {"tenant", tenant}, {"now", now}});
  // One affected row means the event is new, none means it was claimed before. Callers make their
  // changes in the same transaction, so a rollback takes the claim back as well and the event can
  // be tried again.
  return result.affected == 1;
}

bool Plans::_claim_once(std::string_view event_id, std::string_view tenant, Now now, sql::Connection* conn) const {
  fits(EVENTS(), "id", event_id);
  fits(EVENTS(), "tenant", tenant);
  const double t = at(now);
  // Without a caller's connection the claim is committed by itself. If the work that follows then
  // fails, the event stays claimed until release_claim removes it.
  return write(conn, [&](sql::Connection& c) { return _claim(c, event_id, tenant, t); });
}

void Plans::release_claim(std::string_view event_id, sql::Connection* conn) const {
  write(conn, [&](sql::Connection& c) {
    // The id must be given as stored, prefix included: grant's claim for payment p1 is the row
    // "pay:p1". Releasing an id that is not there changes nothing and is no error.
    c.execute("DELETE FROM pelmora_plan_events WHERE id = :id", {{"id", event_id}});
  });
}

bool Plans::claimed(std::string_view event_id) const {
  return read(nullptr, [&](sql::Connection& c) {
    // Looks for the id exactly as stored, with no prefix added here. The answer can be out of date
    // at once; a caller that needs to be the one to handle an event has to go by the result of a
    // claim.
    return !c.execute("SELECT id FROM pelmora_plan_events WHERE id = :id", {{"id", event_id}}).empty();
  });
}

bool Plans::payment_heard(std::string_view payment) const {
  // One round trip instead of one per question; the answer is the same
  // whichever of the three holds.
  const std::string id(payment);
  return read(nullptr, [&](sql::Connection& c) {
    // For payment p1 this looks for the claims "pay:p1" and "handled:p1" and for a payment row p1.
    // The first prefix has to stay the same as the one grant builds, or granted payments stop
    // being found.
    return c.execute("SELECT EXISTS (SELECT 1 FROM pelmora_plan_events WHERE id = :pay OR id = :handled) OR "
                     "EXISTS (SELECT 1 FROM pelmora_payments WHERE payment = :payment)",
                     {{"pay", "pay:" + id}, {"handled", "handled:" + id}, {"payment", id}})
        .scalar()
        .as_bool();
  });
}

// ---- plan payments, renewal, metering and credit ---------------------------

Json Plans::grant(std::string_view tenant, std::string_view product, std::string_view payment_id,
                  const GrantArgs& args, sql::Connection* conn) const {
  // The product and the text lengths are checked before the transaction, so a bad call throws
  // without leaving a claim that would make a corrected retry look like a repeat.
  const Product* p = find_product(product);
  if (p == nullptr) throw core::InvalidValue("unknown product " + core::pyrepr::quote(product));
  const std::string claim = "pay:" + std::string(payment_id);
  fits(EVENTS(), "id", claim);
  fits(ACCOUNTS(), "tenant", tenant);
  // An empty subscription is treated like an absent one, and so is a period end of 0 below. Both
  // then follow the rules for a single payment without a subscription.
  const bool has_subscription = args.subscription && !args.subscription->empty();
  if (has_subscription) fits(ACCOUNTS(), "subscription", *args.subscription);
  const bool has_period = args.period_end && *args.period_end != 0.0;
  const double now = at(args.now);

  return write(conn, [&](sql::Connection& c) -> Json {
    // Null tells the caller that this payment was granted before, so hearing of it twice adds its
    // tokens once. The claim comes before the row is read and commits or rolls back with the
    // changes below.
    if (!_claim(c, claim, tenant, now)) return nullptr;
    Json row = _row(c, tenant, now);
    Json replaced = nullptr;
    if (p->key == PAYG.key) {
      // Credit is kept apart from the plan: buying it leaves the plan, its end, its allowance and
      // the used count as they are.
      const std::int64_t credit = add_checked(row["credit"].as_int(), PAYG.tokens, "credit");
      c.execute("UPDATE pelmora_plans SET credit = :credit, updated = :now WHERE tenant = :tenant",
                {{"credit", credit}, {"now", now}, {"tenant", tenant}});
      row["credit"] = credit;
    } else {
      // A known period end gets GRACE added, so the plan does not lapse at the very moment the
      // next payment is due. Without one the plan runs PASS_DAYS days from now.
      const double ends = has_period ? *args.period_end + static_cast<double>(GRACE)
                                     : now + static_cast<double>(PASS_DAYS * DAY);
      const Json given = has_subscription ? Json(*args.subscription) : Json(nullptr);
      const Json old_subscription = row["subscription"];
      // A payment without a subscription keeps the renewal state, and below also the subscription,
      // already on the row, unless args.fresh is set, which changes neither rule. Buying time this
      // way does not detach a subscription that is still running.
      const Json renewal = has_subscription ? Json("active") : row["renewal"];
      const double paid_until = row["paid_until"].to_double();
      Json subscription = has_subscription ? given : old_subscription;
      double until = ends;
      // The product's own tokens are the starting point for every branch. A plan that has lapsed
      // matches none of the conditions below and keeps these values, so nothing left from the old
      // allowance carries over.
      std::int64_t allowance = p->tokens;
      Json new_renewal = renewal;
      // Checked first, so it wins over the other cases: the new end applies even when it is
      // earlier than the old one, unused tokens are dropped, and replaced stays null.
      if (args.fresh) {
        // The plan starts clean on this payment.
      } else if (has_subscription && old_subscription == given) {
        // Taking the later of the two ends means that a payment for an older period, heard late,
        // cannot shorten what is already paid.
        until = std::max(paid_until, ends);
        // A payment that arrives after the renewal was stopped still gives its tokens and time but
        // does not switch the renewal back on. That takes set_renewal with explicit_resume.
        new_renewal = stopped(row["renewal"]) ? row["renewal"] : Json("active");
      } else if (paid_until > now) {
        // A different payment while the plan still runs carries the unused tokens over. With
        // 30,000,000 of 75,000,000 used, 45,000,000 are left, and buying "max" makes the allowance
        // 45,000,000 + 250,000,000 = 295,000,000. If more was used than allowed, the remainder is
        // 0 and not a debt.
        const i128 left = std::max<i128>(
            0, static_cast<i128>(row["allowance"].as_int()) - row["used"].as_int());
        if (left > INT64_MAX) throw core::InvalidValue("allowance would leave 64 bits");
        allowance = add_checked(static_cast<std::int64_t>(left), p->tokens, "allowance");
        until = std::max(paid_until, ends);
        // The old id is reported only when another subscription takes its place in a plan still
        // running. A payment without a subscription leaves the old one on the row, so there is
        // nothing to report.
        if (has_subscription && old_subscription.is_string() && old_subscription != given) {
          replaced = old_subscription;
        }
      }
      // The used count goes back to 0 because a carried-over remainder is already part of the new
      // allowance. Keeping the old count would charge the same tokens a second time.
      c.execute(
          "UPDATE pelmora_plans SET plan = :plan, paid_until = :until, allowance = :allowance, used = 0, "
          "subscription = :subscription, renewal = :renewal, updated = :now WHERE tenant = :tenant",
          {{"plan", p->key}, {"until", until}, {"allowance", allowance}, {"subscription", json_text(subscription)},
           {"renewal", json_text(new_renewal)}, {"now", now}, {"tenant", tenant}});
      // The object in hand is brought up to date to match the UPDATE, which saves a second read. A
      // column added to that statement has to be added here too, or the caller sees the old value.
      row["plan"] = std::string(p->key);
      row["paid_until"] = until;
      row["allowance"] = allowance;
      row["used"] = 0;
      row["subscription"] = subscription;
      row["renewal"] = new_renewal;
    }
    row["updated"] = now;
    // Not a column of the table: it exists only in the returned object and tells the caller which
    // subscription this grant displaced, or null.
    row["replaced"] = replaced;
    return row;
  });
}

bool Plans::set_renewal(std::string_view tenant, const Text& subscription, std::string_view renewal, Now now,
                        bool explicit_resume, sql::Connection* conn) const {
  fits(ACCOUNTS(), "renewal", renewal);
  const double t = at(now);
  return write(conn, [&](sql::Connection& c) {
    // Uses locked_row and not _row, so an event about an unknown account returns false and does
    // not create a row.
    const Json row = locked_row(c, tenant);
    if (row.is_null()) return false;
    // A late event about an earlier subscription must not touch the current one. An absent
    // subscription matches only a row that has none.
    if (row.at("subscription") != text_json(subscription)) return false;
    const Json& current = row.at("renewal");
    // An ordinary "active" does not undo a stop; only a call that says so explicitly may resume.
    if (renewal == "active" && stopped(current) && !explicit_resume) return false;
    // Keeps a late "cancelling" from turning a finished cancellation back into one still under
    // way.
    if (current == Json("cancelled") && renewal == "cancelling") return false;
    c.execute("UPDATE pelmora_plans SET renewal = :renewal, updated = :now WHERE tenant = :tenant",
              {{"renewal", renewal}, {"now", t}, {"tenant", tenant}});
    return true;
  });
}

bool Plans::end_plan(std::string_view tenant, const Text& subscription, Now now, sql::Connection* conn) const {
  const double t = at(now);
  return write(conn, [&](sql::Connection& c) {
    const Json row = locked_row(c, tenant);
    if (row.is_null()) return false;
    if (row.at("subscription") != text_json(subscription)) return false;
    // Ending a plan can bring its end forward but not push it back: at time 1500 an end of 2000
    // becomes 1500, while an end of 1000 stays. Allowance and used are left alone, since consume
    // stops counting against them once paid_until is no longer later than now.
    const double until = std::min(row.at("paid_until").to_double(), t);
    c.execute(
        "UPDATE pelmora_plans SET paid_until = :until, renewal = 'cancelled', updated = :now WHERE tenant = :tenant",
        {{"until", until}, {"now", t}, {"tenant", tenant}});
    return true;
  });
}

bool Plans::consume(std::string_view tenant, const Json& tokens, std::string_view event_id, Now now,
                    sql::Connection* conn) const {
  // Read before the transaction, so an unreadable count throws without claiming the event.
  const std::int64_t n = event_tokens(tokens);
  const std::string claim = "meter:" + std::string(event_id);
  fits(EVENTS(), "id", claim);
  fits(ACCOUNTS(), "tenant", tenant);
  const double t = at(now);
  return write(conn, [&](sql::Connection& c) {
    // False means the event was counted before. The claim and the deduction share one transaction,
    // so neither can be kept without the other.
    if (!_claim(c, claim, tenant, t)) return false;
    // An event without tokens is still claimed and reported as handled, but it creates no account
    // row.
    if (n == 0) return true;
    Json row = _row(c, tenant, t);
    std::int64_t used = row["used"].as_int();
    std::int64_t credit = row["credit"].as_int();
    std::int64_t beyond = n;
    // The plan pays first and credit covers what goes beyond it. With allowance 100, used 90 and
    // credit 50, an event of 30 finds room for 10: used becomes 120, 20 go beyond, and credit
    // falls to 30. Once the plan has ended, used stays put and the whole event falls on credit.
    if (row["paid_until"].to_double() > t) {
      const i128 room = std::max<i128>(0, static_cast<i128>(row["allowance"].as_int()) - used);
      // The full count is added even past the allowance, so used records what was really consumed.
      // The room for the next event is then clamped to 0 instead of going negative.
      used = add_checked(used, n, "used");
      // The narrowing is sound because room is at least 0 and smaller than n in this branch, so
      // the difference lies between 1 and n.
      beyond = n > room ? static_cast<std::int64_t>(n - room) : 0;
    }
    // Tokens that neither plan nor credit can cover are not kept as a debt: credit 5 with 20
    // beyond ends at 0.
    credit = std::max<std::int64_t>(0, credit - beyond);  // both non-negative: no overflow
    c.execute("UPDATE pelmora_plans SET used = :used, credit = :credit, updated = :now WHERE tenant = :tenant",
              {{"used", used}, {"credit", credit}, {"now", t}, {"tenant", tenant}});
    return true;
  });
}

std::int64_t Plans::remove_credit(std::string_view tenant, const Json& tokens, Now now,
                                  sql::Connection* conn) const {
  // A negative count is treated as 0, so this method cannot be used to add credit by passing a
  // minus sign.
  const std::int64_t n = std::max<std::int64_t>(0, whole(tokens));
  fits(ACCOUNTS(), "tenant", tenant);
  const double t = at(now);
  return write(conn, [&](sql::Connection& c) {
    Json row = _row(c, tenant, t);
    const std::int64_t credit = row["credit"].as_int();
    // Takes no more than there is and returns that figure: asked for 5 with 3 left, it removes 3
    // and returns 3. No event is claimed here, so calling it twice removes credit twice; a caller
    // that may repeat has to make its own claim in the same transaction.
    const std::int64_t taken = std::min(credit, n);
    c.execute("UPDATE pelmora_plans SET credit = :credit, updated = :now WHERE tenant = :tenant",
              {{"credit", credit - taken}, {"now", t}, {"tenant", tenant}});
    return taken;
  });
}

void Plans::add_credit(std::string_view tenant, const Json& tokens, Now now, sql::Connection* conn) const {
  // Negative counts become 0 here too. Nothing marks the addition as done, so a repeated call adds
  // the tokens again unless the caller guards it with a claim.
  const std::int64_t n = std::max<std::int64_t>(0, whole(tokens));
  fits(ACCOUNTS(), "tenant", tenant);
  const double t = at(now);
  write(conn, [&](sql::Connection& c) {
    // Creates the account if it is not there yet, so credit can go to a tenant that has never
    // paid.
    Json row = _row(c, tenant, t);
    const std::int64_t credit = add_checked(row["credit"].as_int(), n, "credit");
    c.execute("UPDATE pelmora_plans SET credit = :credit, updated = :now WHERE tenant = :tenant",
              {{"credit", credit}, {"now", t}, {"tenant", tenant}});
  });
}

Json Plans::row(std::string_view tenant) const {
  // One statement, so the row and the flag come from one snapshot in one
  // round trip.
  const sql::Result result = read(nullptr, [&](sql::Connection& c) {
    // The flag has to stay the last item selected, because it is read back by position below. The
    // literal 'payg' has to match the key of PAYG, under which such payments are recorded.
    return c.execute(
        "SELECT *, EXISTS (SELECT 1 FROM pelmora_payments WHERE pelmora_payments.tenant = :tenant AND "
        "pelmora_payments.product = 'payg') AS bought_credit FROM pelmora_plans WHERE tenant = :tenant",
        {{"tenant", tenant}});
  });
  const sql::Row* found = result.first();
  if (found == nullptr) return nullptr;
  Json out = row_json(*found, ACCOUNTS());
  // The table does not know this column, so row_json stored it in whatever kind the database
  // returned. This replaces it with a real boolean on either database.
  out["bought_credit"] = found->at(found->size() - 1).as_bool();
  return out;
}

// ---- payments ----------------------------------------------------------------

bool Plans::record_payment(std::string_view payment, std::string_view tenant, std::string_view product,
                           const Json& amount, std::string_view currency, const PaymentArgs& args,
                           sql::Connection* conn) const {
  // The amount is read and the texts are measured before anything is written. The product is
  // checked for its length alone, not looked up in the catalogue.
  const std::int64_t a = whole(amount);
  fits(PAYMENTS(), "payment", payment);
  fits(PAYMENTS(), "tenant", tenant);
  fits(PAYMENTS(), "product", product);
  fits(PAYMENTS(), "currency", currency);
  fits_if(PAYMENTS(), "subscription", args.subscription);
  fits_if(PAYMENTS(), "invoice", args.invoice);
  const double t = at(args.now);
  return write(conn, [&](sql::Connection& c) {
    // A row already there stays as it is; a racing insert of the same
    // payment waits for the first and then does nothing.
    const auto inserted = c.execute(
        "INSERT INTO pelmora_payments (payment, tenant, product, subscription, invoice, amount, currency, refunded, "
        "period_end, created) VALUES (:payment, :tenant, :product, :subscription, :invoice, :amount, :currency, 0, "
        ":period_end, :created) ON CONFLICT (payment) DO NOTHING",
        {{"payment", payment}, {"tenant", tenant}, {"product", product}, {"subscription", text_value(args.subscription)},
         {"invoice", text_value(args.invoice)}, {"amount", a}, {"currency", currency},
         {"period_end", args.period_end}, {"created", t}});
    // Hearing of a payment again returns false and leaves its amount and refunded total untouched.
    // The dispute update below is skipped as well, since it went with the first recording.
    if (inserted.affected != 1) return false;
    // Nobody reads its result: it rides with the transaction's next
    // statement.
    c.defer("UPDATE pelmora_disputes SET tenant = :tenant WHERE payment = :payment AND tenant = ''",
            {{"tenant", tenant}, {"payment", payment}});
    return true;
  });
}

Json Plans::refunded(std::string_view payment, const Json& amount, sql::Connection* conn) const {
  // The amount is what to add, not a new total. With amount 500 and 300 already refunded, 150
  // makes 450, while 250 is more than the 200 left and makes 500. A payment that is not recorded
  // updates no row and gives null.
  const std::int64_t n = whole(amount);
  return write(conn, [&](sql::Connection& c) {
    // The capped total is computed by the update itself, so refunds of one
    // payment recorded at once each add to what the other left; comparing
    // with what is left keeps the sum from leaving 64 bits.
    return first_json(c.execute("UPDATE pelmora_payments SET refunded = CASE WHEN :n >= amount - refunded "
                                "THEN amount ELSE refunded + :n END WHERE payment = :payment RETURNING *",
                                {{"n", n}, {"payment", payment}}),
                      PAYMENTS());
  });
}

Json Plans::payment(std::string_view payment) const {
  return read(nullptr, [&](sql::Connection& c) {
    return first_json(c.execute(std::string(kSelectPayment) + " WHERE payment = :payment", {{"payment", payment}}),
                      PAYMENTS());
  });
}

Json Plans::payments(std::string_view tenant, std::int64_t limit, sql::Connection* conn) const {
  // Newest first, in the order of the index on tenant and created. A limit of 0 or less gives an
  // empty array.
  return read(conn, [&](sql::Connection& c) {
    return rows_json(c.execute(std::string(kSelectPayment) +
                                   " WHERE tenant = :tenant ORDER BY created DESC LIMIT :limit",
                               {{"tenant", tenant}, {"limit", clamp_limit(limit)}}),
                     PAYMENTS());
  });
}

Json Plans::last_plan_payment(std::string_view tenant, const Text& subscription, sql::Connection* conn) const {
  return read(conn, [&](sql::Connection& c) {
    // In SQL a comparison with NULL is never true, so payments without a subscription need a
    // statement of their own with IS NULL; binding NULL to the one below would find nothing.
    if (!subscription) {
      return first_json(c.execute(std::string(kSelectPayment) +
                                      " WHERE tenant = :tenant AND subscription IS NULL ORDER BY created DESC LIMIT 1",
                                  {{"tenant", tenant}}),
                        PAYMENTS());
    }
    return first_json(c.execute(std::string(kSelectPayment) +
                                    " WHERE tenant = :tenant AND subscription = :subscription ORDER BY created DESC "
                                    "LIMIT 1",
                                {{"tenant", tenant}, {"subscription", *subscription}}),
                      PAYMENTS());
  });
}

std::vector<std::pair<std::string, std::string>> Plans::paying_subscriptions() const {
  // A subscription in state 'cancelling' is still listed, while 'cancelled' or no renewal state
  // leaves it out. A new renewal state that set_renewal may write has to be added to this list if
  // it should count.
  const sql::Result result = read(nullptr, [](sql::Connection& c) {
    return c.execute(
        "SELECT tenant, subscription FROM pelmora_plans WHERE subscription IS NOT NULL AND renewal IN "
        "('active', 'pending', 'halted', 'cancelling')");
  });
  std::vector<std::pair<std::string, std::string>> out;
  // The query has ruled out NULL subscriptions, so both columns can be read as text. They are read
  // by position, so the order of the selected columns matters.
  for (const sql::Row& r : result.rows) out.emplace_back(r.at(0).as_text(), r.at(1).as_text());
  return out;
}

// ---- checkouts and orders ----------------------------------------------------

void Plans::start_checkout(std::string_view subscription, std::string_view tenant, std::string_view product,
                           std::string_view currency, std::string_view intent, const CheckoutArgs& args,
                           sql::Connection* conn) const {
  fits(CHECKOUTS(), "subscription", subscription);
  fits(CHECKOUTS(), "tenant", tenant);
  fits(CHECKOUTS(), "product", product);
  fits(CHECKOUTS(), "currency", currency);
  fits(CHECKOUTS(), "intent", intent);
  fits_if(CHECKOUTS(), "replaces", args.replaces);
  const double t = at(args.now);
  // A plain insert: starting a second checkout for the same subscription breaks the primary key
  // and fails, unlike the payment and order records, which accept a repeat.
  write(conn, [&](sql::Connection& c) {
    c.execute(
        "INSERT INTO pelmora_checkouts (subscription, tenant, product, currency, intent, replaces, starts, state, "
        "created) VALUES (:subscription, :tenant, :product, :currency, :intent, :replaces, :starts, 'created', "
        ":created)",
        {{"subscription", subscription}, {"tenant", tenant}, {"product", product}, {"currency", currency},
         {"intent", intent}, {"replaces", text_value(args.replaces)}, {"starts", args.starts}, {"created", t}});
  });
}

Json Plans::checkout(std::string_view subscription, sql::Connection* conn) const {
  const auto one = [&](sql::Connection& c) {
    return first_json(c.execute("SELECT * FROM pelmora_checkouts WHERE subscription = :s", {{"s", subscription}}),
                      CHECKOUTS());
  };
  return read(conn, one);
}

void Plans::set_checkout_state(std::string_view subscription, std::string_view state, sql::Connection* conn) const {
  fits(CHECKOUTS(), "state", state);
  // Sets the state whatever it was before, and an unknown subscription changes nothing without a
  // sign. Where the old state matters, move_checkout is the one to use.
  write(conn, [&](sql::Connection& c) {
    c.execute("UPDATE pelmora_checkouts SET state = :state WHERE subscription = :s",
              {{"state", state}, {"s", subscription}});
  });
}

bool Plans::move_checkout(std::string_view subscription, std::string_view before, std::string_view after,
                          sql::Connection* conn) const {
  fits(CHECKOUTS(), "state", after);
  return write(conn, [&](sql::Connection& c) {
    // The old state is tested by the update itself, so of two callers making the same move at once
    // one gets true and the other false. False also covers an unknown subscription.
    return c.execute("UPDATE pelmora_checkouts SET state = :after WHERE subscription = :s AND state = :before",
                     {{"after", after}, {"s", subscription}, {"before", before}})
               .affected == 1;
  });
}

Json Plans::open_checkouts(std::string_view tenant, sql::Connection* conn) const {
  return read(conn, [&](sql::Connection& c) {
    // Both states count as open here, whatever the age of the checkout. No order is asked for, so
    // callers must not rely on one.
    return rows_json(c.execute("SELECT * FROM pelmora_checkouts WHERE tenant = :tenant AND state IN ('created', "
                               "'authorized')",
                               {{"tenant", tenant}}),
                     CHECKOUTS());
  });
}

Json Plans::scheduled(std::string_view tenant) const {
  return read(nullptr, [&](sql::Connection& c) {
    // If several such checkouts are authorized, the one created last is returned. One still in
    // state 'created' does not count as scheduled.
    return first_json(c.execute("SELECT * FROM pelmora_checkouts WHERE tenant = :tenant AND state = 'authorized' "
                                "AND intent IN ('downgrade', 'resume') ORDER BY created DESC LIMIT 1",
                                {{"tenant", tenant}}),
                      CHECKOUTS());
  });
}

Json Plans::all_open_checkouts(double since) const {
  return read(nullptr, [&](sql::Connection& c) {
    // The time limit applies only to checkouts in state 'created', so an old unfinished one drops
    // out. An authorized one is returned however old it is.
    return rows_json(c.execute("SELECT * FROM pelmora_checkouts WHERE state = 'authorized' OR (state = 'created' "
                               "AND created >= :since)",
                               {{"since", since}}),
                     CHECKOUTS());
  });
}

std::int64_t Plans::recent_checkouts(std::string_view tenant, double since) const {
  return read(nullptr, [&](sql::Connection& c) {
    // Counts checkouts in every state, finished ones included, since the question is how many were
    // started from that time on.
    return c.execute("SELECT count(*) FROM pelmora_checkouts WHERE tenant = :tenant AND created >= :since",
                     {{"tenant", tenant}, {"since", since}})
        .scalar()
        .as_int();
  });
}

void Plans::record_order(std::string_view order_id, std::string_view tenant, std::string_view product,
                         std::string_view currency, const Json& amount, Now now, sql::Connection* conn) const {
  const std::int64_t a = whole(amount);
  fits(ORDERS(), "order_id", order_id);
  fits(ORDERS(), "tenant", tenant);
  fits(ORDERS(), "product", product);
  fits(ORDERS(), "currency", currency);
  const double t = at(now);
  write(conn, [&](sql::Connection& c) {
    // An order already recorded keeps its first product, amount and time; recording it again is no
    // error.
    if (!c.execute("SELECT order_id FROM pelmora_orders WHERE order_id = :id", {{"id", order_id}}).empty()) return;
    c.execute(
        "INSERT INTO pelmora_orders (order_id, tenant, product, currency, amount, created) VALUES (:id, :tenant, "
        ":product, :currency, :amount, :created)",
        {{"id", order_id}, {"tenant", tenant}, {"product", product}, {"currency", currency}, {"amount", a},
         {"created", t}});
  });
}

Json Plans::order(const Text& order_id) const {
  // An absent or empty id cannot name an order, so it is answered with null without asking the
  // database.
  if (!order_id || order_id->empty()) return nullptr;
  return read(nullptr, [&](sql::Connection& c) {
    return first_json(c.execute("SELECT * FROM pelmora_orders WHERE order_id = :id", {{"id", *order_id}}), ORDERS());
  });
}

Json Plans::orders_since(double since) const {
  return read(nullptr, [&](sql::Connection& c) {
    // An order created exactly at the given time is included. The rows come in no promised order.
    return rows_json(c.execute("SELECT * FROM pelmora_orders WHERE created >= :since", {{"since", since}}), ORDERS());
  });
}

// ---- billing tasks -----------------------------------------------------------

bool Plans::queue_task(std::string_view task_id, std::string_view tenant, std::string_view kind,
                       const TaskArgs& args, sql::Connection* conn) const {
  // A task without an amount stores 0, because the column does not take NULL.
  const std::int64_t amount = args.amount.is_null() ? 0 : whole(args.amount);
  fits(TASKS(), "id", task_id);
  fits(TASKS(), "tenant", tenant);
  fits(TASKS(), "kind", kind);
  fits_if(TASKS(), "subscription", args.subscription);
  fits_if(TASKS(), "payment", args.payment);
  fits_if(TASKS(), "currency", args.currency);
  fits_if(TASKS(), "reason", args.reason);
  const double t = at(args.now);
  return write(conn, [&](sql::Connection& c) {
    // A known id returns false whatever the state of its task, so work that is done or failed is
    // not queued again under that id. Only retire_task, which deletes the row, makes the id free
    // once more.
    if (!c.execute("SELECT id FROM pelmora_billing_tasks WHERE id = :id", {{"id", task_id}}).empty()) return false;
    c.execute(
        "INSERT INTO pelmora_billing_tasks (id, tenant, kind, subscription, payment, amount, currency, reason, state, "
        "attempts, leased_until, error, created, updated) VALUES (:id, :tenant, :kind, :subscription, :payment, "
        ":amount, :currency, :reason, 'pending', 0, NULL, NULL, :now, :now)",
        {{"id", task_id}, {"tenant", tenant}, {"kind", kind}, {"subscription", text_value(args.subscription)},
         {"payment", text_value(args.payment)}, {"amount", amount}, {"currency", text_value(args.currency)},
         {"reason", text_value(args.reason)}, {"now", t}});
    return true;
  });
}

bool Plans::lease_task(std::string_view task_id, Now now, sql::Connection* conn) const {
  const double t = at(now);
  return write(conn, [&](sql::Connection& c) {
    // Test and change are one statement, so when two workers ask at once only one of them gets the
    // task. A lease ends by itself, which brings back the task of a worker that died: with
    // leased_until 1000 another worker is refused at 1000 and accepted just after. Taking a lease
    // does not count as an attempt.
    return c.execute("UPDATE pelmora_billing_tasks SET leased_until = :until WHERE id = :id AND state = 'pending' "
                     "AND (leased_until IS NULL OR leased_until < :now)",
                     {{"until", t + static_cast<double>(LEASE)}, {"id", task_id}, {"now", t}})
               .affected == 1;
  });
}

Json Plans::finish_task(std::string_view task_id, bool ok, const Text& error, Now now, sql::Connection* conn,
                        bool hold) const {
  const double t = at(now);
  // The cut at 200 characters matches the length of the error column, so a long message is
  // shortened instead of refused. A failure without a message is stored as "failed", and a success
  // clears the error of an earlier try.
  const Json error_text =
      ok ? Json(nullptr) : Json(first_characters(error && !error->empty() ? *error : std::string("failed"), 200));
  return write(conn, [&](sql::Connection& c) -> Json {
    // Locked while read, so two finishes of one task each count.
    Json task = first_json(
        c.execute("SELECT * FROM pelmora_billing_tasks WHERE id = :id" + std::string(c.for_update()), {{"id", task_id}}),
        TASKS());
    if (task.is_null()) return nullptr;
    // Successes are counted as well as failures, so a task that works at the second try ends with
    // 2.
    const std::int64_t attempts = add_checked(task["attempts"].as_int(), 1, "attempts");
    // A failure returns the task to 'pending' until the count reaches MAX_ATTEMPTS; that attempt
    // makes it 'failed', and lease_task no longer hands it out.
    const char* state = ok ? "done" : attempts >= MAX_ATTEMPTS ? "failed" : "pending";
    // With hold set, a task that will be tried again stays leased for another LEASE, which puts a
    // pause before the next try. Otherwise the lease is cleared and the task can be taken at once.
    const bool held = !ok && hold && std::string_view(state) == "pending";
    const sql::Value lease = held ? sql::Value(t + static_cast<double>(LEASE)) : sql::Value();
    c.execute(
        "UPDATE pelmora_billing_tasks SET attempts = :attempts, state = :state, error = :error, leased_until = :lease, "
        "updated = :now WHERE id = :id",
        {{"attempts", attempts}, {"state", state}, {"error", json_text(error_text)}, {"lease", lease},
         {"now", t}, {"id", task_id}});
    // Repeats the values just written so that the caller gets the new state without another read.
    // The two have to be changed together.
    task["attempts"] = attempts;
    task["state"] = state;
    task["error"] = error_text;
    task["leased_until"] = held ? Json(t + static_cast<double>(LEASE)) : Json(nullptr);
    task["updated"] = t;
    return task;
  });
}

bool Plans::retire_task(std::string_view task_id, bool held, Now now, sql::Connection* conn) const {
  const double t = at(now);
  return write(conn, [&](sql::Connection& c) {
    // The caller says that it holds the lease, and the row is then deleted whatever leased_until
    // says. Without that claim, a task under a running lease is left alone so that it does not
    // vanish while a worker is busy with it.
    if (held) return c.execute("DELETE FROM pelmora_billing_tasks WHERE id = :id", {{"id", task_id}}).affected == 1;
    return c.execute("DELETE FROM pelmora_billing_tasks WHERE id = :id AND (leased_until IS NULL OR leased_until < :now)",
                     {{"id", task_id}, {"now", t}})
               .affected == 1;
  });
}

Json Plans::task(std::string_view task_id) const {
  return read(nullptr, [&](sql::Connection& c) {
    return first_json(c.execute("SELECT * FROM pelmora_billing_tasks WHERE id = :id", {{"id", task_id}}), TASKS());
  });
}

namespace {

// The tasks in one state, oldest first; the lease is no filter.
Json tasks_in(storage::kernel::Kernel& kernel, const char* state, std::int64_t limit) {
  // Leased tasks are listed too, so a caller has to win lease_task before it works on one. Oldest
  // first means that a small limit does not keep old tasks waiting behind new ones.
  return kernel.read(std::nullopt, [&](sql::Connection& c) {
    return rows_json(c.execute("SELECT * FROM pelmora_billing_tasks WHERE state = :state ORDER BY created LIMIT :limit",
                               {{"state", state}, {"limit", clamp_limit(limit)}}),
                     TASKS());
  });
}

}  // namespace

Json Plans::pending_tasks(std::int64_t limit) const { return tasks_in(kernel, "pending", limit); }

Json Plans::failed_tasks(std::int64_t limit) const { return tasks_in(kernel, "failed", limit); }

// ---- provider plans ----------------------------------------------------------

Text Plans::razorpay_plan(std::string_view key) const {
  const sql::Result result = read(nullptr, [&](sql::Connection& c) {
    return c.execute("SELECT plan_id FROM pelmora_razorpay_plans WHERE key = :key", {{"key", key}});
  });
  const sql::Row* row = result.first();
  // An empty result means that no provider plan is remembered under the key yet.
  return row == nullptr ? Text() : Text(row->at(0).as_text());
}

void Plans::remember_razorpay_plan(std::string_view key, std::string_view plan_id, sql::Connection* conn) const {
  fits(RAZORPAY_PLANS(), "key", key);
  fits(RAZORPAY_PLANS(), "plan_id", plan_id);
  const double t = core::system_clock().wall();
  // Nothing is returned, so a caller cannot tell from this whether its own id was kept.
  // razorpay_plan gives the id that counts after a race.
  write(conn, [&](sql::Connection& c) {
    // A second caller that remembers the same new key keeps the first id
    // rather than failing: either id charges the same.
    c.execute(
        "INSERT INTO pelmora_razorpay_plans (key, plan_id, created) VALUES (:key, :plan_id, :created) "
        "ON CONFLICT (key) DO NOTHING",
        {{"key", key}, {"plan_id", plan_id}, {"created", t}});
  });
}

std::optional<std::tuple<std::string, std::int64_t, std::string>> Plans::plan_amount(const Text& plan_id) const {
  if (!plan_id || plan_id->empty()) return std::nullopt;
  std::string key;
  {
    const sql::Result result = read(nullptr, [&](sql::Connection& c) {
      return c.execute("SELECT key FROM pelmora_razorpay_plans WHERE plan_id = :id LIMIT 1", {{"id", *plan_id}});
    });
    // An unknown plan id leaves key empty. The split below then yields one part instead of three,
    // and the method returns nothing without a separate test.
    if (const sql::Row* row = result.first()) key = row->at(0).as_text();
  }
  std::vector<std::string_view> parts;
  // The parts are views into key, which has to stay alive and unchanged until they are copied into
  // the tuple at the end.
  std::string_view rest = key;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // When no colon is left, substr takes the whole remainder, so the last part is added before
    // the loop ends. "x:250:y" gives three parts, and a trailing colon adds an empty one.
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // An empty middle part is refused here because the digit loop would run zero times and pass it
  // off as amount 0.
  if (parts.size() != 3 || parts[1].empty()) return std::nullopt;
  std::int64_t amount = 0;
  for (char ch : parts[1]) {
    // Plain digits only: a sign, a space or a decimal point makes the whole key unreadable and
    // gives no answer.
    if (ch < '0' || ch > '9') return std::nullopt;
    // Builds the number digit by digit, so "250" goes through 2 and 25 to 250. A number beyond 64
    // bits gives nothing instead of a wrapped amount.
    if (__builtin_mul_overflow(amount, 10, &amount) || __builtin_add_overflow(amount, ch - '0', &amount)) {
      return std::nullopt;
    }
  }
  return std::make_tuple(std::string(parts[0]), amount, std::string(parts[2]));
}

}  // namespace pelmora_shell::plans
