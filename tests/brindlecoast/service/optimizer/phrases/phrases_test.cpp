#include "brindlecoast/service/optimizer/phrases.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/encoders_testing.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::optimizer::phrases {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using testing::message_of;
namespace codec = standalone::codec;

const std::string kRepeated =
    "retrying the request after a transient upstream error while the shared build cache warms up again\n";

std::string worked_example() {
  return "log opened by the nightly scheduler\n" + kRepeated + kRepeated + kRepeated + "log closed after three attempts\n";
}

JsonObject envelope_of(const std::string& text) {
  const Encoded packed = candidate(text);
  EXPECT_EQ(packed.kind, "dictionary");
  EXPECT_EQ(codec::decode(codec::strict_loads(packed.text)), Json(text));
  return codec::strict_loads(packed.text).as_object();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(const std::vector<native::Span>& spans) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const native::Span& s : spans) out.emplace_back(s.start, s.end);
  return out;
}

TEST(PhraseSpans, WordAndPathTokens) {
  using P = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(pairs(word_spans("  ab  cd\n")), (P{{2, 6}, {6, 9}}));
  EXPECT_EQ(pairs(path_spans("/usr/lib/x y")), (P{{1, 5}, {5, 9}, {9, 11}, {11, 12}}));
  EXPECT_EQ(pairs(word_spans("\u00e9\u3000\U0001F600")), (P{{0, 2}, {2, 3}}));  // offsets count characters
  EXPECT_TRUE(word_spans("").empty());
  EXPECT_TRUE(path_spans(" // ").empty());

  // The same tokens as the expressions, with Python's white space, on generated texts.
  const core::Regex word(testing::python_pattern(R"(\S+\s*)"));
  const core::Regex path(testing::python_pattern(R"([^\s/]+[/\s]*)"));
  const std::vector<std::string> alphabet = {"a", "b", " ", "/", "\n", "\u00a0", "\u180e", "\x1c", "\u00e9", "\u3000"};
  std::mt19937 rng(5);
  auto char_pairs = [](const core::Regex& re, const std::string& text) {
    P out;
    for (const core::RegexMatch& m : re.find_all(text)) {
      out.emplace_back(core::text::length(std::string_view(text).substr(0, m.begin())),
                       core::text::length(std::string_view(text).substr(0, m.end())));
    }
    return out;
  };
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 16);
    for (int i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(pairs(word_spans(text)), char_pairs(word, text)) << text;
    ASSERT_EQ(pairs(path_spans(text)), char_pairs(path, text)) << text;
  }
  // Longer texts, mostly ASCII (taken sixteen bytes at a time), with every
  // ASCII white space and other characters at any place around those blocks.
  const std::vector<std::string> ascii = {"a", "b", "/", " ", "\t", "\n", "\v", "\f", "\r", "\x1c", "\x1d", "\x1e",
                                          "\x1f", "\x08", "\x0e", "\x1b", "!", "\x7f", "\x00"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 80);
    const unsigned wide_every = 4 + rng() % 40;
    for (int i = 0; i < n; ++i) {
      text += rng() % wide_every == 0 ? alphabet[rng() % alphabet.size()] : ascii[rng() % (round % 2 == 0 ? 4 : ascii.size())];
    }
    ASSERT_EQ(pairs(word_spans(text)), char_pairs(word, text)) << text;
    ASSERT_EQ(pairs(path_spans(text)), char_pairs(path, text)) << text;
  }
}

TEST(PortableRank, WorkedExample) {
  const native::Ranking ranking = portable_rank(worked_example());
  ASSERT_EQ(ranking.size(), 17u);
  EXPECT_EQ(ranking[0].phrase, kRepeated);
  EXPECT_EQ(ranking[0].score, 196u);
  EXPECT_EQ(ranking[1].phrase, "transient upstream error while the shared build cache ");
  EXPECT_EQ(ranking[1].score, 108u);
  EXPECT_EQ(ranking[2].phrase, "retrying the request after a transient upstream error ");
  EXPECT_EQ(ranking[2].score, 108u);
  for (std::size_t i = 1; i < ranking.size(); ++i) EXPECT_NE(kRepeated.find(ranking[i].phrase), std::string::npos);
}

// How often `phrase` ranks, as its score / length + 1 (0 when it does not).
std::uint64_t ranked_count(const std::string& text, const std::string& phrase) {
  for (const native::RankedPhrase& r : portable_rank(text)) {
    if (r.phrase == phrase) return r.score / core::text::length(phrase) + 1;
  }
  return 0;
}

TEST(PortableRank, Bounds) {
  // Windows of exactly 24 and 512 characters count; 23 and 513 do not.
  auto two_token_text = [](std::size_t phrase_chars, std::size_t filler_tokens) {
    const std::string pair = std::string(phrase_chars - 2 - phrase_chars / 2, 'p') + " " +
                             std::string(phrase_chars / 2, 'q') + " ";
    std::string text;
    for (int i = 0; i < 3; ++i) text += pair + "sep" + std::to_string(i) + " ";
    for (std::size_t i = 0; i < filler_tokens; ++i) text += "f" + std::to_string(i) + " ";
    return std::make_pair(text, pair);
  };
  for (const std::size_t chars : {23u, 24u, 512u, 513u}) {
    const auto [text, pair] = two_token_text(chars, 10);
    EXPECT_EQ(core::text::length(pair), chars);
    EXPECT_EQ(ranked_count(text, pair), (chars == 24 || chars == 512) ? 3u : 0u) << chars;
  }
  // A span set of 16 tokens is processed, 15 is skipped.
  const std::string sixteen = "aaaaaaaaaaa bbbbbbbbbbbb aaaaaaaaaaa bbbbbbbbbbbb aaaaaaaaaaa bbbbbbbbbbbb c d e f g h i j k l";
  EXPECT_EQ(word_spans(sixteen).size(), 16u);
  EXPECT_EQ(ranked_count(sixteen, "aaaaaaaaaaa bbbbbbbbbbbb "), 3u);
  const std::string fifteen = sixteen.substr(0, sixteen.size() - 2);
  EXPECT_EQ(ranked_count(fifteen, "aaaaaaaaaaa bbbbbbbbbbbb "), 0u);
  // 30,000 tokens are processed, 30,001 are not.
  std::string many;
  for (int i = 0; i < 3; ++i) many += "aaaaaaaaaaa bbbbbbbbbbbb ";
  for (int i = 6; i < 30000; ++i) many += "z ";
  ASSERT_EQ(word_spans(many).size(), 30000u);
  EXPECT_EQ(ranked_count(many, "aaaaaaaaaaa bbbbbbbbbbbb "), 3u);
  EXPECT_TRUE(portable_rank(many + "y").empty());
  EXPECT_EQ(message_of([&] { candidate(many + "y"); }), "no repeated phrases");
}

TEST(PortableRank, ExpressionsKeepTheLargerCount) {
  // The word expression sees the pair three times; the path expression also
  // sees it after each "x/", five times in all. The counts are not added.
  const std::string pair = "aaaaaaaaaaaa bbbbbbbbbbbb ";
  std::string text;
  for (int i = 0; i < 3; ++i) text += pair + "w" + std::to_string(i) + " ";
  for (int i = 0; i < 2; ++i) text += "x/" + pair + "v" + std::to_string(i) + " ";
  text += "f1 f2 f3 f4 f5";  // at least 16 tokens for each expression
  EXPECT_EQ(ranked_count(text, pair), 5u);
}

TEST(PhraseDictionary, WorkedExample) {
  const JsonObject env = envelope_of(worked_example());
  std::vector<std::string> names;
  for (const auto& [name, value] : env) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"format", "encoding", "decode", "dictionary", "parts"}));
  EXPECT_EQ(env.at("format"), Json("morrowgather.text.v3"));
  EXPECT_EQ(env.at("encoding"), Json("dictionary"));
  EXPECT_EQ(env.at("dictionary"), Json::array({kRepeated}));
  const Json ref = Json::object({{"ref", 0}});
  EXPECT_EQ(env.at("parts"), Json::array({"log opened by the nightly scheduler\n", ref, ref, ref,
                                          "log closed after three attempts\n"}));
}

TEST(PhraseDictionary, RotationsAreDroppedByTheFirstScan) {
  // Six back-to-back copies of a 16-token line: its rotations rank too, but
  // the scan only ever matches the line itself.
  const std::string line = "the quick brown fox jumps over the lazy dog while seven tired old cats watch it\n";
  std::string text = "begin\n";
  for (int i = 0; i < 6; ++i) text += line;
  text += "end\n";
  const JsonObject env = envelope_of(text);
  EXPECT_EQ(env.at("dictionary"), Json::array({line}));
  const Json ref = Json::object({{"ref", 0}});
  EXPECT_EQ(env.at("parts"), Json::array({"begin\n", ref, ref, ref, ref, ref, ref, "end\n"}));
  // A text that begins and ends with the phrase has no literal at either end.
  const JsonObject bare = envelope_of(line + line + line);
  EXPECT_EQ(bare.at("parts"), Json::array({ref, ref, ref}));
}

TEST(PhraseDictionary, OverlappingRepeatsAreNotChosen) {
  // Ten copies of one six-character token: the four-copy phrase has seven
  // windows but only two non-overlapping occurrences.
  std::string text = "one two three four five six seven ";
  for (int i = 0; i < 10; ++i) text += "hello ";
  text += "eight nine ten";
  bool ranked = false;
  for (const native::RankedPhrase& r : portable_rank(text)) {
    if (r.phrase == "hello hello hello hello ") {
      ranked = true;
      EXPECT_EQ(r.score, 144u);
    }
  }
  EXPECT_TRUE(ranked);
  EXPECT_EQ(message_of([&] { candidate(text); }), "no repeated phrases");
  EXPECT_EQ(message_of([&] { candidate(""); }), "no repeated phrases");
}

TEST(PhraseDictionary, AtMostTwentyFourPhrases) {
  std::string text;
  for (int copy = 0; copy < 3; ++copy) {
    for (int line = 0; line < 40; ++line) {
      text += "component " + std::string(1, static_cast<char>('a' + line % 26)) + std::to_string(line) +
              " finished its nightly maintenance window and reported no errors to the scheduler\n";
    }
  }
  const JsonObject env = envelope_of(text);
  EXPECT_LE(env.at("dictionary").size(), 24u);
  EXPECT_GE(env.at("dictionary").size(), 1u);
}

TEST(PhraseRanking, InstalledNativeIndexServesOrFallsBack) {
  const testing::Library real = testing::built_library("pelmora_native");
  const std::string text = worked_example() + "/usr/lib/x86_64-linux-gnu/ /usr/lib/x86_64-linux-gnu/ /usr/lib/x86_64-linux-gnu/\n";
  const native::Ranking portable = portable_rank(text);
  const std::string path = real.path.string();
  const std::string wrong(64, 'a');
  ASSERT_EQ(installed_native_phrase_index(), nullptr);
  const auto index = native_index(path, real.sha256);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(native_index(path, real.sha256), index);  // cached
  EXPECT_THROW(native_index(path, wrong), core::InvalidValue);
  EXPECT_THROW(native_index(path + ".missing", real.sha256), core::IoFailure);
  // The library's ranking is the portable one, with or without it installed.
  install_native_phrase_index(index);
  EXPECT_EQ(installed_native_phrase_index(), index);
  EXPECT_EQ(rank(text), portable);
  install_native_phrase_index(nullptr);
  EXPECT_EQ(rank(text), portable);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::phrases

namespace brindlecoast::service::optimizer::phrases {
namespace {

// Generated texts from a small vocabulary with repeated sentences: whatever
// candidate() builds decodes back exactly, and its dictionary stays within
// 24 distinct phrases that each occur in the text.
TEST(PhraseDictionary, NeededOccurrencesFollowTheRule) {
  // Against the rule with the phrase's whole token count, for phrases of 0
  // to 40 tokens (words, digits, punctuation, wide characters).
  std::mt19937 rng(29);
  const std::vector<std::string> pieces = {" alpha", " beta", "7", "::", "\u00e9t\u00e9", "\n", " 2024-01-05", "\U0001F600"};
  std::set<std::int64_t> seen;
  for (int round = 0; round < 600; ++round) {
    std::string phrase;
    for (int k = static_cast<int>(rng() % 30); k > 0; --k) phrase += pieces[rng() % pieces.size()];
    const auto t = static_cast<std::int64_t>(codec::tokens(phrase));
    seen.insert(t);
    std::int64_t expected = 0;
    if (t > 5) {
      for (std::int64_t n = 3;; ++n) {
        if ((t - 5) * n > t + 10) {
          expected = n;
          break;
        }
      }
    }
    ASSERT_EQ(static_cast<std::int64_t>(needed_occurrences(phrase)), expected) << phrase << " " << t;
  }
  for (std::int64_t t = 0; t <= 20; ++t) EXPECT_TRUE(seen.count(t)) << t;
}

TEST(PhraseDictionary, TextsThatAreNotStrictUtf8) {
  // Bytes that are not UTF-8 end the candidate where the text is read by
  // characters; an encoded surrogate is written and read back as it is, and
  // the envelope proves.
  std::string repeated;
  for (int i = 0; i < 12; ++i) repeated += kRepeated;
  EXPECT_EQ(message_of([&] { candidate(repeated + "tail \xFF\xFE bytes\n"); }), "truncated UTF-8 text");
  const std::string surrogate = repeated + "lone \xED\xA0\x80 surrogate\n" + repeated;
  const Encoded packed = candidate(surrogate);
  EXPECT_EQ(codec::decode(codec::strict_loads(packed.text)), Json(surrogate));
}

TEST(PhraseDictionary, RoundTripProperty) {
  std::mt19937 rng(13);
  const std::vector<std::string> words = {"the", "build", "cache", "/usr/lib/", "x86_64", "warm", "\u00e9t\u00e9",
                                          "\U0001F600", "retry", "upstream", "a/b/c", "error"};
  const std::vector<std::string> gaps = {" ", " ", "  ", "\n", "\t", "\u3000", "/"};
  int accepted = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<std::string> sentences;
    for (int s = 0; s < 6; ++s) {
      std::string sentence;
      for (int w = static_cast<int>(5 + rng() % 20); w > 0; --w) sentence += words[rng() % words.size()] + gaps[rng() % gaps.size()];
      sentences.push_back(sentence);
    }
    std::string text;
    for (int k = static_cast<int>(10 + rng() % 60); k > 0; --k) text += sentences[rng() % sentences.size()];
    try {
      const Encoded packed = candidate(text);
      ++accepted;
      const Json env = codec::strict_loads(packed.text);
      ASSERT_EQ(codec::decode(env), Json(text));
      ASSERT_LE(env.at("dictionary").size(), 24u);
      for (const Json& phrase : env.at("dictionary").as_array()) {
        ASSERT_NE(text.find(phrase.as_string()), std::string::npos);
      }
    } catch (const core::InvalidValue& e) {
      const std::string why = e.what();
      ASSERT_TRUE(why == "no repeated phrases" || why == "overlapping phrases") << why;
    }
  }
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::phrases

namespace brindlecoast::service::optimizer::phrases {
namespace {

// ---- The plain computations the shortcuts must reproduce ---------------------

using Units = std::vector<std::uint32_t>;

Units units_of(std::string_view text) {
  Units units;
  for (std::size_t pos = 0; pos < text.size();) units.push_back(static_cast<std::uint32_t>(core::text::next(text, pos)));
  return units;
}

// The ranking counted window by window in a map by content: no first pass,
// no table of its own.
std::vector<std::pair<Units, std::uint64_t>> plain_ranking(const Units& text,
                                                           const std::vector<std::vector<native::Span>>& sets) {
  struct Count {
    std::uint64_t best = 0, local = 0;
    int set = -1;
  };
  std::map<Units, Count> counts;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const auto& spans = sets[s];
    const bool valid = spans.size() >= native::routines::kMinSpans && spans.size() <= native::routines::kMaxSpans &&
                       std::all_of(spans.begin(), spans.end(), [&](const native::Span& sp) {
                         return sp.start <= sp.end && sp.end <= text.size();
                       });
    if (!valid) continue;
    for (const std::size_t width : {2, 4, 8, 16}) {
      for (std::size_t i = 0; i + width <= spans.size(); ++i) {
        const std::uint64_t start = spans[i].start, end = spans[i + width - 1].end;
        if (end < start || end - start < native::routines::kMinPhraseChars ||
            end - start > native::routines::kMaxPhraseChars) {
          continue;
        }
        Count& c = counts[Units(text.begin() + static_cast<std::ptrdiff_t>(start), text.begin() + static_cast<std::ptrdiff_t>(end))];
        if (c.set != static_cast<int>(s)) c = Count{c.best, 0, static_cast<int>(s)};
        c.best = std::max(c.best, ++c.local);
      }
    }
  }
  std::vector<std::pair<Units, std::uint64_t>> ranked;
  for (const auto& [phrase, c] : counts) {
    if (c.best >= native::routines::kMinCount) ranked.emplace_back(phrase, c.best);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    const std::uint64_t sa = a.first.size() * (a.second - 1), sb = b.first.size() * (b.second - 1);
    return sa != sb ? sa > sb : b.first < a.first;
  });
  if (ranked.size() > native::routines::kMaxRanked) ranked.resize(native::routines::kMaxRanked);
  return ranked;
}

// `cut_by_content`: the sets are the word and path spans of the text (the
// ranking may then skip windows with a rare half).
std::vector<std::pair<Units, std::uint64_t>> ranking_of(const Units& text,
                                                        const std::vector<std::vector<native::Span>>& sets,
                                                        bool cut_by_content = false) {
  const std::vector<native::Span> none;
  const auto& second = sets.size() > 1 ? sets[1] : none;
  std::vector<std::pair<Units, std::uint64_t>> out;
  for (const native::Phrase& p : native::routines::rank_phrases(text.data(), text.size(), sets[0].data(), sets[0].size(),
                                                                second.data(), second.size(), cut_by_content)) {
    out.emplace_back(Units(text.begin() + static_cast<std::ptrdiff_t>(p.start),
                           text.begin() + static_cast<std::ptrdiff_t>(p.start + p.length)),
                     p.count);
  }
  return out;
}

// Texts with the repetition of real tool output: the benchmark samples, cut
// to several lengths, and generated logs.
std::vector<std::string> sample_texts() {
  const char* root = std::getenv("PELMORA_SOURCE_DIR");
  const std::string data = std::string(root != nullptr ? root : ".") + "/bench/data/";
  std::vector<std::string> out;
  for (const char* name : {"tool_outputs/build_log.txt", "tool_outputs/test_log.txt", "tool_outputs/grep_n.txt",
                           "encoders/package_manager.log", "encoders/prose.md", "tool_outputs/api_reply.json"}) {
    std::ifstream in(data + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string all = bytes.str();
    EXPECT_FALSE(all.empty()) << name;
    for (const std::size_t size : {3000u, 20000u, 90000u}) {
      std::size_t cut = std::min(size, all.size());
      while (cut > 0 && (static_cast<unsigned char>(all[cut]) & 0xC0) == 0x80) --cut;
      out.push_back(all.substr(0, cut));
    }
  }
  std::string log;
  for (int i = 0; i < 2000; ++i) {
    log += "worker " + std::to_string(i % 5) + " finished /srv/jobs/" + std::to_string(i % 23) +
           "/output.json after a transient upstream error, retry " + std::to_string(i % 3) + "\n";
  }
  out.push_back(log);
  return out;
}

TEST(PortableRank, SameRankingAsCountingEveryWindowByContent) {
  std::mt19937 rng(3);
  for (const std::string& text : sample_texts()) {
    const Units units = units_of(text);
    std::vector<std::vector<native::Span>> sets = {word_spans(text), path_spans(text)};
    if (sets[0].size() > native::routines::kMaxSpans) continue;
    const auto expected = plain_ranking(units, sets);
    ASSERT_EQ(ranking_of(units, sets), expected) << text.substr(0, 60);
    ASSERT_EQ(ranking_of(units, sets, true), expected) << text.substr(0, 60);
    // Spans that do not follow the text's words: the ranking must still
    // count by content alone. Short spans, and long ones, where nearly
    // every window of every width is counted (about four per span).
    for (const auto& [shortest, longest] : {std::pair{1u, 12u}, std::pair{12u, 32u}}) {
      std::vector<native::Span> arbitrary;
      for (std::uint64_t at = 0; at < units.size();) {
        const std::uint64_t end = std::min<std::uint64_t>(units.size(), at + shortest + rng() % (longest - shortest + 1));
        arbitrary.push_back(native::Span{at, end});
        at = end;
      }
      if (arbitrary.size() > native::routines::kMaxSpans) continue;
      sets = {arbitrary};
      ASSERT_EQ(ranking_of(units, sets), plain_ranking(units, sets)) << text.substr(0, 60);
    }
  }
}

TEST(PortableRank, RareHalvesLeaveOutOnlyWindowsThatCannotRepeat) {
  // Windows are left out by the rarity of their halves, eight starts at a
  // time where all eight are: texts of 16 to 120 words, so that every
  // width ends in starts too few for a group of eight, made of a few
  // repeated runs between unique words (runs of left-out windows broken at
  // every place), and of words long enough to reach the counted lengths;
  // half of them end with a run seen twice before.
  std::mt19937 rng(29);
  const std::vector<std::string> common = {"transient ", "upstream/ ", "error\n", "retry ", "worker/7 ", "done\t"};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int words = 16 + static_cast<int>(rng() % 105);
    const int period = 1 + static_cast<int>(rng() % 9);
    for (int w = 0; w < words; ++w) {
      const int kind = static_cast<int>(rng() % 10);
      if (kind < 3) {
        text += "u" + std::to_string(round) + "x" + std::to_string(w) + (rng() % 4 == 0 ? "/" : " ");
      } else if (kind < 8) {
        text += common[static_cast<std::size_t>(w % period) % common.size()];
      } else {
        text += common[rng() % common.size()];
      }
    }
    if (round % 2 == 1) {
      // A run that also ends the text: the windows of the last starts of
      // each width repeat.
      std::string run;
      for (int w = static_cast<int>(2 + rng() % 19); w > 0; --w) run += common[rng() % common.size()];
      text = run + text + run + "u" + std::to_string(round) + " " + run;
    }
    const Units units = units_of(text);
    std::vector<std::vector<native::Span>> sets = {word_spans(text), path_spans(text)};
    ASSERT_EQ(ranking_of(units, sets, true), plain_ranking(units, sets)) << text;
  }
}

TEST(PortableRank, SpansInAnyOrderOverlappingOrFarApartCountByContent) {
  // The window hashes are taken from the places where spans start and end;
  // spans out of order, overlapping, nested or empty, and long stretches
  // with no span in them (longer than any window) must not change a count.
  std::mt19937 rng(11);
  const std::string block = "caf\u00e9 \u00fcber\u00a0na\u00efve \u4e2d\u6587 r\u00e9sum\u00e9 \u2014 d\u00e9j\u00e0 vu again, same words ";
  for (const std::size_t gap : {0u, 100u, 300u, 511u, 512u, 513u, 1100u}) {
    std::string text;
    std::vector<native::Span> spans;
    for (int copy = 0; copy < 6; ++copy) {
      const std::uint64_t at = units_of(text).size();
      const Units words = units_of(block);
      std::uint64_t begin = 0;
      for (std::uint64_t k = 0; k <= words.size(); ++k) {
        if (k == words.size() || words[k] == ' ') {
          spans.push_back(native::Span{at + begin, at + k + (k < words.size() ? 1 : 0)});
          begin = k + 1;
        }
      }
      text += block;
      text += std::string(gap, 'x');
    }
    const Units units = units_of(text);
    const std::vector<native::Span> in_order = spans;
    // The copies' spans in another order (the last copy first), and the
    // spans of the first copy again, overlapping those of the others.
    const std::size_t per_copy = spans.size() / 6;
    std::rotate(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(5 * per_copy), spans.end());
    for (std::size_t i = 0; i < per_copy; ++i) {
      spans.push_back(native::Span{in_order[i].start + 1, in_order[i + per_copy].end});
    }
    for (const auto& set : {in_order, spans}) {
      const std::vector<std::vector<native::Span>> sets = {set};
      const auto expected = plain_ranking(units, sets);
      EXPECT_FALSE(expected.empty()) << gap;
      EXPECT_EQ(ranking_of(units, sets), expected) << gap;
    }
    // A second set outside the text is left out, whatever its place.
    std::vector<native::Span> outside = in_order;
    outside.back().end = units.size() + 1;
    EXPECT_EQ(ranking_of(units, {outside, in_order}), plain_ranking(units, {in_order})) << gap;
    EXPECT_EQ(ranking_of(units, {in_order, outside}), plain_ranking(units, {in_order})) << gap;
  }
  // A window of exactly the longest length, one span and an empty one.
  for (const std::uint64_t longest : {native::routines::kMaxPhraseChars - 1, native::routines::kMaxPhraseChars}) {
    Units units;
    std::vector<native::Span> spans;
    for (int copy = 0; copy < 8; ++copy) {
      units.push_back('a' + copy % 2);
      const std::uint64_t at = units.size();
      units.insert(units.end(), longest, 'y');
      spans.push_back(native::Span{at, at + longest});
      spans.push_back(native::Span{at + longest, at + longest});
    }
    const auto expected = plain_ranking(units, {spans});
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ranking_of(units, {spans}), expected);
  }
  // Random spans anywhere: overlapping, nested, empty, in any order, over a
  // text of few distinct characters (so windows repeat).
  for (int round = 0; round < 40; ++round) {
    // Mostly periodic, so windows of one length and phase repeat; units up
    // to the largest the ranking takes.
    const Units period = {'a', 'b', 'c', 'a', 'b', 0x4e2d, 'd', 0x10FFFF, 0xFFFFFFFF};
    Units units(200 + rng() % 2000);
    for (std::size_t k = 0; k < units.size(); ++k) units[k] = rng() % 20 == 0 ? 'z' : period[k % period.size()];
    std::vector<std::vector<native::Span>> sets(2);
    for (auto& set : sets) {
      const std::size_t n = 16 + rng() % 400;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t start = rng() % units.size();
        set.push_back(native::Span{start, std::min<std::uint64_t>(units.size(), start + rng() % 40)});
      }
    }
    ASSERT_EQ(ranking_of(units, sets), plain_ranking(units, sets)) << round;
  }
}

TEST(PortableRank, APhraseCutIntoWindowsOfSeveralWidthsCountsThemAll) {
  // Spans that do not follow the characters: one phrase is a window of two
  // spans once and of four spans twice (and of eight spans three times in a
  // second round), so no width alone sees it three times.
  const Units phrase = units_of("abcdefghijklmnopqrstuvwxyz");
  for (const std::vector<std::size_t>& pieces_per_copy :
       {std::vector<std::size_t>{2, 4, 4}, std::vector<std::size_t>{8, 2, 8, 4, 8}}) {
    Units units;
    std::vector<native::Span> spans;
    for (std::size_t copy = 0; copy < pieces_per_copy.size(); ++copy) {
      const std::uint64_t at = units.size();
      units.insert(units.end(), phrase.begin(), phrase.end());
      const std::size_t pieces = pieces_per_copy[copy];
      for (std::size_t p = 0; p < pieces; ++p) {
        spans.push_back(native::Span{at + p * phrase.size() / pieces, at + (p + 1) * phrase.size() / pieces});
      }
      // A separator span of its own, different each time.
      units.push_back(0x4e00 + static_cast<std::uint32_t>(copy));
      spans.push_back(native::Span{units.size() - 1, units.size()});
    }
    while (spans.size() < native::routines::kMinSpans) {
      units.push_back(0x5000 + static_cast<std::uint32_t>(spans.size()));
      spans.push_back(native::Span{units.size() - 1, units.size()});
    }
    const auto expected = plain_ranking(units, {spans});
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected.front().first, phrase);
    EXPECT_EQ(ranking_of(units, {spans}), expected);
  }
}

TEST(PortableRank, WholeTextsRankAsThePlainComputation) {
  // From the text alone: the span sets cut from it (the path expression's
  // only where a "/" is), then the ranking, as the plain computation gives
  // it, including texts where one set is past the span bound and the other
  // is not, and texts with too few spans.
  std::vector<std::string> texts = sample_texts();
  std::string paths_over;  // few words, more than 30,000 path tokens
  for (int i = 0; i < 1100; ++i) {
    paths_over += "/srv/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/" + std::to_string(i % 7) + ".json ok\n";
  }
  std::string words_over;  // more than 30,000 words, few path tokens
  for (int i = 0; i < 700; ++i) {
    words_over += "worker " + std::to_string(i % 4) + " finished after a transient upstream error";
    for (int k = 0; k < 40; ++k) words_over += " /";
    words_over += "\n";
  }
  std::string wide;  // characters of two to four bytes, and white space beyond ASCII
  for (int i = 0; i < 300; ++i) {
    wide += "\u4efb\u52a1 " + std::to_string(i % 6) + " \u5b8c\u6210\u00a0/srv/\u00e9t\u00e9/" + std::to_string(i % 4) +
            "\u3000caf\u00e9\u2003\U0001F600 r\u00e9essay\u00e9e\u2028apr\u00e8s une erreur\n";
  }
  texts.push_back(wide);
  texts.push_back(paths_over);
  texts.push_back(words_over);
  texts.push_back("a b c d e f g h i j k l m n o");  // fifteen spans
  texts.push_back("");
  for (const std::string& text : texts) {
    const Units units = units_of(text);
    std::vector<std::vector<native::Span>> sets = {word_spans(text)};
    if (text.find('/') != std::string::npos) sets.push_back(path_spans(text));
    native::Ranking expected;
    for (const auto& [phrase, count] : plain_ranking(units, sets)) {
      native::RankedPhrase row{phrase.size() * (count - 1), ""};
      for (const std::uint32_t unit : phrase) core::text::append(row.phrase, static_cast<char32_t>(unit));
      expected.push_back(std::move(row));
    }
    if (&text == &texts[texts.size() - 4] || &text == &texts[texts.size() - 3]) {
      EXPECT_FALSE(expected.empty());
    }
    ASSERT_EQ(portable_rank(text), expected) << text.substr(0, 60);
  }
}

// Leftmost, then longest, non-overlapping matches (place, phrase), searched
// position by position.
std::vector<std::pair<std::size_t, std::size_t>> plain_matches(std::string_view text,
                                                               const std::vector<std::string>& phrases) {
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  for (std::size_t at = 0; at < text.size();) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      if (text.substr(at).starts_with(phrases[i]) && (!best || phrases[i].size() > phrases[*best].size())) best = i;
    }
    if (!best) {
      ++at;
      continue;
    }
    matches.emplace_back(at, *best);
    at += phrases[*best].size();
  }
  return matches;
}

std::vector<std::size_t> plain_hits(std::string_view text, const std::vector<std::string>& phrases) {
  std::vector<std::size_t> hits(phrases.size(), 0);
  for (const auto& match : plain_matches(text, phrases)) ++hits[match.second];
  return hits;
}

// The envelope of the kept phrases as a tree, written whole.
std::string plain_envelope(std::string_view text, const std::vector<std::string>& kept) {
  JsonArray parts;
  std::size_t cur = 0;
  for (const auto& [at, phrase] : plain_matches(text, kept)) {
    if (at > cur) parts.emplace_back(std::string(text.substr(cur, at - cur)));
    parts.emplace_back(Json::object({{"ref", Json(static_cast<std::int64_t>(phrase))}}));
    cur = at + kept[phrase].size();
  }
  if (cur < text.size()) parts.emplace_back(std::string(text.substr(cur)));
  JsonArray dictionary;
  for (const std::string& phrase : kept) dictionary.emplace_back(phrase);
  JsonObject envelope;
  envelope.set("format", Json(codec::TEXT_FORMAT));
  envelope.set("encoding", Json(KIND));
  envelope.set("decode", Json(DECODE_RULE));
  envelope.set("dictionary", Json(std::move(dictionary)));
  envelope.set("parts", Json(std::move(parts)));
  return codec::dumps(Json(std::move(envelope)));
}

// Texts whose phrases overlap themselves and each other, with characters the
// writer escapes.
std::vector<std::string> overlapping_texts() {
  std::vector<std::string> out;
  std::string periodic;
  for (int i = 0; i < 60; ++i) periodic += "retry the job again \"now\" ";
  out.push_back(periodic);
  std::mt19937 rng(17);
  const std::vector<std::string> lines = {"alpha beta gamma delta epsilon zeta\n", "gamma delta epsilon zeta eta theta\n",
                                          "zeta eta theta iota \\ kappa\t\u00e9\n", "beta gamma delta\x01 \u2028 end\n"};
  for (int round = 0; round < 40; ++round) {
    std::string text;
    for (int k = static_cast<int>(20 + rng() % 80); k > 0; --k) {
      text += lines[rng() % lines.size()];
      if (rng() % 5 == 0) text += lines[rng() % lines.size()].substr(rng() % 10);
    }
    out.push_back(text);
  }
  // Phrases that overlap themselves (a prefix equal to a suffix), where one
  // match can end inside an occurrence of another phrase and an occurrence
  // of that phrase starts before the first one's end: short periods broken
  // now and then, and words from a two-letter alphabet.
  for (const char* unit : {"go ", "ab ab x ", "one two one ", "a/b a/b/ "}) {
    std::string text;
    for (int i = 0; i < 120; ++i) {
      text += unit;
      if (rng() % 7 == 0) text += "go go stop ";
      if (rng() % 11 == 0) text += unit;
    }
    out.push_back(text);
  }
  for (int round = 0; round < 30; ++round) {
    std::string text;
    for (int k = static_cast<int>(200 + rng() % 400); k > 0; --k) {
      for (int letters = static_cast<int>(1 + rng() % 3); letters > 0; --letters) text += rng() % 2 == 0 ? 'a' : 'b';
      text += rng() % 9 == 0 ? '\n' : ' ';
    }
    out.push_back(text);
  }
  return out;
}

std::size_t memmem_find(std::string_view text, std::string_view phrase, std::size_t from, std::size_t end) {
  end = std::min(end, text.size());
  if (from > end || end - from < phrase.size()) return PhraseSearch::kNone;
  const void* hit = ::memmem(text.data() + from, end - from, phrase.data(), phrase.size());
  return hit == nullptr ? PhraseSearch::kNone : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

TEST(PhraseSearch, FindsWhatMemmemFinds) {
  // Texts over small alphabets (long runs of near misses, where the compare
  // budget runs out), bytes whose pairs share a hash (b - 8a modulo 256:
  // a and a + 32 collide), bytes that are not UTF-8; phrases cut from the
  // text (found) or drawn at random, of 0 to 300 bytes; every kind of range.
  std::mt19937 rng(29);
  const std::vector<std::string> alphabets = {"a", "ab", "ab ", "\x01\x21\x41\x61", "xyz/ \n",
                                              std::string("\x80\xff\xc3\xa9\x00", 5)};
  std::size_t found = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string& alphabet = alphabets[rng() % alphabets.size()];
    std::string text;
    const std::size_t size = rng() % (round % 10 == 0 ? 4000 : 300);
    for (std::size_t i = 0; i < size; ++i) text += alphabet[rng() % alphabet.size()];
    if (round % 7 == 0 && !text.empty()) {
      // A long periodic stretch: "aaaa...ab" style near misses.
      text = std::string(size, alphabet[0]) + text;
    }
    std::string phrase;
    const std::size_t length = rng() % (round % 13 == 0 ? 300 : 40);
    if (rng() % 3 != 0 && length <= text.size()) {
      phrase = text.substr(rng() % (text.size() - length + 1), length);
      if (rng() % 4 == 0 && !phrase.empty()) phrase[rng() % phrase.size()] ^= static_cast<char>(0x20);
    } else {
      for (std::size_t i = 0; i < length; ++i) phrase += alphabet[rng() % alphabet.size()];
    }
    const PhraseSearch search(text, phrase);
    for (int query = 0; query < 8; ++query) {
      const std::size_t from = text.empty() ? 0 : rng() % (text.size() + 2);
      const std::size_t end = query % 2 == 0 ? text.size() : from + rng() % (2 * phrase.size() + 3);
      const std::size_t want = memmem_find(text, phrase, from, end);
      ASSERT_EQ(search.find(from, end), want) << round << " " << from << " " << end;
      found += want != PhraseSearch::kNone ? 1 : 0;
    }
  }
  EXPECT_GT(found, 3000u);
  // Every window's last pair matches and the compare fails at the first
  // byte, so the budget runs out; from every start, one of them runs out
  // just before the occurrence.
  for (std::size_t m = 2; m <= 12; ++m) {
    const std::string phrase = "b" + std::string(m - 1, 'a');
    const std::string text = std::string(60, 'a') + phrase + "a";
    const PhraseSearch search(text, phrase);
    for (std::size_t from = 0; from <= text.size(); ++from) {
      for (const std::size_t end : {text.size(), from + m + 5}) {
        ASSERT_EQ(search.find(from, end), memmem_find(text, phrase, from, end)) << m << " " << from << " " << end;
      }
    }
  }
}

std::size_t all_occurrences(std::string_view text, std::string_view phrase) {
  std::size_t n = 0;
  for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + phrase.size())) ++n;
  return n;
}

TEST(PhraseDictionary, ChoosesThePhrasesItsRuleGives) {
  // The rule: a ranked phrase not inside one already chosen, with n >= 3
  // occurrences and (t - 5) * n > t + 10 for its t tokens, at most 24; then
  // those that the scan meets at least three times.
  std::size_t accepted = 0;
  std::vector<std::string> texts = sample_texts();
  for (std::string& text : overlapping_texts()) texts.push_back(std::move(text));
  for (const std::string& text : texts) {
    std::vector<std::string> chosen;
    for (const native::RankedPhrase& entry : rank(text)) {
      const std::string& phrase = entry.phrase;
      if (phrase.empty()) continue;
      if (std::any_of(chosen.begin(), chosen.end(), [&](const std::string& c) { return c.find(phrase) != std::string::npos; })) {
        continue;
      }
      const auto n = static_cast<std::int64_t>(all_occurrences(text, phrase));
      const auto t = static_cast<std::int64_t>(codec::tokens(phrase));
      if (n >= 3 && (t - 5) * n > t + 10) chosen.push_back(phrase);
      if (chosen.size() == MAX_PHRASES) break;
    }
    std::vector<std::string> kept;
    const std::vector<std::size_t> hits = plain_hits(text, chosen);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (hits[i] >= 3) kept.push_back(chosen[i]);
    }
    if (chosen.empty() || kept.empty()) {
      EXPECT_EQ(message_of([&] { candidate(text); }), chosen.empty() ? "no repeated phrases" : "overlapping phrases");
      continue;
    }
    ++accepted;
    const std::string packed = candidate(text).text;
    const Json envelope = codec::strict_loads(packed);
    std::vector<std::string> dictionary;
    for (const Json& phrase : envelope.at("dictionary").as_array()) dictionary.push_back(phrase.as_string());
    EXPECT_EQ(dictionary, kept) << text.substr(0, 60);
    // The very text of the envelope: the parts as the plain scan cuts them.
    EXPECT_EQ(packed, plain_envelope(text, kept)) << text.substr(0, 60);
  }
  EXPECT_GT(accepted, 30u);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::phrases
