// Segment-wise token counts of a bundle's wire text.

#include "brindlecoast/service/repository_evidence/bundle_tokens.hpp"

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::repository_evidence {

namespace {

bool ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

BundleTokens::BundleTokens(std::string head, std::string tail) : head_(std::move(head)), tail_(std::move(tail)) {
  // The checks read the members because the parameters have already been moved from.
  if (head_.empty() || head_.back() != '[' || tail_.empty() || tail_.front() != ']') {
    throw core::InvalidValue("bundle text must hold its chunk list between [ and ]");
  }
}

std::size_t BundleTokens::add(std::string chunk) {
  if (chunk.size() < 4 || chunk[0] != '{' || chunk[1] != '"' || !ascii_letter(chunk[2]) || chunk.back() != '}') {
    throw core::InvalidValue("chunk text must begin with an object key of letters");
  }
  // The leading {" is dropped because count adds it to the segment before. Both counts stay unset
  // until a candidate needs them.
  chunks_.push_back(Chunk{chunk.substr(2), std::nullopt, std::nullopt});
  return chunks_.size() - 1;
}

// For ids a, b the sum is lead_ + a.inner + b.last. A chunk that moves from last place to an inner
// one is tokenized once more, then both counts are reused.
std::size_t BundleTokens::count(const std::vector<std::size_t>& ids) {
  using standalone::codec::tokens;
  if (ids.empty()) {
    // Without chunks no letter separates [ from ], so the text is counted as one piece.
    if (!empty_) empty_ = tokens(head_ + tail_);
    return *empty_;
  }
  if (!lead_) lead_ = tokens(head_ + "{\"");
  std::size_t total = *lead_;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // An id that add never returned throws std::out_of_range here.
    Chunk& chunk = chunks_.at(ids[i]);
    if (i + 1 < ids.size()) {
      if (!chunk.inner) chunk.inner = tokens(chunk.rest + ",{\"");
      total += *chunk.inner;
    } else {
      if (!chunk.last) chunk.last = tokens(chunk.rest + tail_);
      total += *chunk.last;
    }
  }
  return total;
}

}  // namespace brindlecoast::service::repository_evidence
