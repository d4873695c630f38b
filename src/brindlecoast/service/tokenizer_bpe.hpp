#pragma once
// The byte-pair-encoding core: the table of mergeable tokens and the merge of
// one piece by lowest rank.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlecoast::service::tokenizer {

using Rank = std::uint32_t;

// Token bytes to rank. Lookups are the hot path of encoding: an open
// addressing table whose slots hold the first eight bytes of their token, so
// that most probes never leave the slot array.
class RankTable {
 public:
  static constexpr Rank kNone = UINT32_MAX;

  // A token listed twice keeps its last rank. Throws InvalidValue when two
  // tokens share a rank, a token is empty or longer than 255 bytes, the
  // tokens add up to 16 MiB or more, a rank is kNone, or a byte value has no
  // token of its own (then some texts could not be encoded).
  explicit RankTable(const std::vector<std::pair<std::string, Rank>>& ranks);

  Rank find(std::string_view bytes) const noexcept;
  Rank byte_rank(unsigned char b) const noexcept { return bytes_[b]; }
  // Rank of the two-byte token a b, kNone when there is none.
  Rank pair_rank(unsigned char a, unsigned char b) const noexcept { return pairs_[(unsigned{a} << 8) | b]; }
  std::size_t size() const noexcept { return count_; }
  std::size_t max_token_length() const noexcept { return max_len_; }

 private:
  struct Slot {
    std::uint64_t head = 0;  // first eight bytes, zero-padded
    Rank rank = kNone;
    // Length (low 8 bits, 0 for an empty slot) and offset of the whole token
    // in arena_ (high 24 bits): sixteen bytes per slot keep more of the
    // table in cache.
    std::uint32_t where = 0;
    std::uint32_t len() const noexcept { return where & 0xFFu; }
    std::uint32_t offset() const noexcept { return where >> 8; }
  };
  static std::uint64_t hash(std::string_view bytes, std::uint64_t head) noexcept;
  void insert(std::string_view bytes, Rank rank);

  std::vector<Slot> slots_;
  std::uint64_t mask_ = 0;
  std::string arena_;
  std::size_t count_ = 0;
  std::size_t max_len_ = 0;
  std::vector<Rank> bytes_;
  std::vector<Rank> pairs_;
};

// The tokens of one pre-tokenized piece, in order: a piece that is itself a
// token is that token; otherwise adjacent parts merge, lowest rank first and
// leftmost among equals, until no adjacent pair forms a token. Long pieces
// merge through a heap, so a piece of n bytes costs O(n log n).
void encode_piece(const RankTable& table, std::string_view piece, std::vector<Rank>& out);
std::size_t count_piece(const RankTable& table, std::string_view piece);

}  // namespace brindlecoast::service::tokenizer
