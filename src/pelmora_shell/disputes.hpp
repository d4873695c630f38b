#pragma once
// The dispute ledger: what the payment provider reports about disputes
// raised against the account service's payments. One row per dispute with the
// latest state it accepted (`pelmora_disputes`) and an append-only log of the
// events heard, one row per event id (`pelmora_dispute_events`); both tables
// are the storage module "disputes" (declared beside the plans ledger's,
// whose payments they name: plans::disputes_module()).
//
// The ledger only records: it never refunds, shortens a plan or takes credit
// back. It keeps no card data and no webhook body, only the dispute's
// identity, amount, currency, state and event time, a digest of those facts
// and each event's outcome.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace pelmora_shell::disputes {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;

// Every state a dispute event names ("payment.dispute." and the state).
inline constexpr std::array<std::string_view, 6> STATES{"created", "action_required", "under_review",
                                                        "won",     "lost",            "closed"};
// States a dispute never leaves.
inline constexpr std::array<std::string_view, 3> TERMINAL{"won", "lost", "closed"};
inline constexpr std::string_view EVENT_PREFIX = "payment.dispute.";

const sql::Table& DISPUTES();
const sql::Table& EVENTS();

// The storage module "disputes" (version 1: DISPUTES() and EVENTS()), and its
// registration line for the account service's module list.
storage::kernel::Module module();
void install(storage::kernel::Kernel& kernel);

// The facts of one dispute event, as checked.
struct Facts {
  std::string dispute;
  std::string payment;
  core::Json amount;  // a positive JSON integer (possibly beyond 64 bits)
  std::string currency;
  std::string state;
  std::int64_t event_time = 0;
};

// The array [dispute, payment, amount, currency, state, event_time] as compact
// ASCII JSON: no white space, \b \f \n \r \t and \" \\ as two-character
// escapes, every other character outside space..tilde as \u with four
// lower-case hex digits (a surrogate pair above U+FFFF).
std::string digest_text(const Facts& facts);
// The lower-case hex SHA-256 of digest_text.
std::string digest(const Facts& facts);

// The checks of an event that need no database, in order; core::InvalidValue
// with the exact message of the first that fails.
Facts facts_of(const core::Json& event);

class Disputes {
 public:
  // Attaches the disputes module to `kernel` (Kernel::attach): the two tables
  // are created where missing, existing ones are kept and taken over at
  // version 1. The account service builds one with its other stores.
  explicit Disputes(storage::kernel::Kernel& kernel);

  // Records one verified dispute event in one operator transaction of the
  // kernel (on SQLite begun IMMEDIATE, on PostgreSQL with the disputed
  // payment's row locked). The
  // result: "received", then "duplicate" and "state_changed" for a repeated
  // event id, else "state_changed", "outcome", "review_required" and, for a
  // payment the ledger does not hold, "matched" false, "reason", "dispute",
  // "payment", "amount", "currency", "state". core::InvalidValue with an
  // exact message for an event it refuses, with nothing written; database
  // failures pass unchanged.
  core::JsonObject apply(const core::Json& event, const std::optional<std::string>& event_id, double now) const;

  // Whether any dispute names this payment, matched to an account or not.
  bool payment_disputed(std::string_view payment) const;
  // Disputes not in a terminal state, most recently updated first.
  core::JsonArray open_disputes(std::int64_t limit = 100) const;
  // At most 100 of the account's disputes, most recently updated first, each
  // with "review_required": not won or closed, or ever in conflict.
  core::JsonArray for_tenant(std::string_view tenant) const;

  storage::kernel::Kernel& kernel;
};

}  // namespace pelmora_shell::disputes
