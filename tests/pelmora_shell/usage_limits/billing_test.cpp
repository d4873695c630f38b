// Billing-mode detection against a scratch home, an injected environment and
// a substitute or fake keychain tool: which signals each kind of evidence
// gives, in which order, and that no value of a key ever reaches the record.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pelmora_shell/usage_limits.hpp"
#include "support/scratch.hpp"

namespace {

namespace limits = pelmora_shell::usage_limits;
namespace core = brindlecoast::core;
namespace fs = std::filesystem;
using test_support::ScratchDir;
using test_support::write_file;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
}

// One row of the table: the evidence laid out and the result expected from it. `keychain` is what
// the probe would answer, not whether it is asked, and `signals` is compared as a list, so its
// order counts.
struct ClaudeCase {
  const char* what;
  limits::Env env;
  std::vector<std::pair<const char*, const char*>> files;  // relative to home
  bool keychain;
  const char* mode;
  std::vector<std::string> signals;
};

// Keys, switches and settings members speak for "api"; a credentials file, a keychain item or an
// OAuth account speaks for "subscription". Evidence of one kind gives that mode, of both kinds
// "both", and of neither "unknown".
TEST(BillingMode, ClaudeSignalsInTheirOrder) {
  // Blank values are treated differently by source: three spaces in the environment leave
  // ANTHROPIC_API_KEY unset, while a single space in the settings file still gives a signal.
  // Switches in the settings may be booleans, numbers or strings, so true and 1 turn one on, 0 and
  // "0" leave it off.
  const ClaudeCase cases[] = {
      {"nothing at all", {}, {}, false, "unknown", {}},
      {"a blank key is unset", {{"ANTHROPIC_API_KEY", "   "}}, {}, false, "unknown", {}},
      {"key and token", {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_AUTH_TOKEN", "t"}}, {}, false, "api",
       {"env:ANTHROPIC_API_KEY", "env:ANTHROPIC_AUTH_TOKEN"}},
      {"switches off", {{"CLAUDE_CODE_USE_BEDROCK", " OFF "}, {"CLAUDE_CODE_USE_VERTEX", "No"}}, {}, false, "unknown", {}},
      {"switches on", {{"CLAUDE_CODE_USE_BEDROCK", "yes"}, {"CLAUDE_CODE_USE_VERTEX", "1"}}, {}, false, "api",
       {"env:CLAUDE_CODE_USE_BEDROCK", "env:CLAUDE_CODE_USE_VERTEX"}},
      {"settings members",
       {},
       {{".claude/settings.json",
         R"({"apiKeyHelper": "x", "env": {"ANTHROPIC_API_KEY": " ", "ANTHROPIC_AUTH_TOKEN": "",
             "CLAUDE_CODE_USE_BEDROCK": true, "CLAUDE_CODE_USE_VERTEX": "0"}})"}},
       false,
       "api",
       {"settings:apiKeyHelper", "settings:env.ANTHROPIC_API_KEY", "settings:env.CLAUDE_CODE_USE_BEDROCK"}},
      {"settings switches as numbers",
       {},
       {{".claude/settings.json", R"({"env": {"CLAUDE_CODE_USE_BEDROCK": 0, "CLAUDE_CODE_USE_VERTEX": 1}})"}},
       false,
       "api",
       {"settings:env.CLAUDE_CODE_USE_VERTEX"}},
      {"an array or a cut file gives nothing", {}, {{".claude/settings.json", R"([{"apiKeyHelper": "x"}])"}}, false,
       "unknown", {}},
      {"cut short", {}, {{".claude/settings.json", R"({"apiKeyHelper": "x")"}}, false, "unknown", {}},
      {"not UTF-8", {}, {{".claude/settings.json", "{\"apiKeyHelper\": \"\xff\"}"}}, false, "unknown", {}},
      {"key plus credentials file", {{"ANTHROPIC_API_KEY", "k"}}, {{".claude/.credentials.json", "{}"}}, true, "both",
       {"env:ANTHROPIC_API_KEY", "credentials-file"}},
      {"keychain when no credentials file", {}, {}, true, "subscription", {"keychain"}},
      {"oauth account in the home's state", {}, {{".claude.json", R"({"oauthAccount": {"a": 1}})"}}, false,
       "subscription", {"oauth-account"}},
      {"an empty oauth account", {}, {{".claude.json", R"({"oauthAccount": {}})"}}, false, "unknown", {}},
      {"a blank config dir is unset", {{"CLAUDE_CONFIG_DIR", "   "}}, {{".claude/.credentials.json", ""}}, true,
       "subscription", {"credentials-file"}},
  };
  for (const ClaudeCase& c : cases) {
    // A new home for every row, so files of an earlier case cannot add signals to a later one.
    ScratchDir home;
    for (const auto& [name, text] : c.files) put(home / name, text);
    int probes = 0;
    const limits::AgentBilling got = limits::claude_billing(c.env, home.path(), [&] {
      ++probes;
      return c.keychain;
    });
    EXPECT_EQ(got.mode, c.mode) << c.what;
    EXPECT_EQ(got.signals, c.signals) << c.what;
    // The keychain is asked only where no credentials file was found.
    const bool credentials = fs::exists(home / ".claude/.credentials.json");
    // Evidence for "api" does not spare the probe: the row with key and token has its answer from
    // the environment and still asks once.
    EXPECT_EQ(probes, credentials ? 0 : 1) << c.what;
  }
}

// CLAUDE_CONFIG_DIR moves the settings and the credentials file, but .claude.json is still read
// from the home. The key in the home's own settings gives no signal, as that file is no longer the
// one in use. The probe would say yes, yet "keychain" is absent because the credentials file was
// found first.
TEST(BillingMode, MovedConfigFolderKeepsTheStateInHome) {
  ScratchDir home;
  ScratchDir elsewhere;
  put(elsewhere / "settings.json", R"({"apiKeyHelper": "helper"})");
  put(elsewhere / ".credentials.json", "{}");
  put(home / ".claude/settings.json", R"({"env": {"ANTHROPIC_API_KEY": "k"}})");
  put(home / ".claude.json", R"({"oauthAccount": "x"})");
  const auto got = limits::claude_billing(limits::Env{{"CLAUDE_CONFIG_DIR", elsewhere.path().string()}}, home.path(),
                                          [] { return true; });
  EXPECT_EQ(got.signals, (std::vector<std::string>{"settings:apiKeyHelper", "credentials-file", "oauth-account"}));
}

TEST(BillingMode, CodexAndTheCombinedMode) {
  ScratchDir home;
  put(home / ".codex/auth.json", R"({"OPENAI_API_KEY": "sk", "tokens": {"id": 1}})");
  // For Codex the environment's OPENAI_API_KEY does not count, only the members of auth.json do.
  // That shows in the second call, where the variable is set, the tokens object is empty and the
  // mode is "unknown".
  EXPECT_EQ(limits::codex_billing(limits::Env{{"OPENAI_API_KEY", "ignored"}}, home.path()).signals,
            (std::vector<std::string>{"auth:OPENAI_API_KEY", "auth:tokens"}));
  put(home / ".codex/auth.json", R"({"tokens": {}})");
  EXPECT_EQ(limits::codex_billing(limits::Env{{"OPENAI_API_KEY", "ignored"}}, home.path()).mode, "unknown");
  ScratchDir codex_home;
  put(codex_home / "auth.json", R"({"tokens": {"id": 1}})");
  // CODEX_HOME points to a file with filled tokens while the home's own has an empty object, so
  // "subscription" can come only from the moved folder. Together with the Anthropic key this makes
  // Claude "api" and Codex "subscription", two modes that differ.
  const limits::Env env{{"ANTHROPIC_API_KEY", "k"}, {"CODEX_HOME", codex_home.path().string()}};
  auto no = [] { return false; };
  struct Case {
    std::vector<std::string> agents;
    const char* mode;
  };
  // A single named agent gives its own mode, and two that disagree give "unknown". An empty list
  // and an unfamiliar name both give "api", the same as Claude's mode here.
  const Case cases[] = {{{"codex"}, "subscription"},   {{}, "api"},         {{"other"}, "api"},
                        {{"claude", "codex"}, "unknown"}, {{"claude"}, "api"}};
  for (const Case& c : cases) {
    const core::Json record = limits::billing_mode(c.agents, env, home.path(), no);
    EXPECT_EQ(record.at("mode"), core::Json(c.mode));
    // The asked agents affect the top-level mode alone. The parts for both agents and their
    // signals are the same in all five cases, and the comparison as text fixes the order of the
    // members too.
    EXPECT_EQ(core::dumps(record),
              std::string(R"({"mode":")") + c.mode +
                  R"(","claude":"api","codex":"subscription","signals":{"claude":["env:ANTHROPIC_API_KEY"],)"
                  R"("codex":["auth:tokens"]}})");
  }
  EXPECT_EQ(limits::billing_mode({"claude", "codex"}, limits::Env{}, home.path(), no).at("mode"), core::Json("unknown"));
}

// A FIFO in place of a file the detection reads never blocks it.
TEST(BillingMode, FifosAreNoFiles) {
  ScratchDir home;
  fs::create_directories(home / ".claude");
  fs::create_directories(home / ".codex");
  for (const char* name : {".claude/settings.json", ".claude.json", ".codex/auth.json"}) {
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
    // detector that did so would hang. The assertion matters because with the FIFOs missing the
    // final "unknown" would hold for absent files and show nothing.
    ASSERT_EQ(::mkfifo((home / name).c_str(), 0600), 0);
  }
  const core::Json record = limits::billing_mode({"claude", "codex"}, limits::Env{}, home.path(), [] { return false; });
  EXPECT_EQ(record.at("mode"), core::Json("unknown"));
}

// Every key a detector looks at holds a secret; none of it may come out.
TEST(BillingMode, NoValueReachesTheRecord) {
  std::random_device device;
  const std::string secret = "SECRET-" + std::to_string(device()) + std::to_string(device());
  ScratchDir home;
  put(home / ".claude/settings.json",
      R"({"apiKeyHelper": ")" + secret + R"(", "env": {"ANTHROPIC_API_KEY": ")" + secret +
          R"(", "ANTHROPIC_AUTH_TOKEN": ")" + secret + R"("}})");
  put(home / ".claude/.credentials.json", R"({"claudeAiOauth": ")" + secret + R"("})");
  put(home / ".claude.json", R"({"oauthAccount": ")" + secret + R"("})");
  put(home / ".codex/auth.json", R"({"OPENAI_API_KEY": ")" + secret + R"(", "tokens": ")" + secret + R"("})");
  const limits::Env env{{"ANTHROPIC_API_KEY", secret}, {"ANTHROPIC_AUTH_TOKEN", secret}, {"OPENAI_API_KEY", secret}};
  const std::string record = core::dumps(limits::billing_mode({"claude", "codex"}, env, home.path(), [] { return true; }));
  // Searches for the fixed beginning of the secret, so a value that was cut short after it is
  // found as well.
  EXPECT_EQ(record.find("SECRET"), std::string::npos) << record;
  // Shows that the evidence was really read. A detector that found nothing would also leak nothing
  // and pass the check above.
  EXPECT_NE(record.find("\"both\""), std::string::npos);
}

// The probe against a fake `security`: what it was asked, and what its exit
// and its hanging mean.
TEST(KeychainProbe, FakeToolSeesNoSecretOption) {
  ScratchDir dir;
  const fs::path tool = dir / "security";
  const fs::path seen = dir / "seen";
  const fs::path pid = dir / "pid";
  // Every fake tool first writes its arguments and its pid, then runs the body. The arguments are
  // therefore on disk whatever exit code the body ends with.
  auto script = [&](const std::string& body) {
    put(tool, "#!/bin/sh\necho \"$@\" > '" + seen.string() + "'\necho $$ > '" + pid.string() + "'\n" + body + "\n");
    fs::permissions(tool, fs::perms::owner_all);
  };
  const limits::KeychainTool fake{true, tool.string()};
  script("echo secret-attributes; exit 0");
  // The exit code decides: 0 means the item exists, 44 in the next script means it does not. The
  // text printed by the tool plays no part.
  EXPECT_TRUE(limits::keychain_item_exists("Claude Code-credentials", std::chrono::seconds(30), fake));
  // The command asks for the item by service name without -g or -w, the options that make the tool
  // print the password.
  EXPECT_EQ(test_support::read_file(seen), "find-generic-password -s Claude Code-credentials\n");
  script("exit 44");
  EXPECT_FALSE(limits::keychain_item_exists("Claude Code-credentials", std::chrono::seconds(30), fake));
  // A hanging tool is killed at the time-out and reaped: its pid names no
  // process once the probe has answered.
  fs::remove(pid);
  // exec replaces the shell, so the pid already written belongs to the sleeping process. Without
  // it the shell would hold that pid and the sleep another.
  script("exec sleep 600");
  EXPECT_FALSE(limits::keychain_item_exists("Claude Code-credentials", std::chrono::milliseconds(200), fake));
  // On a loaded machine the tool may be killed before it wrote its pid.
  const std::string hung = test_support::read_file(pid);
  if (!hung.empty()) EXPECT_NE(::kill(std::stoi(hung), 0), 0);
  // Off macOS nothing runs.
  fs::remove(seen);
  EXPECT_FALSE(limits::keychain_item_exists("Claude Code-credentials", std::chrono::seconds(30),
                                            limits::KeychainTool{false, tool.string()}));
  // The arguments file was deleted before the call and every run of the script writes it, so its
  // absence proves that nothing was started.
  EXPECT_FALSE(fs::exists(seen));
  // A tool that cannot be started counts as no item, not as an error.
  EXPECT_FALSE(limits::keychain_item_exists("x", std::chrono::seconds(1), limits::KeychainTool{true, (dir / "none").string()}));
  EXPECT_FALSE(limits::system_keychain_tool().macos);
}

// The result is 1 / (1 - saving) - 1, the extra use that fits when each unit costs less: a saving
// of 0.2 gives 1 / 0.8 - 1 = 0.25. From 1 upward the division has no useful result and infinity
// stands for it, as it does for NaN. A negative saving gives a loss: 1 / 1.25 - 1 = -0.2.
TEST(Headroom, OfASaving) {
  const std::pair<double, double> cases[] = {{0, 0.0}, {0.2, 0.25}, {0.5, 1.0}, {0.75, 3.0}};
  for (const auto& [saving, extra] : cases) EXPECT_DOUBLE_EQ(limits::headroom(saving), extra) << saving;
  EXPECT_TRUE(std::isinf(limits::headroom(1)));
  EXPECT_TRUE(std::isinf(limits::headroom(1.5)));
  EXPECT_TRUE(std::isinf(limits::headroom(NAN)));
  EXPECT_NEAR(limits::headroom(-0.25), -0.2, 1e-15);
}

}  // namespace
