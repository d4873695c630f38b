/*
 * Checks the native accelerator against the portable routines and checks the guards around loading
 * and calling it. A genuine library has to give the same line runs and phrase rankings as the
 * portable code. A scripted one reads an environment variable and returns chosen answers, which
 * lets the tests probe bounds that a correct library wouldn't cross. Further tests cover which
 * files may be loaded, which entry points they must export, and how the codec installs and uses an
 * index.
 */
#include "brindlecoast/service/optimizer/native.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/encoders_testing.hpp"
#include "brindlecoast/service/optimizer/phrases.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/native_runs.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "support/environment.hpp"

namespace brindlecoast::service::optimizer::native {
namespace {

using testing::built_library;
using testing::Library;
using testing::message_of;

// Flattens the runs into plain numbers, which gtest can compare and print.
std::vector<std::vector<std::uint64_t>> triples(const std::vector<LineRun>& runs) {
  std::vector<std::vector<std::uint64_t>> out;
  for (const LineRun& r : runs) out.push_back({r.start, r.length, r.count});
  return out;
}

// Sets PELMORA_TEST_NATIVE_SCRIPT for the scripted library while in scope.
class Script : test_support::ScopedEnv {
 public:
  explicit Script(const std::string& value) : ScopedEnv("PELMORA_TEST_NATIVE_SCRIPT", value) {}
};

// Some pieces lack a line feed and join whatever follows, and "a" with a line feed is listed twice
// to make repeats more likely. The modulus must equal the number of pieces.
std::string random_lines(std::mt19937& rng, std::size_t lines) {
  static const std::string kLines[] = {"a\n", "a\n", "bb\n", "\n", "c", "a", "\r\n", std::string("x\0y\n", 4)};
  std::string s;
  for (std::size_t i = 0; i < lines; ++i) s += kLines[rng() % 8];
  return s;
}

TEST(PortableRuns, CutsConsecutiveIdenticalLines) {
  using T = std::vector<std::vector<std::uint64_t>>;
  // Each triple is start, length with the line feed, and count, in bytes. For the second case two
  // copies of a 2-byte line start at 0, so the next run starts at 4. A last line without a line
  // feed differs from the same line with one, and equal lines that aren't adjacent stay apart.
  const std::pair<std::string, T> cases[] = {
      {"", {}},
      {"x\nx\ny\n", {{0, 2, 2}, {4, 2, 1}}},
      {"a\na", {{0, 2, 1}, {2, 1, 1}}},
      {"\n\n\n", {{0, 1, 3}}},
      {"A\nA\nB\nA\n", {{0, 2, 2}, {4, 2, 1}, {6, 2, 1}}},
      {std::string("a\0\nb\0\n", 6), {{0, 3, 1}, {3, 3, 1}}},
      {"no newline", {{0, 10, 1}}},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(triples(portable_runs(raw)), expected) << raw;
}

// Both libraries are set up once and shared by the tests of this suite, so a test must not alter
// the files behind them.
class NativeLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    real_ = new Library(built_library("pelmora_native"));
    scripted_ = new Library(built_library("pelmora_native_scripted"));
  }
  // The static pointers own the libraries, so they are released here, after the last test of the
  // suite.
  static void TearDownTestSuite() {
    delete real_;
    delete scripted_;
  }
  static Library* real_;
  static Library* scripted_;
};
Library* NativeLibrary::real_ = nullptr;
Library* NativeLibrary::scripted_ = nullptr;

TEST_F(NativeLibrary, OwnLibraryReproducesThePortableRoutines) {
  const NativePhraseIndex index(real_->path.string(), real_->sha256);
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    const std::string raw = random_lines(rng, rng() % 40);
    // Covers empty input as well, since the line count can be 0.
    ASSERT_EQ(triples(index.runs(raw)), triples(portable_runs(raw)));
  }
  EXPECT_TRUE(index.runs("").empty());

  static const char* const kWords[] = {"alpha ", "beta ", "gamma\n", "/usr/lib/", "x/y ", "\u00e9t\u00e9 ",
                                       "\U0001F600 ", "delta_epsilon ", "  "};
  for (int round = 0; round < 60; ++round) {
    std::string text;
    const std::size_t words = 10 + rng() % 400;
    for (std::size_t i = 0; i < words; ++i) text += kWords[rng() % 9];
    // phrases() takes its span sets from the caller, while portable_rank() works from the text
    // alone. The sets are therefore built here: word spans first, then path spans when the text
    // has a slash. Accented words and emoji make a mix-up of byte and character offsets visible.
    std::vector<std::vector<Span>> sets = {phrases::word_spans(text)};
    if (text.find('/') != std::string::npos) sets.push_back(phrases::path_spans(text));
    ASSERT_EQ(index.phrases(text, sets), phrases::portable_rank(text)) << text;
  }
}

TEST_F(NativeLibrary, LoadsOnlyTheCheckedFile) {
  const std::string path = real_->path.string();
  std::string upper = real_->sha256;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The digest must match character for character: upper-case hex or a trailing blank is a
  // mismatch even though the value is right.
  for (const std::string& digest : {upper, std::string(), std::string(64, '0'), real_->sha256 + " "}) {
    EXPECT_EQ(message_of([&] { NativeIndex(path, digest); }), "native binary checksum mismatch");
  }
  EXPECT_THROW(NativeIndex(path + ".missing", real_->sha256), core::IoFailure);
  EXPECT_THROW(NativeIndex(real_->path.parent_path().string(), real_->sha256), core::IoFailure);

  // A symbolic link is followed to the file it names.
  const std::filesystem::path link = real_->path.parent_path() / "link-to-native.so";
  // A link left by an earlier run would make create_symlink() throw.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(real_->path, link);
  EXPECT_NO_THROW(NativeIndex(link.string(), real_->sha256));

  // A file that others could rewrite between the check and the load is refused.
  const Library writable = built_library("pelmora_native", "writable.so");
  ::chmod(writable.path.c_str(), 0775);
  // 0775 gives write access to the group, 0757 to everyone else; either is enough for a refusal
  // even with the right digest.
  EXPECT_THROW(NativeIndex(writable.path.string(), writable.sha256), core::IoFailure);
  ::chmod(writable.path.c_str(), 0757);
  EXPECT_THROW(NativeIndex(writable.path.string(), writable.sha256), core::IoFailure);

  // Right digest, but not a library.
  const std::filesystem::path text = real_->path.parent_path() / "not-a-library.so";
  { std::ofstream(text) << "not an ELF file\n"; }
  ::chmod(text.c_str(), 0644);
  // The digest is taken over the same bytes that were written, and the mode grants others no write
  // access, so those checks pass and the failure comes from loading the file.
  EXPECT_THROW(NativeIndex(text.string(), core::sha256_hex("not an ELF file\n")), core::IoFailure);

  // A FIFO with no writer is refused at once instead of blocking the open.
  const std::filesystem::path fifo = real_->path.parent_path() / "fifo.so";
  // mkfifo() fails on a path that already exists, so a leftover from an earlier run has to go
  // first.
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(test_support::failure_message<core::IoFailure>([&] { NativeIndex(fifo.string(), real_->sha256); }),
            "native library is not a regular file: '" + fifo.string() + "'");
}

TEST_F(NativeLibrary, EntryPointsMustBeExported) {
  const Library runs_only = built_library("pelmora_native_no_phrase_rank");
  const Library rank_only = built_library("pelmora_native_no_line_runs");
  // NativeIndex needs only the line-run entry point. NativePhraseIndex needs both, so it fails on
  // either of these libraries.
  EXPECT_NO_THROW(NativeIndex(runs_only.path.string(), runs_only.sha256));
  EXPECT_THROW(NativePhraseIndex(runs_only.path.string(), runs_only.sha256), MissingEntryPoint);
  EXPECT_THROW(NativeIndex(rank_only.path.string(), rank_only.sha256), MissingEntryPoint);
  EXPECT_THROW(NativePhraseIndex(rank_only.path.string(), rank_only.sha256), MissingEntryPoint);
}

TEST_F(NativeLibrary, RunsAreBounded) {
  const NativeIndex real(real_->path.string(), real_->sha256);
  // Exactly 4,000,000 bytes are taken and one more is refused. The single long line also shows
  // that a run's length isn't cut.
  EXPECT_EQ(triples(real.runs(std::string(4000000, 'a'))), (std::vector<std::vector<std::uint64_t>>{{0, 4000000, 1}}));
  EXPECT_EQ(message_of([&] { real.runs(std::string(4000001, 'a')); }), "native input limit");

  const NativeIndex scripted(scripted_->path.string(), scripted_->sha256);
  {
    // An answer equal to the capacity is taken (the capacity is the number of
    // line feeds plus one, at most the byte length).
    Script script("runs_extra=0");
    // With no line feed the capacity is 0 + 1 = 1. Three line feeds would give 4, but the text has
    // only 3 bytes, so 3 applies; "a", line feed, "b" gives 2.
    EXPECT_EQ(scripted.runs("0123456789").size(), 1u);
    EXPECT_EQ(scripted.runs("\n\n\n").size(), 3u);
    EXPECT_EQ(scripted.runs("a\nb").size(), 2u);
    EXPECT_EQ(scripted.runs("").size(), 0u);
  }
  Script script("runs_extra=1");
  // The text has two line feeds and so a capacity of 3; the script claims one run more, which must
  // be refused before the result is used.
  EXPECT_EQ(message_of([&] { scripted.runs("a\nb\n"); }), "native output limit");
}

TEST_F(NativeLibrary, PhraseAnswersAreChecked) {
  const NativePhraseIndex index(scripted_->path.string(), scripted_->sha256);
  // The emoji takes four bytes, so the text is 50 characters but 53 bytes. The range cases below
  // work only if positions count characters.
  const std::string text = std::string(40, 'a') + "\U0001F600" + std::string(9, 'b');  // 50 characters
  const std::vector<std::vector<Span>> none;
  struct Case {
    std::string script;
    std::string message;
  };
  // A row is start, length and count; 24 is the shortest length and 3 the smallest count accepted
  // here. 26 + 24 = 50 ends at the end of the text, 27 + 24 = 51 is past it. In the last row the
  // start is 2^64 - 1, and adding 24 in 64 bits wraps to 23, so a plain sum would look valid.
  const Case cases[] = {
      {"rows=96", "ok"},
      {"rows=97", "native phrase result invalid"},
      {"row=0,24,3", "ok"},
      {"row=0,23,3", "native phrase range invalid"},
      {"row=0,513,3", "native phrase range invalid"},
      {"row=0,24,2", "native phrase range invalid"},
      {"row=26,24,3", "ok"},  // ends exactly at the end of the text
      {"row=27,24,3", "native phrase range invalid"},
      {"row=18446744073709551615,24,3", "native phrase range invalid"},
  };
  for (const Case& c : cases) {
    Script script(c.script);
    EXPECT_EQ(message_of([&] { index.phrases(text, none); }), c.message) << c.script;
  }
  {
    Script script("row=30,30,4");
    const std::string long_text = std::string(30, 'x') + std::string(30, 'y');
    const Ranking ranking = index.phrases(long_text, none);
    ASSERT_EQ(ranking.size(), 1u);
    // The score is the length times the repeats after the first: 30 * (4 - 1) = 90.
    EXPECT_EQ(ranking[0].score, 90u);
    EXPECT_EQ(ranking[0].phrase, std::string(30, 'y'));
  }
  {
    // A character outside the Basic Multilingual Plane is one unit.
    Script script("row=26,24,3");
    // Starting at 26, the phrase takes the 14 remaining letters a, the emoji and 9 letters b,
    // which makes 24 characters.
    EXPECT_EQ(index.phrases(text, none)[0].phrase, std::string(14, 'a') + "\U0001F600" + std::string(9, 'b'));
  }
  // A lone surrogate has no UTF-32 form.
  Script script("rows=1");
  // Only a part of the message is compared. The three bytes before the letters c encode a
  // surrogate without its partner.
  EXPECT_NE(message_of([&] { index.phrases("ab\xED\xA0\x80" + std::string(30, 'c'), none); }).find("surrogates"),
            std::string::npos);
}

TEST_F(NativeLibrary, PhraseInputsAreBounded) {
  const NativePhraseIndex index(scripted_->path.string(), scripted_->sha256);
  Script script("echo");
  auto spans = [](std::size_t n) { return std::vector<Span>(n, Span{0, 1}); };
  // The echo script reports each set's size + 3 and the text length + 3 as counts.
  auto received = [&](const std::string& text, const std::vector<std::vector<Span>>& sets) {
    std::vector<std::uint64_t> counts;
    // Undoes the score of a 24-character phrase, 24 * (count - 1), and then the added 3. The 3 is
    // there because counts below 3 are refused: a size of 0 arrives as count 3 with score 48, and
    // 48 / 24 + 1 - 3 = 0.
    for (const RankedPhrase& r : index.phrases(text, sets)) counts.push_back(r.score / 24 + 1 - 3);
    return counts;
  };
  const std::string text(30, 't');
  EXPECT_EQ(received(text, {}), (std::vector<std::uint64_t>{0, 0, 30}));
  // A set of 15 spans reaches the library as empty, one of 16 in full.
  EXPECT_EQ(received(text, {spans(15), spans(16)}), (std::vector<std::uint64_t>{0, 16, 30}));
  // The upper end behaves the same way: 30,000 spans pass and 30,001 arrive as none, without an
  // error.
  EXPECT_EQ(received(text, {spans(30000), spans(30001)}), (std::vector<std::uint64_t>{30000, 0, 30}));
  const std::vector<std::vector<Span>> three = {spans(16), spans(16), spans(16)};
  // There is room for two sets, so a third is an error instead of being dropped.
  EXPECT_EQ(message_of([&] { index.phrases(text, three); }), "native phrase size limit");
  EXPECT_EQ(received(std::string(2000000, 'w'), {}), (std::vector<std::uint64_t>{0, 0, 2000000}));
  EXPECT_EQ(message_of([&] { index.phrases(std::string(2000001, 'w'), {}); }), "native phrase size limit");
}

// The codec's line runs come out the same through the accelerator.
TEST_F(NativeLibrary, CodecLineRunsAgreeWithTheAccelerator) {
  auto index = std::make_shared<const NativeIndex>(real_->path.string(), real_->sha256);
  std::string text;
  // Each "line N" is followed by four identical lines, which gives the codec runs to fold.
  for (int i = 0; text.size() < 20000; ++i) text += i % 5 ? "the same line again\n" : "line " + std::to_string(i) + "\n";
  standalone::codec::TextCandidates portable(text, nullptr, nullptr);
  standalone::codec::TextCandidates accelerated(text, nullptr, index);
  const auto expected = portable.next();
  ASSERT_TRUE(expected.has_value());
  // Confirms that the first candidate really is built from line runs; otherwise the comparison
  // below would say nothing about the accelerator.
  EXPECT_EQ(expected->at("encoding"), core::Json("line_runs"));
  EXPECT_EQ(accelerated.next(), expected);
}

TEST_F(NativeLibrary, ConfigureNativeInstallsOnlyAVerifiedIndex) {
  standalone::codec::configure_native(real_->path.string(), real_->sha256);
  const auto installed = standalone::codec::native_line_run_index();
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(message_of([&] { standalone::codec::configure_native(real_->path.string(), std::string(64, 'f')); }),
            "native binary checksum mismatch");
  // The same pointer as before shows that a failed call neither clears nor replaces the index in
  // use.
  EXPECT_EQ(standalone::codec::native_line_run_index(), installed);
  EXPECT_THROW(standalone::codec::configure_native("/nonexistent/libpelmora_native.so", real_->sha256),
               core::IoFailure);
  // The same holds when the file can't be opened, a failure of another kind than the checksum
  // mismatch.
  EXPECT_EQ(standalone::codec::native_line_run_index(), installed);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::native
