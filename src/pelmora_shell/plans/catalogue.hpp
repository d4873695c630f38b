#pragma once
// The product catalogue and the ledger's money helpers: what each plan and
// the pay-as-you-go purchase cost and give, prices per currency, billable
// tokens, upgrade proration and the reading of amounts as whole numbers.
// It belongs to the plans module, in a target of its own with only core
// below it, so that the savings benchmark prices a plan the way the ledger
// charges it without linking the ledger.
//
// Amounts and token counts arrive as JSON values (a meter payload, a provider
// event, a command line) and are read as whole numbers the way the payment
// code always has: a fraction is cut toward zero (2.9 is 2), a decimal string
// counts ("12" is 12), and NaN, infinity, non-numeric text and anything that
// does not fit 64 bits is refused with core::InvalidValue before any write.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "brindlecoast/core/json.hpp"

namespace pelmora_shell::plans {

namespace core = brindlecoast::core;

struct Product {
  std::string_view key;
  std::string_view name;
  std::int64_t cents;  // monthly price in US cents
  std::int64_t paise;  // monthly price in Indian paise
  std::int64_t tokens;  // monthly allowance, or the tokens of one purchase
};

inline constexpr std::array<Product, 3> PLANS{{{"plus", "Plus", 500, 49900, 25000000},
                                               {"pro", "Pro", 1000, 99900, 75000000},
                                               {"max", "Max", 2000, 199900, 250000000}}};
inline constexpr Product PAYG{"payg", "Pay as you go", 500, 49900, 20000000};
inline constexpr std::array<Product, 4> PRODUCTS{{PLANS[0], PLANS[1], PLANS[2], PAYG}};
inline constexpr std::array<std::string_view, 2> CURRENCIES{"USD", "INR"};
// Tells an upgrade from a downgrade; pay-as-you-go has no rank.
inline constexpr std::array<std::pair<std::string_view, int>, 3> RANK{{{"plus", 1}, {"pro", 2}, {"max", 3}}};

// The product of that key, or null.
const Product* find_product(std::string_view key) noexcept;
// The plan's rank, or nothing (pay-as-you-go, unknown keys).
std::optional<int> rank(std::string_view key) noexcept;

// The product's price in the currency's minor unit: paise for exactly "INR",
// cents otherwise. core::MissingKey for a key outside PRODUCTS.
std::int64_t price(std::string_view product, std::string_view currency);

// The new input tokens of one meter window: input_tokens less cached_tokens,
// never below 0, each counter counting only as a positive integer (a bool,
// a fraction, text or a count beyond 64 bits counts 0).
std::int64_t billable(const core::Json& meter);

// What an upgrade refunds of the old plan's last payment: the unrefunded
// amount times the smaller of the unused share of the paid month by time and
// by tokens (at most 1), floored. The shares are taken as exact fractions of
// the stored values, so 100 x 7,250,000/25,000,000 gives 29, not 28.
std::int64_t proration(const core::Json& row, const core::Json& payment, double now);

// Reads a value as a whole number the way the ledger reads amounts (see above).
std::int64_t whole(const core::Json& value);

}  // namespace pelmora_shell::plans
