#include "brindlecoast/service/tokenizer/bpe.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace brindlecoast::service::tokenizer {

namespace {

constexpr Rank kNone = RankTable::kNone;

// Pieces up to this many bytes merge by repeated linear scans, which beat a
// heap on short inputs; longer ones go through a heap, on the stack up to
// kStackPiece bytes, and from kBucketPiece bytes through buckets by rank
// (when the ranks are few enough to give each a bucket).
constexpr std::size_t kHeapThreshold = 24;
constexpr std::size_t kStackPiece = 256;
constexpr std::size_t kBucketPiece = 65536;
constexpr std::uint64_t kMaxBucketRanks = std::uint64_t{1} << 22;

struct Part {
  std::uint32_t start;
  Rank rank;   // of this part merged with the next one
  Rank token;  // of this part itself
};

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
    if (i + 2 >= m) return kNone;
    return table.find(piece.substr(parts[i].start, parts[i + 2].start - parts[i].start));
  };
  for (;;) {
    Rank best = kNone;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < m; ++i) {
      if (parts[i].rank < best) {
        best = parts[i].rank;
        at = i;
      }
    }
    if (best == kNone) break;
    parts[at].token = best;
    std::memmove(&parts[at + 1], &parts[at + 2], (m - at - 2) * sizeof(Part));
    --m;
    parts[at].rank = merged_rank(at);
    if (at > 0) parts[at - 1].rank = merged_rank(at - 1);
  }
  for (std::size_t i = 0; i + 1 < m; ++i) emit(parts[i].token);
}

// A min-heap of four children per node over storage the caller provides:
// half the depth of a binary heap, and the children of a node share a cache
// line, which is what the pops of a long piece wait for.
class QuadHeap {
 public:
  // `storage` holds `capacity` keys; `spill`, when given, takes over when
  // they run out (without one, the caller guarantees they never do).
  QuadHeap(std::uint64_t* storage, std::size_t capacity, std::vector<std::uint64_t>* spill)
      : a_(storage), capacity_(capacity), spill_(spill) {}
  bool empty() const noexcept { return n_ == 0; }
  std::uint64_t top() const noexcept { return a_[0]; }
  void add(std::uint64_t key) {
    reserve_one();
    a_[n_++] = key;
  }
  void build() noexcept {
    if (n_ < 2) return;
    for (std::size_t i = (n_ - 2) / 4 + 1; i-- > 0;) sift_down(i, a_[i]);
  }
  void push(std::uint64_t key) {
    reserve_one();
    std::size_t i = n_++;
    while (i > 0) {
      const std::size_t parent = (i - 1) / 4;
      if (a_[parent] <= key) break;
      a_[i] = a_[parent];
      i = parent;
    }
    a_[i] = key;
  }
  bool pop(std::uint64_t& key) noexcept {
    if (n_ == 0) return false;
    key = a_[0];
    const std::uint64_t last = a_[--n_];
    if (n_ > 0) sift_down(0, last);
    return true;
  }

 private:
  void sift_down(std::size_t i, std::uint64_t key) noexcept {
    for (;;) {
      const std::size_t c = 4 * i + 1;
      if (c >= n_) break;
      std::size_t best = c;
      const std::size_t end = c + 4 < n_ ? c + 4 : n_;
      for (std::size_t k = c + 1; k < end; ++k) {
        if (a_[k] < a_[best]) best = k;
      }
      if (a_[best] >= key) break;
      a_[i] = a_[best];
      i = best;
    }
    a_[i] = key;
  }

  void reserve_one() {
    if (n_ < capacity_) return;
    spill_->resize(std::max<std::size_t>(2 * capacity_, 16));
    a_ = spill_->data();
    capacity_ = spill_->size();
  }

  std::uint64_t* a_;
  std::size_t capacity_;
  std::vector<std::uint64_t>* spill_;
  std::size_t n_ = 0;
};

// The same keys for very long pieces, where a heap's pops miss the cache at
// every level: one bucket per rank, taken in rank order and sorted by
// position when its turn comes. A merge mostly makes pairs of a higher rank
// than its own, which wait in their buckets; a pair whose rank is not above
// the bucket being taken goes to a small heap, consulted first. pop() gives
// the smallest key present, as the heap would, so the merges are the same.
class RankQueue {
 public:
  RankQueue(std::uint64_t rank_limit, std::size_t pieces)
      : head_(rank_limit, kEnd), filled_((rank_limit + 63) / 64, 0), early_(nullptr, 0, &early_keys_) {
    pool_.reserve(pieces + pieces / 2);
  }
  void add(std::uint64_t key) { push(key); }
  void build() noexcept {}
  void push(std::uint64_t key) {
    const auto rank = static_cast<Rank>(key >> 32);
    if (started_ && rank <= cursor_) {
      early_.push(key);
      return;
    }
    pool_.push_back({static_cast<std::uint32_t>(key), head_[rank]});
    head_[rank] = static_cast<std::uint32_t>(pool_.size() - 1);
    filled_[rank >> 6] |= std::uint64_t{1} << (rank & 63);
  }
  bool pop(std::uint64_t& key) {
    for (;;) {
      const bool in_bucket = taken_ < current_.size();
      if (!early_.empty() && (!in_bucket || early_.top() < current_key())) return early_.pop(key);
      if (in_bucket) {
        key = current_key();
        ++taken_;
        return true;
      }
      if (!next_bucket()) return false;
    }
  }

 private:
  static constexpr std::uint32_t kEnd = UINT32_MAX;
  struct Entry {
    std::uint32_t start;
    std::uint32_t next;
  };

  std::uint64_t current_key() const noexcept { return (std::uint64_t{cursor_} << 32) | current_[taken_]; }

  bool next_bucket() {
    std::uint64_t word = started_ ? (std::uint64_t{cursor_} + 1) >> 6 : 0;
    if (word >= filled_.size()) return false;
    std::uint64_t bits = filled_[word];
    if (started_) bits &= ~std::uint64_t{0} << ((cursor_ + 1) & 63);
    while (bits == 0) {
      if (++word >= filled_.size()) return false;
      bits = filled_[word];
    }
    const auto rank = static_cast<Rank>(word * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits)));
    filled_[word] &= ~(std::uint64_t{1} << (rank & 63));
    cursor_ = rank;
    started_ = true;
    current_.clear();
    taken_ = 0;
    for (std::uint32_t e = head_[rank]; e != kEnd; e = pool_[e].next) current_.push_back(pool_[e].start);
    head_[rank] = kEnd;
    // Pushed mostly in ascending runs and listed newest first.
    std::reverse(current_.begin(), current_.end());
    if (!std::is_sorted(current_.begin(), current_.end())) std::sort(current_.begin(), current_.end());
    return true;
  }

  std::vector<std::uint32_t> head_;
  std::vector<std::uint64_t> filled_;
  std::vector<Entry> pool_;
  std::vector<std::uint32_t> current_;
  std::size_t taken_ = 0;
  Rank cursor_ = 0;
  bool started_ = false;
  std::vector<std::uint64_t> early_keys_;
  QuadHeap early_;
};

// Part i starts at byte i; a merge keeps the left part and drops the right.
struct Node {
  std::uint32_t next;
  std::uint32_t prev;
  Rank rank;   // of this part merged with the next one
  Rank token;  // of this part itself
};

// The same merge over a linked list of parts with a queue of candidate pairs
// keyed by (rank, start): taking the smallest key picks the lowest rank and,
// among equal ranks, the leftmost pair, as the linear scan does. Entries that
// a merge made stale are skipped when taken: a part's recorded pair rank
// changes with every merge next to it, and since no two tokens share a rank,
// an entry whose rank still equals the recorded one names the current pair.
template <class Queue, class Emit>
void merge_linked(const RankTable& table, std::string_view piece, Node* nodes, Queue& queue, Emit&& emit) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const auto n = static_cast<std::uint32_t>(piece.size());
  nodes[0].prev = 0;
  nodes[n] = Node{0, 0, kNone, kNone};
  for (std::uint32_t i = 0; i < n; ++i) {
    nodes[i].rank = kNone;
    nodes[i].next = i + 1;
    nodes[i + 1].prev = i;
    nodes[i].token = table.byte_rank(p[i]);
    if (i + 1 < n) {
      nodes[i].rank = table.pair_rank(p[i], p[i + 1]);
      if (nodes[i].rank != kNone) queue.add((std::uint64_t{nodes[i].rank} << 32) | i);
    }
  }
  queue.build();
  const std::size_t longest = table.max_token_length();
  auto merged_rank = [&](std::uint32_t i) -> Rank {
    const std::uint32_t j = nodes[i].next;
    if (j >= n) return kNone;
    const std::uint32_t end = nodes[j].next;
    if (end - i > longest) return kNone;
    return table.find(piece.substr(i, end - i));
  };
  auto push = [&](std::uint32_t i) {
    if (nodes[i].rank != kNone) queue.push((std::uint64_t{nodes[i].rank} << 32) | i);
  };
  std::uint64_t entry = 0;
  while (queue.pop(entry)) {
    const auto r = static_cast<Rank>(entry >> 32);
    const auto i = static_cast<std::uint32_t>(entry);
    if (nodes[i].rank != r) continue;
    const std::uint32_t j = nodes[i].next;
    const std::uint32_t after = nodes[j].next;
    nodes[i].token = r;
    nodes[i].next = after;
    nodes[after].prev = i;
    nodes[j].rank = kNone;
    nodes[i].rank = merged_rank(i);
    push(i);
    if (i > 0) {
      const std::uint32_t h = nodes[i].prev;
      nodes[h].rank = merged_rank(h);
      push(h);
    }
  }
  for (std::uint32_t i = 0; i < n; i = nodes[i].next) emit(nodes[i].token);
}

template <class Emit>
void merge_long(const RankTable& table, std::string_view piece, MergePath path, Emit&& emit) {
  const std::size_t n = piece.size();
  const bool buckets = path == MergePath::buckets ||
                       (path == MergePath::automatic && n >= kBucketPiece && table.rank_limit() <= kMaxBucketRanks);
  if (n <= kStackPiece && !buckets) {
    // There the heap cannot overflow: it starts with fewer than n entries,
    // and each of the fewer than n merges pushes at most two.
    Node nodes[kStackPiece + 1];
    std::uint64_t keys[3 * kStackPiece];
    QuadHeap heap(keys, std::size(keys), nullptr);
    merge_linked(table, piece, nodes, heap, emit);
    return;
  }
  std::vector<Node> nodes(n + 1);
  if (buckets) {
    RankQueue queue(table.rank_limit(), n);
    merge_linked(table, piece, nodes.data(), queue, emit);
    return;
  }
  std::vector<std::uint64_t> keys(n + n / 2);
  QuadHeap heap(keys.data(), keys.size(), &keys);
  merge_linked(table, piece, nodes.data(), heap, emit);
}

template <class Emit>
void merge(const RankTable& table, std::string_view piece, MergePath path, Emit&& emit) {
  if (piece.size() == 1) {
    emit(table.byte_rank(static_cast<unsigned char>(piece[0])));
    return;
  }
  Rank whole = table.find(piece);
  if (whole != kNone) {
    emit(whole);
    return;
  }
  if (piece.size() <= kHeapThreshold && path == MergePath::automatic) {
    merge_small(table, piece, emit);
  } else {
    merge_long(table, piece, path, emit);
  }
}

}  // namespace

void encode_piece(const RankTable& table, std::string_view piece, std::vector<Rank>& out, MergePath path) {
  if (piece.empty()) return;
  merge(table, piece, path, [&out](Rank r) { out.push_back(r); });
}

std::size_t count_piece(const RankTable& table, std::string_view piece) {
  if (piece.empty()) return 0;
  std::size_t count = 0;
  merge(table, piece, MergePath::automatic, [&count](Rank) { ++count; });
  return count;
}

}  // namespace brindlecoast::service::tokenizer
