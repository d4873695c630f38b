// `pelmora status` from local state alone, and the prefix-trace digest.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "pelmora_shell/commands.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::commands {
namespace {

using test_support::ScopedEnv;
using test_support::ScratchDir;
using test_support::write_file;

// The fixture points each variable it names into the scratch folder or clears it, so a key, state
// folder or Claude Code setting of the developer's own can't alter the expected text.
class Status : public testing::Test {
 protected:
  Status()
      : home_("HOME", dir_.path().string()),
        key_("PELMORA_KEY_FILE", std::nullopt),
        state_("PELMORA_HOME", std::nullopt),
        settings_("PELMORA_CLAUDE_SETTINGS", (dir_ / ".claude" / "settings.json").string()),
        compaction_("PELMORA_COMPACTION", std::nullopt),
        recovery_("PELMORA_TOOL_RECOVERY", std::nullopt) {}

  // State is read again on each call, so a test can write a marker file between two calls and see
  // the text change.
  std::string status() {
    std::ostringstream out;
    show_status(out);
    return out.str();
  }
  // With PELMORA_HOME cleared, the state folder falls back to `.pelmora` under HOME; the tests
  // drop their marker files there.
  std::filesystem::path state() const { return dir_ / ".pelmora"; }

  // Must stay the first member: members are set up in declaration order, and the variables below
  // take their paths from it.
  ScratchDir dir_;
  ScopedEnv home_;
  ScopedEnv key_;
  ScopedEnv state_;
  ScopedEnv settings_;
  ScopedEnv compaction_;
  ScopedEnv recovery_;
};

TEST_F(Status, AFreshMachineGetsFourLines) {
  EXPECT_EQ(status(),
            "account: not signed in (`pelmora login`)\n"
            "sessions: 0 running `pelmora run`\n"
            "optimization: on, Pelmora's default settings for Claude Code and Codex; not signed in, so sessions use the "
            "signed-out defaults and their savings stay on this machine until you sign in\n"
            "today: 0 requests, 0 tokens saved\n");
}

// Files pile up from step to step, so each expectation also shows which one wins: a key alone
// gives "unknown", a tenant file names the account, and `key.unlinked` overrides both while they
// are still there.
TEST_F(Status, TheAccountLineFollowsTheKeyTheTenantAndTheMarker) {
  std::filesystem::create_directories(state());
  write_file(state() / "pilot.key", "mg_K");
  EXPECT_EQ(status().substr(0, status().find('\n')), "account: unknown");
  write_file(state() / "tenant", "acme");
  write_file(state() / "code.off", "");
  const std::string text = status();
  EXPECT_EQ(text.substr(0, text.find('\n')), "account: acme");
  // The newline that ends the search text matters: a signed-out line would go on with "; not
  // signed in", so a match shows that the key counts as signed in.
  EXPECT_NE(text.find("\noptimization: on, with your own settings (`pelmora code|recovery|compaction on|off`)\n"),
            std::string::npos)
      << text;
  write_file(state() / "key.unlinked", "401");
  EXPECT_EQ(status().substr(0, status().find('\n')),
            "account: this machine was unlinked from your account; run `pelmora login`");
}

TEST_F(Status, ClaudeCodeSettingsGiveAWarningAndNeverEndTheStatus) {
  const std::string settings = (dir_ / ".claude" / "settings.json").string();
  struct Case {
    const char* text;
    std::string line;  // "" for none
  };
  // Each expected line is a prefix. For a broken file it stops right after the path, which leaves
  // the wording of the error open. Port 9000 is loopback as well but draws no warning, unlike
  // 8830.
  const Case cases[] = {
      {R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:8830"}})",
       "WARNING: Claude Code's settings still route to http://127.0.0.1:8830, which nothing serves; `pelmora "
       "disconnect` removes it"},
      {R"({"env": {"ANTHROPIC_BASE_URL": "http://localhost:9000"}})", ""},
      {R"({"model": "x"})", ""},
      // A broken file is named, whatever is wrong with it.
      {"{not json", "WARNING: " + settings + ": "},
      {"[1]", "WARNING: " + settings + " "},
      {R"({"env": 3})", "WARNING: " + settings + ": "},
  };
  std::filesystem::create_directories(dir_ / ".claude");
  for (const Case& c : cases) {
    write_file(dir_ / ".claude" / "settings.json", c.text);
    const std::string text = status();
    const std::size_t fourth = text.find("today: ");
    ASSERT_NE(fourth, std::string::npos) << c.text;
    // Whatever follows the newline of the `today` line is extra to the four regular lines, and
    // empty when there is no warning.
    const std::string rest = text.substr(text.find('\n', fourth) + 1);
    if (c.line.empty()) {
      EXPECT_EQ(rest, "") << c.text;
    } else {
      EXPECT_EQ(rest.rfind(c.line, 0), 0u) << c.text << "\n" << rest;
      EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
    }
  }
}

TEST(PrefixSummary, CountsFollowUpsChangesAndColdReasons) {
  ScratchDir dir;
  EXPECT_EQ(prefix_summary(dir / "missing.log"), "prompt-cache history changes: no trace yet");
  EXPECT_EQ(prefix_summary(dir.path()), "prompt-cache history changes: no trace yet");
  write_file(dir / "prefix.log",
             "{\"t\": 100, \"prev_messages\": 4, \"cold\": \"idle\", \"client_changed_at\": 2}\n"
             "plain text\n"
             "[1, 2]\n"
             "{\"t\": \"soon\", \"prev_messages\": 4, \"client_head_changed\": true}\n"
             "{\"t\": 101, \"prev_messages\": 4, \"cold\": \"no_cache\", \"client_head_changed\": true, "
             "\"pelmora_head_changed\": true}\n"
             "{\"t\": 102, \"prev_messages\": 4, \"cold\": \"model\", \"client_changed_at\": 4, \"pelmora_changed_at\": 3}\n"
             "{\"t\": 103, \"prev_messages\": 4, \"cold\": \"idle\"}\n"
             "{\"t\": 104, \"prev_messages\": 4, \"cold\": \"model\"}\n"
             "{\"t\": 105, \"prev_messages\": 4, \"cold\": \"no_cache\"}\n"
             "{\"t\": 106, \"prev_messages\": 4, \"cold\": \"model\"}\n"
             "{\"t\": 107, \"prev_messages\": 4, \"cold\": null}\n"
             "{\"t\": 108}\n"
             "{\"t\": 50, \"prev_messages\": 4, \"cold\": \"idle\"}\n"
             "{\"t\": 109, \"prev_messag");
  // The second argument is the earliest time that counts, itself included, so t 50 drops out and t
  // 100 stays. Entries 100 to 107 make the eight follow-ups; 108 has no prev_messages, and the
  // unreadable lines and the text time "soon" are skipped. The null reason at 107 is why the
  // reasons add up to seven. At 102 the client's index 4 equals prev_messages and is no change to
  // earlier history, while Pelmora's index 3 is.
  EXPECT_EQ(prefix_summary(dir / "prefix.log", 100.0),
            "prompt-cache history changes (7 days, 8 follow-up requests): 2 by the client, 1 by Pelmora; predicted "
            "cold: model 3, idle 2, no_cache 2");
  // A trace with no entry in range still gets the full line with zeros and "none"; "no trace yet"
  // is kept for a path that can't be read as a file.
  EXPECT_EQ(prefix_summary(dir / "prefix.log", 1000.0),
            "prompt-cache history changes (7 days, 0 follow-up requests): 0 by the client, 0 by Pelmora; predicted "
            "cold: none");
}

// The first half follows `optimization`, the ending follows `signed_in`. Default settings while
// signed out, the fourth pairing, appear in the fresh-machine text above.
TEST(OptimizationLine, HasFourForms) {
  supervisor::Summary state;
  state.optimization = "default";
  state.signed_in = true;
  EXPECT_EQ(optimization_line(state), "on, Pelmora's default settings for Claude Code and Codex");
  state.optimization = "custom";
  EXPECT_EQ(optimization_line(state), "on, with your own settings (`pelmora code|recovery|compaction on|off`)");
  state.signed_in = false;
  EXPECT_EQ(optimization_line(state),
            "on, with your own settings (`pelmora code|recovery|compaction on|off`); not signed in, so sessions use the "
            "signed-out defaults and their savings stay on this machine until you sign in");
}

}  // namespace
}  // namespace pelmora_shell::commands
