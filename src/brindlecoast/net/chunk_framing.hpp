#pragma once
// The framing of HTTP/1.1 chunked bodies, for the kit's gathered writes:
// a chunk's size line formed in place, and the texts that follow a chunk.

#include <array>
#include <cstddef>
#include <string_view>

namespace brindlecoast::net::detail {

// After a chunk's data; after the last one, with the terminating chunk; the
// terminating chunk alone.
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kChunkEndThenLast = "\r\n0\r\n\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// A chunk's size line ("1a2b\r\n"), valid until the next call of of().
class ChunkSizeLine {
 public:
  std::string_view of(std::size_t size) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t at = line_.size();
    line_[--at] = '\n';
    line_[--at] = '\r';
    do {
      line_[--at] = kHex[size & 0xF];
      size >>= 4;
    } while (size != 0);
    return std::string_view(line_.data() + at, line_.size() - at);
  }

 private:
  std::array<char, 2 * sizeof(std::size_t) + 2> line_{};
};

}  // namespace brindlecoast::net::detail
