#pragma once
// Prompt-cache economics: the price of busting a provider's warm prompt
// prefix, and where that prefix most likely ends. A client in cache mode without a durable session has only the
// provider's own count of cached tokens from its last turn to go by; every
// message before the boundary is left untouched, so the cached prefix goes
// out byte for byte as before.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/usage/decimal.hpp"

namespace brindlecoast::service::cache_economics {

using Decimal = usage::decimal::Decimal;

// The price of a cache bust against reading the warm prefix unchanged, in
// micro-USD. Rates are micro-USD per token (the same number as USD per
// million tokens), exact decimals read through their text; every amount is
// rounded toward positive infinity, so a cost is never understated.
class CacheEconomics {
 public:
  // `prices`: the usage cost model's mapping ("input", "cached_input",
  // "cache_write", "cache_write_5m"; others are ignored); an entry that is
  // not a decimal number, not finite or negative is dropped. `tuning`: the
  // gates cache_read_multiplier and cache_write_multiplier, the fallbacks of
  // missing cache rates; absent or empty, the conservative defaults. A
  // tuning without either gate fails with MissingKey, one whose value is not
  // a decimal number with InvalidValue.
  explicit CacheEconomics(const core::JsonObject* prices, const core::JsonObject* tuning = nullptr);

  // All three rates are present, i.e. a valid input rate was given.
  bool known() const noexcept { return _input && _read && _write; }
  // Writing `rewritten_tokens` in place of reading `warm_tokens`: positive
  // when the bust costs more this turn. Nothing while not known.
  std::optional<std::int64_t> bust_delta_micro_usd(std::int64_t warm_tokens, std::int64_t rewritten_tokens) const;
  // What dropping `saved_tokens` of uncached input saves; nothing without
  // an input rate.
  std::optional<std::int64_t> input_saving_micro_usd(std::int64_t saved_tokens) const;
  // The bust pays this turn: the delta is known and below zero. The saving
  // on a warm span is the read cost that the delta already counts, so
  // `saved_tokens` does not enter it.
  bool worth_busting(std::int64_t saved_tokens, std::int64_t warm_tokens, std::int64_t rewritten_tokens) const;

  const std::optional<Decimal>& input_rate() const noexcept { return _input; }
  const std::optional<Decimal>& read_rate() const noexcept { return _read; }
  const std::optional<Decimal>& write_rate() const noexcept { return _write; }

 private:
  std::optional<Decimal> _input;
  std::optional<Decimal> _read;
  std::optional<Decimal> _write;
};

// `amount` rounded up to a whole number of micro-USD: 2.1 gives 3, -2.9
// gives -2. Fails with OutOfRange beyond the 64-bit range.
std::int64_t _ceil_micro(const Decimal& amount);

// The number of leading messages to freeze. `cached_tokens` is the
// provider's count for the whole prompt; `prefix_tokens`, what of it the
// blocks beside the messages (system, instructions, tools) take, comes off
// first, and `guard_fraction` keeps the boundary inside the warm zone. Walks
// the messages adding `count_tokens` of each (negative counts add nothing)
// and returns the position after the message at which the total reaches the
// target; every message when it never does; 0 when nothing is cached or the
// target is not positive.
std::size_t freeze_boundary(std::span<const core::Json> messages, std::int64_t cached_tokens,
                            const std::function<std::int64_t(const core::Json&)>& count_tokens,
                            double guard_fraction = 0.9, std::int64_t prefix_tokens = 0);

}  // namespace brindlecoast::service::cache_economics
