// Notice rules and texts.

#include "pelmora_shell/notices/rules.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "pelmora_shell/billing.hpp"
#include "pelmora_shell/plans.hpp"

namespace pelmora_shell::notices {

namespace {

using core::Json;
using core::JsonObject;

// Wide enough that sums and differences of a few 64-bit counts cannot overflow. __extension__
// keeps pedantic builds quiet about the non-standard type.
__extension__ typedef __int128 i128;

// 2^63 is exact as a double, while the largest 64-bit integer, 2^63 - 1, is not. Upper range
// checks therefore compare with ">=" against this value.
constexpr double kTwo63 = 9223372036854775808.0;

// A row that is not an object looks the same as one without the member: null.
const Json* member(const Json& row, std::string_view name) {
  if (!row.is_object()) return nullptr;
  return row.as_object().find(name);
}

// A whole-token count of the row: absent, null, false, zero and empty read 0;
// a fraction is cut toward zero; a number outside 64 bits, or anything that
// is not a number, reads 0, so a damaged row yields fewer notices, never an
// error.
std::int64_t count_of(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_bool()) return value->as_bool() ? 1 : 0;
  if (value->is_int64()) return value->as_int();
  if (!value->is_number()) return 0;
  const double d = value->to_double();
  // The range is tested before the cast, because converting a double that does not fit is
  // undefined. -2^63 itself fits, hence "<" on the low side.
  if (!std::isfinite(d) || d >= kTwo63 || d < -kTwo63) return 0;
  return static_cast<std::int64_t>(std::trunc(d));
}

// A time of the row as stored; a non-finite or non-numeric value reads 0.
double time_of(const Json* value) {
  if (value == nullptr || !value->is_number()) return 0;
  const double d = value->to_double();
  return std::isfinite(d) ? d : 0;
}

std::string text_of(const Json* value) {
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// i >= d and i > d, exactly, the way an integer compares with a float: no
// rounding of either side.
bool at_least(std::int64_t i, double d) {
  if (d <= -kTwo63) return true;
  if (d >= kTwo63) return false;
  // Converting i to a double could round it above 2^53, so d is brought to an integer instead.
  // With d = 80.5 the floor is 80: i = 81 is enough, while i = 80 equals the floor and fails
  // because d has a fraction.
  const double f = std::floor(d);
  const auto whole = static_cast<std::int64_t>(f);
  if (i != whole) return i > whole;
  return d == f;
}
bool above(std::int64_t i, double d) {
  // Exactly -2^63 is not caught here, unlike in at_least: the smallest integer equals it and is
  // not above it.
  if (d < -kTwo63) return true;
  if (d >= kTwo63) return false;
  const double f = std::floor(d);
  return i > static_cast<std::int64_t>(f);  // above floor(d) is above d, fraction or not
}

// Clamps to the nearest 64-bit limit, where a plain cast would wrap to an unrelated number.
std::int64_t narrow(i128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::string display_name(const std::string& plan) {
  for (const auto& p : plans::PLANS) {
    if (p.key == plan && !p.name.empty()) return std::string(p.name);
  }
  return "your plan";
}

// The reference points into facts and is valid only as long as they are. A missing fact is an
// error, unlike a missing row member, which count_of and its neighbours read as zero or empty.
const Json& fact(const JsonObject& facts, const char* name) {
  const Json* value = facts.find(name);
  if (value == nullptr) throw core::MissingKey(name);
  return *value;
}

// One decimal, so 2460000 gives "2.5". The buffer has room for the largest finite double, which
// has about 300 digits after the division.
std::string millions(const Json& left) {
  if (!left.is_number()) throw core::WrongType("left must be a number");
  const double m = left.to_double() / 1000000.0;
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.1f", m);
  return buffer;
}

std::string name_of(const JsonObject& facts) {
  const Json& plan = fact(facts, "plan");
  if (!plan.is_string()) throw core::WrongType("plan must be a string");
  return plan.as_string();
}

std::string date_of(const JsonObject& facts) {
  const Json& until = fact(facts, "until");
  if (!until.is_number()) throw core::WrongType("until must be a number");
  return _date(until.to_double());
}

// The site is looked up again for each text, so the signature follows the current setting.
std::string signed_off(std::string body) {
  return body + "\n\nThe Pelmora team\n" + SITE() + "\nQuestions? Just reply to this email.";
}

// Indexed by month - 1.
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

}  // namespace

// Yields at most two notices: one about the allowance and one about the renewal. A key joins the
// kind with the period or subscription, so the same event gives the same key at every call and a
// caller can recognise a repeat. A row that is not an object reads as zeros and empty strings and
// yields nothing.
std::vector<Notice> due(const JsonObject&, const Json& row, double now) {
  std::vector<Notice> out;
  const std::int64_t allowance = count_of(member(row, "allowance"));
  const std::int64_t used = count_of(member(row, "used"));
  const double paid_until = time_of(member(row, "paid_until"));
  // Cut to whole seconds, so 1700000000.9 puts "1700000000" into the keys.
  const double truncated = std::trunc(paid_until);
  // A period beyond 64 bits only comes from a damaged row; its keys still
  // name it exactly, in decimal.
  const bool small = truncated < kTwo63 && truncated >= -kTwo63;
  const std::int64_t period = small ? static_cast<std::int64_t>(truncated) : 0;
  std::string period_text;
  if (small) {
    period_text = std::to_string(period);
  } else {
    char buffer[400];
    // "%.0f" writes all the digits without an exponent; a double has at most 309 before the point.
    std::snprintf(buffer, sizeof buffer, "%.0f", truncated);
    period_text = buffer;
  }
  const bool no_period = small ? period == 0 : false;
  // The date shown in the mails is the paid time less GRACE. A zero period stays 0 instead of
  // becoming a negative time, and the wide subtraction with narrow keeps a period near the lower
  // limit from overflowing.
  const Json month_end = no_period ? Json(0)
                         : small   ? Json(narrow(static_cast<i128>(period) - plans::GRACE))
                                   : Json(truncated - static_cast<double>(plans::GRACE));

  if (paid_until > now && allowance != 0) {
    const std::string name = display_name(text_of(member(row, "plan")));
    const std::int64_t credit = count_of(member(row, "credit"));
    // Overuse makes left negative, so it is raised to zero before the credit is added. With
    // allowance 100, used 130 and credit 20, left is -30 and room is 20: the credit is whole, and
    // neither allowance notice is due.
    const i128 left = static_cast<i128>(allowance) - used;
    const i128 room = (left > 0 ? left : 0) + credit;
    if (room == 0) {
      out.push_back({"allowance_used:" + period_text, "allowance_used",
                     JsonObject{{"plan", name}, {"until", month_end}}});
    } else if (at_least(used, 0.8 * static_cast<double>(allowance)) && left > 0) {
      // Due from 80% on: with an allowance of 1000, 800 used is enough and 799 is not. The number
      // reported is what is left of the allowance, without the credit.
      out.push_back({"allowance_80:" + period_text, "allowance_80",
                     JsonObject{{"plan", name}, {"until", month_end}, {"left", narrow(left)}}});
    }
  }

  const std::string subscription = text_of(member(row, "subscription"));
  const std::string renewal = text_of(member(row, "renewal"));
  if (!subscription.empty() && renewal == "halted") {
    // Keyed by the subscription alone, so a second halt of the same subscription has the key of
    // the first.
    out.push_back({"payment_failed:" + subscription, "payment_failed", JsonObject()});
  }
  // Whole seconds are compared with now exactly. Beyond 64 bits the sign decides, since such a
  // time is either far ahead or far in the past.
  const bool running = small ? above(period, now) : truncated > 0;
  if (!subscription.empty() && renewal == "cancelling" && running) {
    out.push_back({"cancelling:" + subscription, "cancelling", JsonObject{{"until", month_end}}});
  }
  return out;
}

// An empty variable counts as unset. It is read at every call.
std::string SITE() {
  const char* set = std::getenv("PELMORA_SITE_ORIGIN");
  return set != nullptr && *set != '\0' ? std::string(set) : std::string(billing::DEFAULT_SITE_URL);
}

std::string _date(double ts) {
  // Python's datetime holds the years 1 to 9999.
  constexpr double kFirst = -62135596800.0;  // 0001-01-01T00:00:00Z
  constexpr double kEnd = 253402300800.0;    // 10000-01-01T00:00:00Z
  // Written as a negation so that NaN, which fails both comparisons, is refused too. The end is
  // exclusive.
  if (!(ts >= kFirst && ts < kEnd)) throw core::OutOfRange("year is out of range");
  const auto seconds = static_cast<std::int64_t>(std::floor(ts));
  std::int64_t days = seconds / 86400;
  // Division cuts toward zero, so a time before 1970 within a day needs one day less: -1 second
  // divides to day 0 with remainder -1 and becomes day -1, December 31, 1969.
  if (seconds % 86400 < 0) --days;
  // Civil date from days since 1970-01-01 (proleptic Gregorian, UTC).
  days += 719468;
  // The shift by 719468 moves day zero to March 1 of year 0, which puts the leap day at the end of
  // each counted year. An era is 400 years or 146097 days. Day 0 of 1970 becomes 719468, which is
  // era 4 with doe 135080.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // The corrections take the leap days out before dividing by 365, giving 0 to 399. The example
  // continues with yoe 369 and doy 306.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February and belong to the next
  // calendar year. In the example mp is 10, day 1 and month 1, and the year is 369 + 1600 + 1 =
  // 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return std::string(kMonths[month - 1]) + " " + std::to_string(day) + ", " + std::to_string(year);
}

// The facts needed are those that due() stores for the same kind. A missing one throws MissingKey
// and one of the wrong type WrongType, so no half-filled text is returned.
std::pair<std::string, std::string> render(std::string_view kind, const JsonObject& facts) {
  const std::string site = SITE();
  if (kind == "allowance_80") {
    const std::string name = name_of(facts);
    const std::string left = millions(fact(facts, "left"));
    const std::string until = date_of(facts);
    return {"You've used 80% of this month's " + name + " tokens",
            signed_off("You have about " + left + " million optimized tokens left on " + name + " until " + until +
                       ". When they run out your agent keeps working, uncompressed.\n\nTo keep compressing, upgrade "
                       "or add tokens: " +
                       site + "/app.html#billing")};
  }
  if (kind == "allowance_used") {
    // This kind carries no "left", so only the plan and the date are asked for.
    const std::string name = name_of(facts);
    const std::string until = date_of(facts);
    return {"This month's " + name + " tokens are used up",
            signed_off("Your " + name + " tokens for this month are used up, so Pelmora has paused compression until " +
                       until +
                       ". Your agent keeps working, straight to the model.\n\nTo resume now, upgrade or add tokens: " +
                       site + "/app.html#billing")};
  }
  if (kind == "payment_failed") {
    // Reads no facts, which is why the empty object from due() is enough.
    return {"Your Pelmora payment didn't go through",
            signed_off("We couldn't charge your card for your Pelmora plan, so compression is paused. Your agent keeps "
                       "working.\n\nUpdate your card and Razorpay retries the payment: " +
                       site + "/app.html#billing")};
  }
  if (kind == "cancelling") {
    const std::string until = date_of(facts);
    return {"Your Pelmora plan won't renew",
            signed_off("Your plan has been cancelled and stays active until " + until +
                       ". You won't be charged again.\n\nChanged your mind? Keep your plan, or switch to another, "
                       "before then: " +
                       site + "/app.html#billing")};
  }
  // Reached only by a kind that none of the branches above knows; the quoted name goes into the
  // message.
  throw core::InvalidValue("unknown notice " + core::pyrepr::quote(kind));
}

}  // namespace pelmora_shell::notices
