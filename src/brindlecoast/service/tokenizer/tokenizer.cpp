#include "brindlecoast/service/tokenizer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/tokenizer/piece_cache.hpp"
#include "brindlecoast/service/tokenizer/split.hpp"
#include "brindlecoast/service/tokenizer/split_block.hpp"

namespace brindlecoast::service::tokenizer {

namespace {

using core::Json;

bool is_field_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A decimal integer as the ranks format writes it: an optional sign, then
// digits, optionally grouped by single underscores.
bool parse_rank(std::string_view field, Rank& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  if (i >= field.size()) return false;
  std::uint64_t value = 0;
  bool digit_before = false;
  for (; i < field.size(); ++i) {
    char c = field[i];
    if (c == '_') {
      if (!digit_before || i + 1 >= field.size() || field[i + 1] == '_') return false;
      digit_before = false;
      continue;
    }
    if (c < '0' || c > '9') return false;
    digit_before = true;
    const std::optional<std::uint64_t> next =
        core::arith::append_digit<std::uint64_t>(value, c - '0', RankTable::kNone - 1);
    if (!next) return false;
    value = *next;
  }
  if (negative && value != 0) return false;
  out = static_cast<Rank>(value);
  return true;
}

Json parse_metadata(std::string_view text) {
  if (!core::text::decode_utf8(text).has_value()) {
    throw core::InvalidValue("tokenizer metadata is not UTF-8");
  }
  return core::loads(text);
}

const std::string& string_member(const Json& meta, std::string_view key) {
  const Json& value = meta.at(key);
  if (!value.is_string()) throw core::WrongType("tokenizer metadata member " + std::string(key) + " must be a string");
  return value.as_string();
}

const std::string& recorded_digest(const Json& meta) {
  if (!meta.is_object()) throw core::WrongType("tokenizer metadata must be a JSON object");
  const Json& recorded = meta.at("sha256");
  if (!recorded.is_string()) throw core::RuntimeFailure(std::string(kIntegrityFailure));
  return recorded.as_string();
}

SpecialTokens special_tokens_of(const Json& meta) {
  const Json& specials = meta.at("special_tokens");
  if (!specials.is_object()) throw core::WrongType("tokenizer metadata member special_tokens must be an object");
  SpecialTokens special_tokens;
  for (const auto& [text, id] : specials.as_object()) {
    if (!id.is_int64() || id.as_int() < 0 || id.as_int() >= static_cast<std::int64_t>(RankTable::kNone)) {
      throw core::InvalidValue("special token " + text + " needs a token id");
    }
    special_tokens.emplace_back(text, static_cast<Rank>(id.as_int()));
  }
  return special_tokens;
}

std::unique_ptr<Encoding> build_from(const Json& meta, std::string_view ranks_file) {
  const std::string& recorded = recorded_digest(meta);
  if (recorded != core::sha256_hex(ranks_file)) throw core::RuntimeFailure(std::string(kIntegrityFailure));
  MergeableRanks ranks = parse_ranks(ranks_file);
  std::string name = string_member(meta, "name");
  std::string pat_str = string_member(meta, "pat_str");
  SpecialTokens special_tokens = special_tokens_of(meta);
  return std::make_unique<Encoding>(std::move(name), std::move(pat_str), RankTable(ranks, recorded),
                                    std::move(special_tokens));
}

// Whether every string of three ASCII digits is a token of `table` (as in
// the bundled vocabulary): then a number's three-digit pieces need no lookup.
bool digit_triples_are_tokens(const RankTable& table) noexcept {
  char digits[3];
  for (int n = 0; n < 1000; ++n) {
    digits[0] = static_cast<char>('0' + n / 100);
    digits[1] = static_cast<char>('0' + n / 10 % 10);
    digits[2] = static_cast<char>('0' + n % 10);
    if (table.find(std::string_view(digits, 3)) == RankTable::kNone) return false;
  }
  return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::uint64_t next_serial() noexcept {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Encoding::Encoding(std::string name, std::string pat_str, const MergeableRanks& mergeable_ranks,
                   SpecialTokens special_tokens)
    : Encoding(std::move(name), std::move(pat_str), RankTable(mergeable_ranks), std::move(special_tokens)) {}

Encoding::Encoding(std::string name, std::string pat_str, RankTable table, SpecialTokens special_tokens)
    : name_(std::move(name)),
      pat_str_(std::move(pat_str)),
      special_tokens_(std::move(special_tokens)),
      table_(std::move(table)),
      serial_(next_serial()),
      digit_triples_(digit_triples_are_tokens(table_)) {
  if (pat_str_ != kO200kPattern) {
    throw core::InvalidValue("unsupported pre-tokenization pattern for encoding " + name_);
  }
  for (const auto& special : special_tokens_) {
    if (special.first.empty()) throw core::InvalidValue("empty special token");
  }
}

Encoding::~Encoding() = default;

std::vector<Rank> Encoding::encode(std::string_view text) const {
  std::string storage;
  if (core::text::has_surrogate(text)) {
    storage = core::text::to_utf8(text);
    text = storage;
  }
  std::vector<Rank> out;
  out.reserve(text.size() / 4 + 1);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = next_piece(text, i);
    encode_piece(table_, text.substr(i, end - i), out);
    i = end;
  }
  return out;
}

namespace {
constexpr std::size_t kPage = 4096;
std::size_t mapped_bytes(std::size_t size) noexcept { return (size + kPage - 1) / kPage * kPage; }
}  // namespace

void* PieceCounts::operator new(std::size_t size) {
  // One huge page more than the tables, so that they can start on a boundary;
  // what lies before and after that start is given back at once.
  const std::size_t bytes = mapped_bytes(size);
  void* mapped = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto from = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t start = (from + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  const std::uintptr_t end = from + bytes + kHugePage;
  if (start != from) ::munmap(mapped, start - from);
  if (end != start + bytes) ::munmap(reinterpret_cast<void*>(start + bytes), end - (start + bytes));
  // Only the chunk table's whole huge pages: the smaller tables fit the
  // TLB's reach in ordinary pages, and a huge page past them would be
  // memory taken for nothing. A refusal leaves ordinary pages.
  const std::size_t huge = sizeof chunks_ / kHugePage * kHugePage;
  (void)::madvise(reinterpret_cast<void*>(start), huge, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

void PieceCounts::operator delete(void* tables, std::size_t size) noexcept { ::munmap(tables, mapped_bytes(size)); }

void PieceCounts::release_pages() noexcept {
  // The tables start on a page of their own (operator new above); the page
  // that holds owner_ stays, and with it the long pieces that share it.
  const auto from = reinterpret_cast<std::uintptr_t>(this);
  const auto to = reinterpret_cast<std::uintptr_t>(&owner_) / kPage * kPage;
  if (to > from) (void)::madvise(this, to - from, MADV_DONTNEED);
}

void release_thread_tables() noexcept { PieceCounts::release_local(); }

std::size_t Encoding::count(std::string_view text) const { return count_below(text, SIZE_MAX).count; }

Encoding::Partial Encoding::count_below(std::string_view text, std::size_t stop) const {
  Progress progress;
  return count_on(text, progress, stop);
}

namespace {
// Chunks missing from the table in a row that are counted on their own;
// from the next one on, the text around them is taken as new and scanned a
// block at a time.
constexpr std::size_t kLoneMisses = 8;

// Where a run of known chunks stopped (see known_chunks).
struct ChunkRun {
  std::size_t fence;   // end of the chunk at the offset, or split::kNone
  std::uint64_t hash;  // that chunk's, for remember_chunk
  bool any;            // whether a known chunk was taken
};

// The chunk that starts at piece start i: it runs to the first fence at
// least kMinChunk bytes on (split::piece_fence), within kMaxChunk bytes;
// split::kNone when there is none.
std::size_t chunk_end(std::string_view text, std::size_t i) noexcept {
  const std::size_t last = std::min(text.size() - 1, i + PieceCounts::kMaxChunk);
  return i + PieceCounts::kMinChunk <= last ? split::piece_fence(text, i + PieceCounts::kMinChunk, last) : split::kNone;
}

// Whether no chunk can be cut at piece start i (chunk_end gives none), for
// the end of a stretch. Written out again: a second caller of chunk_end
// would have the compiler take it out of the loop of known chunks.
bool no_chunk_at(std::string_view text, std::size_t i) noexcept {
  const std::size_t last = std::min(text.size() - 1, i + PieceCounts::kMaxChunk);
  return i + PieceCounts::kMinChunk > last || split::piece_fence(text, i + PieceCounts::kMinChunk, last) == split::kNone;
}

// A chunk already cut: the one at piece start `at` ends at `end`
// (split::kNone: none can be cut there) and has `hash`; `at` is split::kNone
// when it names none.
struct Cut {
  std::size_t at = split::kNone;
  std::size_t end = split::kNone;
  std::uint64_t hash = 0;
};

// Takes the chunks from piece start `i` on whose counts the table holds,
// adding them to `total`, while the text goes on and `total` stays below
// `stop`; ends at the first chunk the table lacks (its end and hash in the
// result) or where no chunk can be cut. A loop of its own, out of line, so
// that what it needs stays in registers: most of a text counted again is
// taken here. `cuts` holds the two chunks cut ahead of the one a run ended
// at, so that the next run, which starts after it, need not cut them again.
[[gnu::noinline]] ChunkRun known_chunks(PieceCounts& pieces, std::string_view text, std::size_t& at,
                                        std::size_t& sum, std::size_t stop, Cut (&cuts)[2]) noexcept {
  std::size_t i = at;
  std::size_t total = sum;
  std::size_t fence = split::kNone;
  std::uint64_t hash = 0;
  // The chunk after `from` (its end, split::kNone if none), hashed and its
  // line asked for.
  const auto fresh = [&](std::size_t from, std::uint64_t& h) noexcept {
    const std::size_t end = from < text.size() ? chunk_end(text, from) : split::kNone;
    if (end != split::kNone) {
      h = PieceCounts::chunk_hash(text, from, end - from);
      pieces.prefetch_chunk(h);
    }
    return end;
  };
  // The same, unless it was cut already (only the first two chunks of a run
  // can have been).
  const auto ahead = [&](std::size_t from, std::uint64_t& h) noexcept {
    for (const Cut& cut : cuts) {
      if (cut.at == from) {
        h = cut.hash;
        return cut.end;
      }
    }
    return fresh(from, h);
  };
  if (i < text.size() && total < stop) fence = ahead(i, hash);
  if (fence != split::kNone) {
    // The next two chunks are cut and their lines asked for before this
    // one's is read, so that the loads from the table overlap.
    std::uint64_t next_hash = 0;
    std::size_t next = ahead(fence, next_hash);
    for (;;) {
      std::uint64_t after_hash = 0;
      const std::size_t after = next != split::kNone ? fresh(next, after_hash) : split::kNone;
      const std::size_t known = pieces.chunk(text, i, fence - i, hash);
      if (known == PieceCounts::kNoChunk) {
        cuts[0] = {fence, next, next_hash};
        cuts[1] = next != split::kNone ? Cut{next, after, after_hash} : Cut{};
        break;
      }
      total += known;
      i = fence;
      if (i >= text.size() || total >= stop) break;
      fence = next;
      hash = next_hash;
      if (fence == split::kNone) break;
      next = after;
      next_hash = after_hash;
    }
  }
  const bool any = i != at;
  at = i;
  sum = total;
  return {fence, hash, any};
}
}  // namespace

Encoding::Partial Encoding::count_on(std::string_view text, Progress& progress, std::size_t stop) const {
  std::string storage;
  if (core::text::has_surrogate(text)) {
    storage = core::text::to_utf8(text);
    text = storage;
  }
  PieceCounts& pieces = PieceCounts::local(serial_);
  split::BlockScanner scanner(text);
  // The count of the piece text[at, end).
  const auto piece = [&](std::size_t at, std::size_t end) -> std::size_t {
    // Every byte is a token, so the shortest pieces need no table at all.
    if (end - at == 1) return 1;
    if (end - at == 2) {
      return table_.pair_is_token(static_cast<unsigned char>(text[at]), static_cast<unsigned char>(text[at + 1])) ? 1
                                                                                                                 : 2;
    }
    if (end - at == 3 && digit_triples_ && is_digit(text[at]) && is_digit(text[at + 1]) && is_digit(text[at + 2])) {
      return 1;
    }
    return pieces.count(text, at, end - at, [&] { return count_piece(table_, text.substr(at, end - at)); });
  };
  std::size_t total = progress.count;
  std::size_t i = progress.offset;
  std::size_t misses = 0;  // chunks not in the table, one after another
  Cut cuts[2];             // cut ahead by the last run of known chunks
  while (i < text.size() && total < stop) {
    // A chunk's count is its bytes' (split::piece_fence), from the table or
    // counted piece by piece and remembered. Where no fence comes soon
    // enough, a stretch of pieces is counted one by one.
    const ChunkRun run = known_chunks(pieces, text, i, total, stop, cuts);
    if (run.any) misses = 0;
    if (i >= text.size() || total >= stop) break;
    const std::size_t fence = run.fence;
    std::size_t until = fence;
    if (fence == split::kNone) {
      until = std::min(text.size(), i + (PieceCounts::kMaxChunk - PieceCounts::kMinChunk));
    } else if (++misses <= kLoneMisses && !scanner.covers(i)) {
      // A chunk met among known ones: its pieces are those of its bytes as a
      // text of their own (split::piece_fence), so only its bytes are laid
      // out, not the 4 KB block of the scanner that the next known chunks
      // would skip.
      split::BlockScanner lone(text.substr(i, fence - i), text.size() - i);
      std::size_t count = 0;
      for (std::size_t k = 0; k < fence - i;) {
        const std::size_t end = lone.next(k);
        count += piece(i + k, i + end);
        k = end;
      }
      pieces.remember_chunk(text, i, fence - i, run.hash, count);
      total += count;
      i = fence;
      continue;
    }
    const std::size_t start = i;
    std::size_t count = 0;
    for (;;) {
      while (i < until) {
        const std::size_t end = scanner.next(i);
        count += piece(i, end);
        i = end;
        if (fence == split::kNone && total + count >= stop) break;
      }
      // Where no chunk can be cut at the stretch's end either (a long
      // number), the next stretch follows on here, as it would after a look
      // for known chunks that finds none.
      if (fence != split::kNone || i >= text.size() || total + count >= stop || !no_chunk_at(text, i)) break;
      until = std::min(text.size(), i + (PieceCounts::kMaxChunk - PieceCounts::kMinChunk));
    }
    if (fence != split::kNone && i == fence) pieces.remember_chunk(text, start, fence - start, run.hash, count);
    total += count;
  }
  progress = {total, i};
  return {total, i >= text.size()};
}

std::size_t Encoding::count_uncached(std::string_view text) const {
  std::string storage;
  if (core::text::has_surrogate(text)) {
    storage = core::text::to_utf8(text);
    text = storage;
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = next_piece(text, i);
    total += count_piece(table_, text.substr(i, end - i));
    i = end;
  }
  return total;
}

MergeableRanks parse_ranks(std::string_view file) {
  MergeableRanks ranks;
  ranks.reserve(file.size() / 16);
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < file.size()) {
    std::size_t end = pos;
    while (end < file.size() && file[end] != '\n' && file[end] != '\r') ++end;
    std::string_view line = file.substr(pos, end - pos);
    pos = end;
    if (pos < file.size()) pos += (file[pos] == '\r' && pos + 1 < file.size() && file[pos + 1] == '\n') ? 2 : 1;
    ++line_no;

    std::string_view fields[2];
    std::size_t count = 0;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && is_field_space(line[i])) ++i;
      if (i >= line.size()) break;
      std::size_t start = i;
      while (i < line.size() && !is_field_space(line[i])) ++i;
      if (count < 2) fields[count] = line.substr(start, i - start);
      ++count;
    }
    auto fail = [line_no](const std::string& why) {
      return core::InvalidValue("tokenizer ranks line " + std::to_string(line_no) + ": " + why);
    };
    if (count != 2) throw fail("expected 2 fields, found " + std::to_string(count));
    std::optional<std::string> token = core::base64_decode(fields[0]);
    if (!token) throw fail("invalid base64 token");
    Rank rank = 0;
    if (!parse_rank(fields[1], rank)) throw fail("invalid rank");
    ranks.emplace_back(std::move(*token), rank);
  }
  return ranks;
}

std::unique_ptr<Encoding> build_encoding(std::string_view metadata_json, std::string_view ranks_file) {
  return build_from(parse_metadata(metadata_json), ranks_file);
}

std::unique_ptr<Encoding> load_encoding(const std::filesystem::path& folder) {
  // The shipped ranks file is 3.6 MB; anything past the bound is not a
  // vocabulary this engine could hold.
  constexpr std::size_t kMaxDataFileBytes = 64u << 20;
  Json meta = parse_metadata(core::read_file((folder / kMetadataFileName).string(), kMaxDataFileBytes));
  std::string ranks = core::read_file((folder / kRanksFileName).string(), kMaxDataFileBytes);
  return build_from(meta, ranks);
}

std::unique_ptr<Encoding> encoding_from_tables(std::string_view metadata_json, std::string_view tables) {
  const Json meta = parse_metadata(metadata_json);
  const std::string& recorded = recorded_digest(meta);
  std::optional<RankTable> table = RankTable::view(tables);
  if (!table || table->source_sha256() != recorded) throw core::RuntimeFailure(std::string(kIntegrityFailure));
  std::string name = string_member(meta, "name");
  std::string pat_str = string_member(meta, "pat_str");
  SpecialTokens special_tokens = special_tokens_of(meta);
  return std::make_unique<Encoding>(std::move(name), std::move(pat_str), std::move(*table),
                                    std::move(special_tokens));
}

const Encoding& EncodingSlot::get() {
  if (const Encoding* ready = ready_.load(std::memory_order_acquire)) return *ready;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!value_) {
    value_ = build_();
    ready_.store(value_.get(), std::memory_order_release);
  }
  return *value_;
}

}  // namespace brindlecoast::service::tokenizer
