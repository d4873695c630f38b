#pragma once
// A fake account service on loopback for the desktop's tests: device sign-in
// ("/device/start", "/device/poll"), key revocation ("/auth/key/revoke") and
// usage meters ("/meter"), plain HTTP or TLS (the test CA of
// fake_provider/test_ca.hpp). Each route answers from its own queue of
// scripted replies first (any status, headers, delays, a body dripped in
// chunks, a redirect, a reset, silence: FakeReply's script form), then as
// the service would: a link that stays pending, a revoke that succeeds, a
// meter post checked and booked by event id. Every request is recorded and,
// given a log path, appended as one JSON line.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/fake_provider.hpp"

namespace test_support {

struct FakeAccountOptions {
  std::string cert_file;  // with key_file: serve TLS
  std::string key_file;
  std::string log_path;   // JSON lines of requests
  std::uint16_t port = 0;
};

// One meter event the service booked: the payload as first queued (without
// the service's own "_key") and the new input tokens counted for it once.
struct BookedEvent {
  brindlecoast::core::Json payload;
  std::int64_t new_input_tokens = 0;
  std::string key;  // the device key of the post that booked it
};

class FakeAccount {
 public:
  explicit FakeAccount(FakeAccountOptions options = {});
  ~FakeAccount();
  FakeAccount(const FakeAccount&) = delete;
  FakeAccount& operator=(const FakeAccount&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https for TLS).
  std::string url() const;

  // Queues a reply for `route` (a path such as "/device/poll"); a route's
  // queued replies answer its requests in order, then its default answer
  // takes over.
  void script(const std::string& route, FakeReply reply);
  // The reply to the `index`-th request (from 0) that reaches `route`,
  // before the queue and the default answer: a fault at one position of a
  // backlog, with the service's own answers around it.
  void script_at(const std::string& route, std::size_t index, FakeReply reply);
  // Reads {"<route>": [reply...], ...} in FakeReply's script form.
  void script_json(const brindlecoast::core::Json& routes);

  std::vector<RecordedRequest> requests() const;
  // The requests that reached `route`, in order.
  std::vector<RecordedRequest> requests_to(const std::string& route) const;
  bool wait_for_requests(std::size_t count, int timeout_ms = 60000) const;

  // The meter events booked so far, by id.
  std::map<std::string, BookedEvent> booked() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  FakeProvider server_;
};

}  // namespace test_support
