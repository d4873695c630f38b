#pragma once
// The system's side of the optional native accelerator: a shared library
// that the system does not ship with its entry points `pelmora_line_runs` and
// `pelmora_phrase_rank` (records in native/routines.hpp). The library file is
// checked against a configured SHA-256 before it is loaded, exactly the bytes
// that were checked are loaded, every call is bounded and every answer is
// checked before it is used.
//
// The file is opened once and must not be writable by group or others; its
// contents are read from that open file, hashed, copied into a sealed
// anonymous in-memory file and loaded from there, so nothing can swap the
// library between the check and the load.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/native/routines.hpp"
#include "brindlecoast/standalone/codec/native_runs.hpp"

namespace brindlecoast::service::optimizer::native {

using standalone::codec::LineRun;

inline constexpr std::size_t MAX_RUN_INPUT_BYTES = 4000000;
inline constexpr std::size_t MAX_PHRASE_TEXT_CHARS = 2000000;
inline constexpr std::size_t MAX_SPAN_SETS = 2;

// The library lacks an entry point. Kept apart from the input failures so
// that a misconfigured library reaches the operator.
class MissingEntryPoint : public core::Error {
 public:
  using core::Error::Error;
};

// One ranked phrase: length * (count - 1) (saturating) and the phrase.
struct RankedPhrase {
  std::uint64_t score = 0;
  std::string phrase;
  friend bool operator==(const RankedPhrase&, const RankedPhrase&) = default;
};
using Ranking = std::vector<RankedPhrase>;

// The reference line runs: what `pelmora_line_runs` must reproduce exactly.
std::vector<LineRun> portable_runs(std::string_view raw);

// A loaded, checksum-verified accelerator with its line-run entry point.
class NativeIndex : public standalone::codec::LineRunIndex {
 public:
  // Throws IoFailure when the path does not resolve to a readable regular
  // file, is writable by group or others, or cannot be loaded as a library;
  // InvalidValue "native binary checksum mismatch" when the file's SHA-256 in
  // lower-case hexadecimal is not exactly `sha256`; MissingEntryPoint when
  // the library does not export `pelmora_line_runs`.
  NativeIndex(std::string_view path, std::string_view sha256);
  ~NativeIndex() override;
  NativeIndex(const NativeIndex&) = delete;
  NativeIndex& operator=(const NativeIndex&) = delete;

  // The library's runs of `raw`, returned unchecked beyond their number.
  // Throws InvalidValue "native input limit" above 4,000,000 bytes and
  // "native output limit" when the library reports more runs than the
  // capacity it was given.
  std::vector<LineRun> runs(std::string_view raw) const override;

 protected:
  struct Library;
  void* symbol(const char* name) const;

 private:
  std::shared_ptr<Library> library_;
  using LineRunsFn = std::size_t (*)(const std::uint8_t*, std::size_t, Run*, std::size_t);
  LineRunsFn fn_ = nullptr;
};

// A NativeIndex whose library also exports `pelmora_phrase_rank`.
class NativePhraseIndex : public NativeIndex {
 public:
  NativePhraseIndex(std::string_view path, std::string_view sha256);

  // The library's ranking of `text` from at most two span sets (character
  // offsets); a set outside 16 to 30,000 spans reaches the library empty.
  // Throws InvalidValue "native phrase size limit", "native phrase result
  // invalid", "native phrase range invalid", or the encoding failure of a
  // text that holds a lone surrogate.
  Ranking phrases(std::string_view text, std::span<const std::vector<Span>> span_sets) const;

 private:
  using RankFn = std::size_t (*)(const std::uint32_t*, std::size_t, const Span*, std::size_t, const Span*,
                                 std::size_t, Phrase*, std::size_t);
  RankFn rank_ = nullptr;
};

}  // namespace brindlecoast::service::optimizer::native
