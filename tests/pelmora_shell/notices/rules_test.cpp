// Which notices a plans row makes due, and the mails they become.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/notices/rules.hpp"
#include "support/environment.hpp"

namespace {

namespace core = brindlecoast::core;
namespace notices = pelmora_shell::notices;
using test_support::ScopedEnv;

// The notices as one JSON list of [key, kind, facts], for comparing whole.
std::string listed(const std::vector<notices::Notice>& due) {
  core::JsonArray out;
  // Each notice becomes a three-element array, and the arrays keep the order of the vector, so
  // comparing the text also checks which notice comes first.
  for (const auto& n : due) out.push_back(core::Json::array({n.key, n.kind, core::Json(n.facts)}));
  // The comparison is on text, so the order of the members inside the facts counts too: plan, then
  // until, then left.
  return core::dumps(core::Json(std::move(out)));
}

// The half second tells a comparison with the raw time from one with the truncated time:
// 1800000000.9 is later than this, yet its whole second 1800000000 is not.
constexpr double kNow = 1800000000.5;

// Allowance and renewal are judged separately, so one row can yield a notice from each, one or
// none. The 80 % notice starts at exactly four fifths: of 25000000 tokens, 20000000 used leaves
// 5000000 and is due, 19999999 is not. The date in the facts is the truncated paid_until less
// 86400 seconds, so 1800864000 gives 1800777600, while the key keeps the undiminished 1800864000.
TEST(NoticeRules, DueNoticesFollowThePlansRow) {
  struct Case {
    const char* name;
    const char* row;  // JSON, "null" for no plans row
    double now;
    // The whole list as listed() writes it; "[]" means that nothing is due.
    const char* expected;
  };
  // 1800864000 = kNow + ~10 days; its month ends a day earlier.
  const std::vector<Case> cases = {
      {"no plans row", "null", kNow, "[]"},
      {"empty row", "{}", kNow, "[]"},
      {"exactly 80 %", R"({"plan":"plus","paid_until":1800864000.0,"allowance":25000000,"used":20000000})", kNow,
       R"([["allowance_80:1800864000","allowance_80",{"plan":"Plus","until":1800777600,"left":5000000}]])"},
      {"one token below 80 %", R"({"plan":"plus","paid_until":1800864000.0,"allowance":25000000,"used":19999999})",
       kNow, "[]"},
      {"paid until now exactly", R"({"plan":"pro","paid_until":1800000000.5,"allowance":100,"used":100})", kNow, "[]"},
      {"one second later",
       R"({"plan":"pro","paid_until":1800000001.5,"allowance":100,"used":100})", kNow,
       R"([["allowance_used:1800000001","allowance_used",{"plan":"Pro","until":1799913601}]])"},
      {"allowance 0", R"({"plan":"pro","paid_until":1800864000.0,"allowance":0,"used":90})", kNow, "[]"},
      {"unknown plan reads your plan",
       R"({"plan":"gold","paid_until":1800864000.75,"allowance":10,"used":10})", kNow,
       R"([["allowance_used:1800864000","allowance_used",{"plan":"your plan","until":1800777600}]])"},
      {"used up but credit left: no warning of a remainder that is not there",
       R"({"plan":"max","paid_until":1800864000.0,"allowance":10,"used":12,"credit":5})", kNow, "[]"},
      {"halted without a subscription", R"({"renewal":"halted","subscription":""})", kNow, "[]"},
      {"halted long after the paid month", R"({"renewal":"halted","subscription":"sub_1","paid_until":5.0})", kNow,
       R"([["payment_failed:sub_1","payment_failed",{}]])"},
      {"cancelling while the month runs",
       R"({"renewal":"cancelling","subscription":"sub_2","paid_until":1800000001.9})", kNow,
       R"([["cancelling:sub_2","cancelling",{"until":1799913601}]])"},
      // The key's period is the truncated time, which the month must pass
      // by itself: 1800000000 is not later than 1800000000.5.
      {"cancelling with its period at now",
       R"({"renewal":"cancelling","subscription":"sub_2","paid_until":1800000000.9})", kNow, "[]"},
      {"cancelled", R"({"renewal":"cancelled","subscription":"sub_2","paid_until":1800864000.0})", kNow, "[]"},
      {"active", R"({"renewal":"active","subscription":"sub_2","paid_until":1800864000.0})", kNow, "[]"},
      {"used up and halted: both, allowance first",
       R"({"plan":"plus","paid_until":1800864000.0,"allowance":10,"used":10,"renewal":"halted","subscription":"s"})",
       kNow,
       R"([["allowance_used:1800864000","allowance_used",{"plan":"Plus","until":1800777600}],)"
       R"(["payment_failed:s","payment_failed",{}]])"},
      // 0.8 x 2^60 is 922337203685477632.0; one token less rounds to that
      // double, yet is less than it.
      {"80 % compared exactly, not in doubles",
       R"({"plan":"plus","paid_until":1800864000.0,"allowance":1152921504606846976,"used":922337203685477631})",
       kNow, "[]"},
      {"80 % reached exactly at 2^60",
       R"({"plan":"plus","paid_until":1800864000.0,"allowance":1152921504606846976,"used":922337203685477632})",
       kNow,
       R"([["allowance_80:1800864000","allowance_80",{"plan":"Plus","until":1800777600,"left":230584300921369344}]])"},
      {"non-numeric and non-finite members read as absent",
       R"({"plan":"plus","paid_until":"soon","allowance":"x","used":[1],"renewal":"halted","subscription":7})", kNow,
       "[]"},
  };
  for (const auto& c : cases) {
    // The first argument is an empty object in every case, so the row and the time alone decide
    // the outcome.
    const auto due = notices::due(core::JsonObject(), core::loads(c.row), c.now);
    // A mismatch does not stop the loop, and the case name in the message tells which row failed.
    EXPECT_EQ(listed(due), c.expected) << c.name;
  }
}

TEST(NoticeTexts, DatesAreUtcCalendarDays) {
  ScopedEnv tz("TZ", "Pacific/Kiritimati");  // +14:00: local time would give the next day
  struct Case {
    double ts;
    const char* date;
  };
  // The first two times are one second apart across midnight UTC, since 1804291200 is 20883 whole
  // days of 86400 seconds. The fractions pin down rounding: 1767225599.999 must not round up into
  // 2026, and -0.5 must round down to the last day of 1969, where truncating toward zero would
  // give January 1, 1970. The last pair are the first and last seconds of the years 1 to 9999.
  const std::vector<Case> cases = {
      {1804291199, "March 5, 2027"},          {1804291200, "March 6, 2027"},
      {1767225599.999, "December 31, 2025"},  {0, "January 1, 1970"},
      {-0.5, "December 31, 1969"},            {951782400, "February 29, 2000"},
      {-62135596800.0, "January 1, 1"},       {253402300799.0, "December 31, 9999"},
  };
  for (const auto& c : cases) EXPECT_EQ(notices::_date(c.ts), c.date) << c.ts;
  // One second past the last supported second would need the year 10000, so it throws instead of
  // returning a date.
  EXPECT_THROW(notices::_date(253402300800.0), core::OutOfRange);
  EXPECT_THROW(notices::_date(-62135596801.0), core::OutOfRange);
  // Converting a double this large to a 64-bit integer is undefined in C++, so the range has to be
  // checked before any such conversion.
  EXPECT_THROW(notices::_date(1e300), core::OutOfRange);
}

TEST(NoticeTexts, TheFourMailsWordForWord) {
  // The links in the mails are built on this origin. The setting must still be in scope when
  // render runs in the loop below.
  ScopedEnv site("PELMORA_SITE_ORIGIN", "https://site.example");
  // Every mail ends with this text. It repeats the origin set above, so the two must change
  // together.
  const std::string sign_off = "\n\nThe Pelmora team\nhttps://site.example\nQuestions? Just reply to this email.";
  struct Case {
    const char* kind;
    const char* facts;
    const char* subject;
    std::string body;
  };
  // The dates come from the until fact by the same UTC rule as the test above: 1804291199 is still
  // March 5, and the next second is March 6.
  const std::vector<Case> cases = {
      {"allowance_80", R"({"plan":"Pro","until":1804291199,"left":4250000})",
       "You've used 80% of this month's Pro tokens",
       "You have about 4.2 million optimized tokens left on Pro until March 5, 2027. When they run out your agent keeps "
       "working, uncompressed.\n\nTo keep compressing, upgrade or add tokens: https://site.example/app.html#billing" +
           sign_off},
      {"allowance_used", R"({"plan":"your plan","until":1804291200})", "This month's your plan tokens are used up",
       "Your your plan tokens for this month are used up, so Pelmora has paused compression until March 6, 2027. Your "
       "agent keeps working, straight to the model.\n\nTo resume now, upgrade or add tokens: "
       "https://site.example/app.html#billing" +
           sign_off},
      {"payment_failed", "{}", "Your Pelmora payment didn't go through",
       "We couldn't charge your card for your Pelmora plan, so compression is paused. Your agent keeps working.\n\n"
       "Update your card and Razorpay retries the payment: https://site.example/app.html#billing" +
           sign_off},
      {"cancelling", R"({"until":1767225599})", "Your Pelmora plan won't renew",
       "Your plan has been cancelled and stays active until December 31, 2025. You won't be charged again.\n\n"
       "Changed your mind? Keep your plan, or switch to another, before then: https://site.example/app.html#billing" +
           sign_off},
  };
  for (const auto& c : cases) {
    // render returns the subject and the plain-text body as a pair, in that order.
    const auto [subject, body] = notices::render(c.kind, core::loads(c.facts).as_object());
    EXPECT_EQ(subject, c.subject) << c.kind;
    EXPECT_EQ(body, c.body) << c.kind;
  }
}

TEST(NoticeTexts, MillionsRoundHalfToEvenWithOneDigit) {
  // The rounding works on the double, not on the decimal value. 4.25 is exact in binary, so it is
  // a true tie and goes to the even digit, 4.2. 4.35 is stored slightly below itself, so it is no
  // tie and gives 4.3, where decimal half-to-even would give 4.4. Around 0.05, 49999 falls to 0.0
  // and 50001 rises to 0.1.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {5000000, "5.0"}, {12345678, "12.3"}, {4250000, "4.2"}, {4350000, "4.3"}, {0, "0.0"}, {49999, "0.0"},
      {50001, "0.1"}};
  for (const auto& [left, written] : cases) {
    // The plan and the date do not affect the figure; they are here because the mail names both.
    core::JsonObject facts{{"plan", "Plus"}, {"until", 0}, {"left", left}};
    const auto body = notices::render("allowance_80", facts).second;
    // If the body lacks " million", find returns npos and substr yields the entire body, so the
    // comparison fails and shows it.
    EXPECT_EQ(body.substr(0, body.find(" million")), "You have about " + written) << left;
  }
}

TEST(NoticeTexts, RefusesUnknownKindsAndMissingFacts) {
  try {
    notices::render("digest", {});
    FAIL() << "rendered an unknown kind";
  } catch (const core::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "unknown notice 'digest'");
  }
  struct Case {
    const char* kind;
    const char* facts;
    const char* missing;
  };
  // Each case leaves out one fact that its text needs, so the exception can be tied to that name.
  for (const Case& c : std::vector<Case>{{"allowance_80", R"({"plan":"Pro","until":0})", "left"},
                                         {"allowance_used", R"({"until":0})", "plan"},
                                         {"cancelling", "{}", "until"}}) {
    try {
      notices::render(c.kind, core::loads(c.facts).as_object());
      // ADD_FAILURE lets the remaining cases run, where FAIL would return from the test.
      ADD_FAILURE() << c.kind << " rendered without " << c.missing;
    } catch (const core::MissingKey& e) {
      // Only the presence of the missing name is checked, so the rest of the message may change
      // freely.
      EXPECT_NE(std::string(e.what()).find(c.missing), std::string::npos) << e.what();
    }
  }
}

}  // namespace
