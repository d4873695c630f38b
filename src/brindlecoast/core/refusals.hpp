#pragma once
// Refusals: what the service raises when it declines a client's request for a
// reason the client must see (an unknown tenant or key, a limit, a budget, a
// disabled feature, a conflict). A refusal is a code and the HTTP status to
// answer with; the HTTP layer answers with that status and
// {"error": {"type": code}}. Its what() is the code itself; the refusals that
// a default causes also get a "message" naming the switch that changes it
// (refusal_hint below), the others carry no text meant for people.
//
// Every code is a line of one table, with its status: the few that several
// layers share are in core's table below; every other code is in the table of
// the module that raises it (`<module>/refusals.hpp`, namespace
// `<module>::refusals`, made with PELMORA_REFUSAL_TABLE), and a module above
// raises it from there. A refusal is made from a table entry and nothing
// else: an entry is made at compile time only, so a code built from input
// does not compile; the status always comes with the code. Codes are unique
// across all tables (their test reads every table), but for the one code
// below that answers with two statuses. A refusal is a core::Error whose
// code() is its own code.
//
// A refusal is not an invalid-input error (core::InvalidValue): a malformed
// argument is reported as InvalidValue with an exact message and no status,
// which the HTTP layer answers with 400 "invalid_request".

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::core {

// One entry of a refusal table. Only a table makes them (table_entry, at
// compile time, through PELMORA_REFUSAL_TABLE).
class RefusalCode {
 public:
  constexpr const char* code() const noexcept { return code_; }
  constexpr int status() const noexcept { return status_; }

  static consteval RefusalCode table_entry(const char* code, int status) noexcept { return {code, status}; }

 private:
  constexpr RefusalCode(const char* code, int status) noexcept : code_(code), status_(status) {}

  const char* code_;
  int status_;
};

// A module's table, in its namespace `refusals`:
//
//   #define PELMORA_BILLING_REFUSALS(X) X(billing_not_configured, 503) X(...)
//   PELMORA_REFUSAL_TABLE(PELMORA_BILLING_REFUSALS)
//
// gives one `inline constexpr core::RefusalCode` per code and `all`, every
// entry in table order.
#define PELMORA_REFUSAL_TABLE_ENTRY(name, status) \
  inline constexpr ::brindlecoast::core::RefusalCode name = \
      ::brindlecoast::core::RefusalCode::table_entry(#name, status);
#define PELMORA_REFUSAL_TABLE_ITEM(name, status) name,
#define PELMORA_REFUSAL_TABLE(LIST) \
  LIST(PELMORA_REFUSAL_TABLE_ENTRY) \
  inline constexpr ::brindlecoast::core::RefusalCode all[] = {LIST(PELMORA_REFUSAL_TABLE_ITEM)};

// Core's table: the codes that modules of several layers raise, none of
// which is below the others. 429 is the status of the rate and concurrency
// limits. Codes are snake-case, except the SCIM error types (invalidFilter,
// invalidPath, invalidSyntax, invalidValue, mutability, uniqueness, in the
// SCIM module's table), which keep the names SCIM clients match on.
#define PELMORA_REFUSALS(X) \
  X(invalid_end, 400) \
  X(invalid_start, 400) \
  X(invalid_ttl, 400) \
  X(memory_disabled, 403) \
  X(not_found, 404) \
  X(recovery_disabled, 403) \
  X(request_not_found, 404) \
  X(tenant_concurrency_limit, 429) \
  X(unknown_tenant, 401) \
  X(upstream_not_found, 404)

struct Refusals {
#define PELMORA_REFUSAL_ENTRY(name, status) static constexpr RefusalCode name = RefusalCode::table_entry(#name, status);
  PELMORA_REFUSALS(PELMORA_REFUSAL_ENTRY)
#undef PELMORA_REFUSAL_ENTRY

  // Every entry, in table order.
#define PELMORA_REFUSAL_ITEM(name, status) name,
  static constexpr RefusalCode all[] = {PELMORA_REFUSALS(PELMORA_REFUSAL_ITEM)};
#undef PELMORA_REFUSAL_ITEM
};

#undef PELMORA_REFUSALS

// The one sentence a person reads beside a refusal that a default causes:
// the switch that changes it. Empty for every other code, whose answer
// stays the code alone. Clients match on the code, never on this text.
constexpr std::string_view refusal_hint(std::string_view code) noexcept {
  if (code == Refusals::recovery_disabled.code()) {
    return "Recovery of stored originals is off in this tenant's policy (the default); set \"recovery_enabled\": "
           "true in the policy to turn it on.";
  }
  if (code == Refusals::memory_disabled.code()) {
    return "Memory is off in this tenant's policy (the default); set \"memory_enabled\": true in the policy to "
           "turn it on.";
  }
  if (code == Refusals::tenant_concurrency_limit.code()) {
    return "This tenant already has as many requests pending as its policy's \"max_inflight\" allows (8 by "
           "default); retry after a moment, or raise \"max_inflight\" in the policy.";
  }
  return {};
}

class Refusal : public Error {
 public:
  explicit Refusal(const RefusalCode& entry) : Error(entry.code(), entry.code()), status_(entry.status()) {}

  int status() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace brindlecoast::core
