/*
 * Turns raw query and path text into values the endpoints can pass on to storage. Lookup by name
 * gives the decoded text, python_int makes a number of such a text or throws, and storable tells
 * whether a text can go to the database. The functions share no state and can be called in any
 * order.
 */
#include "brindlecoast/service/api/query.hpp"

#include <algorithm>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/net/http.hpp"
#include "brindlecoast/service/storage/convert.hpp"

namespace brindlecoast::service::api {

namespace {

constexpr std::size_t kMostIntegerDigits = 4300;

std::string decoded(std::string_view raw) {
  std::string spaced(raw);
  // Plus signs are replaced before percent-decoding, so an encoded "%2B" still comes out as a real
  // plus.
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return net::percent_decode(spaced);
}

}  // namespace

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  std::size_t at = 0;
  // For "a=1&b" the pieces start at 0 and 4; the last one ends at 5, which moves at to 6 and stops
  // the loop.
  while (at <= query.size()) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string_view piece = query.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    if (decoded(piece.substr(0, equals)) != name) continue;
    found = equals == std::string_view::npos ? std::string() : decoded(piece.substr(equals + 1));
  }
  return found;
}

core::Json python_int(std::string_view text) {
  // Digits are counted by decoding characters, so only valid text is measured; signs and
  // underscores do not count towards the limit.
  if (core::text::is_valid(text)) {
    std::size_t digits = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      if (core::pychars::is_decimal(core::text::next(text, pos))) ++digits;
    }
    if (digits > kMostIntegerDigits) throw core::InvalidValue("integer text too long");
  }
  const std::optional<std::int64_t> value = storage::integer_of(core::Json(std::string(text)));
  if (!value) throw core::InvalidValue("not an integer");
  return core::Json(*value);
}

bool storable(std::string_view text) noexcept {
  return text.find('\0') == std::string_view::npos && !core::text::has_surrogate(text);
}

}  // namespace brindlecoast::service::api
