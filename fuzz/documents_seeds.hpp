#pragma once
// Large inputs from small seeds, for the document readers' fuzz targets. A
// seed of the form
//
//   expand:<count>:<unit>:<count>:<unit>...:<check>
//
// (each unit in hexadecimal, <check> the FNV-1a hash of everything before
// it in hexadecimal) stands for each unit repeated its count of times, one
// after the other, at most `cap` bytes. Any other input is itself. The check
// makes a mutated seed almost never expand, and a seed that comes back
// unchanged (a mutation can leave it as it was) is not expanded twice in one
// process: a corpus of megabyte cases runs each of them once instead of with
// every mutation.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/text.hpp"

namespace fuzz {

namespace core = brindlecoast::core;

namespace detail {

inline std::optional<std::string> unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (char c : hex.substr(i, 2)) {
      v *= 16;
      if (c >= '0' && c <= '9') v += c - '0';
      else if (c >= 'a' && c <= 'f') v += c - 'a' + 10;
      else return std::nullopt;
    }
    out += static_cast<char>(v);
  }
  return out;
}

inline std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

}  // namespace detail

// The input the fuzz target reads, or nothing for a large seed already run.
inline std::optional<std::string> expanded(std::string_view bytes, std::size_t cap) {
  constexpr std::string_view kTag = "expand:";
  if (bytes.substr(0, kTag.size()) != kTag) return std::string(bytes);
  const std::size_t last = bytes.rfind(':');
  const std::uint64_t hash = detail::fnv1a(bytes.substr(0, last));
  char check[17];
  std::snprintf(check, sizeof check, "%016llx", static_cast<unsigned long long>(hash));
  if (bytes.substr(last + 1) != check) return std::string(bytes);
  // A few seeds per target; the ring only has to outlast one corpus.
  static std::uint64_t seen[32] = {};
  static std::size_t next = 0;
  for (const std::uint64_t h : seen) {
    if (h == hash) return std::nullopt;
  }
  seen[next++ % 32] = hash;
  std::string out;
  std::string_view rest = bytes.substr(kTag.size(), last - kTag.size());
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::string(bytes);
    std::size_t count = 0;
    for (char c : rest.substr(0, colon)) {
      if (c < '0' || c > '9' || count > cap) return std::string(bytes);
      count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    rest.remove_prefix(colon + 1);
    const std::size_t end = std::min(rest.find(':'), rest.size());
    const auto unit = detail::unhex(rest.substr(0, end));
    if (!unit) return std::string(bytes);
    rest.remove_prefix(std::min(rest.size(), end + 1));
    while (count-- > 0 && out.size() + unit->size() <= cap) out += *unit;
  }
  return out;
}

// The expanded input as a text, when it is one (and was not run before).
inline std::optional<std::string> expanded_text(std::string_view bytes, std::size_t cap) {
  const auto input = expanded(bytes, cap);
  if (!input) return std::nullopt;
  return core::text::decode_utf8(*input);
}

}  // namespace fuzz
