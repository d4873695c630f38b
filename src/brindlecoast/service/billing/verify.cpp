/*
 * Authenticates one webhook delivery and returns its event as a JSON object. verify_event collects
 * the timestamp and signatures from the header, tests the timestamp against the clock, compares
 * the HMAC and only then parses the body, so unauthenticated content never reaches the JSON
 * reader. Apart from a missing secret, the checks fail through invalid(), which gives the sender
 * no hint which one it was.
 */
#include <openssl/crypto.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/billing.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/billing/refusals.hpp"

namespace brindlecoast::service::billing {

namespace {

using core::Json;
using core::JsonObject;

bool space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

[[noreturn]] void invalid() { throw storage::Denied(refusals::invalid_webhook_signature); }

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: a two-byte
// letter counts once.
std::size_t characters(std::string_view utf8) noexcept {
  std::size_t n = 0;
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

double wall_clock() { return core::system_clock().wall(); }

}  // namespace

std::optional<std::int64_t> read_timestamp(std::string_view text) noexcept {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A digit at both ends rules out an empty number, a second sign, a space after the sign and an
  // underscore at either edge. It also keeps the look-ahead in the loop within the text.
  if (text.empty() || !digit(text.front()) || !digit(text.back())) return std::nullopt;
  // Accumulated as a negative number, whose range holds the minimum too.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      if (!digit(text[i + 1])) return std::nullopt;  // the last character is a digit
      continue;
    }
    if (!digit(c)) return std::nullopt;
    const int d = c - '0';
    // Tests for overflow before it can happen. The division rounds toward zero, which gives the
    // smallest value that still has room for the digit: at -922337203685477580 an 8 just reaches
    // the minimum, while a 9 is refused.
    if (value < (kMin + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (negative) return value;
  // The minimum has no positive counterpart in 64 bits, so negating it would overflow.
  if (value == kMin) return std::nullopt;
  return -value;
}

JsonObject verify_event(std::string_view raw, std::string_view signature, std::string_view secret,
                        std::optional<double> now) {
  if (secret.empty()) throw storage::Denied(refusals::billing_not_configured);

  std::optional<std::string_view> t;
  std::vector<std::string_view> candidates;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = signature.find(',', start);
    const std::string_view item =
        signature.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::size_t eq = item.find('=');
    // Each item needs an "=", so a trailing comma, which yields an empty item, rejects the whole
    // header.
    if (eq == std::string_view::npos) invalid();
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    // The first "t" counts and later ones are ignored, while every "v1" is kept, as any one of
    // them may match.
    if (key == "t" && !t) t = value;
    if (key == "v1") candidates.push_back(value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!t) invalid();
  const std::optional<std::int64_t> timestamp = read_timestamp(*t);
  if (!timestamp) invalid();
  const double clock = now ? *now : wall_clock();
  // A timestamp beyond any clock's reach is outside the window too.
  const double distance = clock - static_cast<double>(*timestamp);
  // Phrased as a negated range so that a NaN clock fails as well. The difference is taken in
  // doubles, where extreme timestamps cannot overflow.
  if (!(distance <= kTimestampTolerance && distance >= -kTimestampTolerance)) invalid();

  // The text is rebuilt from the parsed number, so "+1_700" is signed as "1700". The body follows
  // byte for byte; parsing and writing it again would change the HMAC.
  std::string signed_text = std::to_string(*timestamp);
  signed_text.reserve(signed_text.size() + 1 + raw.size());
  signed_text += '.';
  signed_text += raw;
  const std::string expected = core::hex_lower(core::hmac_sha256(secret, signed_text));
  bool matched = false;
  for (const std::string_view candidate : candidates) {
    for (const char c : candidate) {
      if (static_cast<unsigned char>(c) > 0x7F) invalid();
    }
    // The lengths must agree first because CRYPTO_memcmp reads that many bytes from both sides.
    // Its running time does not depend on where they differ, so it does not reveal how much of a
    // guess was right.
    if (candidate.size() == expected.size() && CRYPTO_memcmp(candidate.data(), expected.data(), expected.size()) == 0) {
      matched = true;
      break;
    }
  }
  if (!matched) invalid();

  std::optional<Json> value;
  try {
    value = core::loads_bytes(raw);
  } catch (const core::Rejected&) {
    // Not JSON in any encoding the body reader takes.
  }
  if (!value || !value->is_object()) invalid();
  const Json* id = value->find("id");
  if (id == nullptr || !id->is_string() || characters(id->as_string()) > kMaxEventId) invalid();
  // Moves the object out of the local value, which is not used again.
  return std::move(value->as_object());
}

}  // namespace brindlecoast::service::billing
