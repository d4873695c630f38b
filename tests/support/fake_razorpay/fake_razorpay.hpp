#pragma once
// A fake of the Razorpay REST API (version 1) on loopback for the account
// service's tests, plain HTTP or TLS (the test CA of fake_provider/test_ca.hpp),
// answering as the service's provider client uses it, every route under
// /v1 with Basic authentication (the configured key, or any non-empty
// "id:secret" when none is configured; 401 otherwise):
//
// - POST /plans, /subscriptions, /orders: a new plan_N, sub_N or order_N
//   from the JSON body (a subscription's plan must exist; an order's amount
//   must be a positive integer);
// - POST /subscriptions/<id>/cancel: {"cancel_at_cycle_end": 0} cancels
//   (status "cancelled"), 1 marks the end of the cycle;
// - POST /payments/<id>/refund: a new rfnd_N of a positive integer amount
//   within what is left of the payment, listed only after `refund_lag`
//   further listings of the payment's refunds, or `refund_lag_seconds`
//   later ("refunds listed late"), its answer lost for the first
//   `lost_refund_answers` refunds;
// - GET /plans/<id>, /subscriptions/<id>, /orders/<id>, /payments/<id>,
//   /invoices/<id>: the object; GET /invoices?subscription_id=&count=,
//   /orders/<id>/payments, /payments/<id>/refunds?count=: a collection,
//   newest first, `count` items at most (10 when absent, 100 at most).
//
// Ids in paths are percent-decoded; an unknown id or a malformed body is a
// 400 with the provider's error shape, an unknown route a 404. Control
// routes under /_fake/ drive it from another process: PUT or DELETE
// /_fake/objects/<resource>/<id>, POST /_fake/script ({"<path>": [reply...]}).
// GET /_fake/checkout.js is a stand-in of the provider's checkout script for
// browser tests (window.Razorpay, whose pop-up's "Pay" button pays through
// GET /_fake/checkout/pay?key=&subscription_id= or &order_id=: a new pay_N
// and the ids signed with the key secret, as the pop-up's success handler
// gets them; any origin may read it).
// Any path answers from its own queue of scripted replies first (FakeReply's
// script form: statuses, delays, silence, redirects, bodies that are not
// JSON). Every request is recorded and, given a log path, appended as one
// JSON line without the authorization header.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/fake_provider.hpp"

namespace test_support {

struct FakeRazorpayOptions {
  std::string cert_file;  // with key_file: serve TLS
  std::string key_file;
  std::string log_path;  // JSON lines of requests
  std::uint16_t port = 0;
  // The one key accepted; any when empty.
  std::string key_id;
  std::string key_secret;
  // A new refund stays out of its payment's listing for this many listings.
  int refund_lag = 0;
  // A new refund stays out of its payment's listing until `clock`'s wall
  // reading (the system's whole seconds when null) has passed its making by
  // this many seconds.
  double refund_lag_seconds = 0;
  const brindlecoast::core::Clock* clock = nullptr;
  // The first this many refunds are made, but their answers are lost: the
  // connection is reset instead, as a time-out would leave it.
  int lost_refund_answers = 0;
};

class FakeRazorpay {
 public:
  explicit FakeRazorpay(FakeRazorpayOptions options = {});
  ~FakeRazorpay();
  FakeRazorpay(const FakeRazorpay&) = delete;
  FakeRazorpay& operator=(const FakeRazorpay&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https for TLS).
  std::string url() const;
  // url() + "/v1", the client's PELMORA_RAZORPAY_API.
  std::string api() const;

  // The object `id` of `resource` ("payments", "subscriptions", "invoices",
  // "orders", "plans", "refunds"); one without "id" gets `id`. A refund put
  // here is listed at once under its payment_id.
  void put(const std::string& resource, const std::string& id, brindlecoast::core::Json object);
  std::optional<brindlecoast::core::Json> object(const std::string& resource, const std::string& id) const;
  // The ids of `resource` in the order they were made.
  std::vector<std::string> ids(const std::string& resource) const;

  // Queues a reply for `path` (such as "/v1/subscriptions/sub_1/cancel",
  // matched against the target as received, query left out).
  void script(const std::string& path, FakeReply reply);
  // Reads {"<path>": [reply...], ...} in FakeReply's script form.
  void script_json(const brindlecoast::core::Json& paths);

  std::vector<RecordedRequest> requests() const;
  // The targets of every request, in order.
  std::vector<std::string> targets() const;
  bool wait_for_requests(std::size_t count, int timeout_ms = 60000) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  FakeProvider server_;
};

// The provider's webhook signature of `body`: hex HMAC-SHA-256 under the
// webhook secret.
std::string sign_webhook(const std::string& secret, const std::string& body);
// The checkout pop-up's signature: over "<payment>|<subscription>", or
// "<order>|<payment>" when the subscription is empty.
std::string sign_checkout(const std::string& secret, const std::string& payment, const std::string& subscription,
                          const std::string& order = "");

}  // namespace test_support
