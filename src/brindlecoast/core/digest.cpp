#include "brindlecoast/core/digest.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::core {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each byte in an alphabet, -1 outside it.
struct DecodeTable {
  signed char value[256];
  explicit constexpr DecodeTable(const char* alphabet) : value() {
    for (auto& v : value) v = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
};

constexpr DecodeTable kStandardTable(kStandard);
constexpr DecodeTable kUrlSafeTable(kUrlSafe);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes `text`. With `padding_required` the length must be a multiple of
// four, padded with '='; otherwise the padding may be left out, but when it is
// present it must be complete. Unused low bits of the last character are
// ignored, as most decoders do.
std::optional<std::string> decode(std::string_view text, const DecodeTable& table, bool padding_required) {
  std::size_t data_len = text.size();
  std::size_t pad = 0;
  while (data_len > 0 && text[data_len - 1] == '=' && pad < 2) {
    --data_len;
    ++pad;
  }
  if (pad > 0 || padding_required) {
    if (text.size() % 4 != 0) return std::nullopt;
  }
  // One leftover character cannot carry a whole byte.
  if (data_len % 4 == 1) return std::nullopt;
  if (pad > 0 && (data_len % 4) + pad != 4) return std::nullopt;

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    signed char v = table.value[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

namespace {

// The implementation fetched once: with EVP_sha256() alone every digest
// looks its implementation up again under the library's lock, which costs
// more than hashing a short text.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr) != 1 || len != out.size()) {
    throw RuntimeFailure("SHA-256 computation failed");
  }
  return out;
}

std::uint32_t crc32(std::string_view bytes) noexcept {
  return static_cast<std::uint32_t>(::crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) {
  auto digest = sha256(bytes);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::string_view bytes, bool pad) { return encode(bytes, kUrlSafe, pad); }

std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStandardTable, true); }

std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlSafeTable, false); }

}  // namespace brindlecoast::core
