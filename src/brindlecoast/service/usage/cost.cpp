// The price of one upstream call in micro-USD.

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/service/usage.hpp"
#include "brindlecoast/service/usage/decimal.hpp"

namespace brindlecoast::service::usage {

using core::Json;

namespace {

// Keys are views into the price vector's member names, and find() hands out pointers into items.
// So the vector must outlive this struct, and items must be complete before the first lookup,
// since growth could move the rates.
struct Rates {
  std::vector<std::pair<std::string_view, decimal::Decimal>> items;
  const decimal::Decimal* find(std::string_view name) const {
    for (const auto& [key, rate] : items) {
      if (key == name) return &rate;
    }
    return nullptr;
  }
};

std::optional<std::int64_t> price(const Usage& u, const core::JsonObject& vector) {
  // A usage built by a caller may break what normalized() guarantees.
  for (const std::int64_t n : {u.input, u.cached_input, u.cache_write, u.output, u.cache_write_5m.value_or(0),
                               u.cache_write_1h.value_or(0)}) {
    if (n < 0) return std::nullopt;
  }
  Rates rates;
  rates.items.reserve(vector.size());
  for (const auto& [name, value] : vector) {
    std::optional<decimal::Decimal> rate = decimal::of_json(value);
    // The sign is refused only on a non-zero rate, so a rate written "-0" passes and prices as
    // zero.
    if (!rate || (rate->negative && !rate->zero())) return std::nullopt;
    rates.items.emplace_back(name, std::move(*rate));
  }
  std::vector<decimal::Term> terms;
  terms.reserve(5);
  // Queues count times rate and reports whether the rate exists. A zero count is still queued;
  // ceil_sum() skips it.
  const auto need = [&](std::string_view name, std::int64_t n) {
    const decimal::Decimal* rate = rates.find(name);
    if (rate) terms.push_back({n, rate});
    return rate != nullptr;
  };
  // The plain input is what remains after both cache parts: input 1000, cached 600 and written 300
  // leave 100. An underflow or a negative remainder counts as 0.
  std::optional<std::int64_t> uncached = core::arith::sub(u.input, u.cached_input);
  if (uncached) uncached = core::arith::sub(*uncached, u.cache_write);
  const std::int64_t ordinary = uncached && *uncached >= 0 ? *uncached : 0;
  // These two rates are required even for zero tokens, while the cache rates below are required
  // only when their count is non-zero.
  if (!need("input", ordinary) || !need("output", u.output)) return std::nullopt;
  if (u.cached_input != 0 && !need("cached_input", u.cached_input)) return std::nullopt;
  if (u.cache_write != 0) {
    // With a lifetime split the two parts replace the cache_write total, so that rate may be
    // missing. Half a split gives no cost.
    if (u.cache_write_5m) {
      if (!u.cache_write_1h) return std::nullopt;
      if (*u.cache_write_5m != 0 && !need("cache_write_5m", *u.cache_write_5m)) return std::nullopt;
      if (*u.cache_write_1h != 0 && !need("cache_write_1h", *u.cache_write_1h)) return std::nullopt;
    } else if (!need("cache_write", u.cache_write)) {
      return std::nullopt;
    }
  }
  // Dollars per million tokens times tokens is already micro-USD, so no scaling is needed: 1000
  // tokens at 2.5 cost 2500.
  return decimal::ceil_sum(terms);
}

}  // namespace

std::optional<std::string> dearest_input_rate(const core::JsonObject& prices) {
  // Starting from zero also means that a negative rate can never win.
  decimal::Decimal dearest;  // zero: a missing rate
  for (std::string_view name : {"input", "cached_input", "cache_write", "cache_write_5m", "cache_write_1h"}) {
    const Json* value = prices.find(name);
    if (!value) continue;
    std::optional<decimal::Decimal> rate = decimal::of_json(*value);
    if (!rate) return std::nullopt;
    if (decimal::compare(*rate, dearest) > 0) dearest = std::move(*rate);
  }
  return decimal::text(dearest);
}

std::optional<std::int64_t> cost(const std::optional<Usage>& usage, const Json* prices) noexcept {
  if (!usage || !prices || !prices->is_object() || prices->size() == 0) return std::nullopt;
  try {
    return price(*usage, prices->as_object());
  } catch (...) {
    // Only allocation can fail here; an unknown cost is the safe answer.
    return std::nullopt;
  }
}

}  // namespace brindlecoast::service::usage
