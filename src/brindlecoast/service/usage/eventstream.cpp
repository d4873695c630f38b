/*
 * Reads and writes one binary event-stream message, using the same big-endian layout in both
 * directions. decode() settles the frame's size, its two lengths and both checksums before it
 * walks the headers, so the offsets used later stay inside the frame. The message it returns holds
 * views instead of copies, so the frame's bytes must outlive it, and header() searches those
 * views. encode() builds the fields front to back because each checksum covers the bytes already
 * written.
 */
#include "brindlecoast/service/usage/eventstream.hpp"

#include "brindlecoast/core/digest.hpp"

namespace brindlecoast::service::usage::eventstream {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::uint32_t read_u32(const char* p) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::optional<std::string_view> Message::header(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : strings) {
    // The loop runs on after a match so that a repeated name yields its last value.
    if (key == name) found = value;
  }
  return found;
}

std::optional<Message> decode(std::string_view frame) {
  if (frame.size() < kMinimum) return std::nullopt;
  const std::uint32_t total = read_u32(frame.data());
  const std::uint32_t headers_length = read_u32(frame.data() + 4);
  // The size check above makes total at least kMinimum once it equals the frame's size, so the
  // subtraction cannot wrap.
  if (total != frame.size() || headers_length > total - kMinimum) return std::nullopt;
  if (read_u32(frame.data() + 8) != core::crc32(frame.substr(0, 8))) return std::nullopt;
  if (read_u32(frame.data() + total - 4) != core::crc32(frame.substr(0, total - 4))) return std::nullopt;

  Message m;
  std::string_view headers = frame.substr(kPrelude, headers_length);
  while (!headers.empty()) {
    const std::size_t name_length = static_cast<unsigned char>(headers[0]);
    // One length byte, the name and one type byte must be present before the type is read.
    if (headers.size() < 1 + name_length + 1) return std::nullopt;
    const std::string_view name = headers.substr(1, name_length);
    const unsigned type = static_cast<unsigned char>(headers[1 + name_length]);
    headers.remove_prefix(2 + name_length);
    std::size_t size = 0;
    switch (type) {
      case 0:
      case 1:
        size = 0;
        break;
      case 2:
        size = 1;
        break;
      case 3:
        size = 2;
        break;
      case 4:
        size = 4;
        break;
      case 5:
      case 8:
        size = 8;
        break;
      case 9:
        size = 16;
        break;
      case 6:
      case 7: {
        if (headers.size() < 2) return std::nullopt;
        const std::size_t length =
            (std::size_t{static_cast<unsigned char>(headers[0])} << 8) | static_cast<unsigned char>(headers[1]);
        headers.remove_prefix(2);
        if (headers.size() < length) return std::nullopt;
        if (type == 7) m.strings.emplace_back(name, headers.substr(0, length));
        headers.remove_prefix(length);
        // The value is already removed here, so the fixed-size step after the switch must be
        // skipped.
        continue;
      }
      default:
        return std::nullopt;
    }
    if (headers.size() < size) return std::nullopt;
    headers.remove_prefix(size);
  }
  // With total 30 and headers_length 10, the payload is the 4 bytes from offset 22, and the last 4
  // bytes are the message CRC.
  m.payload = frame.substr(kPrelude + headers_length, total - headers_length - kMinimum);
  return m;
}

std::string encode(const std::vector<std::pair<std::string, std::string>>& string_headers, std::string_view payload) {
  std::string headers;
  for (const auto& [name, value] : string_headers) {
    headers.push_back(static_cast<char>(name.size()));
    headers += name;
    headers.push_back(7);
    headers.push_back(static_cast<char>((value.size() >> 8) & 0xFF));
    headers.push_back(static_cast<char>(value.size() & 0xFF));
    headers += value;
  }
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(headers.size() + payload.size() + kMinimum));
  put_u32(out, static_cast<std::uint32_t>(headers.size()));
  // At this point `out` holds just the two lengths, the 8 bytes this checksum covers.
  put_u32(out, core::crc32(out));
  out += headers;
  out += payload;
  put_u32(out, core::crc32(out));
  return out;
}

}  // namespace brindlecoast::service::usage::eventstream
