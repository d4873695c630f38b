/*
 * Works out what a request's messages cost in tokens and in money. `billable` reduces a message to
 * the parts that count, and `Sizer` turns the text of those into a token count that it remembers.
 * `cache_cost` uses `first_change` to split these sizes into tokens read from the cache and tokens
 * written, and `charge` adds the weighted result to the counters under an arm's name. The sizes
 * given to `cache_cost` must be those of the sent messages, in the same order.
 */
#include "pelmora_shell/benchmark/cost.hpp"

#include <algorithm>
#include <cstring>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace pelmora_shell::benchmark {

namespace core = brindlecoast::core;
using core::Json;
using core::JsonArray;
using core::JsonObject;

namespace {

bool image_block(const Json& value) {
  if (!value.is_object()) return false;
  const Json* type = value.as_object().find("type");
  if (type == nullptr || !type->is_string()) return false;
  const std::string& name = type->as_string();
  return std::find(std::begin(_IMAGE_TYPES), std::end(_IMAGE_TYPES), name) != std::end(_IMAGE_TYPES);
}

}  // namespace

// Rebuilds the value recursively, leaving the input untouched. An image block vanishes from an
// array but becomes null as an object's member or at the top, and the two named keys are dropped
// at any depth.
Json billable(const Json& value) {
  if (value.is_object()) {
    if (image_block(value)) return Json();
    JsonObject out;
    out.reserve(value.as_object().size());
    for (const auto& [name, member] : value.as_object()) {
      if (name == "encrypted_content" || name == "image_url") continue;
      out.set(name, billable(member));
    }
    return Json(std::move(out));
  }
  if (value.is_array()) {
    JsonArray out;
    out.reserve(value.as_array().size());
    for (const Json& element : value.as_array()) {
      if (image_block(element)) continue;
      out.push_back(billable(element));
    }
    return Json(std::move(out));
  }
  if (value.is_string()) {
    const std::string& text = value.as_string();
    // The encoded bytes of an inline image or recording would otherwise be counted as text. Only
    // the start of the string is looked at.
    if (text.starts_with("data:image/") || text.starts_with("data:audio/")) return Json(std::string());
  }
  return value;
}

std::string _dumps(const Json& value) { return core::dumps(value); }

// A counter starts as a whole 0 and stays whole while whole amounts are added. The overload below
// turns it into a double for good: 3, then 0.5, then 2 gives 3, 3.5 and 5.5.
void Counters::add(const std::string& name, std::int64_t amount) {
  auto [it, fresh] = values_.try_emplace(name, std::int64_t{0});
  if (auto* whole = std::get_if<std::int64_t>(&it->second)) *whole += amount;
  else std::get<double>(it->second) += static_cast<double>(amount);
}

void Counters::add(const std::string& name, double amount) {
  auto [it, fresh] = values_.try_emplace(name, std::int64_t{0});
  if (auto* whole = std::get_if<std::int64_t>(&it->second)) it->second = static_cast<double>(*whole) + amount;
  else std::get<double>(it->second) += amount;
}

// An unknown name reads as a whole 0 and is not created.
Counters::Value Counters::get(const std::string& name) const {
  const auto it = values_.find(name);
  return it == values_.end() ? Value(std::int64_t{0}) : it->second;
}

Json Counters::to_json() const {
  JsonObject out;
  for (const auto& [name, value] : values_) {
    out.set(name, std::holds_alternative<std::int64_t>(value) ? Json(std::get<std::int64_t>(value))
                                                              : Json(std::get<double>(value)));
  }
  return Json(std::move(out));
}

// Digest bytes are already evenly spread, so the first few serve as the hash as they are.
std::size_t Sizer::KeyHash::operator()(const std::pair<std::size_t, std::array<std::uint8_t, 16>>& key) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, key.second.data(), sizeof h);
  return h ^ key.first;
}

// Looks up the object's address first and then its content, by text length and half of the SHA-256
// digest, so equal messages in different objects are tokenised once. The address entry keeps the
// message alive; otherwise a new object could take over the address and get the old size.
std::int64_t Sizer::size(const Message& message) {
  if (const auto it = by_id_.find(message.get()); it != by_id_.end()) return it->second.second;
  const std::string text = _dumps(billable(*message));
  const std::array<std::uint8_t, 32> digest = core::sha256(text);
  std::pair<std::size_t, std::array<std::uint8_t, 16>> key{text.size(), {}};
  std::copy_n(digest.begin(), 16, key.second.begin());
  auto [slot, fresh] = memo_.try_emplace(key, 0);
  if (fresh) {
    slot->second = static_cast<std::int64_t>(brindlecoast::standalone::codec::tokens(text));
    ++tokenised_;
  }
  by_id_.emplace(message.get(), std::make_pair(message, slot->second));
  return slot->second;
}

std::int64_t Sizer::sum(const Messages& messages) {
  std::int64_t total = 0;
  for (const Message& message : messages) total += size(message);
  return total;
}

// Releases the messages that are no longer live. The sizes by content stay, so the same text
// coming back is not tokenised again.
void Sizer::keep_only(const std::unordered_set<const Json*>& live) {
  std::erase_if(by_id_, [&](const auto& entry) { return !live.contains(entry.first); });
}

// Shared objects are equal without being dumped; others are compared by their text. [a, b] against
// [a, x] gives 1, and against [a, b, c] gives 2, the length of the shorter list.
std::size_t first_change(const Messages& before, const Messages& after) {
  const std::size_t n = std::min(before.size(), after.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (before[i] == after[i]) continue;
    if (_dumps(*before[i]) != _dumps(*after[i])) return i;
  }
  return n;
}

// Less than half read from the cache: of 1000 tokens, 499 is cold and 500 is not. A request
// without a total is not cold.
bool is_cold(const Recorded& request) {
  return request.total > 0 && static_cast<double>(request.read) < 0.5 * static_cast<double>(request.total);
}

// With overhead 100, sizes 50, 30 and 20 and a first change at index 2, 180 tokens are read and 20
// written. A cold or first request writes all 200 and leaves `change` untouched.
Cost cache_cost(const Messages& sent, const std::vector<std::int64_t>& sizes, const Messages* prev,
                const RequestTerms& terms, std::size_t* change) {
  Cost cost;
  std::int64_t all = 0;
  for (std::int64_t size : sizes) all += size;
  if (terms.cold || prev == nullptr) {
    cost.written = terms.overhead + all;
    return cost;
  }
  const std::size_t cut = first_change(*prev, sent);
  if (change != nullptr) *change = cut;
  std::int64_t before = 0;
  for (std::size_t i = 0; i < cut && i < sizes.size(); ++i) before += sizes[i];
  cost.read = terms.overhead + before;
  cost.written = all - before;
  return cost;
}

void charge(Counters& counters, std::string_view arm, const Cost& cost, const RequestTerms& terms) {
  const std::string name(arm);
  // In this order of operations, never fused, so that figures agree to the
  // last bit wherever they are computed.
  const double weighted = static_cast<double>(cost.read) * READ + static_cast<double>(cost.written) * terms.write;
  counters.add(name + "_read", cost.read);
  counters.add(name + "_written", cost.written);
  counters.add(name + "_weighted", weighted);
  // The rate is per million weighted tokens, so 2,000,000 at a rate of 3 adds 6. Without a rate
  // the plain tokens are counted as unpriced, which keeps them from passing as free.
  if (terms.rate) {
    counters.add(name + "_usd", weighted * *terms.rate / 1'000'000);
  } else {
    counters.add(name + "_unpriced", cost.read + cost.written);
  }
}

}  // namespace pelmora_shell::benchmark
