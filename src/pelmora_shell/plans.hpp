#pragma once
// The plans and payments ledger: what each account bought and owes, over the
// account service's database. Its seven tables are the storage module
// "plans"; the dispute ledger's two tables, which name the ledger's payments
// and which recording a payment updates, are the module "disputes". Rows come
// back as JSON objects of every column in table order; times are seconds
// since the epoch as doubles; money is an integer count of minor units
// (cents, paise); tokens are integers. Amounts and token counts are read as
// whole numbers the way plans/catalogue.hpp says; a text longer than its
// column is refused the same way, on both databases.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "pelmora_shell/plans/catalogue.hpp"

namespace pelmora_shell::plans {

namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;
namespace core = brindlecoast::core;

inline constexpr std::int64_t DAY = 86400;
inline constexpr std::int64_t PASS_DAYS = 30;
inline constexpr std::int64_t GRACE = DAY;
inline constexpr std::array<std::string_view, 2> STOPPED{"cancelling", "cancelled"};
inline constexpr std::int64_t LEASE = 300;
inline constexpr std::int64_t MAX_ATTEMPTS = 20;

inline constexpr std::string_view NAME = "plans";
inline constexpr std::string_view DISPUTES_NAME = "disputes";

// The ledger's tables (the module "plans") and the dispute ledger's (the
// module "disputes").
const sql::Table& ACCOUNTS();
const sql::Table& EVENTS();
const sql::Table& CHECKOUTS();
const sql::Table& ORDERS();
const sql::Table& PAYMENTS();
const sql::Table& TASKS();
const sql::Table& RAZORPAY_PLANS();
const sql::Table& DISPUTES();
const sql::Table& DISPUTE_EVENTS();

// The storage module "plans" (version 1: the seven tables from ACCOUNTS() to
// RAZORPAY_PLANS()), the module "disputes" (version 1: DISPUTES() and
// DISPUTE_EVENTS()), and the registration line of the first for the account
// service's module list (the second's is disputes::install).
storage::kernel::Module module();
storage::kernel::Module disputes_module();
void install(storage::kernel::Kernel& kernel);

using Now = std::optional<double>;
using Text = std::optional<std::string>;

struct GrantArgs {
  Now now;
  Text subscription;
  std::optional<double> period_end;
  bool fresh = false;
};

struct PaymentArgs {
  Text subscription;
  Text invoice;
  std::optional<double> period_end;
  Now now;
};

struct TaskArgs {
  Text subscription;
  Text payment;
  core::Json amount = 0;
  Text currency;
  Text reason;
  Now now;
};

struct CheckoutArgs {
  Text replaces;
  std::optional<double> starts;
  Now now;
};

// Every writing operation takes, last, the caller's connection with its
// transaction open: it then runs inside that transaction and commits
// nothing, so a claim commits together with the bookkeeping it guards. Given
// none it runs in an operator transaction of the kernel's own (a savepoint
// of one the thread has open). On PostgreSQL every
// operation that changes an account row first locks it (SELECT ... FOR
// UPDATE), so two changes of one account serialise instead of one losing the
// other; on SQLite the write transaction excludes other writers. The reads
// that take a connection read on it when given one, so that a caller's
// decision rests on what its transaction sees (after the row lock it took);
// given none they read in a kernel read transaction. The ledger's
// operations are the operator's (the provider's webhooks and the billing
// runs act on any account, also one disabled since): they run outside the
// tenant fence.
class Plans {
 public:
  // Attaches the modules "plans" and "disputes" to `kernel`
  // (Kernel::attach): the tables it lacks are created and taken over at
  // version 1 under the kernel's migration lock, so that processes starting
  // together on one empty database all come up.
  explicit Plans(storage::kernel::Kernel& kernel);

  // The account row inside the caller's transaction, created with empty
  // values (`updated` = now) when absent, and locked for the transaction.
  core::Json _row(sql::Connection& conn, std::string_view tenant, double now) const;
  // True the first time `event_id` is claimed; false on a replay.
  bool _claim(sql::Connection& conn, std::string_view event_id, std::string_view tenant, double now) const;

  bool _claim_once(std::string_view event_id, std::string_view tenant, Now now = {},
                   sql::Connection* conn = nullptr) const;
  void release_claim(std::string_view event_id, sql::Connection* conn = nullptr) const;
  bool claimed(std::string_view event_id) const;
  // True when the payment was acted on before: the claim "pay:" + payment,
  // a payment row for it, or the claim "handled:" + payment. One statement.
  bool payment_heard(std::string_view payment) const;

  // The changed row with "replaced", or null for a payment applied before.
  core::Json grant(std::string_view tenant, std::string_view product, std::string_view payment_id,
                   const GrantArgs& args = {}, sql::Connection* conn = nullptr) const;
  bool set_renewal(std::string_view tenant, const Text& subscription, std::string_view renewal, Now now = {},
                   bool explicit_resume = false, sql::Connection* conn = nullptr) const;
  bool end_plan(std::string_view tenant, const Text& subscription, Now now = {},
                sql::Connection* conn = nullptr) const;
  bool consume(std::string_view tenant, const core::Json& tokens, std::string_view event_id, Now now = {},
               sql::Connection* conn = nullptr) const;
  std::int64_t remove_credit(std::string_view tenant, const core::Json& tokens, Now now = {},
                             sql::Connection* conn = nullptr) const;
  void add_credit(std::string_view tenant, const core::Json& tokens, Now now = {},
                  sql::Connection* conn = nullptr) const;
  // The account row with "bought_credit", or null.
  core::Json row(std::string_view tenant) const;

  bool record_payment(std::string_view payment, std::string_view tenant, std::string_view product,
                      const core::Json& amount, std::string_view currency, const PaymentArgs& args = {},
                      sql::Connection* conn = nullptr) const;
  // The payment row after the refund, or null.
  core::Json refunded(std::string_view payment, const core::Json& amount, sql::Connection* conn = nullptr) const;
  core::Json payment(std::string_view payment) const;
  core::Json payments(std::string_view tenant, std::int64_t limit = 50, sql::Connection* conn = nullptr) const;
  core::Json last_plan_payment(std::string_view tenant, const Text& subscription,
                               sql::Connection* conn = nullptr) const;
  std::vector<std::pair<std::string, std::string>> paying_subscriptions() const;

  void start_checkout(std::string_view subscription, std::string_view tenant, std::string_view product,
                      std::string_view currency, std::string_view intent, const CheckoutArgs& args = {},
                      sql::Connection* conn = nullptr) const;
  core::Json checkout(std::string_view subscription, sql::Connection* conn = nullptr) const;
  void set_checkout_state(std::string_view subscription, std::string_view state,
                          sql::Connection* conn = nullptr) const;
  bool move_checkout(std::string_view subscription, std::string_view before, std::string_view after,
                     sql::Connection* conn = nullptr) const;
  core::Json open_checkouts(std::string_view tenant, sql::Connection* conn = nullptr) const;
  core::Json scheduled(std::string_view tenant) const;
  core::Json all_open_checkouts(double since = 0.0) const;
  std::int64_t recent_checkouts(std::string_view tenant, double since) const;
  void record_order(std::string_view order_id, std::string_view tenant, std::string_view product,
                    std::string_view currency, const core::Json& amount, Now now = {},
                    sql::Connection* conn = nullptr) const;
  core::Json order(const Text& order_id) const;
  core::Json orders_since(double since) const;

  bool queue_task(std::string_view task_id, std::string_view tenant, std::string_view kind,
                  const TaskArgs& args = {}, sql::Connection* conn = nullptr) const;
  bool lease_task(std::string_view task_id, Now now = {}, sql::Connection* conn = nullptr) const;
  // The task after the attempt, or null for an unknown id.
  // `hold`: a failed attempt whose outcome is not known keeps its lease to
  // the lease's end instead of clearing it, so that no runner tries the
  // task again before then.
  core::Json finish_task(std::string_view task_id, bool ok, const Text& error = {}, Now now = {},
                         sql::Connection* conn = nullptr, bool hold = false) const;
  // Retires a task owed no more: deletes its row, so that its id can be
  // owed afresh. Unless `held` (the caller holds its lease), only while no
  // runner holds it. True when a row was deleted.
  bool retire_task(std::string_view task_id, bool held = false, Now now = {}, sql::Connection* conn = nullptr) const;
  core::Json task(std::string_view task_id) const;
  core::Json pending_tasks(std::int64_t limit = 200) const;
  core::Json failed_tasks(std::int64_t limit = 200) const;

  Text razorpay_plan(std::string_view key) const;
  // Keeps the id stored first, also when it loses a race for a new key.
  void remember_razorpay_plan(std::string_view key, std::string_view plan_id,
                              sql::Connection* conn = nullptr) const;
  // (product, amount, currency) of a provider plan this service created.
  std::optional<std::tuple<std::string, std::int64_t, std::string>> plan_amount(const Text& plan_id) const;

  storage::kernel::Kernel& kernel;

 private:
  // `work` on the caller's connection, which must have its transaction
  // open, or in an operator transaction of the kernel's.
  template <typename F>
  auto write(sql::Connection* conn, F&& work) const;
  // `work` on the caller's connection, or in a kernel read transaction.
  template <typename F>
  auto read(sql::Connection* conn, F&& work) const;
};

}  // namespace pelmora_shell::plans
