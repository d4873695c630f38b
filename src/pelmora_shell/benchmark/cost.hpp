#pragma once
// What every arm of the savings replay shares to price a request the way the
// provider bills input under prompt caching: what part of a message is billed
// as text, the message sizes with their per-session memos, the first message
// two requests differ at, and the rule that turns one arm's sent messages into
// cache reads, cache writes, weighted tokens and dollars.
//
// Money is double-precision dollars: these are estimates for a report, never
// amounts anyone is charged.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/benchmark.hpp"

namespace pelmora_shell::benchmark {

using Message = std::shared_ptr<const brindlecoast::core::Json>;
using Messages = std::vector<Message>;

// Content-block types billed per item by the provider, not as text.
inline constexpr std::string_view _IMAGE_TYPES[] = {"input_image", "image", "image_url", "input_audio", "audio"};

// The value as its text is billed: image and audio blocks left out of lists
// (null where one is a member's value), "encrypted_content" and "image_url"
// members dropped, data URLs of images and audio emptied.
brindlecoast::core::Json billable(const brindlecoast::core::Json& value);

// The canonical wire text every size and comparison is defined by: stored
// member order, no blanks, non-ASCII as itself, exact numbers as their
// lexemes; a non-finite number fails.
std::string _dumps(const brindlecoast::core::Json& value);

// Per-arm counters: integers while only integers were added (a counter never
// added to reads as integer 0), a double once a double was.
class Counters {
 public:
  using Value = std::variant<std::int64_t, double>;
  void add(const std::string& name, std::int64_t amount);
  void add(const std::string& name, double amount);
  Value get(const std::string& name) const;
  bool empty() const { return values_.empty(); }
  brindlecoast::core::Json to_json() const;

 private:
  std::map<std::string, Value> values_;
};

// The token sizes of one session's messages. An equal text in another
// message object is tokenised once per session (the text memo holds its
// length and a 128-bit hash, never the text); the same object costs one
// lookup (the identity memo holds the message, so no other can take its
// address while the entry lives).
class Sizer {
 public:
  std::int64_t size(const Message& message);
  std::int64_t sum(const Messages& messages);
  // Drops identity entries for messages not in `live`.
  void keep_only(const std::unordered_set<const brindlecoast::core::Json*>& live);
  // How many texts were tokenised.
  std::size_t tokenised() const { return tokenised_; }
  std::size_t identities() const { return by_id_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<std::size_t, std::array<std::uint8_t, 16>>& key) const noexcept;
  };
  std::unordered_map<std::pair<std::size_t, std::array<std::uint8_t, 16>>, std::int64_t, KeyHash> memo_;
  std::unordered_map<const brindlecoast::core::Json*, std::pair<Message, std::int64_t>> by_id_;
  std::size_t tokenised_ = 0;
};

// The first index at which `before` and `after` hold neither the same object
// nor the same wire text; the shorter length when none does.
std::size_t first_change(const Messages& before, const Messages& after);

// What every arm prices a recorded request with.
struct RequestTerms {
  std::int64_t overhead = 0;   // the session's tokens outside the message list
  bool cold = false;           // the provider served it cold
  std::optional<double> rate;  // dollars per million input tokens; nothing: unpriced
  double write = 1.0;          // weight of a cache-written token
};

// Served cold: less than half of a non-zero total came from the cache.
bool is_cold(const Recorded& request);

// The cache reads and writes of `sent` (sized `sizes`) after the arm's
// previous list `prev` (nothing before its first request). When the request
// is warm and has a `prev`, the first change between the two lists is
// stored in `change` (when given), so a caller that needs it too does not
// compare the lists again.
struct Cost {
  std::int64_t read = 0;
  std::int64_t written = 0;
};
Cost cache_cost(const Messages& sent, const std::vector<std::int64_t>& sizes, const Messages* prev,
                const RequestTerms& terms, std::size_t* change = nullptr);

// Adds `cost` to the arm's "_read", "_written", "_weighted" and "_usd" (or
// "_unpriced" without a rate) counters.
void charge(Counters& counters, std::string_view arm, const Cost& cost, const RequestTerms& terms);

}  // namespace pelmora_shell::benchmark
