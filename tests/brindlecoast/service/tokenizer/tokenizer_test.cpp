#include "brindlecoast/service/tokenizer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <random>
#include <stdexcept>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::tokenizer {
namespace {

namespace fs = std::filesystem;

// Ids from the reference encoder.
const std::vector<Rank> kHelloIds = {13225, 2375, 11,    4275,  220, 1323, 19,  0,    17428, 40909,
                                     3385,  16056, 18368, 38236, 279, 220,  1215, 220, 153384};
constexpr const char* kHello = "Hello world, it's 2024! 日本語のテキスト\n\n  x  DON'T";

template <class Failure>
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Failure& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other failure: ") + e.what();
  }
  return "no failure";
}

TEST(Tokenizer, BundledEncoding) {
  const Encoding& enc = encoding();
  EXPECT_EQ(&enc, &encoding());
  EXPECT_EQ(enc.name(), "o200k_base");
  EXPECT_EQ(enc.vocabulary_size(), 199998u);
  EXPECT_EQ(enc.special_tokens(),
            (SpecialTokens{{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}}));
  EXPECT_EQ(enc.encode(kHello), kHelloIds);
  EXPECT_EQ(enc.count(kHello), kHelloIds.size());
  EXPECT_TRUE(enc.encode("").empty());
  EXPECT_EQ(enc.count(""), 0u);
  EXPECT_EQ(enc.rank("Hello"), 13225u);
  EXPECT_EQ(enc.rank("<|endoftext|>"), RankTable::kNone);
  EXPECT_EQ(core::sha256_hex(bundled_ranks()), "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d");
}

TEST(Tokenizer, NeedsNoFilesAtRunTime) {
  // The data is linked in; the working directory does not matter.
  auto before = fs::current_path();
  fs::current_path(fs::temp_directory_path());
  EXPECT_EQ(encoding().count(kHello), kHelloIds.size());
  fs::current_path(before);
}

TEST(Tokenizer, SpecialTokenSpellingsAreOrdinaryText) {
  const Encoding& enc = encoding();
  // <, |, endoftext, |, > as the reference encoder gives them.
  EXPECT_EQ(enc.encode("<|endoftext|>"), (std::vector<Rank>{27, 91, 419, 1440, 919, 91, 29}));
  EXPECT_EQ(enc.count("x <|endofprompt|> y"), enc.encode("x <|endofprompt|> y").size());
}

TEST(Tokenizer, SurrogatesBecomeReplacementCharacters) {
  const Encoding& enc = encoding();
  const std::string high = "\xED\xA0\x80";        // U+D800
  const std::string low = "\xED\xB0\x80";         // U+DC00
  const std::string pair = "\xED\xA0\xBD\xED\xB8\x80";  // U+D83D U+DE00 as two code points
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(enc.encode("a" + high + "b"), enc.encode("a" + fffd + "b"));
  EXPECT_EQ(enc.encode(low + high), enc.encode(fffd + fffd));
  // A high surrogate directly followed by a low one is one character.
  EXPECT_EQ(enc.encode("x" + pair + "y"), enc.encode("x\xF0\x9F\x98\x80y"));
  EXPECT_EQ(enc.encode(high + pair), enc.encode(fffd + "\xF0\x9F\x98\x80"));
  EXPECT_EQ(enc.count("a" + high), enc.encode("a" + fffd).size());
}

TEST(Tokenizer, BundledTablesAreTheRanksFile) {
  // The image linked in is exactly what the ranks file builds, and holds
  // every token at its rank.
  const MergeableRanks ranks = parse_ranks(bundled_ranks());
  const auto built = build_encoding(bundled_metadata(), bundled_ranks());
  EXPECT_TRUE(built->table().image() == bundled_tables());
  const RankTable& table = encoding().table();
  std::size_t wrong = 0;
  for (const auto& [bytes, rank] : ranks) wrong += table.find(bytes) != rank;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(table.find(std::string(129, 'a')), RankTable::kNone);
}

TEST(Tokenizer, DamagedTablesFailEveryTime) {
  std::string damaged(bundled_tables());
  damaged[damaged.size() / 3] ^= 0x10;
  const std::string metadata(bundled_metadata());
  int builds = 0;
  EncodingSlot slot([&] {
    ++builds;
    return encoding_from_tables(metadata, damaged);
  });
  EXPECT_EQ(failure_of<core::RuntimeFailure>([&] { slot.get(); }), kIntegrityFailure);
  EXPECT_EQ(failure_of<core::RuntimeFailure>([&] { slot.get(); }), kIntegrityFailure);
  EXPECT_EQ(builds, 2);

  struct Case {
    const char* what;
    std::string metadata;
    std::string tables;
  };
  core::Json other = core::loads(bundled_metadata());
  other["sha256"] = std::string(64, '0');
  const std::string intact(bundled_tables());
  const Case cases[] = {
      {"metadata naming another ranks file", core::dumps(other), intact},
      {"the ranks file instead of the tables", metadata, std::string(bundled_ranks())},
      {"cut short", metadata, intact.substr(0, intact.size() - 1)},
      {"digest damaged", metadata, intact.substr(0, intact.size() - 1) + "\x01"},
      {"empty", metadata, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of<core::RuntimeFailure>([&] { encoding_from_tables(c.metadata, c.tables); }),
              kIntegrityFailure)
        << c.what;
  }
  // Metadata failures are those of the files.
  EXPECT_THROW(encoding_from_tables("{not json", intact), core::InvalidValue);
  core::Json without = core::loads(bundled_metadata());
  without.as_object().erase("name");
  EXPECT_THROW(encoding_from_tables(core::dumps(without), intact), core::MissingKey);
  EXPECT_EQ(encoding_from_tables(metadata, intact)->encode(kHello), kHelloIds);
}

TEST(Tokenizer, PieceTablesFollowTheVocabulary) {
  // One thread counting with two vocabularies in turn: the pieces one has
  // counted must not answer for the other.
  std::string ranks;
  for (int b = 0; b < 256; ++b) ranks += core::base64_encode(std::string(1, static_cast<char>(b))) + " " + std::to_string(b) + "\n";
  ranks += core::base64_encode("ab") + " 256\n" + core::base64_encode("abab") + " 257\n" +
           core::base64_encode(" abab") + " 258\n";
  core::Json meta = core::loads(bundled_metadata());
  meta["sha256"] = core::sha256_hex(ranks);
  const auto small = build_encoding(core::dumps(meta), ranks);
  const std::string text = "xabababab abab ab hello hello hello world 0123456789 ------------------------------ x";
  const std::size_t small_count = small->encode(text).size();
  const std::size_t bundled_count = encoding().encode(text).size();
  ASSERT_NE(small_count, bundled_count);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(small->count(text), small_count);
    EXPECT_EQ(encoding().count(text), bundled_count);
  }
  // An encoding destroyed and another built in its place start afresh too.
  for (int round = 0; round < 2; ++round) {
    const auto again = build_encoding(core::dumps(meta), ranks);
    EXPECT_EQ(again->count(text), small_count);
    EXPECT_EQ(encoding().count(text), bundled_count);
  }
}

TEST(Tokenizer, ConcurrentCountsEqualThePlainCount) {
  // Every thread has its own piece tables: 32 threads counting the same
  // mixed texts agree with the count that uses none.
  const Encoding& enc = encoding();
  std::vector<std::string> texts;
  std::string mixed;
  for (int i = 0; i < 400; ++i) {
    mixed += "line " + std::to_string(i) + ": value=" + std::to_string(i * 7919 % 1000) +
             " \xC3\xA9t\xC3\xA9 ---------------------------------------- " + std::string(i % 40, ' ') + "{\"k\": [1, 2]}\n";
  }
  texts.push_back(mixed);
  texts.push_back(kHello);
  texts.push_back(std::string(70000, ' ') + "x");
  std::vector<std::size_t> expected;
  for (const auto& t : texts) expected.push_back(enc.count_uncached(t));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        for (std::size_t k = 0; k < texts.size(); ++k) {
          const std::size_t i = (k + static_cast<std::size_t>(t)) % texts.size();
          if (enc.count(texts[i]) != expected[i]) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Tokenizer, ChunkCountsEqualThePlainCount) {
  // Counting keeps the counts of chunks (the bytes from a piece start to a
  // fence) in a table, so a chunk met in one text answers for the same bytes
  // in another. Texts that share lines, cut at any byte and set in other
  // surroundings (other words before and after, JSON-escaped), each counted
  // whole and in steps after the others have filled the table; the words
  // put contractions, marks, long s, numbers and runs of white space next
  // to the fences.
  const Encoding& enc = encoding();
  std::mt19937 rng(3);
  const std::vector<std::string> words = {
      "it's", "DON'T", "we're", "they'll", "I'd", "can't", "value", "Value", "VALUE", "x", "src/brindlecoast/core",
      "0123456789", "42", "3.14", "--------", "    ", "\t", "\n", "\r\n", "  \n", ".", ",", ":", "\"", "'", "\\", "(",
      ")", "{", "}", "=", "/", "_", "\xC3\xA9t\xC3\xA9", "\xCC\x81", "\xE6\x97\xA5\xE6\x9C\xAC", "\xC2\xA0",
      "\xC5\xBF", "e\xCC\x81", "A'", "'s", "'S", "'re", "'ll", "'VE"};
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    std::string line;
    for (std::size_t n = 1 + rng() % 14; n > 0; --n) {
      line += words[pick(rng)];
      if (rng() % 3 == 0) line += ' ';
    }
    lines.push_back(line);
  }
  std::vector<std::string> texts;
  for (std::size_t t = 0; t < 60; ++t) {
    std::string text;
    const std::size_t first = rng() % lines.size();
    for (std::size_t k = 0; k < 40; ++k) text += lines[(first + k * (1 + t % 3)) % lines.size()] + (t % 2 ? "\n" : " ");
    const std::size_t cut = rng() % text.size();
    texts.push_back(text);
    texts.push_back(text.substr(cut));
    texts.push_back(words[pick(rng)] + text.substr(0, cut) + words[pick(rng)]);
    texts.push_back(core::dumps(core::Json(text)));
    // Known chunks that run into a stretch where no chunk can be cut (a
    // long number) and out of it again.
    if (t % 10 == 0) texts.push_back(text + std::string(100 + t, '7') + text.substr(cut));
  }
  // The same bytes followed by each kind of character: by a fence (the
  // chunk is remembered) and by what continues the last piece or joins it
  // to the next (a mark, a letter outside ASCII, a contraction, a digit).
  const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int k = 0; k < 200; ++k) {
    std::string run;
    for (std::size_t n = 12 + rng() % 40; n > 0; --n) run += alnum[rng() % alnum.size()];
    for (const char* next : {" ", ".", "\n", "\xCC\x81", "\xC3\xA9", "\xC2\xA0", "'s", "'", "s", "1", "\x80"}) {
      texts.push_back(run + next + " tail");
    }
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& text : texts) {
      const std::size_t plain = enc.count_uncached(text);
      ASSERT_EQ(enc.count(text), plain) << text;
      Encoding::Progress progress;
      for (std::size_t stop = 0;;) {
        stop += 1 + rng() % 40;
        const Encoding::Partial partial = enc.count_on(text, progress, stop);
        if (partial.exact) {
          ASSERT_EQ(partial.count, plain) << text;
          break;
        }
        ASSERT_GE(partial.count, stop);
        ASSERT_LE(partial.count, plain);
      }
    }
  }
}

TEST(Tokenizer, NumbersCountAsThePlainCount) {
  // Counting takes a piece of three ASCII digits for one token without a
  // lookup, having checked that the vocabulary holds them all. Numbers cut
  // into threes at every offset, next to digits outside ASCII (Arabic-Indic,
  // full-width, superscript) that join their pieces, and among separators.
  const Encoding& enc = encoding();
  std::string triples;
  for (int n = 0; n < 1000; ++n) triples += std::to_string(1000 + n).substr(1);
  std::vector<std::string> texts = {triples, "7" + triples, "x7" + triples, "a " + triples + "'s"};
  std::mt19937 rng(9);
  const std::vector<std::string> parts = {"0", "7", "42", "999", "\xD9\xA3", "\xEF\xBC\x93", "\xC2\xB2", " ", ",",
                                          ".", "-", "x", "\n", "\xC3\xA9"};
  for (int t = 0; t < 300; ++t) {
    std::string text;
    for (std::size_t n = 1 + rng() % 60; n > 0; --n) text += parts[rng() % parts.size()];
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const std::size_t plain = enc.count_uncached(text);
    ASSERT_EQ(plain, enc.encode(text).size()) << text;
    ASSERT_EQ(enc.count(text), plain) << text;
    Encoding::Progress progress;
    const Encoding::Partial half = enc.count_on(text, progress, plain / 2 + 1);
    ASSERT_EQ(enc.count_on(text, progress, SIZE_MAX).count, plain) << text << " from " << half.count;
  }
  // A long number has no place to cut chunks at: it is counted a stretch
  // after another, a count that stops inside stops at the piece (one token)
  // that reaches the bound, and goes on from there.
  const std::size_t plain = enc.count_uncached(triples);
  Encoding::Progress progress;
  for (std::size_t stop = 0;;) {
    stop += 1 + rng() % 90;
    const Encoding::Partial partial = enc.count_on(triples, progress, stop);
    if (partial.exact) {
      ASSERT_EQ(partial.count, plain);
      break;
    }
    ASSERT_EQ(partial.count, stop);
  }
}

TEST(Tokenizer, ConcurrentUse) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < 50; ++i) {
        if (encoding().encode(kHello) != kHelloIds) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Tokenizer, LargeInputsRoundTrip) {
  // Inputs far beyond what the fixture can hold: the ids must spell the
  // input again, and a run of "a" takes the eight-letter token throughout.
  std::vector<std::string> by_rank(200000);
  for (auto& [bytes, rank] : parse_ranks(bundled_ranks())) by_rank[rank] = bytes;
  auto spelled = [&](const std::vector<Rank>& ids) {
    std::string out;
    for (Rank id : ids) out += by_rank.at(id);
    return out;
  };
  const Encoding& enc = encoding();
  std::string cjk;
  for (int i = 0; i < 100000; ++i) cjk += "語";
  std::string mixed;
  for (int i = 0; i < 20000; ++i) mixed += "x= 1;\t\xC3\xA9\xF0\x9F\x98\x80  \n";
  const std::string inputs[] = {std::string(1000000, 'a'), std::string(300000, ' '), std::string(300000, '\n'),
                                cjk, std::string(300000, '{'), mixed};
  for (const auto& text : inputs) {
    auto ids = enc.encode(text);
    EXPECT_EQ(spelled(ids), text);
    EXPECT_EQ(enc.count(text), ids.size());
  }
  auto letters = enc.encode(inputs[0]);
  ASSERT_EQ(letters.size(), 125000u);
  for (Rank id : letters) ASSERT_EQ(id, enc.rank("aaaaaaaa"));
}

// ---- Loading from files ------------------------------------------------

// A small vocabulary: every byte, then "ab" and "abab".
std::string small_ranks(std::string_view line_end = "\n") {
  std::string out;
  for (int b = 0; b < 256; ++b) {
    out += core::base64_encode(std::string(1, static_cast<char>(b))) + " " + std::to_string(b);
    out += line_end;
  }
  out += core::base64_encode("ab") + " 256";
  out += line_end;
  out += core::base64_encode("abab") + " 257";
  out += line_end;
  return out;
}

// The bundled metadata with its digest replaced.
std::string metadata_for(std::string_view ranks) {
  core::Json meta = core::loads(bundled_metadata());
  meta["sha256"] = core::sha256_hex(ranks);
  return core::dumps(meta);
}

class TempFolder {
 public:
  const fs::path& path() const { return scratch_.path(); }
  void write(std::string_view name, std::string_view data) const { test_support::write_file(scratch_ / name, data); }
  void write_bundled() const {
    write(kMetadataFileName, bundled_metadata());
    write(kRanksFileName, bundled_ranks());
  }

 private:
  test_support::ScratchDir scratch_{"tokenizer-test-"};
};

TEST(TokenizerLoading, FromAFolderLikeTheBundle) {
  TempFolder folder;
  folder.write_bundled();
  auto enc = load_encoding(folder.path());
  EXPECT_EQ(enc->encode(kHello), kHelloIds);
  EXPECT_EQ(enc->name(), "o200k_base");
}

TEST(TokenizerLoading, DamagedRanksFailEveryTimeUntilRepaired) {
  TempFolder folder;
  folder.write_bundled();
  std::string damaged(bundled_ranks());
  damaged[damaged.size() / 2] ^= 1;
  folder.write(kRanksFileName, damaged);
  int builds = 0;
  EncodingSlot slot([&] {
    ++builds;
    return load_encoding(folder.path());
  });
  EXPECT_EQ(failure_of<core::RuntimeFailure>([&] { slot.get(); }), kIntegrityFailure);
  EXPECT_EQ(failure_of<core::RuntimeFailure>([&] { slot.get(); }), kIntegrityFailure);
  EXPECT_EQ(builds, 2);
  folder.write(kRanksFileName, bundled_ranks());
  const Encoding& first = slot.get();
  EXPECT_EQ(&slot.get(), &first);
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(first.count(kHello), kHelloIds.size());
}

TEST(TokenizerLoading, IntegrityIsCheckedBeforeParsing) {
  const std::string ranks = small_ranks();
  core::Json meta = core::loads(metadata_for(ranks));
  // The computed digest is lower case, so an upper-case record differs.
  std::string upper = meta.at("sha256").as_string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  meta["sha256"] = upper;
  EXPECT_EQ(failure_of<core::RuntimeFailure>([&] { build_encoding(core::dumps(meta), ranks); }), kIntegrityFailure);
  meta["sha256"] = 12;
  EXPECT_EQ(failure_of<core::RuntimeFailure>([&] { build_encoding(core::dumps(meta), ranks); }), kIntegrityFailure);
  // A ranks file that would not parse still fails on its digest first.
  EXPECT_EQ(failure_of<core::RuntimeFailure>([&] { build_encoding(metadata_for(ranks), ranks + "junk\n"); }),
            kIntegrityFailure);
}

TEST(TokenizerLoading, MissingFilesAreFileErrors) {
  TempFolder folder;
  EXPECT_THROW(load_encoding(folder.path()), core::IoFailure);
  folder.write(kMetadataFileName, bundled_metadata());
  EXPECT_THROW(load_encoding(folder.path()), core::IoFailure);
  EXPECT_THROW(load_encoding(folder.path() / "absent"), core::IoFailure);
}

TEST(TokenizerLoading, BadMetadata) {
  const std::string ranks = small_ranks();
  const std::string good = metadata_for(ranks);
  EXPECT_EQ(build_encoding(good, ranks)->encode("xabab ab"), (std::vector<Rank>{'x', 257, ' ', 256}));
  auto without = [&](const char* key) {
    core::Json meta = core::loads(good);
    meta.as_object().erase(key);
    return core::dumps(meta);
  };
  EXPECT_THROW(build_encoding("{not json", ranks), core::InvalidValue);
  EXPECT_THROW(build_encoding("", ranks), core::InvalidValue);
  EXPECT_THROW(build_encoding("[1, 2]", ranks), core::WrongType);
  for (const char* key : {"sha256", "name", "pat_str", "special_tokens"}) {
    EXPECT_EQ(failure_of<core::MissingKey>([&] { build_encoding(without(key), ranks); }), key);
  }
  core::Json meta = core::loads(good);
  meta["special_tokens"] = core::Json::array({1});
  EXPECT_THROW(build_encoding(core::dumps(meta), ranks), core::WrongType);
  meta["special_tokens"] = core::Json::object({{"<|x|>", "7"}});
  EXPECT_THROW(build_encoding(core::dumps(meta), ranks), core::InvalidValue);
  meta["special_tokens"] = core::Json::object({{"<|x|>", 7}});
  meta["pat_str"] = R"(\w+|\s+)";
  EXPECT_THROW(build_encoding(core::dumps(meta), ranks), core::InvalidValue);
}

TEST(TokenizerLoading, RanksFileFormat) {
  const std::string base = small_ranks();
  const std::string ab = core::base64_encode("ab");
  struct Case {
    const char* what;
    std::string ranks;
    bool loads;
  };
  const Case cases[] = {
      {"final line ending", base, true},
      {"no final line ending", base.substr(0, base.size() - 1), true},
      {"CR LF endings", small_ranks("\r\n"), true},
      {"CR endings", small_ranks("\r"), true},
      {"tabs and runs of blanks", base + "  " + core::base64_encode("cd") + " \t 300  \n", true},
      {"sign and digit groups", base + core::base64_encode("cd") + " +1_000\n", true},
      {"empty line in the middle", "\n" + base, false},
      {"blank line in the middle", base.substr(0, 20) + "\n   \n" + base.substr(20), false},
      {"two line endings at the end", base + "\n", false},
      {"one field", base + ab + "\n", false},
      {"three fields", base + ab + " 300 1\n", false},
      {"character outside the alphabet", base + "Y-== 300\n", false},
      {"missing padding", base + "YWJj" + "ZA 300\n", false},
      {"rank not an integer", base + core::base64_encode("cd") + " 3.0\n", false},
      {"negative rank", base + core::base64_encode("cd") + " -3\n", false},
      {"rank beyond 32 bits", base + core::base64_encode("cd") + " 4294967296\n", false},
      {"two tokens with one rank", base + core::base64_encode("cd") + " 256\n", false},
  };
  for (const auto& c : cases) {
    auto build = [&] { return build_encoding(metadata_for(c.ranks), c.ranks); };
    if (c.loads) {
      EXPECT_NO_THROW(build()) << c.what;
    } else {
      EXPECT_THROW(build(), core::InvalidValue) << c.what;
    }
  }
  // A token listed twice keeps its later rank.
  const std::string twice = base + ab + " 300\n";
  EXPECT_EQ(build_encoding(metadata_for(twice), twice)->encode("ab"), (std::vector<Rank>{300}));
}

// The anonymous part of this process's resident memory, in bytes.
long resident_anonymous_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8)) * 1024;
  }
  return -1;
}

// A thread that has counted a long text holds its piece tables (some
// megabytes); release_thread_tables() gives them back to the system, and the
// thread's counts afterwards are the same as before and as encode()'s.
TEST(Tokenizer, ReleasedThreadTablesGoBackAndCountTheSame) {
  const Encoding& enc = encoding();
  std::mt19937 rng(85);
  const std::vector<std::string> words = {"parse", "value", "    ", "return", "self.", "_cache", "{\"key\": ",
                                          "0x1f", "error:", "line", "\n", "tests/", "ok", "--", "Foo", "()"};
  std::string text;
  while (text.size() < (1u << 20)) {
    text += words[rng() % words.size()];
    text += std::to_string(rng() % 100000);
    text += ' ';
  }
  const std::size_t expected = enc.encode(text).size();
  long held = 0;
  long released = 0;
  std::size_t first = 0;
  std::size_t again = 0;
  std::size_t after = 0;
  // A thread of its own, whose tables nothing else has touched.
  std::thread([&] {
    first = enc.count(text);
    again = enc.count(text);  // from the tables
    held = resident_anonymous_bytes();
    release_thread_tables();
    released = resident_anonymous_bytes();
    after = enc.count(text);
    release_thread_tables();
  }).join();
  EXPECT_EQ(first, expected);
  EXPECT_EQ(again, expected);
  EXPECT_EQ(after, expected);
  ASSERT_GT(held, 0);
  EXPECT_GT(held - released, 3l << 20) << "held " << held << ", after the release " << released;
}

TEST(TokenizerLoading, ConcurrentFirstUseBuildsOnce) {
  std::atomic<int> builds{0};
  const std::string ranks = small_ranks();
  EncodingSlot slot([&] {
    ++builds;
    return build_encoding(metadata_for(ranks), ranks);
  });
  std::vector<const Encoding*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = &slot.get(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(builds.load(), 1);
  for (const Encoding* e : seen) EXPECT_EQ(e, seen[0]);
}

}  // namespace
}  // namespace brindlecoast::service::tokenizer
