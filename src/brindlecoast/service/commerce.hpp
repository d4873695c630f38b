#pragma once
// Durable payment reconciliation. Webhook timestamps never determine
// entitlement.
//
// A storage module ("commerce") of five tables, each with a tenant column:
// the one-to-one binding of tenants to the payment provider's customers, the
// webhook inbox, the reconciled subscriptions and invoices, and the outbox
// of usage meters. Beside it, the bounded client of the provider's REST API
// (ProviderClient) and the read of one of its objects (stripe_fetch).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/headers.hpp"
#include "brindlecoast/service/sql/schema.hpp"

namespace brindlecoast::net {
class BlockingClient;
class Transport;
class TlsTrust;
struct TlsContext;
}  // namespace brindlecoast::net

namespace brindlecoast::service::storage::kernel {
class Kernel;
struct Module;
}  // namespace brindlecoast::service::storage::kernel

namespace brindlecoast::service::commerce {

// One customer of the payment provider per tenant and one tenant per
// customer (primary key and a unique tenant).
inline constexpr std::string_view CUSTOMERS = "pelmora_billing_customers";
inline constexpr std::string_view INBOX = "pelmora_billing_inbox";
inline constexpr std::string_view SUBSCRIPTIONS = "pelmora_subscriptions";
inline constexpr std::string_view INVOICES = "pelmora_invoices";
// Also read by the account service under the same definition.
inline constexpr std::string_view OUTBOX = "pelmora_billing_outbox";

// The module's name on a kernel.
inline constexpr std::string_view NAME = "commerce";

// Adds the five tables to `meta`.
void declare_tables(sql::MetaData& meta);

// The provider's public API origin, the default of the setting
// payment_api_base.
inline constexpr std::string_view DEFAULT_API_BASE = "https://api.stripe.com";
// Every exchange with the provider: each network step (connecting with the
// TLS handshake, every write, every read) waits at most this long.
inline constexpr std::chrono::seconds PROVIDER_TIMEOUT{10};
// The largest answer body read from the provider; the read stops there.
inline constexpr std::size_t PROVIDER_MAX_BODY = 1000000;

// `value` when it is text made exactly of `prefix`, "_" and 1 to 180 ASCII
// letters or digits (the prefix case-sensitive); otherwise Denied
// "invalid_billing_identifier" (400).
const core::Json& stripe_id(const core::Json& value, std::string_view prefix);

// An answer of the provider outside 200 to 299 (a redirect included: none
// is followed).
class ProviderStatusError : public core::Error {
 public:
  explicit ProviderStatusError(int status);
  int status() const noexcept { return status_; }

 private:
  int status_;
};

struct ProviderOptions {
  // The API origin ("https://host[:port]"); request paths go under it.
  std::string base = std::string(DEFAULT_API_BASE);
  // The certificate authorities the provider must chain to; empty: the
  // system bundle.
  std::string ca_file;
  // Replaces the network when set (tests).
  std::shared_ptr<net::Transport> transport;
  // The loaded authorities to use instead of reading ca_file (see
  // ProviderTrust).
  std::shared_ptr<net::TlsContext> tls;
  // The client to send through, shared with other callers (see
  // shared_provider_client): its own authorities and transport then apply,
  // and ca_file, tls and transport here are not used. Empty: a client of
  // the ProviderClient's own, with one connection.
  std::shared_ptr<net::BlockingClient> client;
};

// The authorities of provider calls, loaded once and shared by the clients
// made per call: loading the system bundle costs tens of milliseconds of CPU,
// more than the rest of a webhook delivery (brindlecoast/net/client.hpp).
using ProviderTrust = net::TlsTrust;

// The client of the provider calls that many threads make at once (the
// webhook's fetches, one per delivery): one loop thread for all of them
// (net::BlockingClient), PROVIDER_TIMEOUT per network step, at most
// `connections` open and kept alive between calls, so that a call costs
// neither a thread nor a TLS handshake. Peers are verified against ca_file
// (empty: the system bundle), loaded once and again when the file changes;
// a connection opened under authorities since replaced is not reused.
std::shared_ptr<net::BlockingClient> shared_provider_client(const std::string& ca_file, std::size_t connections = 16);

// A blocking client of the provider's REST API for a worker thread, with
// PROVIDER_TIMEOUT per network step, no redirect followed and at most
// PROVIDER_MAX_BODY bytes of body read (more: Denied
// "billing_response_limit", 502, the connection dropped at once). Network
// failures are net::UpstreamError, a status outside 2xx is
// ProviderStatusError. A kept-alive connection serves the next exchange.
// One thread at a time; after close() every exchange fails with
// net::UpstreamError Kind::Closed (a shared client given in the options
// stays open for its other users).
class ProviderClient {
 public:
  explicit ProviderClient(ProviderOptions options = {});
  ~ProviderClient();
  ProviderClient(const ProviderClient&) = delete;
  ProviderClient& operator=(const ProviderClient&) = delete;

  struct Reply {
    int status = 0;
    net::Headers headers;
    std::string body;
  };

  // One exchange with `path` (from "/") under the base; the status is not
  // judged.
  Reply exchange(const std::string& method, const std::string& path, const net::Headers& headers,
                 const std::string& body = {});

  // GET `path`: the 2xx answer's body read as JSON (the reader's own error
  // when it is not JSON).
  core::Json get_json(const std::string& path, const net::Headers& headers);

  // POST `fields` in their order as an application/x-www-form-urlencoded
  // body: the 2xx answer's body read as JSON.
  core::Json post_form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                       const net::Headers& headers);

  void close() noexcept;
  bool closed() const noexcept;
  const ProviderOptions& options() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// `fields` as an application/x-www-form-urlencoded body: names and values
// percent-encoded (letters, digits and "_.-~" kept, a space as "+"), joined
// by "=" and "&" in their order.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// The header "authorization" with HTTP Basic of the API key and an empty
// password, as the provider's form endpoints take it.
std::string basic_authorization(std::string_view api_key);

// The provider's current object `object_id` of `resource` ("subscriptions",
// "invoices", "refunds" or "charges"): GET /v1/<resource>/<object_id> with
// "authorization: Bearer <api_key>" and nothing else. Checks first, in this
// order: Denied "invalid_billing_resource" (400), an empty key Denied
// "billing_api_not_configured" (503), an id not made of 1 or more ASCII
// letters, digits and "_" Denied "invalid_billing_identifier" (400). Uses
// `client` when given, else a ProviderClient of `options` made and closed
// by this call. Fails as ProviderClient does.
core::Json stripe_fetch(std::string_view api_key, std::string_view resource, std::string_view object_id,
                        ProviderClient* client = nullptr, const ProviderOptions& options = {});

// The tenant policy a plan entry of the configuration's `plans` grants: its
// "policy" member when it has one (next to a "priority"), else the entry.
const core::Json& plan_policy(const core::Json& entry);

// The provider's current object of a resource ("subscriptions", "invoices",
// "refunds", "charges") and id, as JSON; raises what the provider call
// raises.
using Fetch = std::function<core::Json(std::string_view resource, std::string_view object_id)>;

class Commerce {
 public:
  // Keeps the kernel; touches no database.
  explicit Commerce(storage::kernel::Kernel& store) : store_(store) {}

  storage::kernel::Kernel& store() const noexcept { return store_; }

  // Binds `tenant` to the provider's customer `customer` ("cus" form, else
  // "invalid_billing_identifier" before any database work), under the
  // tenant's row lock; {"tenant", "customer"}. A repeat of the same binding
  // answers the same; either side bound elsewhere is Denied
  // "billing_binding_conflict" (409). Every success appends the audit record
  // "billing.bound" {"customer"}. "unknown_tenant" (401) for a tenant that
  // does not exist.
  core::JsonObject bind(std::string_view tenant, const core::Json& customer);

  // Queues one usage event under `event_id` (1 to 200 of letters, digits,
  // "_.:-"), its payload an object whose canonical text holds at most 16,000
  // characters (else "invalid_meter_event", 400), under the tenant's row
  // lock: {"id", "state": "pending"}; a repeat of the same tenant and
  // canonical text answers the stored state; any other content under the id
  // is "meter_id_collision" (409).
  core::JsonObject enqueue_usage(std::string_view tenant, std::string_view event_id, const core::Json& payload);

  // What delivers one usage event: its decoded payload and the event id as
  // the idempotency key. Returning means delivered.
  using UsageSender = std::function<void(const core::Json& payload, const std::string& idempotency_key)>;

  // Delivers a queued event: `send` runs inside the transaction that holds
  // the outbox row's lock (on PostgreSQL only that row waits), and the row
  // becomes "delivered" with attempts + 1 when it returns; {"delivered":
  // true, "duplicate": false}. Already delivered: {"delivered": true,
  // "duplicate": true}, nothing sent. "meter_event_not_found" (404). What
  // `send` raises leaves the row as it was and reaches the caller.
  core::JsonObject deliver_usage(std::string_view event_id, const UsageSender& send);

  // The customer bound to `tenant`; "billing_customer_not_bound" (404).
  std::string customer(std::string_view tenant);

  // Records one verified webhook event in the inbox, at most once per event
  // id, under the tenant bound to its object's customer; never applies it.
  // Types other than "customer.subscription.*", "invoice.*", "charge.refund*"
  // and "refund.*" answer {"ignored": true} and are not examined. A new
  // event: {"received": true, "duplicate": false, "state": "pending", "id"};
  // the same content again (keys in any order): "duplicate" true with the
  // stored state. A "refund." event naming no customer is resolved through
  // `fetch` (the refund, then its charge) before any database work. Denied:
  // "invalid_billing_identifier" (400) for an event id not of the "evt" form
  // or an object without a text "id"; "billing_customer_resolution_required"
  // (422) without a text customer; "billing_customer_not_bound" (422);
  // "unknown_tenant" (401); "billing_event_id_collision" (409) for other
  // content under a stored id; "billing_provider_binding_mismatch" (502).
  core::JsonObject receive(const core::JsonObject& event, const Fetch& fetch = nullptr);

  // Applies the inbox event `event_id` from the provider's current object:
  // stores a snapshot of the subscription, invoice, refund or charge and,
  // for subscriptions, recomputes the tenant's state and policy from its
  // active and trialing subscriptions (the highest plan priority wins, then
  // the greatest id; none left: "canceled" with the default policy).
  // {"applied": true, "source": "authoritative_provider_object"}, or
  // {"applied": false, "duplicate": true} for an event applied before, with
  // no provider call. The provider is called with no transaction open; an
  // answer older than the object's last reconciliation is fetched again,
  // finally under the tenant's lock, so an older answer never overwrites a
  // newer one. Whatever fails leaves the inbox row pending and nothing
  // written.
  core::JsonObject reconcile(std::string_view event_id, const Fetch& fetch, const core::JsonObject& plans);

 private:
  storage::kernel::Kernel& store_;
};

// The module's registration: its name, version 1, its five tables.
storage::kernel::Module module();

// One registration line of a composition: registers the module on `kernel`
// and keeps its object there.
void install(storage::kernel::Kernel& kernel);

// The object install() kept on `kernel`; RuntimeFailure when the
// composition did not register the module.
Commerce& of(const storage::kernel::Kernel& kernel);

}  // namespace brindlecoast::service::commerce
