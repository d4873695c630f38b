#pragma once
// Bounded exact phrase factoring for mixed logs and prose: long phrases that
// recur at least three times move into a dictionary of at most 24 entries,
// and the text becomes literal parts and references, written in the codec's
// text form ("morrowgather.text.v3", encoding "dictionary"). The envelope is
// decoded by the codec and compared with the input before it is returned.
//
// Candidate phrases come from a ranking: the built-in portable one, or the
// optional native accelerator that the runtime context installs at start-up
// (from PELMORA_NATIVE_LIBRARY and PELMORA_NATIVE_SHA256, read once there).
// The ranking is advice only: every proposed phrase is counted again here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/optimizer/native.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace brindlecoast::service::optimizer::phrases {

using standalone::codec::Encoded;

inline constexpr std::string_view KIND = "dictionary";
inline constexpr std::string_view DECODE_RULE =
    "Concatenate parts; {ref:i,repeat:n} inserts dictionary[i] exactly n times (n defaults to 1).";
inline constexpr std::size_t MAX_PHRASES = 24;
inline constexpr std::size_t NATIVE_CACHE_SIZE = 4;

// Returns the packed dictionary envelope with kind "dictionary". Throws
// InvalidValue "no repeated phrases", "overlapping phrases" or "phrase
// roundtrip"; the codec's failures during the proof pass through.
Encoded candidate(std::string_view text);

// The ranking for `text`: the installed native index's when there is one and
// it serves the call, else the portable one. Native failures (IoFailure,
// InvalidValue, MissingEntryPoint) fall back to the portable ranking; any
// other failure passes through.
native::Ranking rank(std::string_view text);

// The native index rank() uses from now on; null goes back to the portable
// ranking. Installed during start-up, before texts are encoded.
void install_native_phrase_index(std::shared_ptr<const native::NativePhraseIndex> index);
std::shared_ptr<const native::NativePhraseIndex> installed_native_phrase_index();

// The built-in ranking (the contract the native index must reproduce).
native::Ranking portable_rank(std::string_view text);

// The cached native index for a library path and digest (at most four,
// least recently used evicted); a construction that fails is not cached.
std::shared_ptr<const native::NativePhraseIndex> native_index(std::string_view path, std::string_view digest);

// How often a phrase must occur to be worth a dictionary entry: the
// smallest n >= 3 with (t - 5) * n > t + 10 for its t tokens, or 0 when no
// n is (t <= 5).
std::size_t needed_occurrences(std::string_view phrase);

// Token spans in characters: the word expression "\S+\s*" and the path
// expression "[^\s/]+[/\s]*" over Unicode white space.
std::vector<native::Span> word_spans(std::string_view text);
std::vector<native::Span> path_spans(std::string_view text);

// Finds one phrase in one text again and again (what memmem finds, without
// setting up anew for each search): windows are tried in order, and the pair
// of bytes that ends a window gives the least shift that can bring the phrase
// under it; a window is compared only where that shift is 0. The bytes
// compared stay within twice the range searched plus four phrase lengths;
// past that, memmem searches the rest. The text must outlive the object.
class PhraseSearch {
 public:
  static constexpr std::size_t kNone = std::string_view::npos;

  PhraseSearch(std::string_view text, std::string phrase);

  const std::string& phrase() const noexcept { return phrase_; }

  // The first occurrence starting in [from, end - phrase size], or kNone
  // (an end past the text stands for the text's end).
  std::size_t find(std::size_t from, std::size_t end) const;

 private:
  static std::size_t pair_hash(unsigned char a, unsigned char b) noexcept {
    return (static_cast<std::size_t>(b) - (static_cast<std::size_t>(a) << 3)) & 255;
  }
  std::size_t plain_find(std::size_t from, std::size_t end) const;

  std::string_view text_;
  std::string phrase_;
  std::array<std::uint16_t, 256> shift_{};  // least shift by the hash of a window's last pair
  std::size_t shift_after_miss_ = 1;
};

}  // namespace brindlecoast::service::optimizer::phrases
