// fuzz-deps: pelmora_tokenizer pelmora_tokenizer_ranks
// Any input for the tokenizer: on raw bytes the pre-tokenizer's pieces are
// non-empty and cover the input exactly (the block scanner finding the same
// ones), and every fence that counting cuts chunks at ends one; on the text the bytes make (stray
// bytes as lone surrogates) encode() never fails, count() agrees with it, and
// the tokens spell the text as standard UTF-8 again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/tokenizer.hpp"
#include "brindlecoast/service/tokenizer/split.hpp"
#include "brindlecoast/service/tokenizer/split_block.hpp"
#include "fuzz_support.hpp"

namespace tok = brindlecoast::service::tokenizer;

namespace {

const std::vector<std::string>& bytes_by_rank() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> out(tok::encoding().vocabulary_size());
    for (auto& [bytes, rank] : tok::parse_ranks(tok::bundled_ranks())) out.at(rank) = bytes;
    return out;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::bytes_of(data, size);
  tok::split::BlockScanner block(raw);
  std::vector<bool> piece_end(raw.size() + 1, false);
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t end = tok::next_piece(raw, i);
    fuzz::expect(end > i && end <= raw.size());
    fuzz::expect(block.next(i) == end);
    piece_end[end] = true;
    i = end;
  }
  for (std::size_t q = 1; q + 1 < raw.size(); ++q) {
    q = tok::split::piece_fence(raw, q, raw.size() - 1);
    if (q == tok::split::kNone) break;
    fuzz::expect(piece_end[q]);
  }
  const std::string text = brindlecoast::core::text::decode_utf8_surrogateescape(raw);
  const tok::Encoding& enc = tok::encoding();
  std::vector<tok::Rank> ids = enc.encode(text);
  fuzz::expect(enc.count(text) == ids.size());
  std::string spelled;
  for (tok::Rank id : ids) spelled += bytes_by_rank().at(id);
  fuzz::expect(spelled == brindlecoast::core::text::to_utf8(text));
  return 0;
}
