#pragma once
// The operator console's JSON API under "/admin/api": the business at a
// glance, every account with its plan and usage, one account in full, and
// the support actions (comp grants, notes, Google re-bind allowances).
//
// Operators are people: the customer console's web session, and only when
// its address is listed in PELMORA_ADMIN_EMAILS (read at every request);
// the account service's authorization decides (Authorization::operator_of).
// The handlers read every account through store transactions without a
// tenant, which is why nothing here is reachable past the guard without the
// operator check. Usage comes from meter counters only, never content.
//
// Every answer of the guard is JSON with "cache-control: no-store"; a
// handler returns the plain JSON of its answer and fails with NotFound (404
// "unknown_account") or Invalid (422 "invalid" with its message); any other
// failure is left to the server's generic answer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/sql/connection.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "pelmora_shell/authorization.hpp"
#include "pelmora_shell/clients.hpp"
#include "pelmora_shell/google_accounts.hpp"
#include "pelmora_shell/notices/sweep.hpp"
#include "pelmora_shell/disputes.hpp"
#include "pelmora_shell/plans.hpp"

namespace pelmora_shell::admin {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;

// The five counters of a usage meter window, in the order they are summed.
inline constexpr std::array<std::string_view, 5> USAGE_KEYS{"requests", "input_tokens", "cached_tokens",
                                                            "output_tokens", "saved_tokens"};

// The largest POST body the actions read; a larger one is refused as not
// being a JSON object.
inline constexpr std::size_t BODY_LIMIT = 65536;

// {"cache-control": "no-store"}.
net::Headers NO_STORE();

// Something looked up does not exist: 404 "unknown_account".
class NotFound : public core::Error {
 public:
  explicit NotFound(const std::string& what) : Error(what, "not_found") {}
};

// Input a handler refuses: 422 "invalid" with the message as "detail".
class Invalid : public core::Error {
 public:
  explicit Invalid(const std::string& message) : Error(message, "invalid") {}
};

// One row of the console's route table.
struct Route {
  std::string method;
  std::string path;
  net::Handler endpoint;
};

// What the routes are built over; every object is the caller's and outlives
// the routes.
struct Console {
  storage::Store& store;
  const plans::Plans& plans;
  const disputes::Disputes& disputes;
  const notices::Notices& notices;
  // Who the operator is: the account service's one authorization.
  const authorization::Authorization& auth;
  const clients::Clients* clients = nullptr;
  const google_accounts::GoogleAccounts* google_accounts = nullptr;
  // The application's clock, which outlives the routes (the system's when
  // null); the pages read its wall reading.
  const brindlecoast::core::Clock* clock = nullptr;
};

// Makes sure the signup-reference table exists, then returns the seven
// routes in order: GET me, overview, accounts, accounts/{tenant}; POST
// grant, note, allow-rebind, each behind the guard. A database failure
// while making the table passes on.
std::vector<Route> routes(Console console);

// ---- Pieces the handlers share (blocking; tests call them directly) ----------------

// Signup e-mail per tenant: the oldest "account.signup" event whose details
// are a JSON object decides, null when it names no "email".
std::unordered_map<std::string, core::Json> emails(sql::Connection& conn);

// Usage sums of one tenant: the five counters and "last_seen".
struct Usage {
  std::array<std::int64_t, 5> counters{};
  double last_seen = 0;
};

// A meter window as the console counts it, or nothing for a window it
// skips: a payload that is not a JSON object, or a "window_start" or
// counter that is neither blank (absent, null, false, zero, empty) nor a
// finite number in [0, 2^53). Counters are truncated toward zero.
struct Window {
  double start = 0;
  std::array<std::int64_t, 5> counters{};
};
std::optional<Window> window_of(std::string_view payload);

// Adds, saturating at 2^63 - 1.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) noexcept;

// Usage sums by tenant over the windows starting at or after `since`.
std::unordered_map<std::string, Usage> usage_since(sql::Connection& conn, double since);

// One record per tenant row, in the database's order: tenant, email,
// created, plan, renewal, paid_until, allowance, used, credit, last_seen,
// requests_30d, new_input_30d, new_input_7d, saved_30d.
std::vector<core::JsonObject> snapshot(storage::Store& store, double now);

}  // namespace pelmora_shell::admin
