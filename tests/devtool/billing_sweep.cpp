// `devtool billing reconcile [--db URL] [--now T]` and `devtool billing retry
// [--db URL]`: one reconciliation pass, or one pass over the owed billing
// tasks, of the account service on the database at --db URL (else
// PELMORA_DATABASE_URL), with the provider configuration of the environment;
// the pass result printed as JSON.

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "devtool/devtool.hpp"
#include "pelmora_shell/billing.hpp"
#include "pelmora_shell/issuer/payment_events.hpp"
#include "pelmora_shell/plans.hpp"

namespace devtool {
namespace {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace storage = brindlecoast::service::storage;
namespace issuer = pelmora_shell::issuer;
using core::Json;

struct Options {
  std::string db;
  std::optional<double> now;
};

Options parse_options(const Args& args, const char* command) {
  Options out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--db" || a == "--now") && i + 1 < args.size()) {
      if (a == "--db") {
        out.db = args[++i];
      } else {
        out.now = std::stod(args[++i]);
      }
      continue;
    }
    throw UsageError(std::string(command) + ": unknown argument " + a);
  }
  if (out.db.empty()) {
    const char* env = std::getenv("PELMORA_DATABASE_URL");
    if (env == nullptr || *env == '\0') {
      throw UsageError(std::string(command) + ": --db URL or PELMORA_DATABASE_URL is required");
    }
    out.db = env;
  }
  return out;
}

Json run_pass(const Args& args, bool reconcile) {
  const Options options = parse_options(args, reconcile ? "billing reconcile" : "billing retry");
  auto store = std::make_shared<storage::Store>(options.db, "", false, "", brindlecoast::service::storage_modules());
  pelmora_shell::plans::Plans ledger(*store);
  const pelmora_shell::billing::Config razorpay = pelmora_shell::billing::config();
  issuer::Billing billing(*store, ledger, razorpay,
                          [](std::string_view level, const std::string& line) {
                            std::cerr << level << ":pelmora.notices:" << line << "\n";
                          });
  issuer::PaymentEvents events(billing);
  net::EventLoop loop(2);
  core::JsonObject out;
  loop.run([&]() -> net::Task<void> {
    if (reconcile) {
      out = co_await events.reconcile(options.now);
    } else {
      out = co_await billing.retry_owed();
    }
  }());
  return Json(std::move(out));
}

Json run_reconcile(const Args& args, std::string_view) { return run_pass(args, true); }
Json run_retry(const Args& args, std::string_view) { return run_pass(args, false); }

}  // namespace

DEVTOOL_COMMAND("billing reconcile", "billing reconcile [--db URL] [--now T]", run_reconcile);
DEVTOOL_COMMAND("billing retry", "billing retry [--db URL]", run_retry);

}  // namespace devtool
