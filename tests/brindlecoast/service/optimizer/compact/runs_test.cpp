#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/compact/compact_testing.hpp"
#include "brindlecoast/service/optimizer/compact/detail.hpp"

namespace brindlecoast::service::optimizer::compact {
namespace {

using testing::invalid_value;
using testing::parse;

using testing::repeated;

core::JsonArray parts_of(std::string_view text) {
  const Encoded packed = text_candidate(text);
  EXPECT_EQ(packed.kind, std::string(TEXT_KIND));
  const Json envelope = parse(packed.text);
  EXPECT_EQ(envelope.size(), 1u);
  EXPECT_EQ(decode(envelope).as_string(), text);
  return envelope.at(CONCAT).as_array();
}

TEST(TextCandidate, WorkedExamples) {
  EXPECT_EQ(text_candidate("").text, R"({"pelmora.concat":[]})");
  EXPECT_EQ(text_candidate("start\n" + repeated("retry in 5s\n", 6) + "ok\n").text,
            R"({"pelmora.concat":["start\n",{"repeat":6,"text":"retry in 5s\n"},"ok\n"]})");
  EXPECT_EQ(text_candidate(repeated("disk quota exceeded\n", 10)).text,
            R"({"pelmora.concat":[{"repeat":10,"text":"disk quota exceeded\n"}]})");
}

TEST(TextCandidate, RepeatGainMustBePositive) {
  const std::string line39 = std::string(38, 'x') + "\n";
  const std::string line20 = std::string(19, 'y') + "\n";
  struct Case {
    std::string text;
    std::string packed;
  };
  const Case cases[] = {
      // 39 - 40 < 0 and 20 * 2 - 40 = 0: both stay literal.
      {"a\n" + repeated(line39, 2) + "b\n", R"({"pelmora.concat":["a\n)" + repeated(std::string(38, 'x') + "\\n", 2) + R"(b\n"]})"},
      {repeated(line20, 3), R"({"pelmora.concat":[")" + repeated(std::string(19, 'y') + "\\n", 3) + R"("]})"},
      // A copy after other text starts no repeat with the earlier one.
      {repeated(line20, 1) + "z\n" + repeated(line20, 1), R"({"pelmora.concat":[")" + std::string(19, 'y') + R"(\nz\n)" +
                                                             std::string(19, 'y') + R"(\n"]})"},
      // A trailing partial copy stays literal after the repeat.
      {repeated("abcdefghij\n", 9) + "abcde", R"({"pelmora.concat":[{"repeat":9,"text":"abcdefghij\n"},"abcde"]})"},
      // A block of two pieces: the sentence and its line break.
      {repeated("All good. Retrying now\n", 4),
       R"({"pelmora.concat":[{"repeat":4,"text":"All good. Retrying now\n"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_candidate(c.text).text, c.packed) << c.text;
}

TEST(TextCandidate, SegmentsSentencesAndLines) {
  // Sentence ends need white space (or the end) after the mark; the space
  // starts the next piece, a newline that opens a piece belongs to it.
  // A unit of pieces repeats only as whole pieces:
  // "Done." " Done." ... are two different pieces, so one repeat of " Done."
  const std::string text = "Done." + repeated(" Done.", 12) + "\nok";
  const auto parts = parts_of(text);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].as_string(), "Done.");
  EXPECT_EQ(parts[1].at("repeat").as_int(), 12);
  EXPECT_EQ(parts[1].at("text").as_string(), " Done.");
  EXPECT_EQ(parts[2].as_string(), "\nok");
  // "3.5" has no white space after its dot: one piece per line, so the
  // repeated unit is the whole line.
  const auto versions = parts_of(repeated("pinned to version 3.5.1 ok\n", 3));
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].at("repeat").as_int(), 3);
  // Unicode white space after a mark ends a sentence too (U+3000).
  const auto wide = parts_of("x" + repeated("Fine!\u3000", 10));
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_EQ(wide[1].at("text").as_string(), "\u3000Fine!");
}

TEST(TextCandidate, PieceLimit) {
  // Each "a\n" is one piece; 20,000 are allowed, one more is refused.
  const std::string limit_text = repeated("line a\nline b\n", 10000);
  EXPECT_NO_THROW(text_candidate(limit_text));
  EXPECT_EQ(invalid_value([&] { text_candidate(limit_text + "x"); }), "unsupported segmentation");
}

TEST(TextCandidate, LineRunsFactorASharedPrefix) {
  std::string text = "== build ==\n";
  const char* names[] = {"alpha.py", "beta.py", "gamma.py", "delta.py", "epsilon.py", "zeta.py"};
  for (const char* name : names) text += "/usr/local/lib/python3.11/site-packages/" + std::string(name) + "\n";
  text += "done";
  const auto parts = parts_of(text);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].as_string(), "== build ==\n");
  EXPECT_EQ(core::dumps(parts[1]),
            R"({"line_prefix":"/usr/local/lib/python3.11/site-packages/","line_suffix":"",)"
            R"("lines":["alpha.py","beta.py","gamma.py","delta.py","epsilon.py","zeta.py"],"trailing_newline":true})");
  EXPECT_EQ(parts[2].as_string(), "done");

  // The last line of a run may lack its terminator; the run keeps every value.
  std::string open_end;
  for (const char* name : names) open_end += "/usr/local/lib/python3.11/site-packages/" + std::string(name) + "\n";
  open_end.pop_back();
  const auto run = parts_of(open_end);
  ASSERT_EQ(run.size(), 1u);
  EXPECT_FALSE(run[0].at("trailing_newline").as_bool());
  EXPECT_EQ(run[0].at("lines").size(), 6u);
}

TEST(TextCandidate, LineRunPrefixRules) {
  auto factor = [](std::string_view s) { return core::dumps(core::Json(detail::factor_line_runs(s))); };
  // The shared text must reach 8 characters after dropping its trailing word.
  std::string seven;
  std::string eight;
  std::string two;
  for (int i = 0; i < 12; ++i) {
    seven += "[abcd] " + std::to_string(1000 + i) + " entries copied to the archive volume\n";
    eight += "[abcde] " + std::to_string(1000 + i) + " entries copied to the archive volume\n";
  }
  two = "[abcdefgh] first of two\n[abcdefgh] second of two\n";
  EXPECT_EQ(factor(seven), core::dumps(core::Json(core::JsonArray{core::Json(seven)})));
  EXPECT_EQ(factor(two), core::dumps(core::Json(core::JsonArray{core::Json(two)})));
  const auto eight_parts = detail::factor_line_runs(eight);
  ASSERT_EQ(eight_parts.size(), 1u);
  EXPECT_EQ(eight_parts[0].at("line_prefix").as_string(), "[abcde] ");
  // "\r\n" ends one line; the "\r" stays in each value.
  std::string crlf;
  for (int i = 0; i < 12; ++i) crlf += "warning: unused variable 'tmp_" + std::to_string(i) + "'\r\n";
  const auto crlf_parts = detail::factor_line_runs(crlf);
  ASSERT_EQ(crlf_parts.size(), 1u);
  EXPECT_EQ(crlf_parts[0].at("line_prefix").as_string(), "warning: unused variable '");
  EXPECT_EQ(crlf_parts[0].at("lines").at(0).as_string(), "tmp_0'\r");
  // Identical lines never start a run: their shared text reaches the terminator.
  const std::string same = repeated("identical line of text here\n", 5);
  EXPECT_EQ(factor(same), core::dumps(core::Json(core::JsonArray{core::Json(same)})));
  // A shared start too short for a run is still trimmed when it ends in a
  // lead byte whose character the next line does not finish: the trimming
  // fails on it, wherever in the first eight bytes the lines part.
  for (const std::string head : {"a", "ab", "abcdef"}) {
    const std::string text = head + "\xE0xy tail one\n" + head + "\xE0zz tail two\n" + head + "\xE0qq tail three\n";
    EXPECT_EQ(invalid_value([&] { detail::factor_line_runs(text); }), "truncated UTF-8 text") << head;
    EXPECT_EQ(invalid_value([&] { text_candidate(text); }), "truncated UTF-8 text") << head;
  }
}

TEST(TextCandidate, WrapsAStretchSharingAPrefixOrSuffix) {
  std::string text;
  for (const char* name : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}) {
    text += std::string(name) + " request completed successfully within the expected time window\n";
  }
  const auto parts = parts_of(text);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(core::dumps(parts[0]),
            R"({"line_prefix":"","line_suffix":" request completed successfully within the expected time window",)"
            R"("lines":["alpha","beta","gamma","delta","epsilon","zeta"],"trailing_newline":true})");
  // Without a final newline the member is absent.
  text.pop_back();
  const auto open_end = parts_of(text);
  ASSERT_EQ(open_end.size(), 1u);
  EXPECT_EQ(open_end[0].find("trailing_newline"), nullptr);
  EXPECT_EQ(open_end[0].at("lines").size(), 6u);
}

TEST(TextCandidate, WrapNeedsThreeNewlinesAndSharedText) {
  const std::string two_newlines = "alpha request completed successfully within the expected time window\n"
                                   "beta request completed successfully within the expected time window\n"
                                   "gamma request completed successfully within the expected time window";
  EXPECT_TRUE(parts_of(two_newlines)[0].is_string());
  // A blank line leaves nothing shared by all lines.
  const std::string blank = "alpha request completed successfully within the expected time window\n\n"
                            "beta request completed successfully within the expected time window\n"
                            "gamma request completed successfully within the expected time window\n";
  EXPECT_TRUE(parts_of(blank)[0].is_string());
}

// Texts built from a small vocabulary of lines, sentences and separators
// exercise repeats, runs and wraps together; each must come back exactly.
TEST(TextCandidate, RoundTripsGeneratedTexts) {
  const std::vector<std::string> vocabulary = {
      "INFO  request served in 12ms\n", "INFO  request served in 13ms\n", "WARN  retrying. ", "Done! ",
      "/var/log/app/service-α.log\n",   "/var/log/app/service-β.log\n",   "\n",                "\r\n",
      "é日本\u2028",                     "tab\there\v",                    "a.b.c",            "x?",
      "  - item one\n",                  "  - item two\n",                 "\u3000. ",          "\x1c\x1d\x1e",
  };
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 80);
    for (int k = 0; k < length; ++k) {
      const std::string& word = vocabulary[rng() % vocabulary.size()];
      const int copies = rng() % 4 == 0 ? static_cast<int>(rng() % 30) + 1 : 1;
      text += repeated(word, copies);
    }
    const Encoded packed = text_candidate(text);
    const Json envelope = parse(packed.text);
    ASSERT_EQ(decode(envelope).as_string(), text) << packed.text;
    // Written straight, the envelope is the writer's form of its value.
    ASSERT_EQ(core::dumps(envelope), packed.text);
    // Lines and length handed over by the caller (lines split at every line
    // break, not only "\n") give the same envelope.
    const std::vector<std::string_view> lines = core::pychars::split_lines(text);
    ASSERT_EQ(text_candidate(text, KnownText{&lines, core::text::length(text)}).text, packed.text) << text;
    // Two literal parts are never adjacent.
    const auto& parts = envelope.at(CONCAT).as_array();
    for (std::size_t k = 1; k < parts.size(); ++k) {
      ASSERT_FALSE(parts[k - 1].is_string() && parts[k].is_string()) << packed.text;
    }
  }
}

// The concatenation's wire proof says yes to the encoder's own wire texts,
// charges the output limit as the decoder does, and whatever it says yes to
// (the wire text cut, or with a byte dropped or changed, included) the
// decoder restores to the same text.
TEST(ConcatWireProof, AgreesWithTheDecoder) {
  std::vector<std::string> texts = {
      "",
      "one line",
      "start\n" + repeated("retry in 5s\n", 6) + "ok\n",
      repeated("quote \" and back\\slash\n", 5),
      repeated("ctl \x01\x1f tab\t del\x7f é\u2028 日本\n", 4) + "end",
      repeated("[worker-1] job 17 finished in 12 ms with status ok\n", 3) + "tail",
      "  - item one\n  - item two\n  - item three\n  - item four\n",
      "id=1 user=alpha state=ok;\nid=2 user=beta state=ok;\nid=3 user=gamma state=ok;\nid=4 user=delta state=ok;",
      repeated("/var/log/app/service-α.log: rotated\r\n", 4),
      repeated("All good. ", 30),
  };
  std::mt19937 rng(777);
  const std::vector<std::string> words = {"INFO  served\n", "WARN  retry. ", "\"q\"\n", "\\n", "é日\n", "\x02\n",
                                          "  - item\n"};
  for (int round = 0; round < 12; ++round) {
    std::string text;
    for (int k = 0; k < 30; ++k) text += repeated(words[rng() % words.size()], rng() % 3 == 0 ? 5 : 1);
    texts.push_back(text);
  }
  constexpr std::uint64_t kRoomy = std::uint64_t{1} << 40;
  const std::string alphabet = "\"\\,:]}{[0219nu tx\n";
  for (const std::string& text : texts) {
    const std::string wire = text_candidate(text).text;
    const std::uint64_t length = core::text::length(text);
    const std::uint64_t parts = parse(wire).at(CONCAT).size();
    ASSERT_TRUE(detail::concat_wire_decodes_to(wire, text, length, length + parts)) << wire;
    EXPECT_EQ(decode(parse(wire), static_cast<std::int64_t>(length + parts)).as_string(), text);
    if (parts > 0) {
      EXPECT_FALSE(detail::concat_wire_decodes_to(wire, text, length, length + parts - 1)) << wire;
      EXPECT_EQ(invalid_value([&] { decode(parse(wire), static_cast<std::int64_t>(length + parts - 1)); }),
                "expansion limit");
    }
    EXPECT_FALSE(detail::concat_wire_decodes_to(wire, text + "x", length + 1, kRoomy)) << wire;
    if (!text.empty()) {
      EXPECT_FALSE(detail::concat_wire_decodes_to(wire, std::string_view(text).substr(1), length, kRoomy)) << wire;
    }
    const auto decoder_agrees = [&](const std::string& changed) {
      if (!detail::concat_wire_decodes_to(changed, text, length, kRoomy)) return true;
      try {
        const Json restored = decode(parse(changed), static_cast<std::int64_t>(kRoomy));
        return restored.is_string() && restored.as_string() == text;
      } catch (const core::Error&) {
        return false;
      }
    };
    for (std::size_t pos = 0; pos < wire.size(); ++pos) {
      ASSERT_TRUE(decoder_agrees(wire.substr(0, pos))) << wire << " cut at " << pos;
      ASSERT_TRUE(decoder_agrees(wire.substr(0, pos) + wire.substr(pos + 1))) << wire << " without " << pos;
      for (const char c : alphabet) {
        std::string changed = wire;
        changed[pos] = c;
        ASSERT_TRUE(decoder_agrees(changed)) << changed;
      }
    }
  }
}

// The segmentation skips quiet ASCII stretches eight bytes at a time; it must
// cut exactly where the walk by characters cuts, and fail where it fails
// (broken and cut characters included), at every offset around a stretch.
std::vector<std::string_view> segment_by_characters(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    core::text::next(s, pos);
    std::size_t end = s.size();
    while (pos < s.size()) {
      const char c = s[pos];
      if (c == '.' || c == '!' || c == '?') {
        std::size_t after = pos + 1;
        if (after == s.size() || core::pychars::is_space(core::text::next(s, after))) {
          end = pos + 1;
          break;
        }
        ++pos;
        continue;
      }
      if (c == '\n') {
        end = pos + 1;
        break;
      }
      core::text::next(s, pos);
    }
    pieces.push_back(s.substr(start, end - start));
    if (pieces.size() > 20'000) throw core::InvalidValue("unsupported segmentation");
    pos = end;
  }
  return pieces;
}

std::string outcome_of(std::vector<std::string_view> (*cut)(std::string_view), std::string_view text) {
  try {
    std::string out;
    for (const std::string_view piece : cut(text)) out.append(std::to_string(piece.size())).push_back(',');
    return out;
  } catch (const core::Error& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(TextSegments, CutWhereTheWalkByCharactersCuts) {
  const std::vector<std::string> tokens = {"abcdefgh", "x",    " ",  "\n", ".",  "!",  "?",        "\t",
                                           "\u00e9",   "😀",   "\u2028", "\u3000", "1.5", "a.b", "\xe2\x80", "\x80",
                                           "\xe2.\n",  "\xff", "\x7f", "?\u00a0", ".\xc3"};
  std::mt19937 rng(20261218);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) text += tokens[rng() % tokens.size()];
    ASSERT_EQ(outcome_of(&detail::segment, text), outcome_of(&segment_by_characters, text)) << text;
  }
  // Every stop character and a broken character at each offset of a long
  // quiet stretch.
  for (const std::string stop : {".", "! ", "?", "\n", ". ", "\xe2", "\x80", "\xc3\xa9"}) {
    for (std::size_t at = 0; at < 70; ++at) {
      std::string text(70, 'q');
      text.insert(at, stop);
      ASSERT_EQ(outcome_of(&detail::segment, text), outcome_of(&segment_by_characters, text)) << text;
    }
  }
  EXPECT_EQ(outcome_of(&detail::segment, std::string(50'000, '\n')), "error: unsupported segmentation");
}

// The line-affix parts are weighed by a wire text written without building
// them: it must be exactly what dumps writes of the part, or fail as dumps
// fails.
TEST(LineAffixes, WireTextIsTheWireFormOfThePart) {
  using detail::TrailingNewline;
  struct Case {
    std::string prefix, suffix;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"INFO ", "", {"INFO a", "INFO ", "INFO \"q\" \\ /"}},
      {"\t\x01", "\u2028;", {"\t\x01 \x1f\u2028;", "\t\x01\u2028;"}},
      {"é日本 ", " 😀", {"é日本 x 😀", "é日本 \x7f 😀"}},
      {"", "", {""}},
      {"p", "", {"p\xc3", "p"}},  // a cut character: dumps refuses it
      {"", "s", {"\x80s"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> lines(c.lines.begin(), c.lines.end());
    for (const TrailingNewline trailing : {TrailingNewline::Absent, TrailingNewline::False, TrailingNewline::True}) {
      const detail::LineAffixes part{c.prefix, c.suffix, lines, trailing};
      std::string expected, written;
      try {
        expected = core::dumps(detail::build(part));
      } catch (const core::InvalidValue& e) {
        expected = std::string("error: ") + e.what();
      }
      try {
        detail::append_wire(written, part);
      } catch (const core::InvalidValue& e) {
        written = std::string("error: ") + e.what();
      }
      EXPECT_EQ(written, expected);
    }
  }
}

// Repeat folding compares pieces by their size and edge bytes first and
// only weighs the widths whose key matches the block's first piece; it must
// fold exactly as the plain search over every width with pieces compared by
// content.
core::JsonArray fold_by_every_width(const std::vector<std::string_view>& pieces) {
  const std::size_t n = pieces.size();
  std::vector<std::int64_t> chars(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) chars[k + 1] = chars[k] + static_cast<std::int64_t>(core::text::length(pieces[k]));
  const auto same_block = [&](std::size_t a, std::size_t b, std::size_t w) {
    for (std::size_t k = 0; k < w; ++k) {
      if (pieces[a + k] != pieces[b + k]) return false;
    }
    return true;
  };
  core::JsonArray parts;
  const auto literal = [&parts](std::string_view s) {
    if (!parts.empty() && parts.back().is_string()) {
      parts.back().as_string().append(s);
    } else {
      parts.emplace_back(std::string(s));
    }
  };
  std::size_t i = 0;
  while (i < n) {
    bool found = false;
    std::int64_t best_gain = 0;
    std::size_t best_end = 0, best_width = 0;
    for (std::size_t w = 1; w <= std::min<std::size_t>(16, (n - i) / 2); ++w) {
      if (!same_block(i, i + w, w)) continue;
      std::size_t end = i + 2 * w;
      while (end + w <= n && same_block(i, end, w)) end += w;
      const std::int64_t gain = (chars[i + w] - chars[i]) * static_cast<std::int64_t>((end - i) / w - 1) - 40;
      if (gain > 0 && (!found || gain > best_gain)) {
        found = true;
        best_gain = gain;
        best_end = end;
        best_width = w;
      }
    }
    if (!found) {
      literal(pieces[i++]);
      continue;
    }
    std::string unit;
    for (std::size_t k = i; k < i + best_width; ++k) unit.append(pieces[k]);
    core::JsonObject repeat;
    repeat.insert("repeat", Json(static_cast<std::int64_t>((best_end - i) / best_width)));
    repeat.insert("text", Json(std::move(unit)));
    parts.emplace_back(std::move(repeat));
    i = best_end;
  }
  return parts;
}

TEST(TextRepeats, FoldAsThePlainSearchOverEveryWidth) {
  const std::vector<std::string> words = {"a long enough sentence piece. ", "x", "é日本 ", "line of text\n", "", "ab",
                                          "another piece that repeats here\n", "😀😀",
                                          // Same size and edges, another middle.
                                          "head-of-A middle-one tail-end\n", "head-of-A middle-two tail-end\n"};
  std::mt19937 rng(31);
  for (int round = 0; round < 3000; ++round) {
    // Pieces drawn from a few words, with blocks copied back to back.
    std::vector<std::string> owned;
    const int blocks = static_cast<int>(rng() % 12);
    for (int b = 0; b < blocks; ++b) {
      std::vector<std::string> block;
      const int width = 1 + static_cast<int>(rng() % 18);
      for (int k = 0; k < width; ++k) block.push_back(words[rng() % (round % 2 == 0 ? 3 : words.size())]);
      const int copies = 1 + static_cast<int>(rng() % 5);
      for (int c = 0; c < copies; ++c) owned.insert(owned.end(), block.begin(), block.end());
    }
    // The pieces are consecutive views of one text, as the segmentation
    // cuts them.
    std::string text;
    for (const std::string& piece : owned) text += piece;
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    for (const std::string& piece : owned) {
      pieces.push_back(std::string_view(text).substr(at, piece.size()));
      at += piece.size();
    }
    ASSERT_EQ(Json(detail::fold_repeats(pieces)), Json(fold_by_every_width(pieces))) << round;
  }
}

// The line-affix texts are taken as slices of one escaping of the lines; they
// must be exactly what dumps_string_to and append_wire write for the chunk
// and its part, whatever the bytes (quotes, backslashes, control bytes,
// every line boundary, broken UTF-8).
TEST(LineAffixes, SlicesOfOneEscapingAreTheWireTexts) {
  const std::vector<std::string> tokens = {"P\"\\", "x", "\t", "\x01", "\x1f", "\\", "\"", "é", "\u2028", "\r\n",
                                           "\n",    "\r", "\x0b", "\x1c", "\x85", "\xe2", "ab", " "};
  std::mt19937 rng(37);
  for (int round = 0; round < 3000; ++round) {
    // Lines that all start with a shared head; some prefixes of it are
    // tried.
    const std::string head = "P\"\\\t\x01" "é";
    std::string text;
    const int count = 1 + static_cast<int>(rng() % 8);
    for (int l = 0; l < count; ++l) {
      text += head;
      const int n = static_cast<int>(rng() % 6);
      for (int k = 0; k < n; ++k) {
        const std::string& t = tokens[rng() % tokens.size()];
        if (t.find_first_of("\n\r\x0b\x1c") == std::string::npos && t != "\x85" && t != "\u2028") text += t;
      }
      const int end = static_cast<int>(rng() % 4);
      text += end == 0 ? "\n" : end == 1 ? "\r\n" : end == 2 ? "\x0b" : (l + 1 == count ? "" : "\n");
    }
    const std::vector<std::string_view> lines = core::pychars::split_lines(text);
    detail::EscapedLines escaped(lines);
    for (std::size_t first = 0; first < lines.size(); first += 1 + rng() % 2) {
      const std::size_t end = first + 1 + rng() % (lines.size() - first);
      const char* begin = lines[first].data();
      const std::string_view chunk(begin, static_cast<std::size_t>(lines[end - 1].data() + lines[end - 1].size() - begin));
      for (const std::size_t cut : {0u, 1u, 3u, 5u}) {
        const std::string_view prefix = std::string_view(head).substr(0, cut);
        // Every piece between newlines starts with the prefix.
        bool starts = true;
        std::size_t at = 0;
        while (at <= chunk.size() && at < chunk.size()) {
          starts = starts && chunk.substr(at).starts_with(prefix);
          const std::size_t nl = chunk.find('\n', at);
          if (nl == std::string_view::npos) break;
          at = nl + 1;
        }
        if (!starts) continue;
        std::vector<std::string_view> pieces;
        for (std::size_t from = 0;;) {
          const std::size_t nl = chunk.find('\n', from);
          if (nl == std::string_view::npos) {
            if (from < chunk.size()) pieces.push_back(chunk.substr(from));
            break;
          }
          pieces.push_back(chunk.substr(from, nl - from));
          from = nl + 1;
        }
        const bool trailing = chunk.back() == '\n';
        const detail::LineAffixes run{prefix, {}, pieces,
                                      trailing ? detail::TrailingNewline::True : detail::TrailingNewline::False};
        std::string expected_wire, expected_plain, wire, plain;
        detail::append_wire(expected_wire, run);
        core::dumps_string_to(expected_plain, chunk);
        escaped.run_wire(wire, prefix, first, end);
        escaped.plain(plain, first, end);
        ASSERT_EQ(wire, expected_wire) << text;
        ASSERT_EQ(plain, expected_plain) << text;

        // The same pieces as a wrapped stretch, with a suffix they share.
        const std::string_view suffix = pieces.front().ends_with("ab") ? "ab" : "";
        bool ends = true;
        for (const std::string_view piece : pieces) ends = ends && piece.size() >= prefix.size() + suffix.size() && piece.ends_with(suffix);
        if (!ends) continue;
        const detail::LineAffixes wrap{prefix, suffix, pieces,
                                       trailing ? detail::TrailingNewline::True : detail::TrailingNewline::Absent};
        std::string wrap_plain, wrap_wire, wrap_expected;
        detail::wrap_texts(wrap, wrap_plain, wrap_wire);
        detail::append_wire(wrap_expected, wrap);
        ASSERT_EQ(wrap_wire, wrap_expected) << text;
        ASSERT_EQ(wrap_plain, expected_plain) << text;
      }
    }
  }
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::compact
