#pragma once
// A provider's prompt cache over successive requests, as the fake provider
// bills it and the savings benchmark prices it: a request reads from the
// cache its system, tools and instructions and its leading history items
// when they are byte-equal to the previous request's, and writes the rest.
// A changed `thinking` setting leaves the history out of the read (the
// provider keys its cached messages by it); a changed system or tools reads
// nothing. Cache breakpoints ("cache_control") are markers, not content: an
// Anthropic client moves them every turn, so they are left out of the
// comparison (and still counted in the tokens). Tokens are four bytes of
// wire text each.
//
// Header-only: the benchmarks use it in builds without the test support
// libraries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace test_support {

struct CacheBill {
  std::int64_t read = 0;     // tokens read from the cache
  std::int64_t written = 0;  // tokens written to it
  std::size_t messages = 0;  // leading history items read from the cache
};

class PromptCache {
 public:
  static std::int64_t tokens(const std::string& wire) { return static_cast<std::int64_t>(wire.size() / 4); }

  // The history member of a body: "input" for a Responses request, else
  // "messages".
  static std::string_view history_of(const brindlecoast::core::Json& body) {
    return body.is_object() && body.find("input") && !body.find("messages") ? "input" : "messages";
  }

  // Bills `body` against the previous request and makes it the previous one.
  CacheBill bill(const brindlecoast::core::Json& body) { return bill(body, history_of(body)); }
  CacheBill bill(const brindlecoast::core::Json& body, std::string_view history) {
    Seen now = seen(body, history);
    CacheBill out;
    const bool beside_read = any_ && now.beside == last_.beside;
    (beside_read ? out.read : out.written) += now.beside_tokens;
    std::size_t same = 0;
    if (beside_read && now.thinking == last_.thinking) {
      while (same < now.compared.size() && same < last_.compared.size() && now.compared[same] == last_.compared[same]) {
        ++same;
      }
    }
    for (std::size_t i = 0; i < now.messages.size(); ++i) (i < same ? out.read : out.written) += tokens(now.messages[i]);
    out.messages = same;
    last_ = std::move(now);
    any_ = true;
    return out;
  }

  // The previous request's history items lead `body`'s byte for byte, but
  // for their cache breakpoints.
  bool kept_prefix(const brindlecoast::core::Json& body, std::string_view history) const {
    const brindlecoast::core::Json* items = body.is_object() ? body.find(std::string(history)) : nullptr;
    if (!items || !items->is_array()) return last_.compared.empty();
    const auto& array = items->as_array();
    if (array.size() < last_.compared.size()) return false;
    for (std::size_t i = 0; i < last_.compared.size(); ++i) {
      if (unmarked(array[i], brindlecoast::core::dumps(array[i])) != last_.compared[i]) return false;
    }
    return true;
  }

 private:
  struct Seen {
    std::string beside;  // compared
    std::int64_t beside_tokens = 0;
    std::string thinking;
    std::vector<std::string> messages;  // as sent
    std::vector<std::string> compared;  // without breakpoints
  };

  // `value`'s wire form `wire` without its cache breakpoints.
  static std::string unmarked(const brindlecoast::core::Json& value, const std::string& wire) {
    if (wire.find("\"cache_control\"") == std::string::npos) return wire;
    brindlecoast::core::Json copy = value;
    strip(copy);
    return brindlecoast::core::dumps(copy);
  }
  static void strip(brindlecoast::core::Json& value) {
    if (value.is_object()) {
      value.as_object().erase("cache_control");
      for (auto& [key, member] : value.as_object()) strip(member);
    } else if (value.is_array()) {
      for (auto& item : value.as_array()) strip(item);
    }
  }

  static Seen seen(const brindlecoast::core::Json& body, std::string_view history) {
    Seen out;
    if (!body.is_object()) return out;
    for (const auto& [key, value] : body.as_object()) {
      if (key == history) {
        if (!value.is_array()) continue;
        for (const auto& item : value.as_array()) {
          out.messages.push_back(brindlecoast::core::dumps(item));
          out.compared.push_back(unmarked(item, out.messages.back()));
        }
      } else if (key == "system" || key == "tools" || key == "instructions") {
        const std::string wire = brindlecoast::core::dumps(value);
        out.beside_tokens += tokens(wire);
        out.beside += key;
        out.beside += unmarked(value, wire);
      } else if (key == "thinking") {
        out.thinking = brindlecoast::core::dumps(value);
      }
    }
    return out;
  }

  Seen last_;
  bool any_ = false;
};

}  // namespace test_support
