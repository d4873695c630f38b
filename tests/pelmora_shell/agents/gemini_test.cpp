#include "pelmora_shell/agents/gemini.hpp"

#include <gtest/gtest.h>

#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/agents/fixture.hpp"

namespace pelmora_shell::agents::gemini {
namespace {

namespace fs = std::filesystem;

TEST(AgentsGemini, RefusesConnectAndReportsTruthfully) {
  testing::Machine m;
  EXPECT_FALSE(adapter().detect());
  fs::create_directories(m / "h" / ".gemini");
  EXPECT_TRUE(adapter().detect());
  try {
    adapter().connect({"http://127.0.0.1:1", std::nullopt, std::nullopt, std::nullopt});
    ADD_FAILURE() << "connected";
  } catch (const Refusal& refusal) {
    EXPECT_EQ(refusal.what(), std::string(REFUSAL));
  }
  EXPECT_EQ(m.files(m / "h" / ".gemini"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(m / "s"));
  EXPECT_FALSE(adapter().disconnect().at("changed").as_bool());
  const Json status = adapter().status();
  EXPECT_EQ(status.at("config"), Json((m / "h" / ".gemini" / "settings.json").string()));
  EXPECT_EQ(status.at("note"), Json("no supported base-url override"));
}

}  // namespace
}  // namespace pelmora_shell::agents::gemini
