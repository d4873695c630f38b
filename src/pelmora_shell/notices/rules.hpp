#pragma once
// Account notices: which mails an account's plans row makes due, and their
// texts. Both are pure: `due` reads only its arguments and the ledger's
// constants, `render` only its arguments and SITE(). The sweep
// (notices/sweep.hpp) claims each due notice's key once and mails it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace pelmora_shell::notices {

namespace core = brindlecoast::core;

// One due notice: its key (without the account: the sweep puts the tenant id
// and ":" in front), its kind and the facts its text reads.
struct Notice {
  std::string key;
  std::string kind;
  core::JsonObject facts;
};

// The notices the plans row `row` (null or an object; absent, null, zero and
// empty members take their defaults) makes due at `now`, in order: at most
// one allowance notice ("allowance_used" or "allowance_80", keyed by the
// paid period), then at most one of "payment_failed" and "cancelling" (keyed
// by the subscription). `tenant` is the account's record; no rule reads it.
// An account whose used-up allowance is still covered by credit gets no 80 %
// warning: the warning speaks of a positive remainder of the paid month.
std::vector<Notice> due(const core::JsonObject& tenant, const core::Json& row, double now);

// The public web site's base address, which every text links to:
// PELMORA_SITE_ORIGIN, else the product's site. Read at each call.
std::string SITE();

// The calendar date of `ts` in UTC, as "March 5, 2027". core::OutOfRange
// outside the years 1 to 9999.
std::string _date(double ts);

// (subject, plain-text body) of one notice. core::InvalidValue "unknown
// notice '<kind>'" for a kind the rules never make; core::MissingKey naming
// the member when `facts` lacks "plan", "left" or "until" that the text reads.
std::pair<std::string, std::string> render(std::string_view kind, const core::JsonObject& facts);

}  // namespace pelmora_shell::notices
