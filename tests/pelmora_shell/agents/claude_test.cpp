#include "pelmora_shell/agents/claude.hpp"

#include <gtest/gtest.h>

#include <set>

#include "pelmora_shell/agents.hpp"
#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/agents/fixture.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::agents::claude {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

TEST(AgentsClaude, SeesAndRemovesOnlyAnOlderRoute) {
  testing::Machine m;
  const fs::path settings = m / "h" / ".claude" / "settings.json";
  EXPECT_FALSE(adapter().detect());
  Json status = adapter().status();
  EXPECT_FALSE(status.at("connected").as_bool());
  EXPECT_EQ(status.at("config"), Json(settings.string()));
  EXPECT_EQ(status.at("note"), Json("use `pelmora run claude`"));
  write_file(m / "h" / ".claude.json", "{}");
  EXPECT_TRUE(adapter().detect());

  fs::create_directories(settings.parent_path());
  write_file(settings, "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://elsewhere.example\"}}");
  EXPECT_FALSE(adapter().status().at("connected").as_bool());
  EXPECT_FALSE(adapter().disconnect().at("changed").as_bool());
  EXPECT_EQ(read_file(settings), "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://elsewhere.example\"}}");

  write_file(settings, "{\"n\": 1e5, \"env\": {\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:8830/\"}}");
  status = adapter().status();
  EXPECT_TRUE(status.at("connected").as_bool());
  EXPECT_EQ(status.at("url"), Json("http://127.0.0.1:8830/"));
  EXPECT_FALSE(status.find("note"));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(adapter().disconnect().at("changed").as_bool());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(settings), "{\n  \"n\": 1e5\n}\n");  // the number as its owner wrote it

  try {
    adapter().connect({"http://127.0.0.1:1", {}, {}, {}});
    ADD_FAILURE() << "connected";
  } catch (const Refusal& refusal) {
    EXPECT_NE(std::string(refusal.what()).find("`pelmora connect` no longer routes Claude Code."), std::string::npos);
    EXPECT_EQ(refusal.status(), 1);
  }
}

TEST(AgentsRegistry, SixAdaptersInDisplayOrder) {
  const auto first = agents();
  const auto second = agents();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < first.size(); ++i) {
    names.push_back(first[i].first);
    EXPECT_EQ(first[i].first, first[i].second->name());
    EXPECT_EQ(first[i].second, second[i].second);  // one instance per adapter
  }
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "vscode", "codex", "opencode", "aider", "gemini"}));
}

}  // namespace
}  // namespace pelmora_shell::agents::claude
