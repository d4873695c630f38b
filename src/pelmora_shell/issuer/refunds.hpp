#pragma once
// The self-serve refund: the one refund an account may take at this moment
// under the fixed policy (a plan charge in full within REFUND_DAYS of it
// while less than REFUND_USAGE of the month's allowance is used, else the
// unused pay-as-you-go credit laid over the purchases that bought it), and
// taking it.
//
// Every refund carries its tag, which is also the claim that lets it happen
// once. The claim, the credit it takes back and the refund owed under the
// tag (leased by the request) commit in one transaction before the provider
// is asked, so a request that dies anywhere after leaves a task that the
// billing sweep settles: it finds or makes the refund under the same tag and
// applies it once. A refusal the provider settled puts everything back in
// one transaction: the claim released, the credit returned, the task
// retired.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/task.hpp"
#include "pelmora_shell/issuer/payments.hpp"

namespace pelmora_shell::disputes {
class Disputes;
}  // namespace pelmora_shell::disputes

namespace pelmora_shell::issuer {

// The time-out of each phase of a refund's provider exchanges.
inline constexpr double REFUND_SECONDS = 20;

// What one pay-as-you-go purchase gives back of the credit: the payment row,
// the credit tokens taken back and the minor units refunded on it.
struct RefundPart {
  core::Json paid;
  std::int64_t tokens = 0;
  std::int64_t amount = 0;
};

// The refund offer. `shown` is what the console sees, in its order: an
// eligible offer {eligible, reason, amount, currency}, a refusal {eligible,
// amount, currency, reason}. The rest says what to refund: kind "plan" with
// the charge, kind "credit" with its parts (newest purchase first, one
// currency), nothing for a refusal.
struct RefundOffer {
  core::JsonObject shown;
  std::string kind;
  core::Json charge;
  std::vector<RefundPart> parts;
  core::Json row;

  bool eligible() const noexcept { return !kind.empty(); }
};

// The offer as the console sees it: a copy of `shown`.
core::JsonObject public_offer(const RefundOffer& offer);

// `used >= share * allowance` as Python compares an integer with a double:
// exactly, with no rounding of the integer.
bool at_least(std::int64_t used, double threshold) noexcept;

class Refunds {
 public:
  // `clock`'s wall reading is the time the offer is computed at; the clock
  // outlives the object.
  Refunds(Billing& billing, const disputes::Disputes& disputes,
          const brindlecoast::core::Clock& clock = brindlecoast::core::system_clock());

  // ---- Blocking ----

  // The refund the account may take at `now`. Reads only, each read in a
  // transaction of its own.
  RefundOffer refund_offer(std::string_view tid, std::optional<double> now = std::nullopt) const;
  // The account has had a self-serve plan refund that succeeded or is still
  // owed (its "billing.self_refund" audit rows).
  bool self_refunded_plan(std::string_view tid) const;
  // The pay-as-you-go credit the operator granted the account by hand
  // ("admin.grant" of "payg"), which the credit refund never pays out.
  std::int64_t comped_credit(std::string_view tid) const;

  // ---- On the loop ----

  // The answer to a signed-in account's refund request: (status, body).
  // Runs shielded from the request's cancellation once it may claim.
  struct Answer {
    int status = 0;
    core::JsonObject body;
  };
  net::Task<Answer> refund_now(std::string tenant);

 private:
  struct Taken {
    std::int64_t refunded = 0;
    bool pending = false;
    bool already = false;  // the plan charge's claim was held by another request
  };
  net::Task<void> take(std::string tenant, RefundOffer offer, Taken* out);
  // One refund under `tag`: claimed, its credit tokens taken back (a credit
  // part) and owed in one transaction, then asked for. `made` when a refund
  // exists under the tag; `pending` when it stays owed or the claim could
  // not be had; `held` when another request took the claim before.
  struct Step {
    bool made = false;
    bool pending = false;
    bool held = false;
  };
  net::Task<Step> refund_one(std::string tenant, std::string tag, std::string payment, std::int64_t amount,
                             std::int64_t tokens, std::string currency, net::HttpClient& client);

  Billing& billing_;
  const disputes::Disputes& disputes_;
  const brindlecoast::core::Clock& clock_;
};

}  // namespace pelmora_shell::issuer
