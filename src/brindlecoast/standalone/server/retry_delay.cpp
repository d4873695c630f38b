/*
 * Turns a provider's hint, or failing that the attempt's index, into a bounded wait in seconds.
 * retry_delay tries the text as a number, then as a date through http_date, then falls back to the
 * backoff. http_date splits the text into words, moves them into day, month, year, time and zone
 * places, and checks the ranges before it does calendar arithmetic. A text it cannot read gives an
 * empty optional rather than an exception. Nothing here keeps state between calls.
 */
#include "brindlecoast/standalone/server/retry_delay.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/pychars.hpp"

namespace brindlecoast::standalone::server {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Runs of white space count as one separator, so no word is empty; http_date relies on that when
// it calls back() on the first word.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Unlike split_words this keeps empty pieces: "06--94" gives "06", "" and "94", and an empty text
// gives one empty piece.
std::vector<std::string> split_on(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// An integer as Python's int() reads a word: optional sign, ASCII digits.
std::optional<std::int64_t> integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // At most 12 digits are taken, so neither v nor the later offset arithmetic can overflow 64
  // bits.
  if (s.empty() || s.size() > 12) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

constexpr std::array<std::string_view, 24> kMonths = {
    "jan",     "feb",      "mar",   "apr",   "may",  "jun",  "jul",    "aug",       "sep",     "oct",      "nov",
    "dec",     "january",  "february", "march", "april", "may", "june", "july", "august", "september", "october",
    "november", "december"};
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Short names fill places 0 to 11 and full names 12 to 23, so the remainder by 12 joins them:
// "november" is at 22, 22 % 12 = 10, month 11.
std::optional<int> month_of(const std::string& word) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == word) return static_cast<int>(i % 12) + 1;
  }
  return std::nullopt;
}

// Zone names and their offsets in the form hhmm.
std::optional<int> zone_name(const std::string& upper) {
  static constexpr std::pair<std::string_view, int> kZones[] = {
      {"UT", 0},     {"UTC", 0},    {"GMT", 0},    {"Z", 0},      {"AST", -400}, {"ADT", -300}, {"EST", -500},
      {"EDT", -400}, {"CST", -600}, {"CDT", -500}, {"MST", -700}, {"MDT", -600}, {"PST", -800}, {"PDT", -700}};
  for (const auto& [name, offset] : kZones) {
    if (name == upper) return offset;
  }
  return std::nullopt;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last: 1970-01-01 becomes year 1969
  // with doy 306. Then era is 4, yoe 369 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<double> http_date(std::string_view text) {
  std::vector<std::string> data = split_words(text);
  if (data.empty()) return std::nullopt;
  const std::string first = lower(data[0]);
  if (data[0].back() == ',' || std::find(kDays.begin(), kDays.end(), first) != kDays.end()) {
    data.erase(data.begin());
  } else {
    const std::size_t comma = data[0].rfind(',');
    // A day name stuck to the date is cut off: "Sun,06" leaves "06".
    if (comma != std::string::npos) data[0] = data[0].substr(comma + 1);
  }
  if (data.size() == 3) {  // RFC 850: 06-Nov-94
    std::vector<std::string> parts = split_on(data[0], '-');
    if (parts.size() == 3) {
      parts.push_back(data[1]);
      parts.push_back(data[2]);
      data = std::move(parts);
    }
  }
  if (data.size() == 4) {
    // Four words may hide the zone in the time: "08:49:37+0200" becomes "08:49:37" and "+0200".
    // Without a sign an empty zone is added, which is refused further down.
    const std::string s = data[3];
    std::size_t i = s.find('+');
    if (i == std::string::npos) i = s.find('-');
    if (i != std::string::npos && i > 0) {
      data[3] = s.substr(0, i);
      data.push_back(s.substr(i));
    } else {
      data.emplace_back();
    }
  }
  if (data.size() < 5) return std::nullopt;
  std::string dd = data[0], mm = data[1], yy = data[2], tm = data[3], tz = data[4];
  if (dd.empty() || mm.empty() || yy.empty()) return std::nullopt;
  mm = lower(mm);
  std::optional<int> month = month_of(mm);
  if (!month) {
    // Month and day may come in either order, so "Nov 06" is tried again as "06 Nov".
    std::swap(dd, mm);
    mm = lower(mm);
    month = month_of(mm);
    if (!month) return std::nullopt;
  }
  if (!dd.empty() && dd.back() == ',') dd.pop_back();
  const std::size_t colon = yy.find(':');
  // The next swaps sort out a year that comes last. For "Nov 06 08:49:37 GMT 1994", yy holds the
  // time and tm "GMT"; this swap makes yy "GMT", and the digit test below then trades it with tz
  // for "1994".
  if (colon != std::string::npos && colon > 0) std::swap(yy, tm);
  if (!yy.empty() && yy.back() == ',') yy.pop_back();
  if (yy.empty()) return std::nullopt;
  if (!is_digit(yy[0])) std::swap(yy, tz);
  if (!tm.empty() && tm.back() == ',') tm.pop_back();
  std::vector<std::string> clock = split_on(tm, ':');
  if (clock.size() == 1 && tm.find('.') != std::string::npos) clock = split_on(tm, '.');
  // A time without seconds, such as "08:49", counts as second 0.
  if (clock.size() == 2) clock.emplace_back("0");
  if (clock.size() != 3) return std::nullopt;
  const std::optional<std::int64_t> year = integer(yy), day = integer(dd), hour = integer(clock[0]),
                                    minute = integer(clock[1]), second = integer(clock[2]);
  if (!year || !day || !hour || !minute || !second) return std::nullopt;
  std::int64_t y = *year;
  if (y < 100) y += y > 68 ? 1900 : 2000;

  std::string zone = tz;
  for (char& c : zone) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::optional<std::int64_t> offset = zone_name(zone);
  if (!offset) offset = integer(zone);
  if (!offset || (*offset == 0 && !zone.empty() && zone[0] == '-')) return std::nullopt;  // no zone named
  std::int64_t seconds_east = 0;
  if (*offset != 0) {
    // The sign is taken off first so that hours and minutes split alike on both sides: -0530 gives
    // 530, then 5 * 3600 + 30 * 60 = 19800, so -19800.
    const std::int64_t sign = *offset < 0 ? -1 : 1;
    const std::int64_t magnitude = *offset * sign;
    seconds_east = sign * ((magnitude / 100) * 3600 + (magnitude % 100) * 60);
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days_in_month = kMonthDays[*month - 1] + (*month == 2 && leap(y) ? 1 : 0);
  // Must come before days_from_civil, which checks nothing. Second 60 is refused, as is an offset
  // of a whole day or more.
  if (y < 1 || y > 9999 || *day < 1 || *day > days_in_month || *hour < 0 || *hour > 23 || *minute < 0 ||
      *minute > 59 || *second < 0 || *second > 59 || seconds_east <= -86400 || seconds_east >= 86400) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(y, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // Local time minus the eastward offset is UTC: 10:00 at +0200 is 08:00.
  return static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second - seconds_east);
}

double retry_delay(std::optional<std::string_view> retry_after, std::int64_t attempt, const core::Clock& clock) {
  const std::string_view value = retry_after.value_or("");
  double delay = 0;
  const std::optional<double> seconds = core::pychars::to_float(value);
  if (seconds && !std::isnan(*seconds)) {
    delay = *seconds;
  } else if (const std::optional<double> when = seconds ? std::nullopt : http_date(value)) {
    delay = *when - clock.wall();
  } else {
    // Attempts 0, 1 and 2 give 0.25, 0.5 and 1 second; attempt 7 gives 32, cut to 30. The clamp
    // keeps the exponent within int, and a result that overflows to infinity is still capped.
    delay = std::ldexp(kRetryBase, static_cast<int>(std::clamp<std::int64_t>(attempt, -1100, 1100)));
  }
  // Negative numbers and dates already past become 0, an infinite hint 30.
  return std::min(std::max(delay, 0.0), kRetryCap);
}

}  // namespace brindlecoast::standalone::server
