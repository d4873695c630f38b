#pragma once
// The table of mergeable tokens, token bytes to rank.
//
// Lookups are the hot path of encoding, and the table must be ready the
// moment a program starts. Both needs shape it: a minimal-probe perfect hash
// (hash and displace: a small array of displacements, one per bucket of about
// four tokens, sends every token to a slot of its own), laid out as one flat
// image. The build writes the bundled vocabulary's image into the executable,
// and a program uses it where it lies (view()), after checking its CRC-32.
//
// Image layout (native byte order; every section starts on 64 bytes):
//   header        64 bytes: "PLMRANKS", format, token, slot and bucket
//                 counts, hash seed, longest token, tail bytes, highest
//                 rank plus one
//   source        64 bytes: the SHA-256 (hex) of the ranks file it came from
//   slots         16 bytes each: the token's first eight bytes (zero-padded),
//                 its rank, its length (low 8 bits) and the offset of its
//                 bytes past the eighth in `tails` (high 24 bits); length 0
//                 marks a free slot
//   byte ranks    256 x 4 bytes
//   pair ranks    65536 x 4 bytes: the two-byte tokens
//   displacements 2 bytes per bucket
//   tails         the bytes past the eighth of the longer tokens
//   checksum      4 bytes: zlib's CRC-32 of everything before it

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlecoast::service::tokenizer {

using Rank = std::uint32_t;

class RankTable {
 public:
  static constexpr Rank kNone = UINT32_MAX;

  // A token listed twice keeps its last rank. Throws InvalidValue when two
  // tokens share a rank, a token is empty or longer than 255 bytes, the
  // bytes past the eighth of all tokens add up to 16 MiB or more, a rank is
  // kNone, or a byte value has no token of its own (then some texts could
  // not be encoded). `source_sha256` is recorded in the image as it is.
  explicit RankTable(const std::vector<std::pair<std::string, Rank>>& ranks, std::string_view source_sha256 = {});

  // The table of an image that image() of an earlier table gave, used in
  // place (the bytes must outlive the table). Nothing when the bytes are not
  // such an image: another format, sizes that do not add up, or a checksum
  // that does not match.
  static std::optional<RankTable> view(std::string_view image);

  RankTable(RankTable&&) noexcept = default;
  RankTable& operator=(RankTable&&) noexcept = default;
  RankTable(const RankTable&) = delete;
  RankTable& operator=(const RankTable&) = delete;

  std::string_view image() const noexcept { return image_; }
  // The SHA-256 recorded by the constructor (empty when none was given).
  std::string_view source_sha256() const noexcept;

  Rank find(std::string_view bytes) const noexcept;
  Rank byte_rank(unsigned char b) const noexcept { return bytes_[b]; }
  // Rank of the two-byte token a b, kNone when there is none.
  Rank pair_rank(unsigned char a, unsigned char b) const noexcept { return pairs_[(unsigned{a} << 8) | b]; }
  // Whether a b is a token, from a bit table small enough for the core's
  // nearest cache.
  bool pair_is_token(unsigned char a, unsigned char b) const noexcept {
    const unsigned i = (unsigned{a} << 8) | b;
    return (pair_bits_[i >> 6] >> (i & 63)) & 1u;
  }
  std::size_t size() const noexcept { return count_; }
  std::size_t max_token_length() const noexcept { return max_len_; }
  // One more than the highest rank.
  std::uint64_t rank_limit() const noexcept { return rank_limit_; }

 private:
  struct Slot {
    std::uint64_t head;
    Rank rank;
    std::uint32_t where;
    std::uint32_t len() const noexcept { return where & 0xFFu; }
    std::uint32_t offset() const noexcept { return where >> 8; }
  };
  static_assert(sizeof(Slot) == 16);

  RankTable() = default;
  // Points the sections into image_; false when the sizes do not add up.
  bool attach();
  std::size_t slot_of(std::uint64_t hash) const noexcept;

  std::unique_ptr<std::uint64_t[]> owned_;
  std::string_view image_;
  const Slot* slots_ = nullptr;
  const Rank* bytes_ = nullptr;
  const Rank* pairs_ = nullptr;
  const std::uint16_t* displacements_ = nullptr;
  const char* tails_ = nullptr;
  std::size_t tail_bytes_ = 0;
  std::uint64_t seed_ = 0;
  std::uint64_t slot_count_ = 0;
  std::uint64_t bucket_count_ = 0;
  std::size_t count_ = 0;
  std::size_t max_len_ = 0;
  std::uint64_t rank_limit_ = 0;
  std::array<std::uint64_t, 1024> pair_bits_{};
};

}  // namespace brindlecoast::service::tokenizer
