// Price catalogues: the model prices in force, registered once as an
// immutable, checksummed row that attempt records cite.
#include <cmath>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::storage {

namespace {

constexpr std::size_t kMaxVersionCharacters = 128;

[[noreturn]] void refuse_rate() { throw core::InvalidValue("Invalid price catalog rate"); }

bool ascii_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Reads a price's text as a decimal number: an optional sign, digits with an
// optional point, an optional exponent; or NaN and the infinities, which are
// refused as rates. True when the number is below zero.
bool negative_decimal(std::string_view text) {
  std::string_view rest = text;
  bool minus = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    minus = rest[0] == '-';
    rest.remove_prefix(1);
  }
  for (std::string_view special : {"nan", "snan", "inf", "infinity"}) {
    if (ascii_equal(rest, special)) refuse_rate();
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  bool nonzero = false;
  bool point = false;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (c >= '0' && c <= '9') {
      ++digits;
      if (c != '0') nonzero = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) throw core::InvalidValue("Invalid decimal number");
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      ++i;
      ++exponent_digits;
    }
    if (exponent_digits == 0) throw core::InvalidValue("Invalid decimal number");
  }
  if (i != rest.size()) throw core::InvalidValue("Invalid decimal number");
  return minus && nonzero;
}

// A price as the catalogue keeps it: texts and integers as they came, every
// other number as the double it reads as.
core::Json normalized_price(const core::Json& price) {
  if (price.is_json_number()) return core::Json(price.to_double());
  return price;
}

void check_price(const core::Json& price) {
  if (price.is_integer()) {
    if (price.is_int64() ? price.as_int() < 0 : price.as_bigint().negative()) refuse_rate();
  } else if (price.is_double() || price.is_json_number()) {
    double value = price.to_double();
    if (!std::isfinite(value) || value < 0) refuse_rate();
  } else if (price.is_string()) {
    if (negative_decimal(price.as_string())) refuse_rate();
  } else {
    // true, null, a list: no decimal number reads from their text.
    throw core::InvalidValue("Invalid decimal number");
  }
}

}  // namespace

std::string Store::price_catalog_text(const core::JsonObject& rates) {
  core::JsonObject normalized;
  for (const auto& [model, prices] : rates) {
    if (!prices.is_object()) {
      normalized.set(model, prices);
      continue;
    }
    core::JsonObject map;
    for (const auto& [name, price] : prices.as_object()) map.set(name, normalized_price(price));
    normalized.set(model, std::move(map));
  }
  core::DumpOptions options;
  options.sort_keys = true;
  options.ensure_ascii = true;
  return core::dumps(core::Json(std::move(normalized)), options);
}

std::optional<std::string> Store::register_prices(const core::JsonObject& rates, const core::Json& version) {
  if (rates.empty()) return std::nullopt;
  if (!version.is_string() || core::text::length(version.as_string()) > kMaxVersionCharacters) {
    throw core::InvalidValue("Invalid price catalog version");
  }
  for (const auto& [model, prices] : rates) {
    if (!prices.is_object()) throw core::InvalidValue("Invalid price catalog");
    for (const auto& [name, price] : prices.as_object()) check_price(price);
  }
  const std::string text = price_catalog_text(rates);
  const std::string checksum = core::sha256_hex(text);
  const std::string identifier = version.as_string().empty() ? "sha256:" + checksum : version.as_string();
  auto compare = [&](const sql::Value& stored) {
    if (stored.as_text() != checksum) throw core::InvalidValue("Price catalog version already has different rates");
  };
  const std::string select = "SELECT sha256 FROM " + std::string(durable::CATALOGS) + " WHERE id = :id";
  try {
    tx([&](sql::Connection& c) {
      sql::Result found = c.execute(select, {{"id", identifier}});
      if (!found.empty()) {
        compare(found.scalar());
        return;
      }
      c.execute("INSERT INTO " + std::string(durable::CATALOGS) +
                    " (id, sha256, rates, created) VALUES (:id, :sha256, :rates, :created)",
                {{"id", identifier}, {"sha256", checksum}, {"rates", text}, {"created", now()}});
    });
  } catch (const sql::IntegrityError&) {
    // Another process inserted the same identifier between the read and the
    // insert: its row decides.
    tx([&](sql::Connection& c) {
      sql::Result found = c.execute(select, {{"id", identifier}});
      if (found.rows.size() != 1) throw core::RuntimeFailure("price catalog row missing after a conflict");
      compare(found.scalar());
    });
  }
  std::lock_guard lock(price_mutex_);
  price_catalog_id_ = identifier;
  return identifier;
}

}  // namespace brindlecoast::service::storage
