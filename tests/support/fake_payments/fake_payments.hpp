#pragma once
// A fake payment provider on loopback for the service's tests, plain HTTP or
// TLS (the test CA of fake_provider/test_ca.hpp), speaking the provider's
// REST API as the service uses it:
//
// - GET /v1/{subscriptions,invoices,refunds,charges}/<id> with a Bearer key:
//   the object as last put(), 404 when there is none;
// - POST /v1/checkout/sessions and /v1/billing_portal/sessions with Basic
//   or Bearer auth and a form body: a new session {"id", "object", "url"} (one per
//   idempotency key: a repeat answers the first);
// - POST /v1/billing/meter_events with an idempotency key: each key applied
//   once, a repeat answered as the first (counted as a receipt);
// - control routes under /_fake/ for a test driving the process: PUT or
//   DELETE /_fake/objects/<resource>/<id>, POST /_fake/script
//   ({"<path>": [reply...]}), GET /_fake/meter.
//
// Any path answers from its own queue of scripted replies first (FakeReply's
// script form: statuses, delays, redirects, resets, silence; oversized()
// for a body of a given size). Every request is recorded and, given a log
// path, appended as one JSON line {"method", "target", "headers", "body"}
// with the authorization header's value left out.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/fake_provider.hpp"

namespace test_support {

struct FakePaymentsOptions {
  std::string cert_file;  // with key_file: serve TLS
  std::string key_file;
  std::string log_path;  // JSON lines of requests
  std::uint16_t port = 0;
};

// One idempotency key of the meter route: the body that applied it and how
// many requests carried it.
struct MeterReceipt {
  std::string body;
  int receipts = 0;
};

class FakePayments {
 public:
  explicit FakePayments(FakePaymentsOptions options = {});
  ~FakePayments();
  FakePayments(const FakePayments&) = delete;
  FakePayments& operator=(const FakePayments&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https for TLS).
  std::string url() const;

  // The current object `id` of `resource` ("subscriptions", ...); an
  // object without "id" gets `id`.
  void put(const std::string& resource, const std::string& id, brindlecoast::core::Json object);
  void remove(const std::string& resource, const std::string& id);

  // Queues a reply for `path` (such as "/v1/subscriptions/sub_1"); a path's
  // queued replies answer its requests in order, then the provider's answer
  // takes over.
  void script(const std::string& path, FakeReply reply);
  // Reads {"<path>": [reply...], ...} in FakeReply's script form.
  void script_json(const brindlecoast::core::Json& paths);

  // A 200 JSON answer of exactly `bytes` bytes (at least 19).
  static FakeReply oversized(std::size_t bytes);
  // A redirect to `location`.
  static FakeReply redirect(int status, const std::string& location);

  std::vector<RecordedRequest> requests() const;
  // The requests that reached `path`, in order.
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  bool wait_for_requests(std::size_t count, int timeout_ms = 60000) const;
  // Connections accepted so far.
  std::size_t connections() const;

  // The meter route's keys.
  std::map<std::string, MeterReceipt> meter() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  FakeProvider server_;
};

// The provider's signature header of a webhook delivery of `payload` at
// `timestamp`: "t=<timestamp>,v1=<hex HMAC-SHA-256 of '<timestamp>.<payload>'
// under `secret`>".
std::string sign(const std::string& secret, const std::string& payload, std::int64_t timestamp);

}  // namespace test_support
