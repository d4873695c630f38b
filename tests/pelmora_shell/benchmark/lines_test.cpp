// The one line reader every session file goes through.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/benchmark/lines.hpp"
#include "support/scratch.hpp"

namespace {

namespace core = brindlecoast::core;
using pelmora_shell::benchmark::LineReader;
using pelmora_shell::benchmark::object_of;
using pelmora_shell::benchmark::text_of;

std::vector<std::string> lines_of(const std::string& path, std::size_t block) {
  LineReader reader(path, block);
  std::vector<std::string> out;
  std::string_view line;
  while (reader.next(line)) out.emplace_back(line);
  return out;
}

TEST(LineReader, SplitsAtEveryLineEndWhateverTheBlocks) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\rc", {"a", "b", "c"}},  // lone CR, and a last line without an end
      {"a\r\r\nb", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {"x\r", {"x"}},
      {"a\u2028b\n", {"a\u2028b"}},  // U+2028 is not a line end
      {std::string(5000, 'q') + "\r\n" + "tail", {std::string(5000, 'q'), "tail"}},
  };
  test_support::ScratchDir dir;
  const std::string path = (dir / "s.jsonl").string();
  for (const Case& c : cases) {
    test_support::write_file(path, c.bytes);
    // Blocks of one and two bytes put a CR at the end of what is held, and
    // its LF in the next read.
    for (const std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{3}, LineReader::kBlock}) {
      EXPECT_EQ(lines_of(path, block), c.lines) << testing::PrintToString(c.bytes) << " block " << block;
    }
  }
}

TEST(LineReader, LongLinesAndLinesAppendedWhileReading) {
  test_support::ScratchDir dir;
  const std::string path = (dir / "s.jsonl").string();
  const std::string long_line = "{\"t\":\"" + std::string(10u << 20, 'x') + "\"}";
  test_support::write_file(path, "first\n" + long_line + "\n");
  LineReader reader(path);
  std::string_view line;
  ASSERT_TRUE(reader.next(line));
  EXPECT_EQ(line, "first");
  // The agent goes on writing while its session is read: what it finished
  // before the end is reached counts, its unfinished line is the last one.
  std::ofstream(path, std::ios::app) << "appended\n{\"cut";
  ASSERT_TRUE(reader.next(line));
  EXPECT_EQ(line.size(), long_line.size());
  ASSERT_TRUE(reader.next(line));
  EXPECT_EQ(line, "appended");
  ASSERT_TRUE(reader.next(line));
  EXPECT_EQ(line, "{\"cut");
  EXPECT_FALSE(reader.next(line));
  EXPECT_TRUE(object_of(long_line));
}

TEST(LineReader, OnlyRegularFilesAreRead) {
  test_support::ScratchDir dir;
  const std::string fifo = (dir / "x.jsonl").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever comes: a blocking open would wait for ever.
  EXPECT_THROW(LineReader{fifo}, core::IoFailure);
  std::filesystem::create_directory(dir / "d.jsonl");
  EXPECT_THROW(LineReader{(dir / "d.jsonl").string()}, core::IoFailure);
  EXPECT_THROW(LineReader{(dir / "missing.jsonl").string()}, core::IoFailure);
  EXPECT_THROW(LineReader{"/dev/null"}, core::IoFailure);
}

TEST(LineText, EachMaximalIllFormedSubpartIsOneReplacement) {
  std::string scratch;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82" "x", "\xef\xbf\xbd" "x"},                          // a cut three-byte sequence: one
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},      // an encoded surrogate: three
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(text_of(raw, scratch), text) << testing::PrintToString(raw);
}

TEST(LineObject, OnlyObjectsWithinTheNestingLimitParse) {
  EXPECT_FALSE(object_of("[1,2]"));
  EXPECT_FALSE(object_of("\"text\""));
  EXPECT_FALSE(object_of("{\"a\":1"));  // cut short
  EXPECT_FALSE(object_of(""));
  EXPECT_FALSE(object_of("{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"));
  // The ordinary reader: NaN is a number, a repeated key keeps its first
  // place and its last value.
  const std::optional<core::Json> value = object_of("{\"a\":NaN,\"b\":1,\"a\":2}");
  ASSERT_TRUE(value);
  EXPECT_EQ(core::dumps(*value), "{\"a\":2,\"b\":1}");
  const std::optional<core::Json> replaced = object_of("{\"t\":\"\xff\"}");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->at("t").as_string(), "\xef\xbf\xbd");
}

}  // namespace
