#pragma once
// The requests of one conversation priced as a provider's prompt cache bills
// them (the fake provider's rule, support/fake_provider/prompt_cache.hpp), by
// CacheEconomics: what the compaction savings runs count per side, client
// and forwarded.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/cache_economics.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "support/fake_provider/prompt_cache.hpp"

namespace brindlecoast::bench {

struct PricedRun {
  std::int64_t tokens = 0;  // the compactor's estimate, summed
  service::usage::decimal::Decimal cost;
  test_support::PromptCache cache;

  void add(const core::Json& body, std::string_view history, const service::cache_economics::CacheEconomics& prices) {
    tokens += service::compaction::_est(body);
    price(cache.bill(body, history), prices);
  }

  // Adds what the provider billed for one request to the cost.
  void price(const test_support::CacheBill& bill, const service::cache_economics::CacheEconomics& prices) {
    namespace decimal = service::usage::decimal;
    cost = decimal::add(cost, decimal::multiply(*prices.read_rate(), decimal::of_int(bill.read)));
    cost = decimal::add(cost, decimal::multiply(*prices.write_rate(), decimal::of_int(bill.written)));
  }

  // The cost in USD, rounded up to whole micro-USD, with two decimals.
  std::string usd() const {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(service::cache_economics::_ceil_micro(cost)) / 1e6);
    return text;
  }
};

// A compaction store that keeps every text it is given.
inline service::compaction::Store keep_every_text() {
  return [](const service::compaction::Table& table) {
    std::vector<std::string> kept;
    for (const auto& row : table) kept.push_back(row.first);
    return kept;
  };
}

}  // namespace brindlecoast::bench
