// `devtool plans --db URL OPERATION ARGS... [--name VALUE | --flag]...`:
// one operation of the plans and payments ledger on the database at URL,
// its result printed as JSON. `init` builds the ledger (creating the tables)
// and prints the tables created. Amounts and token counts are read as JSON
// when they parse (1000000, 2.9, 1e300) and as text otherwise ("x"), so the
// ledger's own reading of them is what is exercised. `billable` and
// `proration` read their JSON from standard input ({"row", "payment",
// "now"} for the latter).

#include <algorithm>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "devtool/devtool.hpp"
#include "pelmora_shell/plans.hpp"

namespace devtool {
namespace {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace plans = pelmora_shell::plans;
using core::Json;

// The command line after sorting: words holds the operation at index 0 and its operands from 1 on,
// while options and flags are stored under their names without the leading dashes.
struct Line {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  std::set<std::string> flags;

  // Turns a missing operand into a usage error, so operations can ask for operands by index
  // without checking the count first.
  const std::string& at(std::size_t i) const {
    if (i >= words.size()) throw UsageError("plans: too few arguments");
    return words[i];
  }
  // An option that was not given yields a default-constructed Text; one given with an empty value
  // still passes that value on.
  plans::Text text(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? plans::Text() : plans::Text(it->second);
  }
  // Empty when the option was not given, which leaves the choice of a default to the caller.
  std::optional<double> number(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    try {
      std::size_t used = 0;
      const double d = std::stod(it->second, &used);
      // The whole word has to be used up: for "12x" std::stod stops after 2 of 3 characters, so
      // the word is refused. A word it cannot read at all throws, is caught, and ends in the same
      // usage error.
      if (used == it->second.size()) return d;
    } catch (const std::exception&) {
    }
    throw UsageError("plans: --" + name + " takes a number");
  }
};

// The word true becomes a JSON boolean and 12 a number, while abc, which is not JSON, stays a
// string.
Json value(const std::string& word) {
  if (auto parsed = core::try_strict_loads(word)) return *parsed;
  return word;
}

Json text_json(const plans::Text& t) { return t ? Json(*t) : Json(nullptr); }

// The counterpart of Line::number for operands, where there is no "not given" case: anything but a
// complete number is a usage error.
double required(const std::string& word) {
  try {
    std::size_t used = 0;
    const double d = std::stod(word, &used);
    if (used == word.size()) return d;
  } catch (const std::exception&) {
  }
  throw UsageError("plans: " + word + " is not a number");
}

// Compares the operation's name with each known one in turn and hands the operands to the ledger.
// Operations without a result return nullptr, which is printed as null.
Json run(const Line& l, const plans::Plans& p, std::string_view input) {
  const std::string& op = l.at(0);
  // Read before the operation is chosen, so a malformed --now is refused even for operations that
  // do not use it.
  const auto now = l.number("now");
  auto arg = [&](std::size_t i) -> const std::string& { return l.at(i); };
  // For trailing operands that may be left out: past the last word it gives a default-constructed
  // Text where arg would throw.
  auto optional_arg = [&](std::size_t i) { return i < l.words.size() ? plans::Text(l.words[i]) : plans::Text(); };
  if (op == "grant") {
    return p.grant(arg(1), arg(2), arg(3),
                   {.now = now, .subscription = l.text("subscription"), .period_end = l.number("period-end"),
                    .fresh = l.flags.count("fresh") > 0});
  }
  if (op == "consume") return p.consume(arg(1), value(arg(2)), arg(3), now);
  if (op == "set-renewal") return p.set_renewal(arg(1), optional_arg(2), arg(3), now, l.flags.count("explicit") > 0);
  if (op == "end-plan") return p.end_plan(arg(1), optional_arg(2), now);
  if (op == "remove-credit") return p.remove_credit(arg(1), value(arg(2)), now);
  if (op == "add-credit") {
    p.add_credit(arg(1), value(arg(2)), now);
    return nullptr;
  }
  if (op == "row") return p.row(arg(1));
  if (op == "claim-once") return p._claim_once(arg(1), arg(2), now);
  if (op == "release-claim") {
    p.release_claim(arg(1));
    return nullptr;
  }
  if (op == "claimed") return p.claimed(arg(1));
  if (op == "record-payment") {
    return p.record_payment(arg(1), arg(2), arg(3), value(arg(4)), arg(5),
                            {.subscription = l.text("subscription"), .invoice = l.text("invoice"),
                             .period_end = l.number("period-end"), .now = now});
  }
  if (op == "refunded") return p.refunded(arg(1), value(arg(2)));
  if (op == "payment") return p.payment(arg(1));
  // The limit is read as a double and the cast drops its fraction, so --limit 10.9 asks for 10.
  if (op == "payments") return p.payments(arg(1), static_cast<std::int64_t>(l.number("limit").value_or(50)));
  if (op == "last-plan-payment") return p.last_plan_payment(arg(1), optional_arg(2));
  if (op == "paying-subscriptions") {
    core::JsonArray out;
    // Each pair becomes a two-element array, tenant first.
    for (const auto& [tenant, subscription] : p.paying_subscriptions()) out.push_back(Json::array({tenant, subscription}));
    return out;
  }
  if (op == "start-checkout") {
    p.start_checkout(arg(1), arg(2), arg(3), arg(4), arg(5),
                     {.replaces = l.text("replaces"), .starts = l.number("starts"), .now = now});
    return nullptr;
  }
  if (op == "checkout") return p.checkout(arg(1));
  if (op == "set-checkout-state") {
    p.set_checkout_state(arg(1), arg(2));
    return nullptr;
  }
  if (op == "move-checkout") return p.move_checkout(arg(1), arg(2), arg(3));
  if (op == "open-checkouts") return p.open_checkouts(arg(1));
  if (op == "scheduled") return p.scheduled(arg(1));
  // Without --since the lower bound is 0.0.
  if (op == "all-open-checkouts") return p.all_open_checkouts(l.number("since").value_or(0.0));
  if (op == "recent-checkouts") return p.recent_checkouts(arg(1), required(arg(2)));
  if (op == "record-order") {
    p.record_order(arg(1), arg(2), arg(3), arg(4), value(arg(5)), now);
    return nullptr;
  }
  if (op == "order") return p.order(optional_arg(1));
  if (op == "orders-since") return p.orders_since(required(arg(1)));
  if (op == "queue-task") {
    // Kept apart from the call because a given amount goes through value(), so it may be a number
    // or a text, while a missing one becomes the number 0.
    const auto amount = l.text("amount");
    return p.queue_task(arg(1), arg(2), arg(3),
                        {.subscription = l.text("subscription"), .payment = l.text("payment"),
                         .amount = amount ? value(*amount) : Json(0), .currency = l.text("currency"),
                         .reason = l.text("reason"), .now = now});
  }
  if (op == "lease-task") return p.lease_task(arg(1), now);
  if (op == "finish-task") {
    // Only the two exact words are accepted. Without this check a misspelt "ok" would compare
    // unequal below and be recorded as a failure.
    if (arg(2) != "ok" && arg(2) != "failed") throw UsageError("plans: finish-task ID ok|failed");
    return p.finish_task(arg(1), arg(2) == "ok", l.text("error"), now);
  }
  if (op == "task") return p.task(arg(1));
  if (op == "pending-tasks") return p.pending_tasks(static_cast<std::int64_t>(l.number("limit").value_or(200)));
  if (op == "failed-tasks") return p.failed_tasks(static_cast<std::int64_t>(l.number("limit").value_or(200)));
  if (op == "razorpay-plan") return text_json(p.razorpay_plan(arg(1)));
  if (op == "remember-razorpay-plan") {
    p.remember_razorpay_plan(arg(1), arg(2));
    return nullptr;
  }
  if (op == "plan-amount") {
    // The three parts are printed as an array in the order of the tuple; no result is printed as
    // null.
    auto triple = p.plan_amount(optional_arg(1));
    if (!triple) return nullptr;
    return Json::array({std::get<0>(*triple), std::get<1>(*triple), std::get<2>(*triple)});
  }
  (void)input;
  throw UsageError("plans: unknown operation " + op);
}

// Sorts the arguments into a Line, answers the operations that need no database, then opens the
// database for init and for everything that run handles. Options may stand anywhere: "--db URL row
// T" and "row T --db URL" both leave the words row and T.
Json run_plans(const Args& args, std::string_view input) {
  Line line;
  std::optional<std::string> url;
  // These names take no value. Any other name after two dashes consumes the next argument, so a
  // new flag has to be listed here or it would swallow the word that follows it.
  static const std::set<std::string> flags{"fresh", "explicit"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "--" counts as a word, and so does a negative number such as -5, which has only one
    // dash.
    if (a.rfind("--", 0) == 0 && a.size() > 2) {
      const std::string name = a.substr(2);
      if (flags.count(name)) {
        line.flags.insert(name);
        continue;
      }
      if (i + 1 >= args.size()) throw UsageError("plans: --" + name + " takes a value");
      if (name == "db") {
        url = args[++i];
      } else {
        // The increment moves past the value so that the loop does not read it again as a word. An
        // option given twice keeps its last value.
        line.options[name] = args[++i];
      }
      continue;
    }
    line.words.push_back(a);
  }
  // With no words at all this throws the usage error before the URL is looked at.
  const std::string& op = line.at(0);
  if (op == "price") return plans::price(line.at(1), line.at(2));
  if (op == "billable") return plans::billable(core::strict_loads(utf8_input(input)));
  if (op == "proration") {
    const Json in = core::strict_loads(utf8_input(input));
    const Json* row = in.find("row");
    const Json* payment = in.find("payment");
    // A missing row or payment is passed as null, but "now" is fetched with at() and has no
    // default.
    return plans::proration(row ? *row : Json(nullptr), payment ? *payment : Json(nullptr), in.at("now").to_double());
  }
  // Tested only here because price, billable and proration have already returned and work without
  // a database.
  if (!url) throw UsageError("plans: --db URL is required");
  brindlecoast::service::storage::kernel::Kernel kernel(*url);
  if (op == "init") {
    // The ledger's tables that the database lacked before the ledger
    // attached its modules.
    const auto names = [&] { return kernel.read(std::nullopt, [](sql::Connection& c) { return c.table_names(); }); };
    // Has to be read before the ledger is constructed: afterwards its tables would already be
    // there and none would be reported as created.
    const std::vector<std::string> before = names();
    const plans::Plans ledger(kernel);
    core::JsonArray created;
    // The created tables are listed in this order, whatever order the database returns its names
    // in. A table of the ledger that is missing from this list would not be reported.
    for (const sql::Table* table : {&plans::ACCOUNTS(), &plans::EVENTS(), &plans::CHECKOUTS(), &plans::ORDERS(),
                                    &plans::PAYMENTS(), &plans::TASKS(), &plans::RAZORPAY_PLANS(), &plans::DISPUTES(),
                                    &plans::DISPUTE_EVENTS()}) {
      if (std::find(before.begin(), before.end(), table->name()) == before.end()) created.push_back(table->name());
    }
    return Json::object({{"created", Json(std::move(created))}});
  }
  // The ledger works on the kernel, which is declared first and is therefore destroyed after it.
  const plans::Plans ledger(kernel);
  return run(line, ledger, input);
}

}  // namespace

DEVTOOL_COMMAND("plans", "plans --db URL OPERATION ARGS... [--now T] [--NAME VALUE] [--fresh] [--explicit]",
                run_plans);

}  // namespace devtool
