#include "pelmora_shell/agents/aider.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/agents/fixture.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::agents::aider {
namespace {

namespace fs = std::filesystem;
using testing::Machine;
using test_support::read_file;
using test_support::write_file;

const std::string BLOCK =
    "# >>> pelmora managed >>>\n"
    "# Written by `pelmora connect --agent aider`; removed by `pelmora disconnect --agent aider`.\n"
    "anthropic-api-base: http://127.0.0.1:8787\n"
    "# <<< pelmora managed <<<\n";

struct AiderMachine : Machine {
  fs::path config = *this / "h" / ".aider.conf.yml";
  Json connect(const std::string& url) { return adapter().connect({url, std::nullopt, std::nullopt, std::nullopt}); }
};

TEST(AgentsAider, BlockAddedAndUndoneByteForByte) {
  AiderMachine m;
  write_file(m.config, "model: x");
  const Json summary = m.connect("http://127.0.0.1:8787//");
  EXPECT_EQ(read_file(m.config), "model: x\n" + BLOCK);
  EXPECT_EQ(summary.at("url"), Json("http://127.0.0.1:8787"));
  EXPECT_EQ(adapter().status().at("url"), Json("http://127.0.0.1:8787"));
  m.connect("http://localhost:1");
  EXPECT_EQ(load_state("aider")->at("original"), Json("model: x"));
  EXPECT_TRUE(adapter().disconnect().at("changed").as_bool());
  EXPECT_EQ(read_file(m.config), "model: x");
  EXPECT_FALSE(adapter().disconnect().at("changed").as_bool());
}

TEST(AgentsAider, OnlyAPlainLoopbackUrlIsAccepted) {
  const struct {
    const char* url;
    bool accepted;
  } cases[] = {
      {"http://127.0.0.1:1", true},
      {"http://LocalHost:1", true},
      {"http://[::1]:1", true},
      {"http://127.0.0.2:1", false},
      {"127.0.0.1:1", false},
      {"https://gateway.example", false},
      {"http://127.0.0.1:1\nx: y", false},
      {"http://127.0.0.1:1\rx: y", false},
      {"http://127.0.0.1:1 #x", false},
      {"http://127.0.0.1:1#x", false},
      {"http://127.0.0.1:1/\tx", false},
      {"http://127.0.0.1:1/\xC2\x85x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    AiderMachine m;
    if (c.accepted) {
      EXPECT_NO_THROW(m.connect(c.url));
      continue;
    }
    try {
      m.connect(c.url);
      ADD_FAILURE() << "connected";
    } catch (const Refusal& refusal) {
      EXPECT_EQ(refusal.what(), std::string(REFUSAL));
    }
    EXPECT_FALSE(fs::exists(m.config));
    EXPECT_FALSE(load_state("aider"));
  }
}

TEST(AgentsAider, EditsOutsideTheBlockSurvive) {
  AiderMachine m;
  m.connect("http://127.0.0.1:8787");
  EXPECT_TRUE(load_state("aider")->at("original").is_null());
  write_file(m.config, "mine: 1\n" + read_file(m.config));
  adapter().disconnect();
  EXPECT_EQ(read_file(m.config), "mine: 1\n");

  // Created by connect, then edited inside the block only: nothing is left,
  // so the file goes.
  fs::remove(m.config);
  m.connect("http://127.0.0.1:8787");
  std::string text = read_file(m.config);
  text.replace(text.find("8787"), 4, "9999");
  write_file(m.config, text);
  EXPECT_EQ(adapter().status().at("url"), Json("http://127.0.0.1:9999"));
  adapter().disconnect();
  EXPECT_FALSE(fs::exists(m.config));
}

TEST(AgentsAider, StatusReadsOnlyTheBlock) {
  AiderMachine m;
  write_file(m.config, "anthropic-api-base: http://127.0.0.1:1\n");
  EXPECT_TRUE(adapter().status().at("url").is_null());
  write_file(m.config, "# >>> pelmora managed >>>\nanthropic-api-base:\n# <<< pelmora managed <<<\n");
  const Json status = adapter().status();
  EXPECT_FALSE(status.at("connected").as_bool());
  EXPECT_EQ(status.at("url"), Json(""));
  // A block with no record: disconnect strips it; nothing says connect made
  // the file, so the emptied file stays.
  EXPECT_TRUE(adapter().disconnect().at("changed").as_bool());
  EXPECT_EQ(read_file(m.config), "");
}

}  // namespace
}  // namespace pelmora_shell::agents::aider
