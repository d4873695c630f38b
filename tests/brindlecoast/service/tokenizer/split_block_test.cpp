#include "brindlecoast/service/tokenizer/split_block.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace brindlecoast::service::tokenizer::split {
namespace {

std::vector<std::size_t> general_ends(std::string_view text) {
  const Scanner scanner(text);
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < text.size(); i = ends.back()) ends.push_back(scanner.next(i));
  return ends;
}

std::vector<std::size_t> block_ends(std::string_view text) {
  BlockScanner scanner(text);
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < text.size(); i = ends.back()) ends.push_back(scanner.next(i));
  return ends;
}

// Characters whose neighbourhoods decide pieces: each class, the pattern's
// literal characters, the symbols next to the letters and digits in ASCII,
// and characters outside ASCII that continue or break ASCII runs (a
// lower-case letter, a mark, a digit, white space, a symbol, the long s of
// contractions, a stray continuation byte).
const std::vector<std::string>& alphabet() {
  static const std::vector<std::string> chars = {
      "a", "s", "t", "l", "e", "B", "X", "7", "0", " ", " ", "\t", "\v", "\n", "\r", ".", "'", "/", "-", "\"",
      "\\", "_", "@", "[", "`", "{", ":", "\x1C", "\x7F", "\xC3\xA9", "\xCC\x81", "\xD9\xA3", "\xC2\xA0",
      "\xE2\x80\xA8", "\xE2\x80\x94", "\xC5\xBF", "\x80", "\xE6\x97\xA5"};
  return chars;
}

// The rule piece_fence applies, byte by byte.
bool is_fence(std::string_view text, std::size_t q) {
  const auto alnum = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  const auto before = static_cast<unsigned char>(text[q - 1]);
  const auto at = static_cast<unsigned char>(text[q]);
  return alnum(before) && at < 0x80 && !alnum(at) && at != '\'';
}

TEST(TokenizerBlockSplit, FencesEndPiecesWhateverCameBefore) {
  // Counting takes the count of the bytes between a piece start and a fence
  // for theirs wherever they stand. So a fence must end a piece, and the
  // pieces from any piece start up to it must be those of the bytes on
  // their own; piece_fence must find the first fence of its range (a step
  // of several bytes at a time and one by one alike).
  std::mt19937 rng(5);
  const std::vector<std::string>& chars = alphabet();
  std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
  std::uniform_int_distribution<int> length(2, 90);
  std::size_t fences = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += chars[pick(rng)];
    const std::vector<std::size_t> ends = general_ends(text);
    std::vector<std::size_t> starts = {0};
    starts.insert(starts.end(), ends.begin(), ends.end() - 1);
    // Every fence piece_fence finds, whatever rule it follows, must hold.
    for (std::size_t q = piece_fence(text, 1, text.size() - 1); q != kNone;
         q = piece_fence(text, q + 1, text.size() - 1)) {
      ++fences;
      ASSERT_TRUE(std::find(ends.begin(), ends.end(), q) != ends.end()) << '"' << text << "\" at " << q;
      for (const std::size_t p : starts) {
        if (p >= q) break;
        std::vector<std::size_t> inside;
        for (const std::size_t e : ends) {
          if (e > p && e <= q) inside.push_back(e - p);
        }
        ASSERT_EQ(general_ends(std::string_view(text).substr(p, q - p)), inside)
            << '"' << text << "\" from " << p << " to " << q;
      }
    }
    for (std::size_t from = 1; from + 1 < text.size(); from += 1 + rng() % 7) {
      const std::size_t last = from + rng() % (text.size() - from);
      std::size_t first = kNone;
      for (std::size_t q = from; q <= last && first == kNone; ++q) {
        if (is_fence(text, q)) first = q;
      }
      ASSERT_EQ(piece_fence(text, from, last), first) << '"' << text << "\" " << from << ".." << last;
    }
  }
  EXPECT_GT(fences, 10000u);
}

TEST(TokenizerBlockSplit, SameEndsAsTheScannerOnEveryShortText) {
  // Every text of up to four characters over a small alphabet, with an ASCII
  // context before and after.
  const std::vector<std::string> small = {"a", "B", "7", " ", "\t", "\n", ".", "'", "/", "s", "\xC3\xA9", "\xC2\xA0"};
  std::vector<std::string> texts = {""};
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> longer;
    for (const std::string& t : texts) {
      for (const std::string& c : small) longer.push_back(t + c);
    }
    for (const std::string& t : longer) {
      for (const char* around : {"", "x", " ", "A."}) {
        const std::string text = around + t + around;
        ASSERT_EQ(block_ends(text), general_ends(text)) << '"' << text << '"';
      }
    }
    texts = std::move(longer);
  }
}

TEST(TokenizerBlockSplit, SameEndsAsTheScannerOnGeneratedTexts) {
  std::mt19937 rng(2024);
  const std::vector<std::string>& chars = alphabet();
  // Mostly ASCII, as tool output is, in texts that cross many blocks; runs
  // of one character so that runs cross word and block boundaries too.
  std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
  std::uniform_int_distribution<int> ascii_only(0, 9);
  std::uniform_int_distribution<int> run(1, 12);
  std::uniform_int_distribution<int> size(1, 20000);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const auto target = static_cast<std::size_t>(size(rng));
    while (text.size() < target) {
      std::string c = chars[pick(rng)];
      while (ascii_only(rng) != 0 && static_cast<unsigned char>(c[0]) >= 0x80) c = chars[pick(rng)];
      for (int n = run(rng) > 9 ? run(rng) * 40 : 1; n > 0; --n) text += c;
    }
    ASSERT_EQ(block_ends(text), general_ends(text)) << "round " << round;
  }
}

TEST(TokenizerBlockSplit, RunsAcrossBlocksAndTheTextEnd) {
  // Long runs of each class end inside a block, at its edge, past it, at
  // the text's end, and before a character outside ASCII that continues them.
  for (const char* c : {"a", "B", "7", " ", "\n", "\t", ".", " \n"}) {
    for (const std::size_t length : {63u, 64u, 65u, 4095u, 4096u, 4097u, 9000u}) {
      std::string run;
      while (run.size() < length) run += c;
      for (const char* after : {"", "x", "\xC3\xA9", "\xC2\xA0", "\xD9\xA3", ".", " a"}) {
        for (const char* before : {"", " ", "z", "("}) {
          const std::string text = before + run + after;
          ASSERT_EQ(block_ends(text), general_ends(text)) << before << "|" << c << " x " << length << "|" << after;
        }
      }
    }
  }
}

TEST(TokenizerBlockSplit, CharactersOutsideAsciiAtEveryPlaceOfABlockEdge) {
  // A longer character (or broken bytes) put at every position around the
  // first and second block edges, after runs of each class, so that its
  // bytes start before, straddle and follow the edge; and texts that end in
  // the middle of a sequence.
  const std::vector<std::string> wide = {
      "\xC3\xA9",          // a lower-case letter
      "\xC3\x89",          // an upper-case letter
      "\xCC\x81",          // a combining mark (continues letter runs)
      "\xD9\xA3",          // a digit
      "\xC2\xA0",          // white space
      "\xE2\x80\xA8",      // a line separator (white space, not a line break here)
      "\xE2\x80\x94",      // punctuation
      "\xC5\xBF",          // the long s of contractions
      "\xF0\x9F\x98\x80",  // outside the basic plane
      "\x80",              // a stray continuation byte
      "\xC3",              // a lead byte without its continuation
      "\xE2\x80",          // a three-byte sequence cut short
      "\xF0\x9F\x98",      // a four-byte sequence cut short
      "\xC0\x80",          // an overlong form
      "\xED\xA0\x80",      // an encoded surrogate
      "\xF8\x88\x80\x80",  // a byte that leads nothing
      "\xFF"};
  const std::vector<std::string> runs = {"a", "Z", "Ab", "7", " ", "\t", "\n", "\r\n", ".", "'", "x'", "/", " ."};
  for (const std::size_t edge : {std::size_t{4096}, std::size_t{8192}}) {
    for (const std::string& run : runs) {
      for (const std::string& w : wide) {
        for (std::size_t at = edge - 5; at <= edge + 2; ++at) {
          std::string text;
          while (text.size() < at) text += run;
          text.resize(at);
          for (const char* after : {"", "s", "x y", "12345", " \n", "'ll"}) {
            const std::string full = text + w + after;
            ASSERT_EQ(block_ends(full), general_ends(full))
                << "run " << '"' << run << '"' << " edge " << edge << " at " << at << " wide #"
                << (&w - wide.data()) << " after " << '"' << after << '"';
          }
        }
      }
    }
  }
}

TEST(TokenizerBlockSplit, SameEndsOnRandomBytes) {
  // Bytes of every value, ASCII-heavy and not, in texts of several blocks.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> coin(0, 3);
  const std::string common = "aZ7 \t\n\r.'/sx_";
  for (int round = 0; round < 200; ++round) {
    const bool mostly_ascii = round % 2 == 0;
    std::string text(static_cast<std::size_t>(1 + rng() % 12000), '\0');
    for (char& c : text) {
      if (mostly_ascii && coin(rng) != 0) {
        c = common[rng() % common.size()];
      } else {
        c = static_cast<char>(byte(rng));
      }
    }
    ASSERT_EQ(block_ends(text), general_ends(text)) << "round " << round;
  }
}

TEST(TokenizerBlockSplit, APartOfALongerTextIsScannedAsATextOfItsOwn) {
  // Counting scans a chunk of a longer text as a text of its own, letting the
  // scanner read the bytes after it: those must never change its pieces.
  std::mt19937 rng(13);
  const std::vector<std::string>& chars = alphabet();
  std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (std::size_t n = 2 + rng() % 120; n > 0; --n) text += chars[pick(rng)];
    const std::size_t from = rng() % text.size();
    const std::size_t size = 1 + rng() % (text.size() - from);
    const std::string_view part = std::string_view(text).substr(from, size);
    BlockScanner scanner(part, text.size() - from);
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < part.size(); i = ends.back()) ends.push_back(scanner.next(i));
    ASSERT_EQ(ends, general_ends(part)) << "round " << round;
  }
}

TEST(TokenizerBlockSplit, AnyOrderOfCallsGivesTheSameEnds) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "key_" + std::to_string(i) + " = \"It's \xC3\xA9t\xC3\xA9\" // \n\t";
  const Scanner general(text);
  BlockScanner block(text);
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
  for (int k = 0; k < 5000; ++k) {
    const std::size_t i = at(rng);
    ASSERT_EQ(block.next(i), general.next(i)) << i;
  }
}

}  // namespace
}  // namespace brindlecoast::service::tokenizer::split
