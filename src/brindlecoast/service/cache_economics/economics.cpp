/*
 * Fixes three optional token rates once, in the constructor, and answers each cost question from
 * them in decimal arithmetic. A rate times a token count is taken as micro-USD, and only the final
 * amount is rounded, by _ceil_micro. A rate that cannot be found leaves the answer empty rather
 * than zero.
 */
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/cache_economics.hpp"
#include "brindlecoast/service/tuning.hpp"

namespace brindlecoast::service::cache_economics {

namespace decimal = usage::decimal;

namespace {

Decimal multiplier(const core::JsonObject& tuning, std::string_view gate) {
  const core::Json* value = tuning.find(gate);
  if (!value) throw core::MissingKey(std::string(gate));
  std::optional<Decimal> exact = decimal::of_json(*value);
  if (!exact) throw core::InvalidValue("tuning gate " + std::string(gate) + " is not a decimal number");
  return *exact;
}

std::optional<Decimal> rate(const core::JsonObject* prices, std::string_view key) {
  if (!prices) return std::nullopt;
  const core::Json* value = prices->find(key);
  if (!value) return std::nullopt;
  std::optional<Decimal> exact = decimal::of_json(*value);
  // A negative price counts as absent, which lets the constructor's fallbacks apply; a negative
  // zero still passes.
  if (!exact || (exact->negative && !exact->zero())) return std::nullopt;
  return exact;
}

}  // namespace

CacheEconomics::CacheEconomics(const core::JsonObject* prices, const core::JsonObject* tuning) {
  // Both gates are read even when the price table makes them unnecessary, so a non-empty tuning
  // object that lacks one throws here.
  const core::JsonObject& gates = tuning && !tuning->empty() ? *tuning : tuning::conservative();
  const Decimal read_multiplier = multiplier(gates, "cache_read_multiplier");
  const Decimal write_multiplier = multiplier(gates, "cache_write_multiplier");
  if (prices && prices->empty()) prices = nullptr;
  _input = rate(prices, "input");
  _read = rate(prices, "cached_input");
  // A listed rate wins over a derived one: input 3 with a read multiplier of 0.1 gives 0.3 only
  // when cached_input is missing or unusable.
  if (!_read && _input) _read = decimal::multiply(*_input, read_multiplier);
  _write = rate(prices, "cache_write");
  if (!_write) _write = rate(prices, "cache_write_5m");
  if (!_write && _input) _write = decimal::multiply(*_input, write_multiplier);
}

std::optional<std::int64_t> CacheEconomics::bust_delta_micro_usd(std::int64_t warm_tokens,
                                                                 std::int64_t rewritten_tokens) const {
  if (!known()) return std::nullopt;
  // A result below zero means rewriting is cheaper: rates 0.3 and 3.75 with 100000 warm and 5000
  // rewritten tokens give 18750 - 30000 = -11250.
  const Decimal keep = decimal::multiply(*_read, decimal::of_int(warm_tokens));
  const Decimal bust = decimal::multiply(*_write, decimal::of_int(rewritten_tokens));
  return _ceil_micro(decimal::subtract(bust, keep));
}

std::optional<std::int64_t> CacheEconomics::input_saving_micro_usd(std::int64_t saved_tokens) const {
  if (!_input) return std::nullopt;
  return _ceil_micro(decimal::multiply(*_input, decimal::of_int(saved_tokens)));
}

bool CacheEconomics::worth_busting(std::int64_t, std::int64_t warm_tokens, std::int64_t rewritten_tokens) const {
  const std::optional<std::int64_t> delta = bust_delta_micro_usd(warm_tokens, rewritten_tokens);
  // An unknown price never justifies busting. Rounding up turns -0.5 into 0, so the gain must
  // reach one whole micro-USD.
  return delta && *delta < 0;
}

std::int64_t _ceil_micro(const Decimal& amount) {
  const std::optional<std::int64_t> whole = decimal::ceiling(amount);
  if (!whole) throw core::OutOfRange("amount of micro-USD beyond the 64-bit range: " + decimal::text(amount));
  return *whole;
}

}  // namespace brindlecoast::service::cache_economics
