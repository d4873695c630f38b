#include "brindlecoast/service/tokenizer/bpe.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/tokenizer.hpp"

namespace brindlecoast::service::tokenizer {
namespace {

// The merge as the reference encoder writes it: scan for the lowest-ranked
// adjacent pair (leftmost among equals), merge it, repeat.
std::vector<Rank> reference_merge(const RankTable& table, std::string_view piece) {
  Rank whole = table.find(piece);
  if (whole != RankTable::kNone) return {whole};
  std::vector<std::size_t> bounds;
  for (std::size_t i = 0; i <= piece.size(); ++i) bounds.push_back(i);
  for (;;) {
    Rank best = RankTable::kNone;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 2 < bounds.size(); ++i) {
      Rank r = table.find(piece.substr(bounds[i], bounds[i + 2] - bounds[i]));
      if (r < best) {
        best = r;
        at = i;
      }
    }
    if (best == RankTable::kNone) break;
    bounds.erase(bounds.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  std::vector<Rank> out;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    out.push_back(table.find(piece.substr(bounds[i], bounds[i + 1] - bounds[i])));
  }
  return out;
}

std::vector<std::pair<std::string, Rank>> byte_tokens() {
  std::vector<std::pair<std::string, Rank>> ranks;
  for (int b = 0; b < 256; ++b) ranks.emplace_back(std::string(1, static_cast<char>(b)), static_cast<Rank>(b));
  return ranks;
}

// The chosen path's tokens; every other path must give the same.
std::vector<Rank> encode(const RankTable& table, std::string_view piece) {
  std::vector<Rank> out;
  encode_piece(table, piece, out);
  EXPECT_EQ(count_piece(table, piece), out.size());
  for (MergePath path : {MergePath::heap, MergePath::buckets}) {
    std::vector<Rank> forced;
    encode_piece(table, piece, forced, path);
    EXPECT_EQ(forced, out) << "path " << static_cast<int>(path) << " on " << piece.substr(0, 40);
  }
  return out;
}

TEST(TokenizerBpe, LowestRankFirstAndLeftmostAmongEquals) {
  auto ranks = byte_tokens();
  ranks.emplace_back("aa", 300);
  ranks.emplace_back("ab", 301);
  ranks.emplace_back("bc", 290);
  ranks.emplace_back("abc", 302);
  RankTable table(ranks);
  const Rank a = 'a', b = 'b', c = 'c';
  // Three a's: the left pair merges first.
  EXPECT_EQ(encode(table, "aaa"), (std::vector<Rank>{300, a}));
  EXPECT_EQ(encode(table, "aaaa"), (std::vector<Rank>{300, 300}));
  // "aa" outranks "ab"; "bc" outranks "ab", and "abc" then forms from a + bc.
  EXPECT_EQ(encode(table, "aab"), (std::vector<Rank>{300, b}));
  EXPECT_EQ(encode(table, "abcx"), (std::vector<Rank>{302, 'x'}));
  EXPECT_EQ(encode(table, "abca"), (std::vector<Rank>{302, a}));
  EXPECT_EQ(encode(table, "b"), (std::vector<Rank>{b}));
  EXPECT_EQ(encode(table, "cab"), (std::vector<Rank>{c, 301}));
  EXPECT_TRUE(encode(table, "").empty());
}

TEST(TokenizerBpe, FastPathsAgreeWithTheReferenceMerge) {
  // A vocabulary over a small alphabet with many overlapping tokens, so that
  // long pieces (which take the heap path) merge in long chains with ties.
  std::mt19937 rng(7);
  auto ranks = byte_tokens();
  const std::string alphabet = "abcd";
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> token_length(2, 9);
  Rank next = 256;
  while (next < 2256) {
    std::string token;
    for (int n = token_length(rng); n > 0; --n) token += alphabet[letter(rng)];
    ranks.emplace_back(token, next++);  // a repeated token simply moves to its later rank
  }
  RankTable table(ranks);
  std::uniform_int_distribution<int> piece_length(2, 700);
  for (int round = 0; round < 400; ++round) {
    std::string piece;
    for (int n = piece_length(rng); n > 0; --n) piece += alphabet[letter(rng)];
    ASSERT_EQ(encode(table, piece), reference_merge(table, piece)) << piece;
  }
  // Around the lengths where the merge changes its method.
  for (std::size_t n : {2u, 24u, 25u, 128u, 256u, 257u, 1000u}) {
    std::string run(n, 'a');
    ASSERT_EQ(encode(table, run), reference_merge(table, run)) << n;
  }
}

TEST(TokenizerBpe, RealVocabularyOnArbitraryBytes) {
  RankTable table(parse_ranks(bundled_ranks()));
  EXPECT_EQ(table.size(), 199998u);
  EXPECT_EQ(table.max_token_length(), 128u);
  std::mt19937 rng(99);
  const std::string chunks[] = {"the", " ", "ing", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "0", "=", "\xFF", "aaaa", "\n"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(chunks) - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> parts(1, 120);
  for (int round = 0; round < 300; ++round) {
    std::string piece;
    for (int n = parts(rng); n > 0; --n) {
      piece += round % 3 == 0 ? std::string(1, static_cast<char>(byte(rng))) : chunks[pick(rng)];
    }
    ASSERT_EQ(encode(table, piece), reference_merge(table, piece));
  }
}

TEST(TokenizerBpe, VeryLongPiecesMergeAlikeOnEveryPath) {
  // Long enough for the buckets by rank; the heap is the yardstick.
  const RankTable table(parse_ranks(bundled_ranks()));
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> byte(0, 255);
  std::string letters, bytes;
  for (int i = 0; i < 70000; ++i) {
    letters.push_back(static_cast<char>(letter(rng)));
    bytes.push_back(static_cast<char>(byte(rng)));
  }
  for (const std::string& piece : {letters, bytes, std::string(70001, 'a')}) {
    std::vector<Rank> automatic, heap;
    encode_piece(table, piece, automatic);
    encode_piece(table, piece, heap, MergePath::heap);
    EXPECT_EQ(automatic, heap);
    EXPECT_EQ(count_piece(table, piece), heap.size());
  }
}

TEST(TokenizerBpe, TableRefusesBrokenVocabularies) {
  auto missing_byte = byte_tokens();
  missing_byte.erase(missing_byte.begin() + 'q');
  EXPECT_THROW(RankTable{missing_byte}, core::InvalidValue);
  auto shared_rank = byte_tokens();
  shared_rank.emplace_back("ab", 7);
  EXPECT_THROW(RankTable{shared_rank}, core::InvalidValue);
  auto empty_token = byte_tokens();
  empty_token.emplace_back("", 400);
  EXPECT_THROW(RankTable{empty_token}, core::InvalidValue);
  auto none_rank = byte_tokens();
  none_rank.emplace_back("ab", RankTable::kNone);
  EXPECT_THROW(RankTable{none_rank}, core::InvalidValue);
  // A token listed twice keeps its later rank, and the earlier rank is free.
  auto twice = byte_tokens();
  twice.emplace_back("ab", 500);
  twice.emplace_back("ab", 600);
  twice.emplace_back("cd", 500);
  RankTable table(twice);
  EXPECT_EQ(table.find("ab"), 600u);
  EXPECT_EQ(table.find("cd"), 500u);
  EXPECT_EQ(table.size(), 258u);
  EXPECT_EQ(table.find("abc"), RankTable::kNone);
}

}  // namespace
}  // namespace brindlecoast::service::tokenizer
