// Our encoder against the reference encoder's output on the texts of
// tokenizer/fixture/cases.jsonl (see the README there).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/tokenizer.hpp"

namespace brindlecoast::service::tokenizer {
namespace {

// Parses each non-empty line as one JSON value, with the path taken from PELMORA_SOURCE_DIR or
// else the current directory. A file that can't be opened only records a failure and gives an
// empty list, so the caller has to check the size.
std::vector<core::Json> load_cases() {
  const char* root = std::getenv("PELMORA_SOURCE_DIR");
  std::string path = std::string(root != nullptr ? root : ".") +
                     "/tests/brindlecoast/service/tokenizer/fixture/cases.jsonl";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::vector<core::Json> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) cases.push_back(core::strict_loads(line));
  }
  return cases;
}

TEST(TokenizerFixture, SameTokensAsTheReferenceEncoder) {
  const Encoding& enc = encoding();
  auto cases = load_cases();
  ASSERT_GT(cases.size(), 3000u);
  std::size_t with_ids = 0;
  for (const auto& c : cases) {
    const std::string& name = c.at("name").as_string();
    auto count = static_cast<std::size_t>(c.at("count").as_int());
    // Such a case stores a unit and a number of times instead of the text: "ab" with 3 stands for
    // "ababab". It carries only a count, so the ids are not compared.
    if (const core::Json* repeat = c.find("repeat")) {
      std::string text;
      for (std::int64_t i = c.at("times").as_int(); i > 0; --i) text += repeat->as_string();
      EXPECT_EQ(enc.count(text), count) << name;
      continue;
    }
    const std::string& text = c.at("text").as_string();
    std::vector<Rank> expected;
    for (const auto& id : c.at("ids").as_array()) expected.push_back(static_cast<Rank>(id.as_int()));
    // Checks the fixture against itself first, so a bad case isn't blamed on the encoder.
    ASSERT_EQ(expected.size(), count) << name;
    EXPECT_EQ(enc.encode(text), expected) << name;
    EXPECT_EQ(enc.count(text), count) << name;
    ++with_ids;
  }
  EXPECT_GT(with_ids, 3000u);
}

}  // namespace
}  // namespace brindlecoast::service::tokenizer
