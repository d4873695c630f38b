#pragma once
// Hashing and Base64 over OpenSSL; CRC-32 over zlib.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlecoast::core {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// zlib's CRC-32 (the one of gzip and PNG), of any length.
std::uint32_t crc32(std::string_view bytes) noexcept;
// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
std::string hex_lower(std::string_view bytes);

// Standard Base64 with padding (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
// URL-safe Base64 (section 5); `pad` keeps the '=' padding.
std::string base64url_encode(std::string_view bytes, bool pad = false);
// Strict decoding: nothing when a character lies outside the alphabet or the
// padding is wrong. The URL-safe decoder accepts input with or without padding.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace brindlecoast::core
