#pragma once
// The byte-pair-encoding core: the merge of one piece by lowest rank.

#include <cstddef>
#include <string_view>
#include <vector>

#include "brindlecoast/service/tokenizer/table.hpp"

namespace brindlecoast::service::tokenizer {

// How a piece that is not itself a token merges: by repeated scans (short
// pieces), through a heap of candidate pairs, or through buckets by rank
// (very long pieces). `automatic` chooses by length; the others exist so
// that tests can hold every path to the same result.
enum class MergePath { automatic, heap, buckets };

// The tokens of one pre-tokenized piece, in order: a piece that is itself a
// token is that token; otherwise adjacent parts merge, lowest rank first and
// leftmost among equals, until no adjacent pair forms a token. Long pieces
// merge through a heap or buckets, so a piece of n bytes costs O(n log n).
void encode_piece(const RankTable& table, std::string_view piece, std::vector<Rank>& out,
                  MergePath path = MergePath::automatic);
std::size_t count_piece(const RankTable& table, std::string_view piece);

}  // namespace brindlecoast::service::tokenizer
