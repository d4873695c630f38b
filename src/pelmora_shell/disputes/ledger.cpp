// The dispute ledger over the account service's database.

#include <algorithm>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/disputes.hpp"
#include "pelmora_shell/plans.hpp"

namespace pelmora_shell::disputes {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
namespace text = core::text;

// A linear search that works for whatever list of names is passed; an empty list simply gives
// false.
bool in(std::string_view value, const auto& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
bool terminal(std::string_view state) { return in(state, TERMINAL); }
// Only a won or closed dispute ends the need for an operator's review.
bool settled(std::string_view state) { return state == "won" || state == "closed"; }

// Every rejection in this namespace goes through here and leaves as core::InvalidValue. Because it
// never returns, callers can test a pointer for null, refuse, and then dereference it on the
// following lines.
[[noreturn]] void refuse(const char* message) { throw core::InvalidValue(message); }

// A text of 1 to `limit` code points that the database can store as it is:
// no lone surrogate (no plain UTF-8 form) and no NUL (PostgreSQL refuses it),
// so such an id is refused here instead of failing half-way into the write.
bool storable(std::string_view s, std::size_t limit) {
  // Validity is tested before length() is asked to count, so the count is only taken of text that
  // decodes.
  if (s.empty() || !text::is_valid(s) || text::has_surrogate(s) || s.find('\0') != std::string_view::npos) {
    return false;
  }
  // The limit counts code points, not bytes: "é" takes two bytes in UTF-8 but uses up one of the
  // limit.
  return text::length(s) <= limit;
}

const Json* member(const JsonObject& object, std::string_view key) { return object.find(key); }

// One step down a path of objects: a missing member is an empty object, one
// that is present must be an object, else `message`.
const JsonObject* step(const JsonObject& from, std::string_view key, const char* message) {
  // Static, so the pointer handed back for a missing member stays good after the return. The other
  // pointers returned point into the caller's event and live only as long as it does.
  static const JsonObject empty;
  const Json* next = member(from, key);
  if (next == nullptr) return &empty;
  if (!next->is_object()) refuse(message);
  return &next->as_object();
}

// Appends `s` as a quoted JSON string in pure ASCII. Since quotes and backslashes are escaped, no
// value can end its own string early and pass for the next field of the digest text.
void escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  auto unit = [&](char32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
  };
  out += '"';
  for (std::size_t pos = 0; pos < s.size();) {
    // next() also moves `pos` on, which is why the loop header has no increment; the `continue` in
    // the cases below continues this loop.
    const char32_t cp = text::next(s, pos);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp > 0xFFFF) {
      // Code points above 0xFFFF need a surrogate pair. For U+1F600, v is 0xF600; its top bits
      // 0x3D give D83D and its low ten bits 0x200 give DE00.
      const char32_t v = cp - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(cp);
    }
  }
  out += '"';
}

// Gives the same plain digits whichever way the integer is held, so an amount beyond 64 bits can
// still be hashed before apply() refuses it.
std::string decimal(const Json& integer) {
  return integer.is_int64() ? std::to_string(integer.as_int()) : integer.as_bigint().decimal();
}

// Any kind other than the three named, NULL included, becomes JSON null.
Json column_json(const sql::Value& v) {
  switch (v.kind()) {
    case sql::Value::Kind::Int: return v.as_int();
    case sql::Value::Kind::Double: return v.as_double();
    case sql::Value::Kind::Text: return v.as_text();
    default: return nullptr;
  }
}

// A dispute row as its record: the columns in table order, `updated` always
// a double (SQLite hands a whole REAL back as an integer).
JsonObject record(const sql::Row& row) {
  JsonObject out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::string& name = row.names()[i];
    const sql::Value& v = row.at(i);
    if (name == "updated" && v.kind() == sql::Value::Kind::Int) {
      out.set(name, static_cast<double>(v.as_int()));
    } else {
      out.set(name, column_json(v));
    }
  }
  return out;
}

JsonArray records(const sql::Result& result) {
  JsonArray out;
  out.reserve(result.rows.size());
  for (const sql::Row& row : result.rows) out.push_back(record(row));
  return out;
}

// Ends without a space, so each clause appended to it must start with one. record() names its
// members after these columns, and the code below reads them by those names.
constexpr const char* kSelect =
    "SELECT id, tenant, payment, amount, currency, state, event_time, updated FROM pelmora_disputes";

// Outcome of an event for the dispute's current row.
std::string_view outcome(const JsonObject* old, std::string_view state, std::int64_t event_time) {
  if (old == nullptr) return "applied";
  const std::string& was = old->at("state").as_string();
  if (terminal(was)) {
    if (state == was) return "duplicate_state";
    return terminal(state) ? "conflict" : "stale";
  }
  const std::int64_t then = old->at("event_time").as_int();
  if (event_time < then) return "stale";
  if (event_time > then) return "applied";
  if (terminal(state)) return "applied";
  return state == was ? "duplicate_state" : "conflict";
}

}  // namespace

const sql::Table& DISPUTES() { return plans::DISPUTES(); }
const sql::Table& EVENTS() { return plans::DISPUTE_EVENTS(); }

// Builds a compact JSON array, for example ["d1","p1",500,"USD","won",1700]. Digests are stored
// and later compared with fresh ones, so changing the order, the spacing or the escaping would
// make a redelivered event look like one with different facts.
std::string digest_text(const Facts& facts) {
  std::string out = "[";
  escaped(out, facts.dispute);
  out += ',';
  escaped(out, facts.payment);
  out += ',';
  out += decimal(facts.amount);
  out += ',';
  escaped(out, facts.currency);
  out += ',';
  escaped(out, facts.state);
  out += ',';
  out += std::to_string(facts.event_time);
  out += ']';
  return out;
}

std::string digest(const Facts& facts) { return core::sha256_hex(digest_text(facts)); }

// Reduces an event to the six facts the ledger uses, or throws. Nothing else in the event reaches
// the digest, so two deliveries that differ only in other members count as the same.
Facts facts_of(const Json& event) {
  if (!event.is_object()) refuse("invalid dispute event");
  const JsonObject& top = event.as_object();
  const Json* name_member = member(top, "event");
  // A missing or non-string name reads as empty and is left to the prefix check.
  const std::string name = name_member != nullptr && name_member->is_string() ? name_member->as_string() : "";
  if (!name.starts_with(EVENT_PREFIX)) refuse("unsupported dispute event");
  Facts facts;
  facts.state = name.substr(EVENT_PREFIX.size());
  if (!in(facts.state, STATES)) refuse("unsupported dispute event");

  // A missing level yields an empty object, so an event without a payload gets as far as the id
  // check and is refused there; a level of the wrong type is refused here.
  const JsonObject* payload = step(top, "payload", "invalid dispute payload");
  const JsonObject* dispute = step(*payload, "dispute", "invalid dispute payload");
  const JsonObject* entity = step(*dispute, "entity", "invalid dispute entity");

  const char* bad = "invalid dispute identity or amount";
  const Json* id = member(*entity, "id");
  const Json* payment = member(*entity, "payment_id");
  const Json* amount = member(*entity, "amount");
  const Json* currency = member(*entity, "currency");
  const Json* created = member(top, "created_at");
  if (id == nullptr || !id->is_string() || !storable(id->as_string(), 100)) refuse(bad);
  if (payment == nullptr || !payment->is_string() || !storable(payment->as_string(), 60)) refuse(bad);
  // is_integer() is false for a bool and for a lexeme with a fraction or an
  // exponent, so 100.0 and true are refused with the rest.
  if (amount == nullptr || !amount->is_integer()) refuse(bad);
  // Zero and negative amounts are refused in both representations. A positive amount beyond 64
  // bits passes here and is dealt with in apply(), where the payment is known.
  if (amount->is_int64() ? amount->as_int() <= 0 : amount->as_bigint().negative()) refuse(bad);
  // Zero is an accepted time; a value outside 64 bits is not.
  if (created == nullptr || !created->is_int64() || created->as_int() < 0) refuse(bad);
  if (currency == nullptr || !currency->is_string() ||
      (currency->as_string() != "USD" && currency->as_string() != "INR")) {
    refuse(bad);
  }
  facts.dispute = id->as_string();
  facts.payment = payment->as_string();
  facts.amount = *amount;
  facts.currency = currency->as_string();
  facts.event_time = created->as_int();
  return facts;
}

storage::kernel::Module module() { return plans::disputes_module(); }

void install(storage::kernel::Kernel& kernel) { kernel.add(module()); }

// Attaches the module at construction, so the tables' module is known to the kernel before a
// method queries them.
Disputes::Disputes(storage::kernel::Kernel& store) : kernel(store) { kernel.attach(module()); }

// Checks the event before opening a transaction, then compares it with the payment, the event log
// and the dispute's row, in that order. A refusal throws out of the transaction; every other new
// event is logged with its outcome, even when the row stays unchanged.
JsonObject Disputes::apply(const Json& event, const std::optional<std::string>& event_id, double now) const {
  const Facts facts = facts_of(event);
  const std::string hash = digest(facts);
  // Without an id of its own an event is known by its facts, so the same facts sent twice share
  // one id. The derived id has 7 + 64 = 71 characters, well under the limit of 220.
  const std::string id = event_id ? *event_id : "digest:" + hash;
  if (!storable(id, 220)) refuse("invalid dispute event id");

  // An operator transaction (a savepoint of one the thread has open): on
  // SQLite begun IMMEDIATE, so the write lock is held before the first read.
  return kernel.tx(std::nullopt, [&](sql::Connection& c) -> JsonObject {
    // The connection supplies the row-locking suffix its database needs, so the payment compared
    // here is held while the dispute is decided.
    const sql::Result payment_rows = c.execute(
        "SELECT tenant, amount, currency FROM pelmora_payments WHERE payment = :payment" + std::string(c.for_update()),
        {{"payment", facts.payment}});
    const sql::Row* paid = payment_rows.first();
    if (paid != nullptr) {
      // An amount beyond 64 bits is larger than any recorded payment.
      const bool larger = !facts.amount.is_int64() || facts.amount.as_int() > paid->at(1).as_int();
      // A dispute may be for less than the payment but not for more: against a payment of 500, 300
      // passes and 501 is refused.
      if (paid->at(2).as_text() != facts.currency || larger) refuse("dispute does not match payment");
    } else if (!facts.amount.is_int64()) {
      // Passes every check but has no column to go in.
      refuse("invalid dispute identity or amount");
    }
    // Both branches above have refused an amount outside 64 bits, so as_int() can be called from
    // here on.
    const std::int64_t amount = facts.amount.as_int();

    // The id alone does not make a duplicate: the stored digest must match too. A true repeat
    // returns without writing anything, and its answer carries no outcome.
    const sql::Result logged = c.execute("SELECT digest FROM pelmora_dispute_events WHERE id = :id", {{"id", id}});
    if (const sql::Row* seen = logged.first()) {
      if (seen->at(0).as_text() != hash) refuse("event id reused with different facts");
      JsonObject out;
      out.set("received", true);
      out.set("duplicate", true);
      out.set("state_changed", false);
      return out;
    }

    const sql::Result old_rows = c.execute(std::string(kSelect) + " WHERE id = :id", {{"id", facts.dispute}});
    std::optional<JsonObject> old;
    if (const sql::Row* row = old_rows.first()) old = record(*row);
    // Payment, amount and currency are fixed by the first event recorded for a dispute; later ones
    // may only move its state and time.
    if (old && (old->at("payment").as_string() != facts.payment || old->at("amount").as_int() != amount ||
                old->at("currency").as_string() != facts.currency)) {
      refuse("dispute identity changed");
    }
    const std::string_view decided = outcome(old ? &*old : nullptr, facts.state, facts.event_time);
    const bool applied = decided == "applied";
    if (applied) {
      // The payment's tenant wins, then the one already on the row, then an empty string. A
      // dispute recorded before its payment therefore gains its tenant with the next event applied
      // after the payment exists.
      const std::string tenant =
          paid != nullptr ? paid->at(0).as_text() : old ? old->at("tenant").as_string() : std::string();
      // One parameter set serves both statements, so each must keep naming all eight values.
      const sql::Params values{{"id", facts.dispute},        {"tenant", tenant},
                               {"payment", facts.payment},   {"amount", amount},
                               {"currency", facts.currency}, {"state", facts.state},
                               {"event_time", facts.event_time}, {"updated", now}};
      c.execute(old ? "UPDATE pelmora_disputes SET tenant = :tenant, payment = :payment, amount = :amount, currency = "
                       ":currency, state = :state, event_time = :event_time, updated = :updated WHERE id = :id"
                     : "INSERT INTO pelmora_disputes (id, tenant, payment, amount, currency, state, event_time, "
                       "updated) VALUES (:id, :tenant, :payment, :amount, :currency, :state, :event_time, :updated)",
                 values);
    }
    // Written for stale, duplicate and conflicting events as well. This is what lets a redelivery
    // be recognised above, and for_tenant() finds past conflicts here.
    c.execute("INSERT INTO pelmora_dispute_events (id, digest, dispute, outcome) VALUES (:id, :digest, :dispute, "
               ":outcome)",
               {{"id", id}, {"digest", hash}, {"dispute", facts.dispute}, {"outcome", decided}});

    JsonObject out;
    out.set("received", true);
    out.set("state_changed", applied);
    out.set("outcome", std::string(decided));
    // An applied "lost" still asks for review, an applied "won" does not; stale and duplicate
    // events never do.
    out.set("review_required", decided == "conflict" || (applied && !settled(facts.state)));
    if (paid == nullptr) {
      out.set("matched", false);
      out.set("reason", "payment_not_recorded");
      out.set("dispute", facts.dispute);
      out.set("payment", facts.payment);
      out.set("amount", amount);
      out.set("currency", facts.currency);
      out.set("state", facts.state);
    }
    return out;
  });
}

// A row in any state counts, so a payment whose dispute was won still reads as disputed.
bool Disputes::payment_disputed(std::string_view payment) const {
  return kernel.read(std::nullopt, [&](sql::Connection& c) {
    return !c.execute("SELECT 1 FROM pelmora_disputes WHERE payment = :payment LIMIT 1", {{"payment", payment}})
                .empty();
  });
}

JsonArray Disputes::open_disputes(std::int64_t limit) const {
  return kernel.read(std::nullopt, [&](sql::Connection& c) {
    return records(c.execute(std::string(kSelect) +
                                 " WHERE state NOT IN ('won', 'lost', 'closed') ORDER BY updated DESC LIMIT :limit",
                             {{"limit", std::max<std::int64_t>(0, limit)}}));
  });
}

JsonArray Disputes::for_tenant(std::string_view tenant) const {
  return kernel.read(std::nullopt, [&](sql::Connection& c) {
    JsonArray out =
        records(c.execute(std::string(kSelect) + " WHERE tenant = :tenant ORDER BY updated DESC LIMIT 100",
                          {{"tenant", tenant}}));
    for (Json& dispute : out) {
      JsonObject& row = dispute.as_object();
      // One extra query per dispute, at most 100. A logged conflict keeps the flag set even after
      // the dispute is won or closed.
      const bool conflicted =
          !c.execute("SELECT 1 FROM pelmora_dispute_events WHERE dispute = :dispute AND outcome = 'conflict' LIMIT 1",
                     {{"dispute", row.at("id").as_string()}})
               .empty();
      row.set("review_required", conflicted || !settled(row.at("state").as_string()));
    }
    return out;
  });
}

}  // namespace pelmora_shell::disputes
