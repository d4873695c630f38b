// `devtool billing OPERATION ARGS... [--db URL] [--timeout S]`: one
// operation of the account service's Razorpay client, its result printed as
// JSON. The configuration is the environment's (PELMORA_RAZORPAY_KEY_ID,
// PELMORA_RAZORPAY_KEY_SECRET, the base in PELMORA_RAZORPAY_API); TLS peers
// are checked against PELMORA_CA_FILE when set. Operations:
//   verify-checkout SECRET PAYMENT SIGNATURE [SUBSCRIPTION [ORDER]]
//   verify-signature SECRET SIGNATURE          (the body on standard input)
//   description PRODUCT                        (the text, unquoted)
//   plan PRODUCT CURRENCY                      (ensure_plan)
//   subscribe TENANT PRODUCT CURRENCY [--start-at T] [--intent I]
//   order TENANT PRODUCT CURRENCY
//   cancel-now ID | cancel-at-period-end ID
//   refund PAYMENT AMOUNT REASON [TASK]        ({"refund", "maybe_made"})
//   fetch-subscription ID | fetch-payment ID | invoice-url ID
//   invoices SUBSCRIPTION | order-payments ORDER | refunds PAYMENT
//   read READER [NAME]                         (the event on standard input)
//   event-state NAME
// The plan and subscribe operations keep provider plans in the ledger at
// --db URL, else PELMORA_DATABASE_URL. AMOUNT is read as JSON when it
// parses ("1999.7") and as text otherwise. The readers of `read`: entity
// NAME, payment-of, amount-of, subscription-of, paid-at, tenant-of,
// refund-of, invoice-of, attribution (look-ups answering the records given
// as --checkout JSON and --order JSON for every id).

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "devtool/devtool.hpp"
#include "pelmora_shell/billing.hpp"
#include "pelmora_shell/plans.hpp"

namespace devtool {
namespace {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace sql = brindlecoast::service::sql;
namespace billing = pelmora_shell::billing;
namespace plans = pelmora_shell::plans;
using core::Json;

struct Line {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;

  const std::string& at(std::size_t i) const {
    if (i >= words.size()) throw UsageError("billing: too few arguments");
    return words[i];
  }
  std::optional<std::string> word(std::size_t i) const {
    return i < words.size() ? std::optional<std::string>(words[i]) : std::nullopt;
  }
  std::optional<std::string> option(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

Line parse(const Args& args) {
  Line line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 2 && a.rfind("--", 0) == 0) {
      if (i + 1 >= args.size()) throw UsageError("billing: " + a + " takes a value");
      line.options[a.substr(2)] = args[++i];
    } else {
      line.words.push_back(a);
    }
  }
  return line;
}

double number(const std::string& text, const std::string& what) {
  try {
    std::size_t used = 0;
    const double d = std::stod(text, &used);
    if (used == text.size()) return d;
  } catch (const std::exception&) {
  }
  throw UsageError("billing: " + what + " takes a number");
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Runs `call(client)` on a loop of its own with the client the account
// service's routes would open: a time-out, nothing from the environment
// but the CA file.
template <class F>
Json on_loop(const Line& line, F call) {
  net::ClientOptions options;
  const auto timeout = std::chrono::duration_cast<net::Duration>(
      std::chrono::duration<double>(number(line.option("timeout").value_or("15"), "--timeout")));
  options.connect_timeout = options.read_timeout = options.write_timeout = options.pool_timeout = timeout;
  if (const char* ca = std::getenv("PELMORA_CA_FILE"); ca != nullptr && *ca != '\0') options.ca_file = ca;
  net::EventLoop loop(2);
  Json out;
  std::exception_ptr failure;
  loop.run([&]() -> net::Task<void> {
    net::HttpClient client(co_await net::current_executor(), options);
    try {
      out = co_await call(client);
    } catch (...) {
      failure = std::current_exception();
    }
    client.close();
  }());
  if (failure) std::rethrow_exception(failure);
  return out;
}

// The ledger for the operations that remember provider plans.
struct Ledger {
  explicit Ledger(const Line& line) : kernel(url_of(line)), plans(kernel) {}

  static std::string url_of(const Line& line) {
    if (auto url = line.option("db")) return *url;
    const char* env = std::getenv("PELMORA_DATABASE_URL");
    if (env == nullptr || *env == '\0') throw UsageError("billing: --db URL or PELMORA_DATABASE_URL is required");
    return env;
  }

  brindlecoast::service::storage::kernel::Kernel kernel;
  plans::Plans plans;
};

Json pair_json(const std::pair<Json, Json>& p) { return Json::array({p.first, p.second}); }

Json read_event(const Line& line, std::string_view input) {
  const Json event = core::loads(utf8_input(input));
  const std::string& reader = line.at(1);
  if (reader == "entity") return billing::_entity(event, line.at(2));
  if (reader == "payment-of") return pair_json(billing::payment_of(event));
  if (reader == "amount-of") return pair_json(billing::amount_of(event));
  if (reader == "subscription-of") return pair_json(billing::subscription_of(event));
  if (reader == "paid-at") {
    const auto paid = billing::paid_at(event);
    return paid ? Json(*paid) : Json();
  }
  if (reader == "tenant-of") return billing::tenant_of(event);
  if (reader == "invoice-of") return billing::invoice_of(event);
  if (reader == "refund-of") {
    const billing::RefundFields r = billing::refund_of(event);
    return Json::array({r.id, r.payment, r.amount, r.notes});
  }
  if (reader == "attribution") {
    const Json checkout = core::loads(line.option("checkout").value_or("null"));
    const Json order = core::loads(line.option("order").value_or("null"));
    return billing::attribution(
        event, [&](const Json&) { return checkout; }, [&](const Json&) { return order; });
  }
  throw UsageError("billing: unknown reader " + reader);
}

Json run_billing(const Args& args, std::string_view input) {
  const Line line = parse(args);
  const std::string& op = line.at(0);
  if (op == "verify-checkout") {
    const auto subscription = line.word(4);
    const auto order = line.word(5);
    return billing::verify_checkout(line.at(1), line.at(2), line.at(3),
                                    subscription ? std::optional<std::string_view>(*subscription) : std::nullopt,
                                    order ? std::optional<std::string_view>(*order) : std::nullopt);
  }
  if (op == "verify-signature") return billing::verify_signature(line.at(1), input, line.at(2));
  if (op == "event-state") {
    const auto state = billing::event_state(line.at(1));
    return state ? Json(*state) : Json();
  }
  if (op == "read") return read_event(line, input);

  const billing::Config razorpay = billing::config();
  if (op == "plan") {
    Ledger ledger(line);
    return on_loop(line, [&](net::HttpClient& c) -> net::Task<Json> {
      co_return text_or_null(co_await billing::ensure_plan(line.at(1), razorpay, c, ledger.plans, line.at(2)));
    });
  }
  if (op == "subscribe") {
    Ledger ledger(line);
    const auto start = line.option("start-at");
    const std::optional<double> start_at = start ? std::optional<double>(number(*start, "--start-at")) : std::nullopt;
    return on_loop(line, [&](net::HttpClient& c) {
      return billing::create_subscription(line.at(1), line.at(2), razorpay, c, ledger.plans, line.at(3), start_at,
                                          line.option("intent").value_or("new"));
    });
  }
  if (op == "order") {
    return on_loop(line, [&](net::HttpClient& c) {
      return billing::create_order(line.at(1), line.at(2), razorpay, c, line.at(3));
    });
  }
  if (op == "cancel-now" || op == "cancel-at-period-end") {
    return on_loop(line, [&](net::HttpClient& c) -> net::Task<Json> {
      co_return op == "cancel-now" ? co_await billing::cancel_now(line.at(1), razorpay, c)
                                   : co_await billing::cancel_at_period_end(line.at(1), razorpay, c);
    });
  }
  if (op == "refund") {
    const auto parsed = core::try_strict_loads(line.at(2));
    const Json amount = parsed ? *parsed : Json(line.at(2));
    return on_loop(line, [&](net::HttpClient& c) -> net::Task<Json> {
      const billing::RefundResult r = co_await billing::refund(line.at(1), amount, razorpay, c, line.at(3), line.word(4));
      co_return Json::object({{"refund", r.refund}, {"maybe_made", r.maybe_made}});
    });
  }
  if (op == "fetch-subscription") {
    return on_loop(line, [&](net::HttpClient& c) { return billing::fetch_subscription(line.at(1), razorpay, c); });
  }
  if (op == "fetch-payment") {
    return on_loop(line, [&](net::HttpClient& c) { return billing::fetch_payment(line.at(1), razorpay, c); });
  }
  if (op == "invoice-url") {
    return on_loop(line, [&](net::HttpClient& c) -> net::Task<Json> {
      co_return text_or_null(co_await billing::invoice_url(line.at(1), razorpay, c));
    });
  }
  if (op == "invoices" || op == "order-payments") {
    return on_loop(line, [&](net::HttpClient& c) -> net::Task<Json> {
      co_return Json(op == "invoices" ? co_await billing::subscription_invoices(line.at(1), razorpay, c)
                                      : co_await billing::order_payments(line.at(1), razorpay, c));
    });
  }
  if (op == "refunds") {
    return on_loop(line, [&](net::HttpClient& c) -> net::Task<Json> {
      const auto listed = co_await billing::payment_refunds(line.at(1), razorpay, c);
      co_return listed ? Json(*listed) : Json();
    });
  }
  (void)input;
  throw UsageError("billing: unknown operation " + op);
}

Json run_description(const Args& args, std::string_view) {
  if (args.size() != 1) throw UsageError("billing description: one product");
  return billing::description(args[0]) + "\n";
}

}  // namespace

DEVTOOL_COMMAND("billing", "billing OPERATION ARGS... [--db URL] [--timeout S]", run_billing);
DEVTOOL_RAW_COMMAND("billing description", "billing description PRODUCT", run_description);

}  // namespace devtool
