// The streamed text envelopes and their proof: next_packed() writes exactly
// dumps() of what next() builds, and wire_decodes_to() says yes only where
// the decoder gives the text back.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/standalone/codec/codec_testing.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "brindlecoast/standalone/codec/wire_proof.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using testing::failure_of;

// Lines of tool output with every kind of repetition the candidates look
// for, and the bytes that writing and reading JSON must get right: quotes,
// backslashes, control characters, escapes, non-ASCII, encoded surrogates,
// and line ends other than a line feed.
std::string generated_text(std::mt19937& rng, std::size_t lines) {
  static const std::vector<std::string> pieces = {
      "took ", " ms", "src/app/main.py:", "lib/x.ts:", "WARNING pool: ", "said \"hi\" ", "C:\\path\\file ",
      "\t", "\x01\x1f", "\x1b[1m", "\x1b[0m", "caf\xC3\xA9 ", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "/", "-3.25",
      "+7", "v1.2", "x_9", "done. ", "Really? ", "yes! ", "a sentence that is long enough to be shared by the "
      "dictionary of repeated pieces. ",
      "\r", "\x0b", "\xE2\x80\xA8", " ", ":"};
  std::string text;
  std::string previous;
  for (std::size_t i = 0; i < lines; ++i) {
    std::string line;
    switch (rng() % 6) {
      case 0:  // the line before again
        line = previous;
        break;
      case 1:  // a templated line with numbers
        line = "took " + std::to_string(rng() % 1000) + " ms for " + std::to_string(rng() % 50) + " rows";
        break;
      case 2:  // a search hit
        line = "src/app/main.py:" + std::to_string(rng() % 300) + ":    call(\"x\")";
        break;
      default:
        for (std::size_t k = rng() % 6; k > 0; --k) line += pieces[rng() % pieces.size()];
    }
    previous = line;
    text += line;
    if (rng() % 20 != 0) text += "\n";
  }
  return text;
}

std::vector<std::string> sample_texts() {
  std::vector<std::string> texts = {
      "",
      "a\na\nb",
      std::string(70, 'r') + "\n" + std::string(70, 'r') + "\n",
  };
  std::string took;
  for (int i = 0; i < 70; ++i) took += "took " + std::to_string(i * 7) + " ms\n";
  texts.push_back(took);
  std::string hits;
  for (int i = 0; i < 12; ++i) hits += "src/\"q\\uote\"/a.py:" + std::to_string(i) + ":\tx\x01\n";
  texts.push_back(hits);
  // Every byte below 0x20, quotation marks, backslashes and DEL, in lines
  // long and short, so that each escape falls at every place of a block.
  std::string controls;
  for (int i = 0; i < 40; ++i) {
    std::string line(static_cast<std::size_t>(i), 'k');
    line += static_cast<char>(i % 32);
    line += i % 3 == 0 ? "\"" : i % 3 == 1 ? "\\" : "\x7f";
    controls += "src/app/x.py:" + line + "\n";
  }
  texts.push_back(controls);
  // Short strings (the last bytes of a string are read apart from its
  // blocks): every length below 24 with one byte to escape at each place,
  // and none.
  std::string tails;
  for (std::size_t length = 1; length < 24; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      std::string rest(length, 'r');
      if (at < length) rest[at] = "\"\\\x01\t"[(length + at) % 4];
      tails += "src/t.py:" + rest + "\n";
    }
  }
  texts.push_back(tails);
  // Long lines whose every byte is escaped (six bytes each on the wire),
  // around the longest string the writer's buffer takes whole, each twice,
  // so that the buffer fills up at many places within and between them.
  std::string escaped;
  for (std::size_t length = 676; length < 690; ++length) {
    const std::string line = "src/e.py:" + std::string(length, '\x01') + "\n";
    escaped += line + line;
  }
  texts.push_back(escaped);
  std::mt19937 rng(20240611);
  for (int i = 0; i < 60; ++i) texts.push_back(generated_text(rng, 8 + rng() % 140));
  return texts;
}

TEST(TextCandidatesPacked, WireFormIsTheValueWritten) {
  std::size_t streamed = 0;
  for (const std::string& text : sample_texts()) {
    TextCandidates values(text);
    TextCandidates packed(text);
    for (;;) {
      std::optional<JsonObject> value = values.next();
      std::optional<TextCandidates::Packed> written = packed.next_packed();
      ASSERT_EQ(value.has_value(), written.has_value()) << text;
      if (!value) break;
      const Json expected(*value);
      EXPECT_EQ(written->encoding, value->at("encoding").as_string());
      EXPECT_EQ(written->wire, dumps(expected)) << text;
      if (written->envelope) {
        EXPECT_TRUE(written->envelope->identical(expected));
      } else {
        ++streamed;
        EXPECT_TRUE(Json(packed.last_envelope()).identical(expected)) << text;
      }
    }
  }
  EXPECT_GT(streamed, 60u);  // the texts reach the streamed encodings
}

// Whenever the proof says yes, the strict reader and the decoder give the
// text back.
void expect_sound(const std::string& wire, const std::string& text) {
  if (!wire_decodes_to(wire, text)) return;
  std::string failure = failure_of([&] {
    const Json decoded = decode(strict_loads(wire), MIN_VERIFICATION_LIMIT);
    EXPECT_EQ(decoded, Json(text)) << wire;
  });
  EXPECT_EQ(failure, "ok") << wire;
}

TEST(WireProof, YesForEveryStreamedEnvelopeAndOnlyWhereTheDecoderAgrees) {
  std::mt19937 rng(77);
  std::size_t proven = 0;
  for (const std::string& text : sample_texts()) {
    TextCandidates sequence(text);
    while (std::optional<TextCandidates::Packed> packed = sequence.next_packed()) {
      if (packed->envelope) continue;
      const std::string& wire = packed->wire;
      ASSERT_TRUE(wire_decodes_to(wire, text)) << wire;
      ++proven;
      // Another text is refused: one byte more, one byte less, one changed.
      EXPECT_FALSE(wire_decodes_to(wire, text + "x"));
      if (!text.empty()) {
        EXPECT_FALSE(wire_decodes_to(wire, text.substr(0, text.size() - 1)));
        std::string changed = text;
        changed[rng() % changed.size()] ^= 0x20;
        EXPECT_FALSE(wire_decodes_to(wire, changed));
      }
      // Damaged wire texts: whatever the proof accepts, the decoder must too.
      for (int k = 0; k < 200; ++k) {
        std::string damaged = wire;
        const std::size_t at = rng() % damaged.size();
        switch (rng() % 4) {
          case 0:
            damaged[at] = static_cast<char>(rng() % 128);
            break;
          case 1:
            damaged.erase(at, 1);
            break;
          case 2:
            damaged.insert(at, 1, static_cast<char>(" ,[]{}\"\\0123456789u"[rng() % 20]));
            break;
          default:
            damaged[at] = static_cast<char>(damaged[at] == '9' ? '0' : damaged[at] + 1);
        }
        expect_sound(damaged, text);
      }
    }
  }
  EXPECT_GT(proven, 60u);
}

TEST(WireProof, Shapes) {
  const std::string head = R"({"format":"morrowgather.text.v3","encoding":)";
  struct Case {
    std::string wire;
    std::string text;
    bool proven;
  };
  const Case cases[] = {
      // Every escape of the wire form.
      {head + R"("search_groups","decode":"","entries":["\"\\\/\b\f\n\r\t\u00e9\u20ac\u0001"]})",
       "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\x01", true},
      {head + R"("search_groups","decode":"","entries":[["a/b",["1","2"]],"x"]})", "a/b:1a/b:2x", true},
      {head + R"("search_groups","decode":"","entries":[["a/b",[]]]})", "", true},
      {head + R"("dictionary","decode":"","dictionary":["ab",""],"parts":[{"ref":0,"repeat":2},"c",)"
                R"({"ref":1,"repeat":9000000000000000000}]})",
       "ababc", true},
      {head + R"("numeric_lines","decode":"","templates":[["t ","ms\n"],["x"]],"lines":[[0,"5"],"y",[1]]})",
       "t 5ms\nyx", true},
      // Shapes left to the full decoder.
      {head + R"("search_groups","decode":"","entries":["\ud83d\ude00"]})", "\xF0\x9F\x98\x80", false},
      {head + R"("search_groups","decode":"","entries":["\u00"]})", "", false},
      {head + R"("search_groups","decode":"","entries":["a"] })", "a", false},
      {head + R"("search_groups","decode":"","entries":["a"]}x)", "a", false},
      {head + R"("search_groups","decode":"","entries":["a)" + std::string("\x01") + R"("]})", "a\x01", false},
      {head + R"("line_runs","decode":"","runs":[["a\n",3],["b",1]]})", "a\na\na\nb", true},
      {head + R"("line_runs","decode":"","runs":[["",9000000000000000000],["a",1]]})", "a", true},
      {head + R"("line_runs","decode":"","runs":[]})", "", true},
      // A run of no copies, a count the decoder refuses, a run that is not a pair.
      {head + R"("line_runs","decode":"","runs":[["a",0],["b",1]]})", "b", false},
      {head + R"("line_runs","decode":"","runs":[["a",-1]]})", "", false},
      {head + R"("line_runs","decode":"","runs":[["a",1.0]]})", "a", false},
      {head + R"("line_runs","decode":"","runs":[["a",1,2]]})", "a", false},
      {head + R"("line_runs","decode":"","runs":[["a"]]})", "a", false},
      // More copies than the text holds, fewer, and a count past int64.
      {head + R"("line_runs","decode":"","runs":[["ab",3]]})", "abab", false},
      {head + R"("line_runs","decode":"","runs":[["ab",2]]})", "ababab", false},
      {head + R"("line_runs","decode":"","runs":[["ab",9223372036854775808]]})", "ab", false},
      {head + R"("dictionary","decode":"","dictionary":["ab","c"],"parts":[{"ref":0},{"ref":1,"repeat":2},{"ref":0}]})",
       "abccab", true},
      {head + R"("dictionary","decode":"","dictionary":["ab"],"parts":[{"ref":1,"repeat":1}]})", "ab", false},
      {head + R"("dictionary","decode":"","dictionary":["ab"],"parts":[{"ref":0,"repeat":01}]})", "ab", false},
      {head + R"("dictionary","decode":"","dictionary":["ab"],"parts":[{"ref":0,"repeat":-1}]})", "", false},
      {head + R"("dictionary","decode":"","dictionary":["ab"],)"
                R"("parts":[{"ref":0,"repeat":9223372036854775808}]})",
       "", false},
      {head + R"("numeric_lines","decode":"","templates":[["t ","ms"]],"lines":[[0]]})", "t ms", false},
      {head + R"("numeric_lines","decode":"","templates":[["t ","ms"]],"lines":[[0,"5","6"]]})", "t 5ms6", false},
      {head + R"("numeric_lines","decode":"","templates":[[]],"lines":[[0]]})", "", false},
      {head + R"("numeric_lines","decode":"","templates":[["a"]],"lines":[[1]]})", "a", false},
      {R"({"format":"morrowgather.json.v3","encoding":"search_groups","decode":"","entries":["a"]})", "a", false},
      // A different text.
      {head + R"("search_groups","decode":"","entries":[["a/b",["1"]]]})", "a/b1", false},
      {head + R"("dictionary","decode":"","dictionary":["ab"],"parts":[{"ref":0,"repeat":3}]})", "abab", false},
      {head + R"("dictionary","decode":"","dictionary":["ab"],"parts":[{"ref":0},{"ref":0}]})", "ab", false},
      {head + R"("dictionary","decode":"","dictionary":["ab"],"parts":[{"ref":0,"count":2}]})", "abab", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire_decodes_to(c.wire, c.text), c.proven) << c.wire;
    expect_sound(c.wire, c.text);
  }
}

TEST(WireProof, LongStringsWithAnEscapeAtEveryPlace) {
  // Strings read block by block against a text with sixteen bytes and more
  // left: each escape at every place of a block and past it, the text it
  // stands for proven, a text that differs in that byte or just before or
  // after it refused, and the escapes left to the full decoder refused.
  const std::string head = R"({"format":"morrowgather.text.v3","encoding":"search_groups","decode":"","entries":[")";
  const std::string tail = "and a literal line after it, long enough for a block";
  struct Escape {
    std::string wire;
    std::string text;
    bool proven;  // false: left to the full decoder
  };
  const Escape escapes[] = {
      {R"(\n)", "\n", true},          {R"(\t)", "\t", true},
      {R"(\")", "\"", true},          {R"(\\)", "\\", true},
      {R"(\/)", "/", true},           {R"(\b)", "\b", true},
      {R"(\f)", "\f", true},          {R"(\r)", "\r", true},
      {R"(\u00e9)", "\xC3\xA9", true}, {R"(\u0001)", "\x01", true},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80", false}, {R"(\x)", "x", false},
      {"\x01", "\x01", false},
  };
  for (std::size_t length = 14; length < 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const Escape& e : escapes) {
        const std::string before(at, 'a');
        const std::string after(length - at, 'b');
        const std::string wire = head + before + e.wire + after + "\",\"" + tail + "\"]}";
        const std::string text = before + e.text + after + tail;
        expect_sound(wire, text);
        if (!e.proven) {
          EXPECT_FALSE(wire_decodes_to(wire, text)) << wire;
          continue;
        }
        ASSERT_TRUE(wire_decodes_to(wire, text)) << wire;
        for (const std::size_t changed : {at - (at > 0 ? 1 : 0), at, at + e.text.size()}) {
          std::string other = text;
          other[changed] ^= 0x40;
          EXPECT_FALSE(wire_decodes_to(wire, other)) << wire << " at " << changed;
        }
      }
    }
  }
}

// One wire string against the text, as text concatenation and the log
// templates read theirs: yes only where the strict reader gives these bytes,
// and then both places past what was matched.
TEST(WireStringMatches, OneStringAgainstTheText) {
  const std::string x20(20, 'x');
  struct Case {
    std::string wire;
    std::string text;
    bool matches;
    std::size_t wire_end;  // where `from` ends when it matches
    std::size_t text_end;
  };
  const Case cases[] = {
      {R"("a\nb")", "a\nb", true, 6, 3},
      // The string closes right after an escaped line end, short and long.
      {R"("line\n","next")", "line\nnext", true, 8, 5},
      {"\"" + x20 + R"(\n")", x20 + "\n", true, 24, 21},
      {"\"" + x20 + R"(\n\t")", x20 + "\n\t", true, 26, 22},
      // The text goes on past the string: only the string's bytes are taken.
      {"\"" + x20 + "\"", x20 + "tail", true, 22, 20},
      // A raw control byte is no JSON string, whatever the text holds.
      {"\"a\x01" "b\"", "a\x01" "b", false, 0, 0},
      {"\"" + x20 + "\x01\"", x20 + "\x01", false, 0, 0},
      // An escaped surrogate is left to the full decoder.
      {R"("\ud800")", "\xED\xA0\x80", false, 0, 0},
      // Another byte after the escape, a text that ends early, no string.
      {"\"" + x20 + R"(\ny")", x20 + "\nz", false, 0, 0},
      {"\"" + x20 + R"(\n")", x20, false, 0, 0},
      {R"(x"a")", "a", false, 0, 0},  // not at a quote
      {R"("a)", "a", false, 0, 0},
  };
  for (const Case& c : cases) {
    std::size_t from = 0;
    std::size_t at = 0;
    const bool matched = wire_string_matches(c.wire, from, c.text, at);
    EXPECT_EQ(matched, c.matches) << c.wire;
    if (matched) {
      EXPECT_EQ(from, c.wire_end) << c.wire;
      EXPECT_EQ(at, c.text_end) << c.wire;
      EXPECT_EQ(strict_loads(c.wire.substr(0, from)), Json(c.text.substr(0, at))) << c.wire;
    }
  }
}

}  // namespace
}  // namespace brindlecoast::standalone::codec
