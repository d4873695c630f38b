#pragma once
// A fake mail provider on loopback for tests, plain HTTP or TLS (the test CA
// of fake_provider/test_ca.hpp), speaking the one request of the provider's
// e-mail API the service makes: POST /emails with a Bearer key and a JSON
// body {from, to: [address...], subject, text, reply_to}.
//
// - A request the provider would refuse whatever the script says is refused
//   first: another path or method 404, no Bearer key 401 (another key than
//   the one expected 403), a body that is not such an object 422.
// - Otherwise the mail takes the first scripted answer queued for its
//   recipient or for anyone, else the standing answer (202 by default).
//   Answers: accept (202 with an id, after an optional delay), refuse (a
//   status with an error body), wait (taken, 202 only after 30 s), stall
//   (taken, never answered), or any FakeReply.
// - Mails an answer takes are kept in order; every request is recorded and,
//   given a log path, appended as one JSON line {"method", "target",
//   "headers", "body", "status", "taken"} (no authorization value; status
//   null for a stall).
// - Control routes for a test driving the process: POST /_fake/script (an
//   answer or a list of them), PUT /_fake/answer (the standing answer), GET
//   /_fake/mails (the mails taken).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/fake_provider.hpp"

namespace test_support {

struct MailAnswer {
  FakeReply reply;
  // Whether the mail counts as taken by the provider.
  bool takes = true;
  // A scripted answer only for a mail whose first recipient is this
  // address; empty: any mail.
  std::string to;

  static MailAnswer accept(int delay_ms = 0);
  static MailAnswer refuse(int status);
  static MailAnswer wait(int delay_ms = 30000);
  static MailAnswer stall();
  // "accept", "wait", "stall", a status (a number or its digits: 2xx
  // accepts, others refuse), or an object {"answer": one of those, "to",
  // "delay_ms"} or {"reply": FakeReply's script form, "takes", "to"}.
  static MailAnswer from_json(const brindlecoast::core::Json& script);
};

struct FakeMailOptions {
  std::string cert_file;  // with key_file: serve TLS
  std::string key_file;
  std::string log_path;  // JSON lines of the mail requests
  // When set, a Bearer key other than this one is refused 403.
  std::string api_key;
  std::uint16_t port = 0;
};

class FakeMail {
 public:
  explicit FakeMail(FakeMailOptions options = {});
  ~FakeMail();
  FakeMail(const FakeMail&) = delete;
  FakeMail& operator=(const FakeMail&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https for TLS).
  std::string url() const;

  // Queues an answer; queued answers are taken in order by the first mail
  // they fit.
  void script(MailAnswer answer);
  // Replaces the answer of mails that no queued answer fits.
  void answer(MailAnswer answer);

  // The bodies of the mails taken, in order of arrival.
  std::vector<brindlecoast::core::JsonObject> mails() const;
  bool wait_for_mails(std::size_t count, int timeout_ms = 60000) const;
  // Every request to the mail API (control routes left out), as received.
  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(std::size_t count, int timeout_ms = 60000) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  FakeProvider server_;
};

}  // namespace test_support
