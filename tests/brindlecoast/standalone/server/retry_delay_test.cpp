/*
 * Pins the wait before a retry: a readable hint, a number of seconds or a date with its zone,
 * gives the delay, held between 0 and 30 s, and an unreadable one falls back to backoff by
 * attempt. A clock fixed at kNow makes the date cases exact. The final test checks the date parser
 * alone, which returns Unix seconds or nothing.
 */
#include "brindlecoast/standalone/server/retry_delay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace brindlecoast::standalone::server {
namespace {

// 2015-10-21 07:28:00 UTC.
constexpr double kNow = 1445412480.0;
const core::ManualClock kClock(kNow);

TEST(RetryDelay, BacksOffWithoutAUsableHint) {
  const struct {
    std::int64_t attempt;
    double delay;
  } cases[] = {{0, 0.25}, {1, 0.5}, {3, 2}, {6, 16}, {7, 30}, {30, 30}, {5000, 30}};
  // The delay doubles from 0.25 s up to 30: attempt 6 gives 0.25 * 64 = 16, attempt 7 would give
  // 32 and is cut. Attempt 5000 must reach the cap too, although 2^5000 overflows a double.
  for (const auto& c : cases) {
    EXPECT_EQ(retry_delay(std::nullopt, c.attempt, kClock), c.delay) << c.attempt;
    for (const char* unusable : {"", "soon", "nan", "NaN", "-nan", "1.2.3", "0x10", "1e", "Wed, 21 Oct 2015 07:28:10",
                                 "Wed, 21 Oct 2015 07:28:10 -0000", "31 Feb 2015 07:28:10 GMT",
                                 "Wed, 21 Oct 2015 25:28:10 GMT", "21 Foo 2015 07:28:10 GMT", "1__0"}) {
      EXPECT_EQ(retry_delay(unusable, c.attempt, kClock), c.delay) << unusable;
    }
  }
}

TEST(RetryDelay, HonoursANumericHint) {
  const struct {
    const char* value;
    double delay;
  } cases[] = {{"120", 30}, {"0", 0},      {"-5", 0},       {"1.5", 1.5},   {"2.5e1", 25}, {"  7 \t", 7},
               {"+3", 3},   {".5", 0.5},   {"4.", 4},       {"inf", 30},    {"Infinity", 30}, {"-INF", 0},
               {"1e999", 30}, {"1_0", 10}, {"-1e999", 0}, {"1e-999", 0}, {"29.999", 29.999}};
  // Attempt 9 alone would back off for 30 s, so a smaller result has to come from the hint.
  for (const auto& c : cases) EXPECT_EQ(retry_delay(c.value, 9, kClock), c.delay) << c.value;
}

TEST(RetryDelay, HonoursADateThatNamesItsZone) {
  const struct {
    const char* value;
    double delay;
  } cases[] = {
      {"Wed, 21 Oct 2015 07:28:10 GMT", 10},
      {"21 Oct 2015 07:28:10 UTC", 10},
      {"Wednesday, 21-Oct-15 07:28:10 GMT", 10},
      {"Wed, 21 Oct 2015 09:28:10 +0200", 10},
      {"Wed, 21 Oct 2015 03:28:10 EDT", 10},
      {"Wed, 21 Oct 2015 07:28:10 gmt", 10},
      {"Wed, 21 Oct 2015 07:28 GMT", 0},
      {"Wed, 21 Oct 2015 08:28:00 GMT", 30},
      {"Tue, 20 Oct 2015 07:28:00 GMT", 0},
      {"Wed, 21 Oct 2015 07:28:05.5 GMT", 0},  // not a time this reader knows: backoff for attempt 0 is 0.25
  };
  for (const auto& c : cases) {
    // The fractional-seconds row is the one that contains ".5 "; it expects the backoff in place
    // of the delay in its table row.
    const double expected = std::string(c.value).find(".5 ") != std::string::npos ? 0.25 : c.delay;
    EXPECT_DOUBLE_EQ(retry_delay(c.value, 0, kClock), expected) << c.value;
  }
}

TEST(RetryDelay, ReadsDatesAgainstTheRealClock) {
  // The text holds whole seconds, so the fraction is dropped first: at 100.9 the date is 111 and
  // the delay at most 10.1. The lower bound of 9 leaves over a second for a slow run.
  const double ahead = std::floor(core::system_clock().wall()) + 11;
  const std::time_t t = static_cast<std::time_t>(ahead);
  char text[64];
  std::tm parts{};
  gmtime_r(&t, &parts);
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  const double delay = retry_delay(text, 0);
  EXPECT_GT(delay, 9.0);
  EXPECT_LE(delay, 11.0);
}

TEST(HttpDate, ReadsTheInstant) {
  EXPECT_EQ(http_date("Wed, 21 Oct 2015 07:28:00 GMT"), kNow);
  EXPECT_EQ(http_date("21 Oct 15 07:28:00 Z"), kNow);
  EXPECT_EQ(http_date("Oct 21 2015 07:28:00 GMT"), kNow);
  EXPECT_EQ(http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0.0);
  EXPECT_EQ(http_date("29 Feb 2016 00:00:00 GMT").has_value(), true);
  EXPECT_EQ(http_date("29 Feb 2015 00:00:00 GMT"), std::nullopt);
  EXPECT_EQ(http_date("21 Oct 2015 07:28:00 +2400"), std::nullopt);
  EXPECT_EQ(http_date(""), std::nullopt);
}

}  // namespace
}  // namespace brindlecoast::standalone::server
