/*
 * Builds and reads the flat image behind RankTable: a perfect hash table from token bytes to rank.
 * The constructor checks the vocabulary, searches for a seed and displacements that give every
 * token its own slot, writes all sections into one buffer and then calls attach(), which view()
 * also uses for an image made earlier. Building and lookup share load_head, key_hash, bucket_of
 * and position, so a change to one of these, or to layout_of, makes existing images unreadable
 * unless kFormat changes too. find() reads a single slot and compares the stored token with the
 * one asked for.
 */
#include "brindlecoast/service/tokenizer/table.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::tokenizer {

namespace {

constexpr Rank kNone = RankTable::kNone;
constexpr char kMagic[8] = {'P', 'L', 'M', 'R', 'A', 'N', 'K', 'S'};
constexpr std::uint32_t kFormat = 2;
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kSourceBytes = 64;
// The image's damage check is zlib's CRC-32: it runs at about a gigabyte a
// second where SHA-256 without the CPU's SHA instructions runs at a sixth of
// that, and every process checks the image as it starts. The ranks file
// itself is still checked by its SHA-256 when the image is built, and that
// digest is recorded in the image and compared with the metadata at every
// start.
constexpr std::size_t kChecksumBytes = 4;
// One entry for each string of two bytes, 256 x 256, so a pair lookup is an index and needs no
// hash.
constexpr std::size_t kPairCount = 65536;
// Tokens per bucket on average, and free slots per token: a sparser table
// would cost memory and start-up (the checksum), a denser one build time.
constexpr std::size_t kBucketSize = 4;
constexpr std::size_t kSpareDivisor = 16;
constexpr int kSeedAttempts = 64;

// Copied to and from the image as raw bytes, so the order and width of the fields are part of the
// format. The fields leave no padding: seed falls at offset 24, and the 20 unused bytes fill the
// header up to 64.
struct Header {
  char magic[8];
  std::uint32_t format;
  std::uint32_t token_count;
  std::uint32_t slot_count;
  std::uint32_t bucket_count;
  std::uint64_t seed;
  std::uint32_t max_len;
  std::uint32_t tail_bytes;
  std::uint32_t rank_limit;  // the highest rank plus one
  std::uint8_t unused[20];
};
static_assert(sizeof(Header) == kHeaderBytes);

// Rounds a size up to a multiple of 64, so the next section starts on a 64-byte boundary: 65
// becomes 128, while 64 and 0 stay as they are.
constexpr std::size_t section(std::size_t bytes) { return (bytes + 63) & ~std::size_t{63}; }

// Offsets from the start of the image, except total, which is the size of the whole image.
struct Layout {
  std::size_t slots, bytes, pairs, displacements, tails, checksum, total;
};

// With 18 slots, the slots start at 128 and take 288 bytes, rounded to 320, so the byte ranks
// start at 448 and the pair ranks at 1472. The checksum is not padded, which makes it the last
// four bytes of the image.
Layout layout_of(std::uint64_t slot_count, std::uint64_t bucket_count, std::uint64_t tail_bytes) {
  Layout l{};
  l.slots = kHeaderBytes + kSourceBytes;
  l.bytes = l.slots + section(slot_count * 16);
  l.pairs = l.bytes + section(256 * sizeof(Rank));
  l.displacements = l.pairs + section(kPairCount * sizeof(Rank));
  l.tails = l.displacements + section(bucket_count * sizeof(std::uint16_t));
  l.checksum = l.tails + section(tail_bytes);
  l.total = l.checksum + kChecksumBytes;
  return l;
}

template <class T>
T load(const char* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first min(len, 8) bytes at p as a little-endian word, zero above them,
// without reading past them.
std::uint64_t load_word(const char* p, std::size_t len) noexcept {
  if (len >= 8) return load<std::uint64_t>(p);
  // For five bytes, the second half loads bytes 1 to 4 and moves up by 8 bits, so bytes 1 to 3 are
  // or'ed with themselves.
  if (len >= 4) {
    // Two overlapping halves; the shared bytes agree.
    return std::uint64_t{load<std::uint32_t>(p)} | (std::uint64_t{load<std::uint32_t>(p + len - 4)} << (8 * (len - 4)));
  }
  // Must come before the last line, where len - 1 would wrap.
  if (len == 0) return 0;
  const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
  // Covers lengths 1 to 3 without a branch: length 1 reads byte 0 three times, length 2 reads
  // bytes 0, 1 and 1, length 3 reads each byte once.
  return byte(0) | (byte(len / 2) << (8 * (len / 2))) | (byte(len - 1) << (8 * (len - 1)));
}

std::uint64_t load_head(std::string_view bytes) noexcept { return load_word(bytes.data(), bytes.size()); }


// `head` must be load_head(bytes). The length is mixed in because the head is zero-padded: "a" and
// "a" followed by a zero byte have the same head. Tokens of up to eight bytes skip the loop.
std::uint64_t key_hash(std::string_view bytes, std::uint64_t head, std::uint64_t seed) noexcept {
  std::uint64_t h = (head ^ seed ^ (bytes.size() * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  for (std::size_t i = 8; i < bytes.size(); i += 8) {
    const std::uint64_t word = load_word(bytes.data() + i, bytes.size() - i);
    h = (h ^ (h >> 31) ^ word) * 0x94D049BB133111EBull;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

// Scales the high 32 bits of the hash to [0, bucket_count) without a division: a high half of
// 0x80000000 with 10 buckets gives bucket 5. The product fits in 64 bits as long as bucket_count
// fits in 32.
std::uint64_t bucket_of(std::uint64_t hash, std::uint64_t bucket_count) noexcept {
  return ((hash >> 32) * bucket_count) >> 32;
}

// The bucket takes the hash's high half; the slot mixes its low half with
// the bucket's displacement, so that every displacement scatters a bucket's
// tokens anew.
std::uint64_t position(std::uint64_t hash, std::uint16_t displacement, std::uint64_t slot_count) noexcept {
  const std::uint32_t x = (static_cast<std::uint32_t>(hash) ^ (displacement * 0x9E3779B9u)) * 0x85EBCA6Bu;
  return (std::uint64_t{x ^ (x >> 15)} * slot_count) >> 32;
}

// Displacements that give every token a slot of its own, or nothing when
// this seed leaves a bucket without one. Largest buckets first, while the
// table is emptiest.
std::optional<std::vector<std::uint16_t>> place(const std::vector<std::uint64_t>& hashes,
                                                std::uint64_t bucket_count, std::uint64_t slot_count) {
  // A counting sort by bucket. Counts go one place up, so after the partial sum the members of
  // bucket b lie in [starts[b], starts[b + 1]): sizes 2, 0, 3 give starts 0, 2, 2, 5.
  std::vector<std::uint32_t> starts(bucket_count + 1, 0);
  for (std::uint64_t h : hashes) ++starts[bucket_of(h, bucket_count) + 1];
  std::partial_sum(starts.begin(), starts.end(), starts.begin());
  std::vector<std::uint32_t> members(hashes.size());
  {
    std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
    for (std::uint32_t i = 0; i < hashes.size(); ++i) members[fill[bucket_of(hashes[i], bucket_count)]++] = i;
  }
  std::vector<std::uint32_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return starts[a + 1] - starts[a] > starts[b + 1] - starts[b];
  });
  std::vector<std::uint8_t> taken(slot_count, 0);
  std::vector<std::uint16_t> displacements(bucket_count, 0);
  std::vector<std::uint64_t> spots;
  for (std::uint32_t b : order) {
    const std::uint32_t begin = starts[b];
    const std::uint32_t end = starts[b + 1];
    // Sizes only fall along `order`, so the first empty bucket means the rest are empty. They keep
    // displacement 0; a lookup that lands in one still gets a valid slot, and find() rejects it by
    // comparison.
    if (begin == end) break;
    bool placed = false;
    // d is wider than the stored displacement so that the loop can pass 65535 and end.
    for (std::uint32_t d = 0; d <= UINT16_MAX && !placed; ++d) {
      spots.clear();
      placed = true;
      for (std::uint32_t k = begin; k < end && placed; ++k) {
        const std::uint64_t p = position(hashes[members[k]], static_cast<std::uint16_t>(d), slot_count);
        // `taken` holds the slots of buckets already placed, `spots` those of this bucket under
        // the current d. `taken` changes only once the whole bucket fits, so a failed d leaves
        // nothing to undo.
        if (taken[p] || std::find(spots.begin(), spots.end(), p) != spots.end()) placed = false;
        spots.push_back(p);
      }
      if (placed) {
        for (std::uint64_t p : spots) taken[p] = 1;
        displacements[b] = static_cast<std::uint16_t>(d);
      }
    }
    if (!placed) return std::nullopt;
  }
  return displacements;
}

}  // namespace

RankTable::RankTable(const std::vector<std::pair<std::string, Rank>>& ranks, std::string_view source_sha256) {
  // The keys are views into the strings of `ranks`, so no token is copied before the image is
  // written.
  std::unordered_map<std::string_view, Rank> last;
  last.reserve(ranks.size());
  for (const auto& [bytes, rank] : ranks) {
    // The length has to fit the low 8 bits of Slot::where, and length 0 is the mark of a free
    // slot.
    if (bytes.empty() || bytes.size() > 255) {
      throw core::InvalidValue("token of rank " + std::to_string(rank) + " has an invalid length");
    }
    if (rank == kNone) throw core::InvalidValue("token rank " + std::to_string(rank) + " is out of range");
    last.insert_or_assign(std::string_view(bytes), rank);  // a later line for the same token wins
  }
  std::vector<std::pair<Rank, std::string_view>> tokens;
  tokens.reserve(last.size());
  for (const auto& [bytes, rank] : last) tokens.emplace_back(rank, bytes);
  // Sorting by rank removes the map's iteration order from the result, brings equal ranks together
  // for the check below and leaves the highest rank at the back.
  std::sort(tokens.begin(), tokens.end());
  // Runs after repeated tokens are merged, so a rank given up by a later line may be reused: "a"
  // 1, "a" 2, "b" 1 is accepted.
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (tokens[i].first == tokens[i - 1].first) {
      throw core::InvalidValue("two tokens share the rank " + std::to_string(tokens[i].first));
    }
  }
  std::vector<Rank> byte_ranks(256, kNone);
  std::uint64_t tail_bytes = 0;
  std::size_t max_len = 0;
  for (const auto& [rank, bytes] : tokens) {
    if (bytes.size() == 1) byte_ranks[static_cast<unsigned char>(bytes[0])] = rank;
    if (bytes.size() > 8) tail_bytes += bytes.size() - 8;
    max_len = std::max(max_len, bytes.size());
  }
  // This also ensures at least 256 tokens, so tokens.back() below has an element.
  for (int b = 0; b < 256; ++b) {
    if (byte_ranks[static_cast<std::size_t>(b)] == kNone) {
      throw core::InvalidValue("byte value " + std::to_string(b) + " has no token");
    }
  }
  // Tail offsets are stored in the upper 24 bits of Slot::where; a larger one would lose its top
  // bits.
  if (tail_bytes >= (std::uint64_t{1} << 24)) throw core::InvalidValue("the tokens add up to more than 16 MiB");

  const std::uint64_t n = tokens.size();
  // For 257 tokens this gives 65 buckets, rounded up, and 257 + 16 + 1 = 274 slots.
  const std::uint64_t bucket_count = std::max<std::uint64_t>(1, (n + kBucketSize - 1) / kBucketSize);
  const std::uint64_t slot_count = n + n / kSpareDivisor + 1;
  std::vector<std::uint64_t> hashes(n);
  std::optional<std::vector<std::uint16_t>> displacements;
  std::uint64_t seed = 0x243F6A8885A308D3ull;
  for (int attempt = 0; attempt < kSeedAttempts && !displacements; ++attempt) {
    // After the loop, `seed` is the one that succeeded, and it goes into the header for lookups to
    // use.
    seed += 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view bytes = tokens[i].second;
      hashes[i] = key_hash(bytes, load_head(bytes), seed);
    }
    displacements = place(hashes, bucket_count, slot_count);
  }
  // Unreachable in practice: a failed seed needs a bucket no displacement
  // can seat, or two tokens with one 64-bit hash.
  if (!displacements) throw core::InvalidValue("no perfect hash for this vocabulary");

  const Layout l = layout_of(slot_count, bucket_count, tail_bytes);
  // Allocated as 64-bit words to give Slot its alignment. The zeros matter: they mark free slots
  // with length 0 and fix the padding bytes that the checksum covers.
  owned_ = std::make_unique<std::uint64_t[]>((l.total + 7) / 8);  // zeroed
  char* out = reinterpret_cast<char*>(owned_.get());
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.format = kFormat;
  header.token_count = static_cast<std::uint32_t>(n);
  header.slot_count = static_cast<std::uint32_t>(slot_count);
  header.bucket_count = static_cast<std::uint32_t>(bucket_count);
  header.seed = seed;
  header.max_len = static_cast<std::uint32_t>(max_len);
  header.tail_bytes = static_cast<std::uint32_t>(tail_bytes);
  header.rank_limit = tokens.back().first + 1;
  std::memcpy(out, &header, sizeof header);
  // Copies at most 64 characters. A shorter text leaves zeros after it, which source_sha256()
  // takes as its end.
  source_sha256.copy(out + kHeaderBytes, kSourceBytes);

  auto* slots = reinterpret_cast<Slot*>(out + l.slots);
  auto* pairs = reinterpret_cast<Rank*>(out + l.pairs);
  std::fill(pairs, pairs + kPairCount, kNone);
  std::uint32_t tail_at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [rank, bytes] = tokens[i];
    const std::uint64_t p = position(hashes[i], (*displacements)[bucket_of(hashes[i], bucket_count)], slot_count);
    slots[p].head = load_head(bytes);
    slots[p].rank = rank;
    // An 11-byte token whose tail starts at offset 5 gets 5 * 256 + 11 = 1291, and its last three
    // bytes go to the tails.
    slots[p].where = (tail_at << 8) | static_cast<std::uint32_t>(bytes.size());
    if (bytes.size() > 8) {
      std::memcpy(out + l.tails + tail_at, bytes.data() + 8, bytes.size() - 8);
      tail_at += static_cast<std::uint32_t>(bytes.size() - 8);
    }
    // The first byte is the high one, as pair_rank() expects: "ab" goes to 0x6162.
    if (bytes.size() == 2) {
      pairs[(unsigned{static_cast<unsigned char>(bytes[0])} << 8) | static_cast<unsigned char>(bytes[1])] = rank;
    }
  }
  std::memcpy(out + l.bytes, byte_ranks.data(), 256 * sizeof(Rank));
  std::memcpy(out + l.displacements, displacements->data(), displacements->size() * sizeof(std::uint16_t));
  // Must follow every write to the sections, since it covers all bytes before itself, padding
  // included.
  const std::uint32_t checksum = core::crc32(std::string_view(out, l.checksum));
  std::memcpy(out + l.checksum, &checksum, kChecksumBytes);
  // The view refers to the heap block and not to this object, so it and the pointers set by
  // attach() stay valid when the table is moved.
  image_ = std::string_view(out, l.total);
  attach();
}

// Expects image_ to be set. It checks only the shape of the image; the checksum and the slot
// contents are left to view().
bool RankTable::attach() {
  if (image_.size() < kHeaderBytes + kSourceBytes ||
      reinterpret_cast<std::uintptr_t>(image_.data()) % alignof(Slot) != 0) {
    return false;
  }
  Header header;
  std::memcpy(&header, image_.data(), sizeof header);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.format != kFormat) return false;
  const Layout l = layout_of(header.slot_count, header.bucket_count, header.tail_bytes);
  // Demands the exact size, so every section lies within the image before the pair ranks are read
  // below.
  if (l.total != image_.size()) return false;
  const char* base = image_.data();
  slots_ = reinterpret_cast<const Slot*>(base + l.slots);
  bytes_ = reinterpret_cast<const Rank*>(base + l.bytes);
  pairs_ = reinterpret_cast<const Rank*>(base + l.pairs);
  displacements_ = reinterpret_cast<const std::uint16_t*>(base + l.displacements);
  tails_ = base + l.tails;
  tail_bytes_ = header.tail_bytes;
  seed_ = header.seed;
  slot_count_ = header.slot_count;
  bucket_count_ = header.bucket_count;
  count_ = header.token_count;
  max_len_ = header.max_len;
  rank_limit_ = header.rank_limit;
  // The bit table is derived here and not stored in the image. Pair 24930 ("ab") is bit 34 of word
  // 389.
  pair_bits_.fill(0);
  for (unsigned i = 0; i < kPairCount; ++i) {
    if (pairs_[i] != kNone) pair_bits_[i >> 6] |= std::uint64_t{1} << (i & 63);
  }
  return slot_count_ > 0 && bucket_count_ > 0;
}

std::optional<RankTable> RankTable::view(std::string_view image) {
  RankTable table;
  table.image_ = image;
  if (!table.attach()) return std::nullopt;
  // Cannot wrap, because attach() has already matched the image's size to a layout that includes
  // the checksum.
  const std::size_t body = image.size() - kChecksumBytes;
  if (core::crc32(image.substr(0, body)) != load<std::uint32_t>(image.data() + body)) return std::nullopt;
  // A matching checksum means the build wrote these bytes; the bounds are
  // checked all the same, so that no lookup can leave the image.
  for (std::uint64_t i = 0; i < table.slot_count_; ++i) {
    const Slot& slot = table.slots_[i];
    // The rank is checked only for occupied slots, as a free slot's rank means nothing.
    if (slot.len() > table.max_len_ || (slot.len() > 0 && slot.rank >= table.rank_limit_)) return std::nullopt;
    if (slot.len() > 8 && slot.offset() + (slot.len() - 8) > table.tail_bytes_) return std::nullopt;
  }
  return table;
}

std::string_view RankTable::source_sha256() const noexcept {
  const std::string_view source = image_.substr(kHeaderBytes, kSourceBytes);
  // A digest of 64 characters fills the section and leaves no zero byte; find then returns npos,
  // and min turns that into the full size.
  return source.substr(0, std::min(source.find('\0'), source.size()));
}

std::size_t RankTable::slot_of(std::uint64_t hash) const noexcept {
  return position(hash, displacements_[bucket_of(hash, bucket_count_)], slot_count_);
}

Rank RankTable::find(std::string_view bytes) const noexcept {
  const std::size_t len = bytes.size();
  // An empty string has to stop here: its head and length are both 0, just like those of a free
  // slot, whose rank would otherwise be returned.
  if (len == 0 || len > max_len_) return kNone;
  const std::uint64_t head = load_head(bytes);
  const Slot& slot = slots_[slot_of(key_hash(bytes, head, seed_))];
  // Every string hashes to some slot, token or not, so only the comparison tells whether it is in
  // the table. The length is needed beside the head because of the zero padding.
  if (slot.head != head || slot.len() != len) return kNone;
  if (len > 8 && std::memcmp(tails_ + slot.offset(), bytes.data() + 8, len - 8) != 0) return kNone;
  return slot.rank;
}

}  // namespace brindlecoast::service::tokenizer
