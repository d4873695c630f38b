/*
 * Splits a piece of text into token ranks by byte-pair merging, and builds the hash table that the
 * merges look their ranks up in. Encoding and counting share one merge and differ only in what
 * they do with an emitted rank, so a piece's count equals the number of ranks its encoding
 * appends. The table's constructor inserts the tokens, fills the one- and two-byte lookups from
 * the finished slots, then rejects shared ranks and missing byte values. The merges depend on both
 * checks: single bytes are their starting parts, and distinct ranks let the heap recognise
 * outdated entries.
 */
#include "brindlecoast/service/tokenizer_bpe.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::tokenizer {

namespace {

constexpr Rank kNone = RankTable::kNone;

// Pieces up to this many bytes merge by repeated linear scans, which beat a
// heap on short inputs; longer ones go through the heap.
constexpr std::size_t kHeapThreshold = 128;

// Packs the first 8 bytes into one word, with zeros after a shorter input. "a" and "a" followed by
// a zero byte therefore give the same head, so a comparison of heads must also compare lengths.
std::uint64_t load_head(std::string_view bytes) noexcept {
  std::uint64_t head = 0;
  std::memcpy(&head, bytes.data(), bytes.size() < 8 ? bytes.size() : 8);
  return head;
}

// A part has no length of its own: it ends where the next one starts, which is why the list needs
// an end marker.
struct Part {
  std::uint32_t start;
  Rank rank;   // of this part merged with the next one
  Rank token;  // of this part itself
};

// Needs 1 to kHeapThreshold bytes: an empty piece would index parts[n - 1] out of bounds, and a
// longer one would overrun the array.
template <class Emit>
void merge_small(const RankTable& table, std::string_view piece, Emit&& emit) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const auto n = static_cast<std::uint32_t>(piece.size());
  Part parts[kHeapThreshold + 1];
  for (std::uint32_t i = 0; i + 1 < n; ++i) parts[i] = {i, table.pair_rank(p[i], p[i + 1]), table.byte_rank(p[i])};
  parts[n - 1] = {n - 1, kNone, table.byte_rank(p[n - 1])};
  parts[n] = {n, kNone, kNone};  // end marker
  std::size_t m = n + 1;
  auto merged_rank = [&](std::size_t i) -> Rank {
    // m counts the end marker, so the last real part, at m - 2, has nothing to merge with.
    if (i + 2 >= m) return kNone;
    return table.find(piece.substr(parts[i].start, parts[i + 2].start - parts[i].start));
  };
  for (;;) {
    Rank best = kNone;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < m; ++i) {
      // Strictly less, so the leftmost of equal ranks is merged first.
      if (parts[i].rank < best) {
        best = parts[i].rank;
        at = i;
      }
    }
    if (best == kNone) break;
    parts[at].token = best;
    // With starts 0 1 2 3 and marker 4 (m = 5), a merge at 1 moves two entries down and leaves 0 1
    // 3 4. Only the pairs that begin at parts 1 and 0 have changed, so only those are looked up
    // again.
    std::memmove(&parts[at + 1], &parts[at + 2], (m - at - 2) * sizeof(Part));
    --m;
    parts[at].rank = merged_rank(at);
    if (at > 0) parts[at - 1].rank = merged_rank(at - 1);
  }
  for (std::size_t i = 0; i + 1 < m; ++i) emit(parts[i].token);
}

// The same merge over a linked list of parts with a heap of candidate pairs
// keyed by (rank, start): popping the smallest key picks the lowest rank and,
// among equal ranks, the leftmost pair, as the linear scan does. Entries that
// a merge made stale are skipped when popped: a part's recorded pair rank
// changes with every merge next to it, and since no two tokens share a rank,
// an entry whose rank still equals the recorded one names the current pair.
template <class Emit>
void merge_heap(const RankTable& table, std::string_view piece, Emit&& emit) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const auto n = static_cast<std::uint32_t>(piece.size());
  // Part i starts at byte i; a merge keeps the left part and drops the right.
  std::vector<std::uint32_t> next(n + 1);
  // One entry more than there are parts, because a merge with the last part writes prev[n].
  std::vector<std::uint32_t> prev(n + 1);
  std::vector<Rank> rank(n + 1, kNone);
  std::vector<Rank> token(n + 1, kNone);
  std::vector<std::uint64_t> heap;
  heap.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i + 1] = i;
    token[i] = table.byte_rank(p[i]);
    if (i + 1 < n) {
      rank[i] = table.pair_rank(p[i], p[i + 1]);
      // Rank in the high half, start in the low half: rank 5 at byte 3 becomes 0x500000003, and
      // plain integer order compares rank first.
      if (rank[i] != kNone) heap.push_back((std::uint64_t{rank[i]} << 32) | i);
    }
  }
  std::greater<std::uint64_t> later;
  std::make_heap(heap.begin(), heap.end(), later);
  auto merged_rank = [&](std::uint32_t i) -> Rank {
    std::uint32_t j = next[i];
    if (j >= n) return kNone;
    return table.find(piece.substr(i, next[j] - i));
  };
  auto push = [&](std::uint32_t i) {
    if (rank[i] == kNone) return;
    heap.push_back((std::uint64_t{rank[i]} << 32) | i);
    std::push_heap(heap.begin(), heap.end(), later);
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    std::uint64_t entry = heap.back();
    heap.pop_back();
    auto r = static_cast<Rank>(entry >> 32);
    auto i = static_cast<std::uint32_t>(entry);
    if (rank[i] != r) continue;
    std::uint32_t j = next[i];
    token[i] = r;
    next[i] = next[j];
    prev[next[j]] = i;
    // The dropped part's entries may still be in the heap; kNone is never pushed, so none of them
    // can match again.
    rank[j] = kNone;
    rank[i] = merged_rank(i);
    push(i);
    if (i > 0) {
      std::uint32_t h = prev[i];
      // The left neighbour's pair now reaches over the merged part, so its old rank no longer
      // holds.
      rank[h] = merged_rank(h);
      push(h);
    }
  }
  for (std::uint32_t i = 0; i < n; i = next[i]) emit(token[i]);
}

template <class Emit>
void merge(const RankTable& table, std::string_view piece, Emit&& emit) {
  if (piece.size() == 1) {
    emit(table.byte_rank(static_cast<unsigned char>(piece[0])));
    return;
  }
  // A piece that is itself a token is emitted whole, with no merging.
  Rank whole = table.find(piece);
  if (whole != kNone) {
    emit(whole);
    return;
  }
  if (piece.size() <= kHeapThreshold) {
    merge_small(table, piece, emit);
  } else {
    merge_heap(table, piece, emit);
  }
}

}  // namespace

RankTable::RankTable(const std::vector<std::pair<std::string, Rank>>& ranks)
    : bytes_(256, kNone), pairs_(65536, kNone) {
  // A power of two, so that a mask can wrap the index, and at least twice the number of tokens, so
  // that probing always meets an empty slot and ends. 1000 tokens need 2002 slots and get 2048.
  std::size_t capacity = 1024;
  while (capacity < ranks.size() * 2 + 2) capacity <<= 1;
  slots_.resize(capacity);
  mask_ = capacity - 1;
  for (const auto& [bytes, rank] : ranks) {
    if (bytes.empty() || bytes.size() > 255) {
      throw core::InvalidValue("token of rank " + std::to_string(rank) + " has an invalid length");
    }
    if (rank == kNone) throw core::InvalidValue("token rank " + std::to_string(rank) + " is out of range");
    insert(bytes, rank);
  }
  // Read back from the slots and not from the input, so a token listed twice counts once, with its
  // final rank.
  std::vector<Rank> all;
  all.reserve(count_);
  for (const Slot& slot : slots_) {
    if (slot.len() == 0) continue;
    all.push_back(slot.rank);
    std::string_view bytes(arena_.data() + slot.offset(), slot.len());
    if (slot.len() == 1) bytes_[static_cast<unsigned char>(bytes[0])] = slot.rank;
    if (slot.len() == 2) {
      pairs_[(unsigned{static_cast<unsigned char>(bytes[0])} << 8) | static_cast<unsigned char>(bytes[1])] =
          slot.rank;
    }
  }
  std::sort(all.begin(), all.end());
  auto dup = std::adjacent_find(all.begin(), all.end());
  if (dup != all.end()) throw core::InvalidValue("two tokens share the rank " + std::to_string(*dup));
  for (int b = 0; b < 256; ++b) {
    if (bytes_[static_cast<std::size_t>(b)] == kNone) {
      throw core::InvalidValue("byte value " + std::to_string(b) + " has no token");
    }
  }
}

// The length is mixed in because heads are zero-padded. Bytes past the head follow in words of 8,
// the last one padded: 20 bytes give the head, then words at 8 and 16.
std::uint64_t RankTable::hash(std::string_view bytes, std::uint64_t head) noexcept {
  std::uint64_t h = (head ^ (bytes.size() * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  for (std::size_t i = 8; i < bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, bytes.size() - i < 8 ? bytes.size() - i : 8);
    h = (h ^ (h >> 31) ^ word) * 0x94D049BB133111EBull;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

void RankTable::insert(std::string_view bytes, Rank rank) {
  std::uint64_t head = load_head(bytes);
  for (std::uint64_t i = hash(bytes, head) & mask_;; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    if (slot.len() == 0) {
      // Keeps offsets within the 24 bits that the slot leaves them above the 8-bit length. Offset
      // 1000 with length 5 is stored as 256005.
      if (arena_.size() + bytes.size() >= (std::size_t{1} << 24)) {
        throw core::InvalidValue("the tokens add up to more than 16 MiB");
      }
      slot.head = head;
      slot.rank = rank;
      slot.where = static_cast<std::uint32_t>(arena_.size() << 8) | static_cast<std::uint32_t>(bytes.size());
      arena_.append(bytes);
      ++count_;
      max_len_ = std::max(max_len_, bytes.size());
      return;
    }
    if (slot.head == head && slot.len() == bytes.size() &&
        std::memcmp(arena_.data() + slot.offset(), bytes.data(), bytes.size()) == 0) {
      slot.rank = rank;  // a later line for the same token wins
      return;
    }
  }
}

// Gives kNone for an unknown token. The length test also keeps an empty string from being compared
// with slots, where length 0 means unused.
Rank RankTable::find(std::string_view bytes) const noexcept {
  const std::size_t len = bytes.size();
  if (len == 0 || len > max_len_) return kNone;
  std::uint64_t head = load_head(bytes);
  for (std::uint64_t i = hash(bytes, head) & mask_;; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.len() == 0) return kNone;
    // Up to 8 bytes, equal heads and lengths already prove equality, so the arena is read only for
    // longer tokens, from byte 8 on.
    if (slot.head == head && slot.len() == len &&
        (len <= 8 || std::memcmp(arena_.data() + slot.offset() + 8, bytes.data() + 8, len - 8) == 0)) {
      return slot.rank;
    }
  }
}

// Appends to what `out` already holds. The empty piece must stop here, since the merges assume at
// least one byte.
void encode_piece(const RankTable& table, std::string_view piece, std::vector<Rank>& out) {
  if (piece.empty()) return;
  merge(table, piece, [&out](Rank r) { out.push_back(r); });
}

std::size_t count_piece(const RankTable& table, std::string_view piece) {
  if (piece.empty()) return 0;
  std::size_t count = 0;
  merge(table, piece, [&count](Rank) { ++count; });
  return count;
}

}  // namespace brindlecoast::service::tokenizer
