#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/tokenizer.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::standalone::codec {
namespace {

TEST(WireTokens, CountsWithThePackagedEncoding) {
  EXPECT_EQ(tokens(""), 0u);
  EXPECT_EQ(tokens("Hello world"), 2u);
  const std::string text = "{\"role\":\"user\",\"content\":\"Grüße 👋 <|endoftext|>\"}";
  EXPECT_EQ(tokens(text), service::tokenizer::encoding().encode(text).size());
}

TEST(WireTokens, SpecialTokenSpellingsCountAsText) {
  // "<|endoftext|>" is seven ordinary tokens, never the one special token,
  // and never refused.
  EXPECT_EQ(tokens("<|endoftext|>"), 7u);
  EXPECT_EQ(tokens("a<|endofprompt|>b"), tokens("a") + tokens("<|endofprompt|>b"));
}

TEST(WireTokens, LoneSurrogatesDoNotFail) {
  // U+D800 alone counts as U+FFFD would.
  EXPECT_EQ(tokens("x\xED\xA0\x80y"), tokens("x\xEF\xBF\xBDy"));
}

// Texts of the kinds the optimizer counts, a few hundred bytes to 100 KB.
std::vector<std::string> sample_texts() {
  std::string log, prose, json = "[";
  for (int i = 0; i < 900; ++i) {
    log += "2024-06-01T12:00:" + std::to_string(i % 60) + "Z INFO worker-" + std::to_string(i % 7) +
           " served /api/items/" + std::to_string(i * 37 % 1000) + " in " + std::to_string(i % 90) + "ms\n";
    prose += "The transform keeps every removed byte recoverable, and counts tokens once per text. ";
    json += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) + "\"}";
  }
  json += "]";
  return {log.substr(0, 600), log, prose, json, std::string(70000, ' ') + "x", "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC " + prose.substr(0, 900)};
}

std::size_t plain(std::string_view text) { return service::tokenizer::encoding().count_uncached(text); }

TEST(WireTokens, BelowGivesTheCountOrAtLeastTheStop) {
  for (const bool scoped : {false, true}) {
    std::optional<TokenScope> scope;
    if (scoped) scope.emplace();
    for (const std::string& text : sample_texts()) {
      const std::size_t n = plain(text);
      // Rising stops go on from where the last count stopped; falling ones
      // are answered from what is known.
      std::vector<std::size_t> stops = {0, 1, n / 3, n / 2, n - 1, n, n + 1, SIZE_MAX};
      for (const bool falling : {false, true}) {
        if (falling) std::reverse(stops.begin(), stops.end());
        for (const std::size_t stop : stops) {
          const std::size_t got = tokens_below(text, stop);
          if (n < stop) {
            EXPECT_EQ(got, n) << stop;
          } else {
            EXPECT_GE(got, stop) << n;
          }
        }
      }
      EXPECT_EQ(tokens(text), n);
    }
  }
}

TEST(WireTokens, ComparisonsCountOnlyAsFarAsNeeded) {
  const std::vector<std::string> texts = sample_texts();
  for (const std::string& a : texts) {
    for (const std::string& b : texts) EXPECT_EQ(fewer_tokens(a, b), plain(a) < plain(b));
    const double n = static_cast<double>(plain(a));
    for (const double bound : {n - 1, n - 0.5, n, n + 0.5, -1.0, 0.0, 1e300, std::nan("")}) {
      EXPECT_EQ(more_tokens_than(a, bound), n > bound) << bound;
    }
  }
}

TEST(WireTokens, GainStopIsWhereTheGainRuleRefuses) {
  struct Case {
    core::Json gate;  // null: no gate
    std::size_t before;
    std::size_t stop;
  };
  const Case cases[] = {
      {core::Json(0.9), 1000, 901},  // 900 passes, 901 does not
      {core::Json(0.9), 0, 1},       {core::Json(1.0), 77, 78}, {core::Json(0.5), 7, 4},
      {core::Json(-1.0), 10, 0},     {core::Json(), 10, SIZE_MAX},
      {core::Json("0.9"), 10, SIZE_MAX},
      {core::Json(std::numeric_limits<double>::infinity()), 10, SIZE_MAX},
  };
  for (const Case& c : cases) {
    core::JsonObject tuning;
    if (!c.gate.is_null()) tuning.set("gain_threshold", c.gate);
    EXPECT_EQ(gain_stop(tuning, c.before), c.stop) << core::dumps(c.gate) << " " << c.before;
  }
}

TEST(TokenScope, CountsOnceAndStaysBounded) {
  const std::vector<std::string> texts = sample_texts();
  EXPECT_EQ(TokenScope::held(), 0u);
  {
    const TokenScope outer;
    for (const std::string& text : texts) EXPECT_EQ(tokens(text), plain(text));
    const std::size_t held = TokenScope::held();
    EXPECT_EQ(held, static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
                return t.size() >= TokenScope::kScopeMinBytes;
              }))) << "each text counted is kept";
    {
      // An inner scope joins the outer one and leaves its counts there.
      const TokenScope inner;
      EXPECT_EQ(TokenScope::held(), held);
      for (const std::string& text : texts) EXPECT_EQ(tokens(text), plain(text));
    }
    EXPECT_GE(TokenScope::held(), held);
    // Another thread has no scope of its own.
    std::thread([] { EXPECT_EQ(TokenScope::held(), 0u); }).join();
    // A stream of unique texts never holds more than the bound.
    std::string text(TokenScope::kScopeMinBytes, 'a');
    for (std::size_t i = 0; i < TokenScope::kScopeEntries + 100; ++i) {
      text.replace(0, 20, std::to_string(1000000000000 + i) + "_x");
      tokens(text);
      ASSERT_LE(TokenScope::held(), TokenScope::kScopeEntries);
    }
    for (const std::string& t : texts) EXPECT_EQ(tokens(t), plain(t));
    // Large texts stay within the byte bound, the oldest going first; one
    // larger than the bound is counted and not kept.
    std::string large;
    while (large.size() < TokenScope::kScopeBytes / 3) large += "one word after another; ";
    for (int i = 0; i < 10; ++i) {
      large.replace(0, 8, std::to_string(10000000 + i));
      EXPECT_GE(tokens_below(large, 1000), 1000u) << "a count that stops is kept too";
      ASSERT_LE(TokenScope::held_bytes(), TokenScope::kScopeBytes);
    }
    EXPECT_EQ(tokens(large), plain(large));
    const std::string huge = std::string(TokenScope::kScopeBytes + 1, ' ') + "x";
    EXPECT_EQ(tokens(huge), plain(huge));
    EXPECT_LE(TokenScope::held_bytes(), TokenScope::kScopeBytes);
  }
  EXPECT_EQ(TokenScope::held(), 0u);
  EXPECT_EQ(TokenScope::held_bytes(), 0u);
}

TEST(TokenScope, UnkeptCountsLeaveNothingBehindUntilOneIsKept) {
  const std::vector<std::string> texts = sample_texts();
  const TokenScope scope;
  for (const std::string& text : texts) {
    const std::size_t count = plain(text);
    // Stopped or whole, the count is the plain one, and nothing is kept.
    EXPECT_EQ(tokens_below_unkept(text, SIZE_MAX), count);
    const std::size_t stop = count / 2 + 1;
    const std::size_t stopped = tokens_below_unkept(text, stop);
    if (count < stop) {
      EXPECT_EQ(stopped, count);
    } else {
      EXPECT_GE(stopped, stop);
    }
  }
  EXPECT_EQ(TokenScope::held(), 0u);
  // A kept count answers later questions; a text the scope holds already is
  // answered from it by the unkept count too.
  std::size_t kept = 0;
  for (const std::string& text : texts) {
    if (text.size() < TokenScope::kScopeMinBytes) continue;
    keep_tokens(text, plain(text));
    ++kept;
    EXPECT_EQ(TokenScope::held(), kept);
    EXPECT_EQ(tokens(text), plain(text));
    EXPECT_EQ(tokens_below_unkept(text, SIZE_MAX), plain(text));
    EXPECT_EQ(TokenScope::held(), kept);
  }
  EXPECT_GT(kept, 0u);
}

TEST(TokenScope, StringsChangedInPlaceAreCountedAsTheirNewBytes) {
  // The scope remembers where texts were asked about from; a string whose
  // bytes changed since, at the same address and size, must be counted as
  // what it holds now. A few strings changed in place at random (one byte,
  // a stretch, back to an earlier content) and asked about every way.
  const std::vector<std::string> samples = sample_texts();
  std::vector<std::string> pool = {samples[0], samples[1].substr(0, 4000), samples[2].substr(0, 3000),
                                   samples[3].substr(0, 2000)};
  const std::vector<std::string> originals = pool;
  std::mt19937 rng(11);
  const std::string letters = "ab ,.\n\"'\t0123456789XYZ";
  const TokenScope scope;
  for (int step = 0; step < 1500; ++step) {
    std::string& text = pool[rng() % pool.size()];
    switch (rng() % 4) {
      case 0:
        text[rng() % text.size()] = letters[rng() % letters.size()];
        break;
      case 1: {
        const std::size_t at = rng() % text.size();
        for (std::size_t k = at; k < std::min(text.size(), at + 1 + rng() % 64); ++k) {
          text[k] = letters[rng() % letters.size()];
        }
        break;
      }
      case 2: {
        const std::string& earlier = originals[&text - pool.data()];
        std::copy(earlier.begin(), earlier.end(), text.begin());
        break;
      }
      default:
        break;  // asked again unchanged
    }
    const std::size_t n = plain(text);
    const std::string_view head = std::string_view(text).substr(0, text.size() - 1);
    switch (rng() % 5) {
      case 0:
        ASSERT_EQ(tokens(text), n) << step;
        break;
      case 1: {
        const std::size_t stop = rng() % (n + 2);
        const std::size_t got = tokens_below(text, stop);
        if (n < stop) {
          ASSERT_EQ(got, n) << step;
        } else {
          ASSERT_GE(got, stop) << step;
        }
        break;
      }
      case 2:
        ASSERT_EQ(tokens_below_unkept(text, SIZE_MAX), n) << step;
        break;
      case 3:
        keep_tokens(text, n);
        ASSERT_EQ(tokens(text), n) << step;
        break;
      default:
        ASSERT_EQ(tokens(head), plain(head)) << step;
        break;
    }
  }
}

}  // namespace
}  // namespace brindlecoast::standalone::codec
