#pragma once
// The account service: the web application behind the console, served by
// build/service/pelmora-accounts on the network kit.
//
// create_app() builds every collaborator once, over the one tenant store,
// in a fixed order (the store, the payment configuration, the admin token,
// the Google client id, the session secret, the session generations, the
// rate-limit memory), then the authorization and the route groups in
// matching order: account, devices, organisations, billing and admin, each
// a folder of its own over a context holding only what its pages use and
// the one authorization, then /health. A method and path is mounted once.
// Handlers run on the kit's event loop; every database step goes to a
// worker thread through net::run_blocking and no transaction spans two
// steps.
//
// Refusals are answered by each handler as {"error":{"type":code}} with the
// refusal's status; a failure that is not a refusal becomes the kit's plain
// 500. Answers carrying account data carry NO_STORE.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "pelmora_shell/authorization.hpp"
#include "pelmora_shell/billing.hpp"
#include "pelmora_shell/clients.hpp"
#include "pelmora_shell/device_link.hpp"
#include "pelmora_shell/google_accounts.hpp"
#include "pelmora_shell/notices/mail.hpp"
#include "pelmora_shell/notices/sweep.hpp"
#include "pelmora_shell/orgs.hpp"
#include "pelmora_shell/plans.hpp"
#include "pelmora_shell/pricing.hpp"
#include "pelmora_shell/sessions.hpp"
#include "pelmora_shell/webauth.hpp"

namespace brindlecoast::net {
class Router;
}  // namespace brindlecoast::net

namespace pelmora_shell::disputes {
class Disputes;
}  // namespace pelmora_shell::disputes

namespace pelmora_shell::issuer {

class Billing;
class PaymentEvents;

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace storage = brindlecoast::service::storage;

// ---- Module constants -------------------------------------------------------

// {"cache-control": "no-store"}: the headers of answers with account data.
net::Headers NO_STORE();

inline constexpr double RECONCILE_SECONDS = 1800;
inline constexpr double RECONCILE_LOOKBACK = 259200;
inline constexpr double CHECKOUT_WATCH = 172800;
inline constexpr int CHECKOUTS_PER_DAY = 10;
inline constexpr double DAY_SECONDS = 86400;
inline constexpr int REFUND_DAYS = 7;
inline constexpr double REFUND_USAGE = 0.1;
inline constexpr int MIN_ARM_REQUESTS = 12;
// The pause between two notice passes.
inline constexpr double SWEEP_SECONDS = 900;
// The default byte limit of payload_of.
inline constexpr std::size_t BODY_LIMIT = 16384;
// The web session cookie.
inline constexpr std::string_view SESSION_COOKIE = "pelmora_session";
// The pending link of a Google identity to a legacy account, and its life.
inline constexpr std::string_view GOOGLE_LINK_COOKIE = "pelmora_google_link";
inline constexpr std::int64_t GOOGLE_LINK_TTL = 300;
// Appended to the session secret to sign pending links, so that a link is
// never a session and a session never a link.
inline constexpr std::string_view GOOGLE_LINK_LABEL = ":google-link-v1";
// The largest form body the Google sign-in reads; a larger one reads as an
// empty form.
inline constexpr std::size_t FORM_LIMIT = 65536;
// The largest payment-provider webhook body.
inline constexpr std::size_t WEBHOOK_LIMIT = 65536;
// The whole time a fetch of Google's key set may take.
inline constexpr double KEY_FETCH_SECONDS = 10;

// ---- Request guards without state --------------------------------------------

// The request body as a JSON object, or nothing: read chunk by chunk and
// given up as soon as more than `limit` bytes have arrived (a body of exactly
// `limit` bytes is read whole); parsed as JSON bytes are (UTF-8, or UTF-16/32
// by byte-order mark or zero pattern; NaN and the infinities accepted; a
// repeated key keeps its last value). Any other value, invalid JSON or bytes
// that are not text give nothing. A client that goes away is not caught.
net::Task<std::optional<core::JsonObject>> payload_of(net::Request& request, std::size_t limit = BODY_LIMIT);

// The percent-decoded value when it is a path on this site (begins with "/"
// but not "//", no backslash, at most 2048 characters, no control character
// or DEL); otherwise "/app.html".
std::string safe_return_path(std::string_view value);

// The request's cookies as browsers send them: pairs split at ";", the name
// and value trimmed, a double-quoted value unquoted (with its backslash
// escapes), the last of a repeated name kept.
std::map<std::string, std::string> cookies_of(const net::Request& request);

// The clearing cookie: an empty pelmora_session that expires at once.
std::string clearing_cookie();

// The fields of a URL-encoded form: "+" is a space, the last of a repeated
// name wins.
std::map<std::string, std::string> form_fields(std::string_view body);

// One GET of `url` on the kit's client within KEY_FETCH_SECONDS in all, on a
// loop of its own (call it from a worker thread): the server's certificate
// checked against PELMORA_CA_FILE or else the system bundle, no redirect
// followed, nothing taken from proxy variables. Returns the body as JSON
// whatever the status; a body that is not JSON is webauth::TokenRejected
// "malformed_signing_keys"; transport failures and the time-out are
// net::UpstreamError.
core::Json fetch_json(const std::string& url);

// The public web site's two origins: the bare host and its "www." host,
// both over https.
struct Origins {
  std::string bare;
  std::string www;
  // From PELMORA_SITE_ORIGIN (default the product's site); InvalidValue
  // unless it is "https://" and a host (with an optional port) alone.
  static Origins from_env();
  static Origins of(std::string_view origin);
};

// No origin header, or one equal to "https://" or "http://" and the host
// header, or one of the public origins, exactly.
bool same_origin(const net::Request& request, const Origins& origins);

// The peers whose forwarding headers are believed: PELMORA_TRUSTED_PROXIES,
// comma-separated addresses (none by default).
struct TrustedProxies {
  std::set<std::string> addresses;
  static TrustedProxies from_env();
  static TrustedProxies of(std::string_view list);
};

// The caller's address, at most 64 characters: the socket peer, unless the
// peer is a trusted proxy; then its x-real-ip when not empty, else the last
// entry of x-forwarded-for (the one that proxy appended), else the peer.
// Headers from anyone else are never believed, so a client cannot pick the
// bucket it is counted in.
std::string client_ip(const net::Request& request, const TrustedProxies& proxies);

// ---- Rate-limit memory ----------------------------------------------------------

// `recent`: hit times per bucket key in a sliding window, in process memory.
// Bounded: at most `capacity` buckets (the bucket whose newest hit is oldest
// makes room for a new one), and a sweep at most once a minute drops the
// buckets whose newest hit has left their window.
class RateLimits {
 public:
  static constexpr std::size_t CAPACITY = 65536;
  static constexpr double SWEEP_EVERY = 60;

  // Hits are timed by `clock`'s wall reading; the clock outlives the object.
  explicit RateLimits(const brindlecoast::core::Clock& clock = brindlecoast::core::system_clock(),
                      std::size_t capacity = CAPACITY);

  // True when the attempt must be refused: `limit` hits remain in the last
  // `window` seconds (the refusal itself is not counted, so refusals never
  // prolong a block). A key ending in ":" (caller unknown) is never limited.
  bool limited(const std::string& bucket, std::size_t limit, double window);

  std::size_t buckets() const;

 private:
  struct Bucket {
    std::deque<double> hits;
    double window = 0;
  };
  void sweep(double now);
  void touch(const std::string& key, double before, double after);

  const brindlecoast::core::Clock& clock_;
  std::size_t capacity_;
  double last_sweep_ = 0;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  // The buckets by their newest hit, oldest first.
  std::set<std::pair<double, std::string>> by_newest_;
};

// ---- The ledger's reads, implemented by the plan and dispute ledgers ----------------

// What the session summary reads of the plan ledger. Each call reads in a
// transaction of its own.
class PlanReads {
 public:
  virtual ~PlanReads() = default;
  // The plan state of the account: `state`, `plan`, `paid_until`,
  // `allowance`, `used`, `credit` (absent or null when unknown).
  virtual core::JsonObject state(const storage::TenantRecord& tenant) = 0;
  // The plan row; an empty object when the account has none.
  virtual core::JsonObject row(std::string_view tenant) = 0;
  // The change scheduled for the end of the period (with `intent`), if any.
  virtual std::optional<core::JsonObject> scheduled(std::string_view tenant) = 0;
  // The account's payments, newest first.
  virtual core::JsonArray payments(std::string_view tenant) = 0;
  // The newest payment of the subscription, if any.
  virtual std::optional<core::JsonObject> last_plan_payment(std::string_view tenant,
                                                            std::string_view subscription) = 0;
};

class DisputeReads {
 public:
  virtual ~DisputeReads() = default;
  // At most 100 of the account's disputes, most recently updated first.
  virtual core::JsonArray for_tenant(std::string_view tenant) = 0;
};

// Seconds between a subscription period's end and `paid_until`.
inline constexpr double GRACE = 86400;

// The short account summary of a signed-in visitor, or nothing when the
// tenant is gone or no plan ledger is there to read. Blocking.
std::optional<core::JsonObject> session_summary(storage::Store& store, PlanReads* plans, DisputeReads* disputes,
                                                std::string_view tenant);

// ---- Desktop keys ---------------------------------------------------------------

// The account's keys, newest first: {id (the digest's first 16 characters),
// label (null when none), created (whole seconds), revoked}. Blocking.
core::JsonArray key_list(storage::Store& store, std::string_view tenant);

// Revokes the one key of the account whose digest begins with `id`, exactly
// 16 characters compared as they are; false when there is no such key or
// more than one. Blocking.
bool revoke_by_id(storage::Store& store, std::string_view tenant, std::string_view id);

// ---- Meters -------------------------------------------------------------------

// Charges one stored meter event to the account's plan, once per event id
// (the plan ledger installs it; without one nothing is charged).
using MeterCharge = std::function<void(std::string_view tenant, const core::Json& payload, std::string_view event_id)>;

// True when a meter id lies in the account's own namespace: the tenant id,
// then ".".
bool owned_meter_id(std::string_view tenant, std::string_view id);

// Records the build, then queues each event of a checked batch in order
// under the sender's key identifier and charges it: the per-event results.
// A Denied at an event ends the batch; the events before it stay. An id
// outside the account's namespace or a payload without canonical text (NaN,
// an infinity, a lone surrogate) is "invalid_meter_event" (400). Blocking.
core::JsonArray enqueue_meters(storage::Store& store, const clients::Clients& clients, const MeterCharge& charge,
                               std::string_view tenant, std::string_view client, std::string_view sender,
                               const core::JsonArray& events);

// ---- The account view ---------------------------------------------------------------

// The account's billing block (payments, scheduled change, period, card
// change, renewal), passed through unchanged. Blocking.
using BillingView = std::function<core::JsonObject(std::string_view tenant)>;

// The billing block of the plan ledger: {payments (the 50 newest, each
// {payment, date, product, amount, currency, refunded, receipt}), scheduled
// ({product, intent, starts, currency} or null), currency, period_end,
// period_start, card_change, renewal}. The period and the currency come from
// the plan's last listed payment, else from the plan row and the newest
// payment. Three reads, each a transaction of its own; writes nothing.
// Blocking.
core::JsonObject billing_view(const plans::Plans& plans, std::string_view tid);

// The meters the view reads: the newest stored, at most this many.
inline constexpr std::size_t VIEW_METERS = 20000;
// The window records the view lists: those with the latest starts.
inline constexpr std::size_t VIEW_WINDOWS = 744;
// A meter counter whose size is beyond this counts 0: no sum of the view's
// can then leave the range JSON carries, whatever the desktops posted.
inline constexpr double COUNTER_LIMIT = 1e14;

// What the view is built from.
struct AccountSources {
  storage::Store& store;
  // The plan ledger; the account reads as having no plan row without one.
  const plans::Plans* plans = nullptr;
  // Answers {} when empty.
  BillingView billing;
  // The synced list prices, reloaded at most hourly by the view.
  pricing::History& prices;
};

// The output-savings measure of the summed arm counters (shaped_requests,
// shaped_output_tokens, control_requests, control_output_tokens), or nothing
// while either arm has fewer than MIN_ARM_REQUESTS requests or the control
// arm wrote nothing.
std::optional<core::JsonObject> _output_savings(const core::JsonObject& arms);

// The account view of one tenant id: {account, billing, products, usage}
// over the newest VIEW_METERS meters, summed the way the console's figures
// were always summed (whole counts exactly, a fraction turning a sum
// fractional, in the order the meters are read). Blocking: one tenant
// transaction for the reads; database failures pass through, nothing else
// is raised.
core::JsonObject account_view(const AccountSources& sources, std::string_view tid);

// ---- Authorization ------------------------------------------------------------------

// Who a request comes from, the one service every route group and the
// operator console ask (pelmora_shell/authorization.hpp).
using authorization::Authorization;
using authorization::Person;

// ---- The application -------------------------------------------------------------

// One pass of a background loop: returns its counts; checks `stop` between
// its units of work and returns early once it is set.
using Pass = std::function<core::JsonObject(const std::atomic<bool>& stop)>;
// A pass that runs on the event loop (the billing sweep's reconciliation).
using LoopPass = std::function<net::Task<core::JsonObject>()>;

// What a caller may bring instead of the defaults (tests, later ledgers).
struct AppOptions {
  std::shared_ptr<PlanReads> plans;
  std::shared_ptr<DisputeReads> disputes;
  // Charges a stored meter event; the plan ledger's consume of its billable
  // tokens when empty.
  MeterCharge charge;
  // The account view's billing block; billing_view over the plan ledger
  // when empty.
  BillingView billing_view;
  // The loops' passes; a loop whose pass is not installed never starts.
  // Without one of its own, the notices loop sweeps the account notices.
  Pass notices_pass;
  Pass billing_pass;
  // Fetches Google's key set (fetch_json when empty).
  webauth::KeyFetcher google_fetcher;
  // Who requests come from; the session, key and operator checks over
  // this application's store when empty.
  std::shared_ptr<Authorization> authorization;
  double sweep_seconds = SWEEP_SECONDS;
  double reconcile_seconds = RECONCILE_SECONDS;
  // Where the loops' lines go (standard error when null).
  std::ostream* log = nullptr;
  // The clock every part of the application reads (the system's when null).
  std::shared_ptr<const brindlecoast::core::Clock> clock;
};

class App {
 public:
  App(std::shared_ptr<storage::Store> store, billing::Config razorpay, AppOptions options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // The route table as the server's handler.
  net::Handler handler() const;
  // The index of the table's row a request reaches, or -1 (tests).
  int route_of(const net::Request& request) const;

  // The lifespan: start() starts the installed loops unless switched off by
  // PELMORA_NOTICES / PELMORA_RECONCILE = "off" (read here, at each start);
  // stop() sets the passes' stop flag and cancels the loops, notices first,
  // without waiting for them.
  net::Task<void> start();
  net::Task<void> stop();
  // The loops started by the last start(), by name, in order.
  const std::vector<std::string>& started() const noexcept { return started_; }

  // Guards built over the collaborators.
  bool limited(const std::string& bucket, std::size_t limit, double window) {
    return recent_.limited(bucket, limit, window);
  }
  std::string client_ip(const net::Request& request) const { return issuer::client_ip(request, proxies_); }
  bool same_origin(const net::Request& request) const { return issuer::same_origin(request, origins_); }
  // The authorization every route group receives.
  const Authorization& authorization() const noexcept { return *authorization_; }

  storage::Store& store() const noexcept { return *store_; }
  const sessions::Sessions& sessions() const noexcept { return *sessions_; }
  const billing::Config& razorpay() const noexcept { return razorpay_; }
  const google_accounts::GoogleAccounts& google_accounts() const noexcept { return *google_; }
  // The registry of the builds the accounts report, for the meter route and
  // the operator console.
  const clients::Clients& clients() const noexcept { return *clients_; }
  const plans::Plans& plans() const noexcept { return *plans_; }
  // The dispute ledger, what the service owes the payment provider, and the
  // payment event path (payments.hpp, payment_events.hpp).
  const disputes::Disputes& disputes() const noexcept { return *disputes_; }
  Billing& billing() const noexcept { return *billing_; }
  PaymentEvents& payment_events() const noexcept { return *events_; }
  // The account view of `tid` over this application's collaborators (the
  // console's own account and an organisation's). Blocking.
  core::JsonObject account_view(std::string_view tid) const;
  // The account notices over the store and the ledger (the sender of
  // sender_from_env, none without a mail key).
  const notices::Notices& notices() const noexcept { return *notices_; }

 private:
  net::Task<void> loop(std::string name, LoopPass pass, double pause);
  void log_line(std::string_view level, const std::string& message);

  // The options' clock, or the system's; every part below reads it.
  std::shared_ptr<const brindlecoast::core::Clock> clock_;
  std::shared_ptr<storage::Store> store_;
  billing::Config razorpay_;
  std::unique_ptr<plans::Plans> plans_;
  std::unique_ptr<disputes::Disputes> disputes_;
  std::unique_ptr<Billing> billing_;
  std::unique_ptr<PaymentEvents> events_;
  std::string admin_token_;
  std::string google_client_id_;
  std::string session_secret_;
  std::unique_ptr<sessions::Sessions> sessions_;
  std::unique_ptr<google_accounts::GoogleAccounts> google_;
  std::unique_ptr<orgs::Orgs> orgs_;
  // The invitations' own mail sender, chosen once (none without a key).
  std::optional<notices::ResendSender> invite_sender_;
  std::shared_ptr<webauth::GoogleKeys> google_keys_;
  webauth::KeyFetcher google_fetcher_;
  RateLimits recent_;
  Origins origins_;
  TrustedProxies proxies_;
  std::unique_ptr<device_link::DeviceLinks> links_;
  std::unique_ptr<clients::Clients> clients_;
  // The synced model prices the account view prices savings at.
  mutable pricing::History prices_;
  std::unique_ptr<notices::Notices> notices_;
  AppOptions options_;
  std::shared_ptr<Authorization> authorization_;
  std::shared_ptr<net::Router> router_;
  std::atomic<bool> stopping_{false};
  std::vector<std::string> started_;
  std::vector<std::unique_ptr<net::CancelSource>> tasks_;
  std::mutex log_mutex_;
};

// Builds the application: the store on PELMORA_DATABASE_URL unless one is
// given (an error naming the variable when it is unset), the payment
// configuration unless one is given, then the rest in order. Blocking; what
// a collaborator raises passes on and no application is made.
std::unique_ptr<App> create_app(std::shared_ptr<storage::Store> store = nullptr,
                                std::optional<billing::Config> razorpay = std::nullopt, AppOptions options = {});

// pelmora-accounts [--host H] [--port N]
int main(int argc, char** argv);

}  // namespace pelmora_shell::issuer
