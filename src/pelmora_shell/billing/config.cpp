/*
 * Fills a billing Config from the process environment, reading each variable anew on every call
 * and caching nothing. Text passes through as it stands; only PELMORA_PLAN_INR is parsed, and a
 * bad value there throws, so no Config is returned.
 */
#include <cstdlib>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "pelmora_shell/billing.hpp"

namespace pelmora_shell::billing {

namespace core = brindlecoast::core;

const char* const DEFAULT_SITE_URL = PELMORA_SITE_URL;

namespace {

// The fallback covers only an unset variable: one that is set to nothing gives empty text.
std::string variable(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value == nullptr ? fallback : value;
}

// The text as Python's int() reads a decimal: white space around, an
// optional sign, digits with single underscores between them.
std::int64_t integer_of(std::string_view raw) {
  const std::string_view text = core::pychars::strip(raw);
  // Blank text counts as 0, where Python's int() would raise.
  if (text.empty()) return 0;
  auto refuse = [&]() -> std::int64_t {
    throw core::InvalidValue("invalid literal for int() with base 10: '" + std::string(raw) + "'");
  };
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return refuse();
  std::int64_t value = 0;
  bool digit_before = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      // An underscore needs a digit on both sides: "1_000" gives 1000, while "_1", "1__0" and "1_"
      // are refused.
      if (!digit_before || i + 1 == text.size()) return refuse();
      digit_before = false;
      continue;
    }
    if (c < '0' || c > '9') return refuse();
    const std::int64_t d = c - '0';
    // Tested before the multiplication, as signed overflow is undefined: with value at
    // 922337203685477580, a next digit of 7 still fits and 8 throws.
    if (value > (INT64_MAX - d) / 10) throw core::InvalidValue("PELMORA_PLAN_INR is out of range");
    value = value * 10 + d;
    digit_before = true;
  }
  return negative ? -value : value;
}

}  // namespace

Config config() {
  Config c;
  c.key_id = variable("PELMORA_RAZORPAY_KEY_ID");
  c.key_secret = variable("PELMORA_RAZORPAY_KEY_SECRET");
  c.webhook_secret = variable("PELMORA_RAZORPAY_WEBHOOK_SECRET");
  c.page_url = variable("PELMORA_RAZORPAY_PAGE_URL");
  c.plan_inr = integer_of(variable("PELMORA_PLAN_INR", "0"));
  c.public_url = variable("PELMORA_PUBLIC_URL");
  c.site_url = variable("PELMORA_SITE_URL", DEFAULT_SITE_URL);
  return c;
}

}  // namespace pelmora_shell::billing
