#pragma once
// Pinned, packaged tokenizer. Never downloads data during client/proxy
// startup.
//
// The one token encoding the whole product counts with: o200k_base from the
// files under tokenizer_data/. The build checks the ranks file against the
// SHA-256 that the metadata records, builds the rank table from it and links
// the table's image into the executable with the metadata; a program checks
// that image against its own CRC-32 and the ranks digest it records against
// the metadata's, then uses it where it lies. Loading from files (load_encoding) checks and parses
// the ranks file itself. A missing or damaged file is an error, never a
// reason to look elsewhere.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/service/tokenizer/bpe.hpp"

namespace brindlecoast::service::tokenizer {

// Token bytes and rank, in file order; a token listed twice keeps its last
// rank.
using MergeableRanks = std::vector<std::pair<std::string, Rank>>;
using SpecialTokens = std::vector<std::pair<std::string, Rank>>;

inline constexpr std::string_view kRanksFileName = "o200k_base.tiktoken";
inline constexpr std::string_view kMetadataFileName = "metadata.json";
inline constexpr std::string_view kIntegrityFailure = "Bundled tokenizer integrity check failed";

// A byte-pair encoding. Immutable once built; encode() and count() may run
// on any number of threads at once.
class Encoding {
 public:
  // Throws InvalidValue when the data cannot make a working encoding: a
  // pre-tokenization pattern other than o200k_base's (the only one this
  // engine implements), two tokens with one rank, a byte value without a
  // token of its own, an empty special token.
  Encoding(std::string name, std::string pat_str, const MergeableRanks& mergeable_ranks,
           SpecialTokens special_tokens);
  Encoding(std::string name, std::string pat_str, RankTable table, SpecialTokens special_tokens);
  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  const std::string& name() const noexcept { return name_; }
  const std::string& pat_str() const noexcept { return pat_str_; }
  const SpecialTokens& special_tokens() const noexcept { return special_tokens_; }
  // Number of mergeable tokens.
  std::size_t vocabulary_size() const noexcept { return table_.size(); }
  // Rank of the token with exactly these bytes, RankTable::kNone if none.
  Rank rank(std::string_view bytes) const noexcept { return table_.find(bytes); }

  // The token ids of `text` (a text: generalized UTF-8). No special token is
  // allowed or disallowed: a special token's spelling is ordinary text.
  // Surrogate code points become U+FFFD first, after a high surrogate
  // directly followed by a low one has formed one character. Never fails.
  std::vector<Rank> encode(std::string_view text) const;
  // encode(text).size(), without building the list. Pieces met recently on
  // the calling thread are answered from its piece table.
  std::size_t count(std::string_view text) const;
  // The count as far as needed to compare it with `stop`: counting ends once
  // the tokens so far reach `stop`. `exact` tells whether the whole text was
  // counted (then `count` is count(text), which may still reach `stop`).
  struct Partial {
    std::size_t count;
    bool exact;
  };
  Partial count_below(std::string_view text, std::size_t stop) const;
  // Counting that can be taken up again: `count` tokens for the bytes before
  // `offset`, which lies where a piece starts (0 at first). A text holding
  // surrogates is counted in its U+FFFD form, whose offsets these are.
  struct Progress {
    std::size_t count = 0;
    std::size_t offset = 0;
  };
  // Goes on from `progress` until the tokens reach `stop` or the text ends,
  // and leaves `progress` there; the result is exact when the text ended.
  // count_below(text, stop) is count_on(text, Progress{}, stop).
  Partial count_on(std::string_view text, Progress& progress, std::size_t stop) const;
  // The same without the piece table.
  std::size_t count_uncached(std::string_view text) const;

  const RankTable& table() const noexcept { return table_; }

 private:
  std::string name_;
  std::string pat_str_;
  SpecialTokens special_tokens_;
  RankTable table_;
  std::uint64_t serial_;  // names this encoding to the per-thread piece tables
  bool digit_triples_;    // every three ASCII digits make one token
};

// Parses a ranks file: one token per line, its bytes in standard Base64 and
// its rank as a decimal integer, separated by white space. Lines end at LF,
// CR LF or CR; a final line ending is allowed, but every line, an empty one
// too, must have exactly two fields. Throws InvalidValue naming the line.
MergeableRanks parse_ranks(std::string_view file);

// Builds the encoding from the metadata text and the ranks file's bytes:
// checks the SHA-256 first (RuntimeFailure with kIntegrityFailure on a
// mismatch, before any line is parsed), then parses. Metadata that is not
// JSON fails with InvalidValue, one without `sha256`, `name`, `pat_str` or
// `special_tokens` with MissingKey.
std::unique_ptr<Encoding> build_encoding(std::string_view metadata_json, std::string_view ranks_file);

// The same from a folder holding metadata.json and the ranks file; a missing
// or unreadable file fails with IoFailure.
std::unique_ptr<Encoding> load_encoding(const std::filesystem::path& folder);

// Builds the encoding from the metadata text and a rank table's image (what
// RankTable::image() gave), used in place: `tables` must outlive the result.
// RuntimeFailure with kIntegrityFailure when the image is damaged (its own
// SHA-256) or was built from another ranks file than the metadata's
// `sha256` names; metadata failures as for build_encoding.
std::unique_ptr<Encoding> encoding_from_tables(std::string_view metadata_json, std::string_view tables);

// The packaged metadata and rank table image (linked into the executable).
std::string_view bundled_metadata() noexcept;
std::string_view bundled_tables() noexcept;
// The packaged ranks file itself, for tools and tests: defined only in the
// library pelmora_tokenizer_ranks, which programs do not link.
std::string_view bundled_ranks() noexcept;

// Holds one encoding, built by the first get() that succeeds; a get() that
// fails keeps nothing, so the next one builds again. Safe on any thread.
class EncodingSlot {
 public:
  explicit EncodingSlot(std::function<std::unique_ptr<Encoding>()> build) : build_(std::move(build)) {}
  const Encoding& get();

 private:
  std::function<std::unique_ptr<Encoding>()> build_;
  std::mutex mutex_;
  std::unique_ptr<Encoding> value_;
  std::atomic<const Encoding*> ready_{nullptr};
};

// The system's tokenizer, over the packaged table image, checked on the
// first call; every later call returns the same object.
const Encoding& encoding();

// Gives back the memory of the calling thread's piece tables (see
// Encoding::count): some megabytes once the thread has counted long texts.
// The thread's later counts are the same, only slower until its tables
// have filled again. For a thread that has fallen idle.
void release_thread_tables() noexcept;

}  // namespace brindlecoast::service::tokenizer
