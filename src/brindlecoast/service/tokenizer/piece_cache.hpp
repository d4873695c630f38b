#pragma once
// Token counts of recently met pieces, one small table per thread.
//
// Real tool output repeats its pieces (words, indents, punctuation, keys) far
// more than it repeats whole texts, and a piece's count depends on nothing
// but its bytes and the vocabulary. Two direct-mapped tables keep them close
// to the core, where the rank table (megabytes) is not: 16,384 pieces of up
// to 14 bytes in 16 bytes each (256 KB), and 2,048 pieces of up to 128 bytes
// (288 KB) for the longer ones, which are the costly ones to merge (rules of
// dashes, runs of indentation, long identifiers). A third table keeps the
// counts of chunks of several pieces (split::piece_fence) in 65,536 cache
// lines (4 MB): two chunks of 12 to 24 bytes (nearly all of them) or one of
// up to 56 bytes a line, so a lookup reads one line and a line keeps the two
// chunks used last of those that fall on it (only the last one when it, or
// the one before it, is longer than 24 bytes). A text counted again, or one
// that repeats another's lines (an optimizer's candidates and the JSON string
// of the text share their JSON-escaped lines), is then counted a chunk at a
// time; the table holds the chunks of about 2 MB of text, so that the texts
// of a 200 KB request body and the candidates an optimizer weighs for them
// are still there when they are counted again. Per thread, so a
// lookup takes no lock and shares no cache line; bounded per thread, and
// dropped when the thread ends. A thread that has fallen idle may give the
// tables' pages back (release_local()): empty tables are zero bytes, so the
// pages the system hands out again on the next lookups are empty tables,
// with nothing to clear. The chunk table lies first, on a 2 MB
// boundary, and asks for huge pages: its lookups land anywhere in 4 MB, which
// in 4 KB pages would cost a page walk on most of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace brindlecoast::service::tokenizer {

class PieceCounts {
 public:
  static constexpr std::size_t kShortEntries = 16384;
  static constexpr std::size_t kMaxShortPiece = 14;
  static constexpr std::size_t kLongEntries = 2048;
  static constexpr std::size_t kMaxLongPiece = 128;
  static constexpr std::size_t kChunkLines = 65536;
  static constexpr std::size_t kMinChunk = 12;
  static constexpr std::size_t kMaxChunk = 56;
  static constexpr std::size_t kNoChunk = SIZE_MAX;

  // The calling thread's tables, emptied first when the thread last counted
  // with another vocabulary (`owner` names it for the life of the process).
  static PieceCounts& local(std::uint64_t owner) {
    std::unique_ptr<PieceCounts>& tables = held();
    if (!tables) {
      tables = std::make_unique<PieceCounts>();  // empty already
      tables->owner_ = owner;
    } else if (tables->owner_ != owner) {
      tables->clear();
      tables->owner_ = owner;
    }
    return *tables;
  }

  // The count of the piece text[at, at + len) (len >= 1), from the tables or
  // from `compute` (then remembered). Longer pieces are always computed.
  template <class Compute>
  std::size_t count(std::string_view text, std::size_t at, std::size_t len, Compute&& compute) {
    if (len > kMaxShortPiece) return count_long(text.substr(at, len), compute);
    // The key: the piece's bytes, zero after them, and its length in byte
    // 14; byte 15 of an entry holds the count (at most the length).
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    load(text, at, len, lo, hi);
    hi |= std::uint64_t{len} << 48;
    std::uint64_t h = (lo * 0x9E3779B97F4A7C15ull) ^ (hi * 0xC2B2AE3D27D4EB4Full);
    h ^= h >> 32;
    ShortEntry& e = short_[(h * 0xD6E8FEB86659FD93ull) >> (64 - kShortBits)];
    if (e.lo == lo && (e.hi & kKeyBits) == hi) return static_cast<std::size_t>(e.hi >> 56);
    const std::size_t n = compute();
    e.lo = lo;
    e.hi = hi | (std::uint64_t{n} << 56);
    return n;
  }

  // The hash of the chunk text[at, at + len) (kMinChunk <= len <= kMaxChunk),
  // which names its line; to be handed to chunk() and remember_chunk.
  static std::uint64_t chunk_hash(std::string_view text, std::size_t at, std::size_t len) noexcept {
    // Tells the compiler that the words below are whole and in the chunk.
    if (len < kMinChunk || len > kMaxChunk) __builtin_unreachable();
    const char* p = text.data() + at;
    // A chunk is read as whole words: those at 0, 8, ... before its last
    // word, and the word that ends with it, which may overlap the one
    // before. The same offsets read a stored chunk, so no word needs a mask.
    const std::size_t last = len - 8;
    std::uint64_t h = len * 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < last; i += 8) h = (h ^ word(p + i)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ word(p + last)) * 0x94D049BB133111EBull;
    h ^= h >> 29;
    return h;
  }

  // Starts loading the line of a chunk with this hash, for a chunk() soon.
  void prefetch_chunk(std::uint64_t hash) const noexcept { __builtin_prefetch(&chunks_[hash >> (64 - kChunkBits)]); }

  // The remembered count of the chunk text[at, at + len) whose chunk_hash is
  // `hash`, or kNoChunk.
  std::size_t chunk(std::string_view text, std::size_t at, std::size_t len, std::uint64_t hash) noexcept {
    if (len < kMinChunk || len > kMaxChunk) __builtin_unreachable();
    const char* p = text.data() + at;
    ChunkLine& line = chunks_[hash >> (64 - kChunkBits)];
    const auto check = static_cast<std::uint32_t>(hash);
    const ChunkSlot& first = line.way[0];
    if (first.check == check && first.len == len) {
      return same(p, len <= kMaxShortChunk ? first.bytes : long_bytes(line), len) ? first.count : kNoChunk;
    }
    return from_second_way(line, check, p, len);
  }

  void remember_chunk(std::string_view text, std::size_t at, std::size_t len, std::uint64_t hash,
                      std::size_t count) noexcept {
    if (len < kMinChunk || len > kMaxChunk) __builtin_unreachable();
    ChunkLine& line = chunks_[hash >> (64 - kChunkBits)];
    if (len <= kMaxShortChunk) {
      // The newest chunk takes the first way, the one there the second.
      line.way[1] = line.way[0];
      if (line.way[1].len > kMaxShortChunk) line.way[1].len = 0;
    }
    ChunkSlot& e = line.way[0];
    e.check = static_cast<std::uint32_t>(hash);
    e.len = static_cast<std::uint8_t>(len);
    e.count = static_cast<std::uint8_t>(count);
    // Word by word, as chunk() reads them: the last word may rewrite bytes
    // of the one before with the same bytes.
    char* to = len <= kMaxShortChunk ? e.bytes : long_bytes(line);
    const char* from = text.data() + at;
    const std::size_t last = len - 8;
    for (std::size_t i = 0; i < last; i += 8) std::memcpy(to + i, from + i, 8);
    std::memcpy(to + last, from + last, 8);
  }

  // Empties the calling thread's tables, if it has any, and gives their
  // memory back to the system; they stay mapped and fill again as the
  // thread counts.
  static void release_local() noexcept {
    if (const std::unique_ptr<PieceCounts>& tables = held()) tables->release_pages();
  }

  PieceCounts() { clear(); }

  // The tables are mapped on their own (see tokenizer.cpp): the chunk table
  // on a huge page boundary, asking the system for huge pages.
  static void* operator new(std::size_t size);
  static void operator delete(void* tables, std::size_t size) noexcept;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

 private:
  static constexpr unsigned kShortBits = 14;
  static_assert(std::size_t{1} << kShortBits == kShortEntries);
  static constexpr unsigned kLongBits = 11;
  static_assert(std::size_t{1} << kLongBits == kLongEntries);
  static constexpr std::uint64_t kKeyBits = (std::uint64_t{1} << 56) - 1;
  static constexpr unsigned kChunkBits = 16;
  static_assert(std::size_t{1} << kChunkBits == kChunkLines);
  static_assert(kMaxChunk % 8 == 0);

  struct ShortEntry {
    std::uint64_t lo;
    std::uint64_t hi;  // length 0: empty (a piece is never empty)
  };

  struct LongEntry {
    std::uint64_t hash;
    std::uint32_t len;  // 0: empty
    std::uint32_t count;
    char bytes[kMaxLongPiece];
  };

  // A line of the chunk table holds two chunks of up to kMaxShortChunk
  // bytes, the one used last first, or one longer chunk whose bytes run on
  // from the first way over the second. The line comes from the hash's top
  // bits, `check` holds its low ones. A count is at most the chunk's length.
  static constexpr std::size_t kMaxShortChunk = 24;
  struct ChunkSlot {
    std::uint32_t check;
    std::uint8_t len;  // 0: empty
    std::uint8_t count;
    std::uint8_t unused[2];
    char bytes[kMaxShortChunk];  // past len: whatever an older chunk left
  };
  struct alignas(64) ChunkLine {
    ChunkSlot way[2];
  };
  static_assert(sizeof(ChunkSlot) == 32 && sizeof(ChunkLine) == 64);
  static_assert(offsetof(ChunkSlot, bytes) + kMaxChunk == sizeof(ChunkLine) && kMaxChunk <= 255);
  // The bytes of a line's longer chunk.
  static char* long_bytes(ChunkLine& line) noexcept {
    return reinterpret_cast<char*>(&line) + offsetof(ChunkSlot, bytes);
  }
  static_assert(kMaxShortChunk % 8 == 0);

  static std::uint64_t word(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }

  // Whether the bytes at `stored` are those of the chunk at p (of `len`
  // bytes), read word by word as chunk() reads them; past its length they
  // are left from older chunks and not read.
  static bool same(const char* p, const char* stored, std::size_t len) noexcept {
    const std::size_t last = len - 8;
    std::uint64_t differ = word(p + last) ^ word(stored + last);
    for (std::size_t i = 0; i < last; i += 8) differ |= word(p + i) ^ word(stored + i);
    return differ == 0;
  }

  // chunk() past a first way that does not hold the chunk: its count from the
  // second way, which then becomes the first, or kNoChunk. Out of line, so
  // that the lookups the first way answers keep their registers.
  [[gnu::noinline]] static std::size_t from_second_way(ChunkLine& line, std::uint32_t check, const char* p,
                                                       std::size_t len) noexcept {
    // A line of a longer chunk has no second way: its bytes run on there.
    if (len > kMaxShortChunk || line.way[0].len > kMaxShortChunk) return kNoChunk;
    const ChunkSlot& second = line.way[1];
    if (second.check != check || second.len != len || !same(p, second.bytes, len)) return kNoChunk;
    // Used last, so kept longest.
    std::swap(line.way[0], line.way[1]);
    return line.way[0].count;
  }

  // The first `valid` bytes of a word, for valid <= 16 (from a table: these
  // are taken for every piece and chunk).
  static constexpr std::array<std::uint64_t, 17> kMasks = [] {
    std::array<std::uint64_t, 17> masks{};
    for (std::size_t valid = 1; valid <= 16; ++valid) {
      masks[valid] = valid >= 8 ? ~std::uint64_t{0} : ~std::uint64_t{0} >> (64 - 8 * valid);
    }
    return masks;
  }();
  static std::uint64_t mask(std::size_t valid) noexcept { return kMasks[valid]; }
  // The bytes past the eighth of the first `valid`, as a mask of the second
  // word.
  static constexpr std::array<std::uint64_t, 17> kHighMasks = [] {
    std::array<std::uint64_t, 17> masks{};
    for (std::size_t valid = 9; valid <= 16; ++valid) masks[valid] = kMasks[valid - 8];
    return masks;
  }();

  // The piece's first 16 bytes in two words, zero past its end.
  static void load(std::string_view text, std::size_t at, std::size_t len, std::uint64_t& lo,
                   std::uint64_t& hi) noexcept {
    const char* p = text.data() + at;
    if (text.size() - at >= 16) {
      std::memcpy(&lo, p, 8);
      std::memcpy(&hi, p + 8, 8);
    } else {
      std::uint64_t w[2] = {0, 0};
      std::memcpy(w, p, text.size() - at);
      lo = w[0];
      hi = w[1];
    }
    lo &= mask(len);
    hi &= kHighMasks[len];
  }

  template <class Compute>
  std::size_t count_long(std::string_view piece, Compute&& compute) {
    if (piece.size() > kMaxLongPiece) return compute();
    std::uint64_t h = piece.size() * 0x9E3779B97F4A7C15ull;
    std::size_t i = 0;
    for (; i + 8 <= piece.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, piece.data() + i, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, piece.data() + i, piece.size() - i);
    h = (h ^ tail) * 0x94D049BB133111EBull;
    h ^= h >> 29;
    LongEntry& e = long_[h >> (64 - kLongBits)];
    if (e.hash == h && e.len == piece.size() && std::memcmp(e.bytes, piece.data(), piece.size()) == 0) {
      return e.count;
    }
    const std::size_t n = compute();
    e.hash = h;
    e.len = static_cast<std::uint32_t>(piece.size());
    e.count = static_cast<std::uint32_t>(n);
    std::memcpy(e.bytes, piece.data(), piece.size());
    return n;
  }

  static std::unique_ptr<PieceCounts>& held() noexcept {
    thread_local std::unique_ptr<PieceCounts> tables;
    return tables;
  }

  // Hands the tables' whole pages back (tokenizer.cpp): zero-filled when
  // touched again, which is what clear() leaves. owner_ keeps its page.
  void release_pages() noexcept;

  void clear() noexcept {
    std::memset(static_cast<void*>(short_), 0, sizeof short_);
    std::memset(static_cast<void*>(long_), 0, sizeof long_);
    std::memset(static_cast<void*>(chunks_), 0, sizeof chunks_);
  }

  ChunkLine chunks_[kChunkLines];
  ShortEntry short_[kShortEntries];
  LongEntry long_[kLongEntries];
  std::uint64_t owner_ = 0;
};
static_assert(sizeof(PieceCounts) > PieceCounts::kHugePage);

}  // namespace brindlecoast::service::tokenizer
