#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/net/router.hpp"
#include "pelmora_shell/account_modules.hpp"
#include "pelmora_shell/admin.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/payment_events.hpp"

namespace pelmora_shell::issuer {

namespace {

using Handler = net::Task<net::Response> (App::*)(net::Request&);

// The service's route table in its one order. A row without a handler is
// not registered until the handler exists; the order of the rest holds.
struct RouteRow {
  const char* method;
  const char* path;
  const char* name;
  Handler handler;
};

std::string getenv_or(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value == nullptr ? fallback : value;
}

std::string type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                               std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

// The session summary's reads of the dispute ledger.
class LedgerDisputes : public DisputeReads {
 public:
  explicit LedgerDisputes(const disputes::Disputes& ledger) : ledger_(ledger) {}
  core::JsonArray for_tenant(std::string_view tenant) override { return ledger_.for_tenant(tenant); }

 private:
  const disputes::Disputes& ledger_;
};

bool nonzero(const core::JsonObject& counts, std::string_view name) {
  const core::Json* value = counts.find(name);
  return value != nullptr && core::truthy(*value);
}

}  // namespace

struct App::Row {
  static const std::vector<RouteRow>& table() {
    static const std::vector<RouteRow> rows = {
        {"GET", "/account", "account", &App::account},
        {"GET", "/auth/config", "auth_config", &App::auth_config},
        {"POST", "/device/start", "device_start", &App::device_start},
        {"POST", "/device/approve", "device_approve", &App::device_approve},
        {"POST", "/device/poll", "device_poll", &App::device_poll},
        {"POST", "/device/lookup", "device_lookup", &App::device_lookup},
        {"POST", "/auth/logout-everywhere", "auth_logout_everywhere", &App::auth_logout_everywhere},
        {"GET", "/account/keys", "account_keys", &App::account_keys},
        {"POST", "/account/keys/revoke", "revoke_account_key", &App::revoke_account_key},
        {"POST", "/auth/google", "auth_google", &App::auth_google},
        {"POST", "/auth/google/link", "auth_google_link", &App::auth_google_link},
        {"POST", "/auth/logout", "auth_logout", &App::auth_logout},
        {"GET", "/auth/session", "auth_session", &App::auth_session},
        {"POST", "/checkout", "checkout", &App::checkout},
        {"GET", "/checkout/preview", "checkout_preview", &App::checkout_preview},
        {"POST", "/checkout/confirm", "checkout_confirm", &App::checkout_confirm},
        {"POST", "/account/card", "change_card", &App::change_card},
        {"GET", "/account/receipt", "receipt", &App::receipt},
        {"POST", "/account/scheduled/cancel", "withdraw_scheduled", &App::withdraw_scheduled},
        {"POST", "/account/key", "device_key", &App::device_key},
        {"POST", "/account/cancel", "cancel_subscription", &App::cancel_subscription},
        {"GET", "/account/refund", "refund_status", &App::refund_status},
        {"POST", "/account/refund", "refund_now", &App::refund_now},
        {"GET", "/orgs", "org_list", &App::org_guarded<&App::org_list>},
        {"POST", "/orgs", "org_create", &App::org_guarded<&App::org_create>},
        {"POST", "/orgs/invite/accept", "org_accept", &App::org_guarded<&App::org_accept>},
        {"GET", "/orgs/{org}", "org_view", &App::org_guarded<&App::org_view>},
        {"POST", "/orgs/{org}/invite", "org_invite", &App::org_guarded<&App::org_invite>},
        {"POST", "/orgs/{org}/members/remove", "org_member_remove", &App::org_guarded<&App::org_member_remove>},
        {"POST", "/orgs/{org}/members/role", "org_member_role", &App::org_guarded<&App::org_member_role>},
        {"POST", "/orgs/{org}/service-accounts", "org_service_account_create",
         &App::org_guarded<&App::org_service_account_create>},
        {"POST", "/orgs/{org}/service-accounts/revoke", "org_service_account_revoke",
         &App::org_guarded<&App::org_service_account_revoke>},
        {"POST", "/auth/key/revoke", "revoke_own_key", &App::revoke_own_key},
        {"POST", "/meter", "meter", &App::meter},
        {"POST", "/billing/razorpay", "razorpay_webhook", &App::razorpay_webhook},
        {"POST", "/admin/subscription", "admin_subscription", &App::admin_subscription},
        {"POST", "/admin/grant", "admin_grant", &App::admin_grant},
        {"GET", "/health", "health", &App::health},
    };
    return rows;
  }
};

App::App(std::shared_ptr<storage::Store> store, billing::Config razorpay, AppOptions options)
    : store_(std::move(store)),
      razorpay_(std::move(razorpay)),
      recent_(options.clock),
      options_(std::move(options)),
      router_(std::make_shared<net::Router>()) {
  plans_ = std::make_unique<plans::Plans>(*store_);
  disputes_ = std::make_unique<disputes::Disputes>(*store_);
  billing_ = std::make_unique<Billing>(
      *store_, *plans_, razorpay_, [this](std::string_view level, const std::string& line) { log_line(level, line); },
      nullptr, options_.clock);
  events_ = std::make_unique<PaymentEvents>(*billing_, disputes_.get());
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
  admin_token_ = getenv_or("PELMORA_ADMIN_TOKEN");
  google_client_id_ = getenv_or("PELMORA_GOOGLE_CLIENT_ID");
  session_secret_ = webauth::session_secret();
  sessions_ = std::make_unique<sessions::Sessions>(*store_);
  google_ = std::make_unique<google_accounts::GoogleAccounts>(store_);
  orgs_ = std::make_unique<orgs::Orgs>(store_, options_.clock);
  invite_sender_ = notices::sender_from_env();
  google_keys_ = std::make_shared<webauth::GoogleKeys>(webauth::google_certs_url());
  google_fetcher_ = options_.google_fetcher ? options_.google_fetcher : webauth::KeyFetcher(fetch_json);
  origins_ = Origins::from_env();
  proxies_ = TrustedProxies::from_env();
  links_ = std::make_unique<device_link::DeviceLinks>(store_, session_secret_, options_.clock);
  clients_ = std::make_unique<clients::Clients>(*store_);
  notices_ = std::make_unique<notices::Notices>(
      *store_, *plans_, notices::send_through(notices::sender_from_env()),
      [this](std::string_view level, const std::string& message) { log_line(level, message); });
  if (!options_.notices_pass) {
    const notices::Notices* sweeper = notices_.get();
    options_.notices_pass = [sweeper](const std::atomic<bool>& stop) { return sweeper->sweep(std::nullopt, &stop); };
  }
  for (const RouteRow& row : Row::table()) {
    if (row.handler == nullptr) continue;
    const Handler handler = row.handler;
    router_->add(row.path, {row.method}, [this, handler](net::Request& request) { return (this->*handler)(request); });
  }
  // The operator console, after the service's own routes.
  admin::Console console{*store_, *plans_, *disputes_, *notices_, session_secret_};
  console.clients = clients_.get();
  console.session_of = [this](const net::Request& request) { return session_of(request); };
  console.google_accounts = google_.get();
  console.clock = options_.clock;
  for (admin::Route& route : admin::routes(std::move(console))) {
    router_->add(route.path, {route.method}, std::move(route.endpoint));
  }
}

App::~App() = default;

net::Handler App::handler() const {
  auto router = router_;
  return [router](net::Request& request) { return (*router)(request); };
}

int App::route_of(const net::Request& request) const { return router_->match(request); }

// The work handed to run_blocking captures by reference only: the coroutine
// frame holds what it reads, and g++ 12 destroys a temporary lambda that owns
// strings twice when it is an operand of co_await.
net::Task<std::optional<webauth::Claims>> App::session_of(const net::Request& request) const {
  const auto cookies = cookies_of(request);
  const auto found = cookies.find(std::string(SESSION_COOKIE));
  auto claims = webauth::read_session(found == cookies.end() ? std::string() : found->second, session_secret_);
  if (!claims) co_return std::nullopt;
  const std::string tenant = claims->tenant;
  const sessions::Sessions* generations = sessions_.get();
  const std::int64_t current = co_await net::run_blocking([&] { return generations->current(tenant); });
  if (claims->generation != current) co_return std::nullopt;
  co_return claims;
}

net::Task<std::optional<std::pair<std::string, std::optional<std::string>>>> App::resolve_tenant(
    const net::Request& request) const {
  if (request.method == "POST" && !same_origin(request)) co_return std::nullopt;
  auto claims = co_await session_of(request);
  if (!claims) co_return std::nullopt;
  storage::Store* store = store_.get();
  const std::string tenant = claims->tenant;
  const bool enabled = co_await net::run_blocking([&] {
    try {
      return store->tenant(tenant).enabled;
    } catch (const storage::Denied&) {
      return false;
    }
  });
  if (!enabled) co_return std::nullopt;
  co_return std::make_pair(claims->tenant, claims->email);
}

storage::TenantRecord App::authenticate(const net::Request& request, std::string_view scope) const {
  auto key = request.headers.find("x-pelmora-key");
  if (!key) key = request.headers.find("x-morrowgather-key");
  return store_->authenticate(key ? *key : std::string_view(), scope);
}

// ---- Handlers ------------------------------------------------------------------

net::Task<net::Response> App::auth_config(net::Request&) {
  co_return net::Response::json(200, core::Json::object({{"google_client_id", google_client_id_},
                                                         {"checkout_ready", razorpay_.checkout_ready()}}));
}

net::Task<net::Response> App::auth_session(net::Request& request) {
  auto claims = co_await session_of(request);
  if (!claims) co_return net::Response::json(200, core::Json::object({{"signed_in", false}}), NO_STORE());
  core::JsonObject answer;
  answer.set("signed_in", core::Json(true));
  answer.set("email", claims->email ? core::Json(*claims->email) : core::Json());
  storage::Store* store = store_.get();
  PlanReads* plans = options_.plans.get();
  DisputeReads* disputes = options_.disputes.get();
  const std::string tenant = claims->tenant;
  auto summary = co_await net::run_blocking(
      [&] { return session_summary(*store, plans, disputes, tenant); });
  if (summary) answer.set("account", core::Json(std::move(*summary)));
  co_return net::Response::json(200, core::Json(std::move(answer)), NO_STORE());
}

net::Task<net::Response> App::auth_logout(net::Request&) {
  net::Headers headers = NO_STORE();
  headers.add("set-cookie", clearing_cookie());
  co_return net::Response::json(200, core::Json::object({{"ok", true}}), std::move(headers));
}

net::Task<net::Response> App::auth_logout_everywhere(net::Request& request) {
  auto who = co_await resolve_tenant(request);
  if (!who) co_return net::Response::error(401, "unauthorized", NO_STORE());
  const std::string tenant = who->first;
  const sessions::Sessions* generations = sessions_.get();
  co_await net::run_blocking([&] { return generations->bump(tenant); });
  storage::Store* store = store_.get();
  co_await net::run_blocking([&] {
    store->tx(tenant, [&](brindlecoast::service::sql::Connection& c) {
      store->audit(c, tenant, "account.signed_out_everywhere");
    });
  });
  net::Headers headers = NO_STORE();
  headers.add("set-cookie", clearing_cookie());
  co_return net::Response::json(200, core::Json::object({{"ok", true}}), std::move(headers));
}

net::Task<net::Response> App::health(net::Request&) {
  co_return net::Response::json(200, core::Json::object({{"status", "ok"}, {"service", "pelmora-accounts"}}));
}

// ---- Lifespan and loops ------------------------------------------------------------

void App::log_line(std::string_view level, const std::string& message) {
  std::lock_guard lock(log_mutex_);
  std::ostream& out = options_.log != nullptr ? *options_.log : std::cerr;
  out << level << ":pelmora.notices:" << message << "\n" << std::flush;
}

net::Task<void> App::loop(std::string name, LoopPass pass, double pause) {
  const bool notices = name == "notices";
  while (!stopping_.load()) {
    try {
      core::JsonObject counts = co_await pass();
      if (stopping_.load()) co_return;  // a stopped pass's counts are dropped
      bool report = false;
      if (notices) {
        for (const auto& [key, value] : counts) report = report || core::truthy(value);
      } else {
        report = nonzero(counts, "replayed") || nonzero(counts, "owed");
      }
      if (report) log_line("INFO", (notices ? "notices: " : "billing sweep: ") + core::pyrepr::repr(core::Json(counts)));
    } catch (const std::exception& failure) {
      if (stopping_.load()) co_return;
      log_line("ERROR", std::string(notices ? "notice sweep failed: " : "billing sweep failed: ") +
                            type_name(failure) + ": " + failure.what());
    }
    co_await net::sleep_for(std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(pause)));
  }
}

net::Task<void> App::start() {
  stopping_ = false;
  started_.clear();
  tasks_.clear();
  const net::Executor executor = co_await net::current_executor();
  // A blocking pass runs on a worker thread; the billing sweep of this
  // application, unless a test brings its own, on the loop.
  auto blocking = [this](Pass pass) -> LoopPass {
    if (!pass) return {};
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
    if (!pass || getenv_or(switch_name) == "off") return;
    auto source = std::make_unique<net::CancelSource>();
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

net::Task<void> App::stop() {
  stopping_ = true;
  for (auto& task : tasks_) task->cancel();
  co_return;
}

// ---- Building ----------------------------------------------------------------------

std::unique_ptr<App> create_app(std::shared_ptr<storage::Store> store, std::optional<billing::Config> razorpay,
                                AppOptions options) {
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
