#pragma once
// The AWS binary event-stream message encoding (application/vnd.amazon.eventstream):
//
//   total length   u32 BE   whole message, prelude and trailing CRC included
//   headers length u32 BE
//   prelude CRC    u32 BE   CRC-32 of the first 8 bytes
//   headers        headers length bytes: name length u8, name, value type u8, value
//   payload        total - headers length - 16 bytes
//   message CRC    u32 BE   CRC-32 of everything before it
//
// Header value types: 0 true, 1 false (no value), 2 byte (1), 3 short (2),
// 4 integer (4), 5 long (8), 6 bytes and 7 string (u16 BE length, then the
// bytes), 8 timestamp (8), 9 UUID (16). Any other type is corrupt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlecoast::service::usage::eventstream {

inline constexpr std::size_t kPrelude = 12;
inline constexpr std::size_t kMinimum = 16;

struct Message {
  // The string-typed headers in message order; other types are checked and
  // skipped.
  std::vector<std::pair<std::string_view, std::string_view>> strings;
  std::string_view payload;

  // The last string header of that name, or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Big-endian u32 at `p`.
std::uint32_t read_u32(const char* p) noexcept;

// Decodes `frame`, which must be exactly one message: its total length equals
// the frame's size, both CRCs match, and the headers fill their length
// exactly. The views point into `frame`. Nothing for anything else.
std::optional<Message> decode(std::string_view frame);

// The frame of one message (for tests, fixtures and benchmarks).
std::string encode(const std::vector<std::pair<std::string, std::string>>& string_headers, std::string_view payload);

}  // namespace brindlecoast::service::usage::eventstream
