#pragma once
// The service-wide refusal and the one form in which API keys are kept.
//
// Denied is what every subsystem raises when it declines a client's request
// for a reason the client must see (an unknown tenant or key, a limit, a
// budget, a disabled feature, a conflict). It carries a snake-case code and
// the HTTP status to answer with; the HTTP layer answers with that status and
// {"error": {"type": code}}, with "cache-control: no-store". Its what() is the
// code itself: a refusal carries no text meant for people.
//
// Denied is not an invalid-input error (core::InvalidValue): a malformed
// argument is reported as InvalidValue with an exact message and no status,
// which the HTTP layer answers with 400 "invalid_request".

#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::storage {

class Denied : public core::Error {
 public:
  // 429 is the status of the rate and concurrency limits, which are raised
  // with their code alone.
  explicit Denied(std::string code, int status = 429) : core::Error(code), code_(std::move(code)), status_(status) {}

  const std::string& code() const noexcept { return code_; }
  int status() const noexcept { return status_; }

 private:
  std::string code_;
  int status_;
};

// The lower-case hexadecimal SHA-256 of the UTF-8 bytes of `raw`, the whole
// key as presented (prefix included). No salt and no secret enter it, so one
// key always gives one digest and a key is found by a primary-key lookup of
// its digest. The store keeps only this digest, never the key.
std::string key_digest(std::string_view raw);

}  // namespace brindlecoast::service::storage
