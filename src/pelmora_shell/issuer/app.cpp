/*
 * Wires the account service together and runs its background work. The constructor builds the
 * ledgers, fills in the hooks the options left empty, picks the authorization and mounts every
 * route group on one router, which handler() then serves. start() spawns the notices and billing
 * loops, and stop() ends them through the shared stopping_ flag and their cancel sources. Hooks,
 * routes and loops hold pointers or references into the App, so it must stay in place while they
 * are in use. create_app supplies the store and payment settings a caller did not bring.
 */
#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/net/router.hpp"
#include "pelmora_shell/account_modules.hpp"
#include "pelmora_shell/admin.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/account/routes.hpp"
#include "pelmora_shell/issuer/admin/routes.hpp"
#include "pelmora_shell/issuer/authorization.hpp"
#include "pelmora_shell/issuer/billing/routes.hpp"
#include "pelmora_shell/issuer/devices/routes.hpp"
#include "pelmora_shell/issuer/organisations/routes.hpp"
#include "pelmora_shell/issuer/payment_events.hpp"
#include "pelmora_shell/issuer/route_table.hpp"

namespace pelmora_shell::issuer {

namespace {

// The fallback stands in for an unset variable only; one set to an empty string comes back empty.
std::string getenv_or(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value == nullptr ? fallback : value;
}

// Names the exception's dynamic type, even though it is caught as std::exception. The demangled
// name is allocated with malloc, hence std::free as the deleter; if demangling fails the mangled
// name is used.
std::string type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                               std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

// The session summary's reads of the dispute ledger.
class LedgerDisputes : public DisputeReads {
 public:
  // Keeps a reference, so the ledger must outlive this adapter.
  explicit LedgerDisputes(const disputes::Disputes& ledger) : ledger_(ledger) {}
  core::JsonArray for_tenant(std::string_view tenant) override { return ledger_.for_tenant(tenant); }

 private:
  const disputes::Disputes& ledger_;
};

// Touches neither the store nor the authorization: it shows that the process answers, not that the
// database does.
net::Task<net::Response> health(net::Request&) {
  co_return net::Response::json(200, core::Json::object({{"status", "ok"}, {"service", "pelmora-accounts"}}));
}

// A counter that is absent counts as zero.
bool nonzero(const core::JsonObject& counts, std::string_view name) {
  const core::Json* value = counts.find(name);
  return value != nullptr && core::truthy(*value);
}

// The system's clocks live as long as the process: nothing to release.
std::shared_ptr<const core::Clock> system_clock_handle() {
  return std::shared_ptr<const core::Clock>(&core::system_clock(), [](const core::Clock*) {});
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. clock_
// has to come before recent_, which dereferences it, and before options_, whose initialiser moves
// `options` away.
App::App(std::shared_ptr<storage::Store> store, billing::Config razorpay, AppOptions options)
    : clock_(options.clock ? options.clock : system_clock_handle()),
      store_(std::move(store)),
      razorpay_(std::move(razorpay)),
      recent_(*clock_),
      options_(std::move(options)),
      router_(std::make_shared<net::Router>()) {
  // The order follows the dependencies: billing_ needs plans_, and events_ needs billing_ and
  // disputes_.
  plans_ = std::make_unique<plans::Plans>(*store_);
  disputes_ = std::make_unique<disputes::Disputes>(*store_);
  billing_ = std::make_unique<Billing>(
      *store_, *plans_, razorpay_, [this](std::string_view level, const std::string& line) { log_line(level, line); },
      nullptr, *clock_);
  events_ = std::make_unique<PaymentEvents>(*billing_, disputes_.get());
  // This and the blocks below fill only what the caller left empty, so a hook brought by a test
  // stands.
  if (!options_.disputes) options_.disputes = std::make_shared<LedgerDisputes>(*disputes_);
  if (!options_.charge) {
    const plans::Plans* ledger = plans_.get();
    options_.charge = [ledger](std::string_view tenant, const core::Json& payload, std::string_view event_id) {
      ledger->consume(tenant, core::Json(plans::billable(payload)), event_id);
    };
  }
  if (!options_.billing_view) {
    const plans::Plans* ledger = plans_.get();
    options_.billing_view = [ledger](std::string_view tid) { return billing_view(*ledger, tid); };
  }
  // Read once, here: a later change of these variables reaches only a newly built App.
  admin_token_ = getenv_or("PELMORA_ADMIN_TOKEN");
  google_client_id_ = getenv_or("PELMORA_GOOGLE_CLIENT_ID");
  session_secret_ = webauth::session_secret();
  sessions_ = std::make_unique<sessions::Sessions>(*store_);
  google_ = std::make_unique<google_accounts::GoogleAccounts>(store_, *clock_);
  orgs_ = std::make_unique<orgs::Orgs>(store_, *clock_);
  invite_sender_ = notices::sender_from_env();
  google_keys_ = std::make_shared<webauth::GoogleKeys>(webauth::google_certs_url(), *clock_);
  google_fetcher_ = options_.google_fetcher ? options_.google_fetcher : webauth::KeyFetcher(fetch_json);
  origins_ = Origins::from_env();
  proxies_ = TrustedProxies::from_env();
  links_ = std::make_unique<device_link::DeviceLinks>(store_, session_secret_, *clock_);
  clients_ = std::make_unique<clients::Clients>(*store_);
  notices_ = std::make_unique<notices::Notices>(
      *store_, *plans_, notices::send_through(notices::sender_from_env()),
      [this](std::string_view level, const std::string& message) { log_line(level, message); });
  // The default sweep gets the address of the stop flag, so it can see a stop while it is still
  // running on its worker thread.
  if (!options_.notices_pass) {
    const notices::Notices* sweeper = notices_.get();
    options_.notices_pass = [sweeper](const std::atomic<bool>& stop) { return sweeper->sweep(std::nullopt, &stop); };
  }
  // An authorization given in the options replaces the session one entirely. The session one
  // stores references to the secret, origins and token members, not copies.
  if (options_.authorization) {
    authorization_ = options_.authorization;
  } else {
    authorization_ = std::make_shared<SessionAuthorization>(*store_, *sessions_, session_secret_, origins_, admin_token_);
  }
  const Authorization& auth = *authorization_;
  const AccountView view = [this](std::string_view tid) { return account_view(tid); };
  // Completed with the three pointers below before it is moved into the admin group's context.
  admin::Console console{*store_, *plans_, *disputes_, *notices_, auth};
  console.clients = clients_.get();
  console.google_accounts = google_.get();
  console.clock = clock_.get();

  // The route groups in matching order, one line each.
  RouteTable table;
  // Raw pointers are taken from the options here, so the default dispute reads must already be in
  // place.
  table.mount(account_group::routes({auth, *store_, *sessions_, *google_, razorpay_, session_secret_, google_client_id_,
                                     google_fetcher_, *google_keys_, options_.plans.get(), options_.disputes.get(),
                                     view}));
  table.mount(device_group::routes({auth, *store_, *links_, *clients_, options_.charge, recent_, proxies_}));
  table.mount(org_group::routes({auth, *orgs_, view, invite_sender_ ? &*invite_sender_ : nullptr}));
  table.mount(billing_group::routes({auth, *plans_, razorpay_, *billing_, *events_, *disputes_, *clock_}));
  table.mount(admin_group::routes({auth, *store_, *plans_, *events_, *clock_, std::move(console)}));
  table.mount({{"GET", "/health", "health", health}});
  table.register_into(*router_);
}

App::~App() = default;

// The handler shares ownership of the router, but not of the objects its routes refer to; those
// still belong to the App.
net::Handler App::handler() const {
  auto router = router_;
  return [router](net::Request& request) { return (*router)(request); };
}

int App::route_of(const net::Request& request) const { return router_->match(request); }

core::JsonObject App::account_view(std::string_view tid) const {
  // The qualification is needed: inside this member an unqualified account_view would find the
  // member itself, not the free function.
  return issuer::account_view(AccountSources{*store_, plans_.get(), options_.billing_view, prices_}, tid);
}

// ---- Lifespan and loops ------------------------------------------------------------

void App::log_line(std::string_view level, const std::string& message) {
  // Worker threads and the event loop both log, so the lock spans the whole line. Billing lines
  // carry the same "pelmora.notices" tag as the notices.
  std::lock_guard lock(log_mutex_);
  std::ostream& out = options_.log != nullptr ? *options_.log : std::cerr;
  out << level << ":pelmora.notices:" << message << "\n" << std::flush;
}

// The parameters are taken by value so that the coroutine frame owns them after the launching call
// has returned. The pause starts when a pass ends: a 10 second pass with a pause of 60 starts
// about every 70 seconds.
net::Task<void> App::loop(std::string name, LoopPass pass, double pause) {
  const bool notices = name == "notices";
  while (!stopping_.load()) {
    try {
      core::JsonObject counts = co_await pass();
      if (stopping_.load()) co_return;  // a stopped pass's counts are dropped
      bool report = false;
      if (notices) {
        // Any nonzero counter makes a notices pass worth a line, while the billing sweep reports
        // only "replayed" or "owed".
        for (const auto& [key, value] : counts) report = report || core::truthy(value);
      } else {
        report = nonzero(counts, "replayed") || nonzero(counts, "owed");
      }
      if (report) log_line("INFO", (notices ? "notices: " : "billing sweep: ") + core::pyrepr::repr(core::Json(counts)));
    } catch (const std::exception& failure) {
      // A failure seen while stopping is dropped; otherwise it is logged and the loop tries again
      // after the usual pause.
      if (stopping_.load()) co_return;
      log_line("ERROR", std::string(notices ? "notice sweep failed: " : "billing sweep failed: ") +
                            type_name(failure) + ": " + failure.what());
    }
    // Outside the try, so an exception from the sleep ends the loop instead of being logged as a
    // failed sweep.
    co_await net::sleep_for(std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(pause)));
  }
}

net::Task<void> App::start() {
  // Must be cleared before the launches, or a loop started after a stop would exit at once.
  stopping_ = false;
  started_.clear();
  // Destroys the cancel sources of an earlier run, which its coroutines point to, so those loops
  // must have ended before start() is called again.
  tasks_.clear();
  const net::Executor executor = co_await net::current_executor();
  // A blocking pass runs on a worker thread; the billing sweep of this
  // application, unless a test brings its own, on the loop.
  auto blocking = [this](Pass pass) -> LoopPass {
    // An empty pass stays empty, which launch takes as nothing to run.
    if (!pass) return {};
    // The captures live in the closure, not in the coroutine frame; loop keeps its own copy of the
    // pass for as long as it awaits the task.
    return [this, pass]() -> net::Task<core::JsonObject> {
      const std::atomic<bool>* stop = &stopping_;
      const Pass* run = &pass;
      co_return co_await net::run_blocking([&] { return (*run)(*stop); });
    };
  };
  PaymentEvents* events = events_.get();
  const LoopPass billing = options_.billing_pass ? blocking(options_.billing_pass)
                                                 : LoopPass([events] { return events->reconcile(); });
  auto launch = [&](const char* name, const char* switch_name, const LoopPass& pass, double pause) {
    // Only the exact value "off" disables a loop; "OFF" or "0" leaves it on. The switch is read at
    // each start.
    if (!pass || getenv_or(switch_name) == "off") return;
    auto source = std::make_unique<net::CancelSource>();
    // The source is on the heap, so this pointer stays valid when tasks_ grows.
    net::CancelSource* bound = source.get();
    tasks_.push_back(std::move(source));
    started_.emplace_back(name);
    net::spawn(
        executor, [this, bound, name = std::string(name), pass, pause] { return bound->run(loop(name, pass, pause)); },
        [](std::exception_ptr) {});
  };
  launch("notices", "PELMORA_NOTICES", blocking(options_.notices_pass), options_.sweep_seconds);
  launch("billing", "PELMORA_RECONCILE", billing, options_.reconcile_seconds);
  co_return;
}

// The flag is set before the cancels, so a loop woken by one finds it and ends quietly. This does
// not wait for the loops to finish.
net::Task<void> App::stop() {
  stopping_ = true;
  for (auto& task : tasks_) task->cancel();
  co_return;
}

// ---- Building ----------------------------------------------------------------------

std::unique_ptr<App> create_app(std::shared_ptr<storage::Store> store, std::optional<billing::Config> razorpay,
                                AppOptions options) {
  // The variable is consulted only when no store is given; unset and empty are refused alike,
  // before anything is built.
  if (!store) {
    const char* url = std::getenv("PELMORA_DATABASE_URL");
    if (url == nullptr || *url == '\0') {
      throw core::InvalidValue("PELMORA_DATABASE_URL is not set: the account service needs the tenant database");
    }
    store = std::make_shared<storage::Store>(url, "", false, "", account_service_modules());
  }
  billing::Config payment = razorpay ? std::move(*razorpay) : billing::config();
  return std::make_unique<App>(std::move(store), std::move(payment), std::move(options));
}

}  // namespace pelmora_shell::issuer
