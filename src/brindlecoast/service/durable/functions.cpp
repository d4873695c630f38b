// Record digests, caller principals, bounded integers and associated data.
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace brindlecoast::service::durable {

namespace {

// Derives a caller's identity from request headers and checks bounded integers. principal looks up
// three header names in a fixed order, ignoring ASCII case, and hashes the JSON list of name and
// value pairs; owner falls back to it when no actor is given. integer refuses a value of the wrong
// type before detail::bounded checks its range.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Each octet as the code point of the same number.
std::string octets_as_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // The cast matters where char is signed: octet 0xE9 must become code point 233, not a negative
  // number.
  for (char c : value) core::text::append(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace

std::string associated_data(std::string_view tag, std::initializer_list<core::Json> elements) {
  return storage::kernel::tagged_aad(tag, elements);
}

std::string digest(std::string_view value) { return core::sha256_hex(value); }

// The order of the names and the JSON form are part of the identity: changing either gives the
// same caller another digest. A header that is absent contributes an empty value, and of a
// repeated header the first counts.
std::string principal(const Headers& headers) {
  core::JsonArray pairs;
  for (std::string_view name : {"x-pelmora-key", "x-pelmora-access-token", "authorization"}) {
    std::string value;
    for (const auto& [header, content] : headers) {
      if (same_name(header, name)) {
        value = octets_as_text(content);
        break;
      }
    }
    pairs.push_back(core::Json::array({name, std::move(value)}));
  }
  return digest(core::dumps(core::Json(std::move(pairs))));
}

std::string owner(std::string_view actor, const Headers& headers) {
  return actor.empty() ? principal(headers) : std::string(actor);
}

std::int64_t integer(const core::Json& value, std::int64_t low, std::int64_t high, const core::RefusalCode& invalid) {
  if (!value.is_int64()) throw storage::Denied(invalid);
  return detail::bounded(value.as_int(), low, high, invalid);
}

namespace detail {

// Both ends are allowed: for 1 to 86400, 86400 passes and 0 is refused.
std::int64_t bounded(std::int64_t value, std::int64_t low, std::int64_t high, const core::RefusalCode& invalid) {
  if (value < low || value > high) throw storage::Denied(invalid);
  return value;
}

}  // namespace detail

}  // namespace brindlecoast::service::durable
