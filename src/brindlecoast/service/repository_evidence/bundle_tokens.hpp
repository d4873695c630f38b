#pragma once
// The token count of a bundle as its chunk list changes, without counting
// the whole text again for every candidate.
//
// The bundle's wire text is HEAD (ending in "[") then the chunks' texts
// joined by "," then TAIL (beginning with "]"). Every chunk text begins
// with {" and an ASCII letter (its first key), so the tokenizer's
// pre-split always starts a piece at that letter: the piece before it is
// the run of punctuation ({" with the "," or "[" and the closing "} of the
// chunk before), which ends at the letter whatever precedes it. Counting
// the text piece by piece is then counting these segments one by one:
//
//   HEAD {"  |  chunk1 less {"  ,{"  |  ...  |  chunkN less {"  TAIL
//
// and the count of each segment depends only on its own chunk (and, for
// the last, on TAIL). Each chunk's two segment counts are kept for the
// call, so a candidate costs the tokenizing of its own chunk once; the sum
// equals the count of the whole text, which the tests hold it to.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brindlecoast::service::repository_evidence {

class BundleTokens {
 public:
  BundleTokens(std::string head, std::string tail);

  // Registers one chunk's wire text; returns its id.
  std::size_t add(std::string chunk);
  // The tokens of HEAD + the chunks `ids` joined by "," + TAIL.
  std::size_t count(const std::vector<std::size_t>& ids);

 private:
  struct Chunk {
    std::string rest;                  // the chunk less its leading {"
    std::optional<std::size_t> inner;  // tokens of rest + ,{"
    std::optional<std::size_t> last;   // tokens of rest + TAIL
  };
  std::string head_;
  std::string tail_;
  std::optional<std::size_t> empty_;  // HEAD + TAIL
  std::optional<std::size_t> lead_;   // HEAD + {"
  std::vector<Chunk> chunks_;
};

}  // namespace brindlecoast::service::repository_evidence
