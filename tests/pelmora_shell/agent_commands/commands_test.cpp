// The agent commands through the desktop executable, as a user types them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pelmora_shell/agents/fixture.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::agent_commands {
namespace {

namespace fs = std::filesystem;
using agents::testing::Machine;
using test_support::FakeProvider;
using test_support::FakeReply;
using test_support::read_file;
using test_support::write_file;

// An optimizer stand-in that answers its health probe.
struct Optimizer {
  FakeProvider provider;
  Optimizer() {
    provider.respond([](const test_support::RecordedRequest& request) -> std::optional<FakeReply> {
      if (request.target == "/health") {
        return FakeReply::json(200, brindlecoast::core::Json::object({{"status", "ok"}, {"product", "Pelmora"}}));
      }
      return std::nullopt;
    });
  }
  std::string url() const { return provider.url(); }
};

test_support::ProcessResult pelmora(std::vector<std::string> words) {
  words.insert(words.begin(), test_support::built_executable("bin/pelmora"));
  return test_support::run_process(words);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(AgentCommands, CodexConnectsThroughItsFileAndComesBack) {
  Machine m;
  Optimizer optimizer;
  const fs::path config = m / "config.toml";
  m.set("PELMORA_CODEX_CONFIG", config.string());
  const std::string before = "model = \"o3\"\nmodel_provider = \"openai\"  # mine\n[profiles.x]\nmodel_provider = \"y\"\n";
  write_file(config, before);
  const auto on = pelmora({"connect", "--agent", "codex", "--url", optimizer.url()});
  ASSERT_EQ(on.status, 0) << on.err;
  const auto out = lines(on.out);
  ASSERT_EQ(out.size(), 3u) << on.out;
  EXPECT_EQ(out[0], "Connected. New codex sessions route through " + optimizer.url());
  EXPECT_EQ(out[1], "config: " + config.string());
  EXPECT_EQ(out[2].rfind("backup: " + config.string() + ".pelmora-backup-", 0), 0u);
  EXPECT_EQ(lines(read_file(config))[1], "model_provider = \"pelmora\" # managed by pelmora");
  // A local gateway gets the machine's session header.
  EXPECT_NE(read_file(config).find("x-pelmora-session = \"m-"), std::string::npos);
  const auto status = pelmora({"status", "--agent", "codex"});
  EXPECT_EQ(status.out, "codex: via " + optimizer.url() + "\nproxy: healthy\n");
  const auto off = pelmora({"disconnect", "--agent", "codex"});
  EXPECT_EQ(off.out, "Pelmora disconnected; new codex sessions use their direct API route.\n");
  EXPECT_EQ(read_file(config), before);
  EXPECT_EQ(pelmora({"disconnect", "--agent", "codex"}).out,
            "Nothing to remove; codex is using its direct API route.\n");
}

TEST(AgentCommands, RefusalsBeforeAnythingIsTouched) {
  Machine m;
  Optimizer optimizer;
  const fs::path config = m / "config.toml";
  m.set("PELMORA_CODEX_CONFIG", config.string());
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string err;
  };
  const std::string key_file = (m / "h" / ".pelmora" / "pilot.key").string();
  const std::string port = std::to_string(optimizer.provider.port());
  std::vector<Case> cases = {
      {"no key for the default gateway", {"connect", "--agent", "codex"}, "No tenant key at " + key_file + ". Get one first.\n"},
      {"nothing answers", {"connect", "--agent", "codex", "--url", "http://127.0.0.1:1"},
       "Gateway http://127.0.0.1:1 is not healthy (None); codex left untouched.\n"},
      {"unknown agent", {"connect", "--agent", "Codex", "--url", optimizer.url()},
       "Unknown agent 'Codex'. Known agents: claude, vscode, codex, opencode, aider, gemini\n"},
      {"gemini", {"connect", "--agent", "gemini", "--url", optimizer.url()}, ""},
      {"a key-less gateway off this machine", {"connect", "--agent", "aider", "--url", "http://127.0.0.2:" + port},
       "No tenant key at " + key_file + ". Get one first.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = pelmora(c.words);
    EXPECT_EQ(result.status, 1) << result.err;
    if (!c.err.empty()) EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(m / "s"));
  }
  // With a key, a gateway off this machine must be https: the key would
  // otherwise travel in the clear.
  fs::create_directories(m / "h" / ".pelmora");
  write_file(key_file, "  sk-tenant\n");
  const std::size_t probes = optimizer.provider.requests().size();
  const auto plain = pelmora({"connect", "--agent", "codex", "--url", "http://127.0.0.2:" + port});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "Gateway http://127.0.0.2:" + port + " must use https; codex left untouched.\n");
  EXPECT_FALSE(fs::exists(config));
  EXPECT_EQ(optimizer.provider.requests().size(), probes);  // refused before the probe
  // With the key and a local gateway, the key header comes first.
  ASSERT_EQ(pelmora({"connect", "--agent", "codex", "--url", optimizer.url()}).status, 0);
  const std::string text = read_file(config);
  EXPECT_LT(text.find("x-pelmora-key = \"sk-tenant\""), text.find("x-pelmora-session"));
}

TEST(AgentCommands, AiderOpencodeAndEditors) {
  Machine m;
  Optimizer optimizer;
  const fs::path aider = m / "h" / ".aider.conf.yml";
  write_file(aider, "model: x");
  ASSERT_EQ(pelmora({"connect", "--agent", "aider", "--url", optimizer.url()}).status, 0);
  EXPECT_EQ(lines(read_file(aider)).size(), 5u);
  pelmora({"disconnect", "--agent", "aider"});
  EXPECT_EQ(read_file(aider), "model: x");

  const fs::path opencode = m / "h" / ".config" / "opencode" / "opencode.json";
  fs::create_directories(opencode.parent_path());
  write_file(opencode, "{\"theme\":\"dark\",\"provider\":{\"openai\":{}}}");
  ASSERT_EQ(pelmora({"connect", "--agent", "opencode", "--url", optimizer.url()}).status, 0);
  const std::string text = read_file(opencode);
  EXPECT_LT(text.find("\"openai\""), text.find("\"anthropic\""));
  EXPECT_NE(read_file(m / "s" / "opencode.json").find("\"created\": [\n    \"anthropic\",\n    \"options\"\n  ]"),
            std::string::npos);
  pelmora({"disconnect", "--agent", "opencode"});
  write_file(opencode, "// c\n{}");
  const auto refused = pelmora({"connect", "--agent", "opencode", "--url", optimizer.url()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(opencode.string() + " is not valid JSON ("), std::string::npos) << refused.err;

  const fs::path appdata = m / "appdata";
  m.set("PELMORA_EDITOR_APPDATA", appdata.string());
  fs::create_directories(appdata / "Code");
  fs::create_directories(appdata / "Cursor" / "User");
  write_file(appdata / "Cursor" / "User" / "settings.json", "{ // mine\n}");
  const auto editors = pelmora({"connect", "--agent", "vscode"});
  ASSERT_EQ(editors.status, 0) << editors.err;
  const auto out = lines(editors.out);
  ASSERT_EQ(out.size(), 2u) << editors.out;
  EXPECT_EQ(out[0],
            "Connected: VS Code. New Claude Code sessions in those editors run through Pelmora; reload the window to apply.");
  EXPECT_EQ(out[1].rfind("Not changed automatically (comments in settings.json) \u2014 Cursor: add  "
                         "\"claudeCode.claudeProcessWrapper\": ",
                         0),
            0u);
  EXPECT_TRUE(fs::exists(appdata / "Code" / "User" / "settings.json"));
  const auto status = pelmora({"status", "--agent", "vscode"});
  EXPECT_EQ(status.out, "vscode: via each Claude Code session\nproxy: UNREACHABLE (None)\n");
  pelmora({"disconnect", "--agent", "vscode"});
  EXPECT_FALSE(fs::exists(appdata / "Code" / "User" / "settings.json"));
  EXPECT_EQ(read_file(appdata / "Cursor" / "User" / "settings.json"), "{ // mine\n}");
}

TEST(AgentCommands, TableAndStatusLines) {
  Machine m;
  const auto table = pelmora({"agents"});
  ASSERT_EQ(table.status, 0) << table.err;
  const auto rows = lines(table.out);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], "agent      detected  status");
  const char* names[] = {"claude", "vscode", "codex", "opencode", "aider", "gemini"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(rows[i + 1].substr(0, 10).find(names[i]), 0u) << rows[i + 1];
  EXPECT_EQ(rows[3], "codex      no        not connected");
  EXPECT_EQ(rows[6], "gemini     no        no supported base-url override");
  EXPECT_EQ(rows[1], "claude     no        use `pelmora run claude`");
  const auto gemini = pelmora({"status", "--agent", "gemini"});
  EXPECT_EQ(gemini.out, "gemini: direct API (not connected)\nnote: no supported base-url override\n");
  // A routed agent whose proxy is down.
  auto optimizer = std::make_optional<Optimizer>();
  m.set("PELMORA_CODEX_CONFIG", (m / "config.toml").string());
  ASSERT_EQ(pelmora({"connect", "--agent", "codex", "--url", optimizer->url()}).status, 0);
  const std::string url = optimizer->url();
  optimizer.reset();
  EXPECT_EQ(pelmora({"status", "--agent", "codex"}).out, "codex: via " + url + "\nproxy: UNREACHABLE (None)\n");
  EXPECT_EQ(lines(pelmora({"agents"}).out)[3], "codex      yes       connected via " + url);
}

// Whatever a command says about a settings file it cannot read (a syntax
// error, bytes that are not UTF-8, a folder in its place), it names the file,
// so the user knows which one to mend; and `status` still ends well.
TEST(AgentCommands, ABrokenSettingsFileIsNamedWhereverACommandComplainsOfIt) {
  Optimizer optimizer;
  struct Adapter {
    const char* agent;
    fs::path file;  // under the home folder
    const char* valid;
    const char* broken;  // a syntax error in the file's own language
    // The command that must refuse, naming the file, whatever is wrong.
    const char* refusing;
  };
  const Adapter adapters[] = {
      {"claude", ".claude/settings.json", "{}", "{\"env\": ", "disconnect"},
      {"claude", ".claude.json", "{}", "{\"mcpServers\": ", "disconnect"},
      {"codex", ".codex/config.toml", "model = \"o3\"\n", "model = \n", "connect"},
      {"opencode", ".config/opencode/opencode.json", "{}", "{\"provider\": ", "connect"},
      {"aider", ".aider.conf.yml", "model: x\n", nullptr, nullptr},
      {"vscode", ".config/Code/User/settings.json", "{}", "{\"a\": ", nullptr},
  };
  enum class Broken { syntax, not_utf8, folder };
  for (const Adapter& a : adapters) {
    for (const Broken broken : {Broken::syntax, Broken::not_utf8, Broken::folder}) {
      if (broken == Broken::syntax && a.broken == nullptr) continue;
      // Broken from the start, and broken after a connect wrote it.
      for (const bool connected : {false, true}) {
        if (connected && (std::string(a.agent) == "claude" || std::string(a.agent) == "vscode")) continue;
        Machine m;
        const fs::path file = m / "h" / a.file;
        const std::string where = file.string();
        SCOPED_TRACE(where + (broken == Broken::syntax     ? " with a syntax error"
                              : broken == Broken::not_utf8 ? " not UTF-8"
                                                           : " a folder") +
                     (connected ? ", connected" : ""));
        fs::create_directories(file.parent_path());
        write_file(file, a.valid);
        if (connected) {
          ASSERT_EQ(pelmora({"connect", "--agent", a.agent, "--url", optimizer.url()}).status, 0);
        }
        switch (broken) {
          case Broken::syntax:
            write_file(file, a.broken);
            break;
          case Broken::not_utf8:
            write_file(file, std::string(a.valid) + "\xff\xfe");
            break;
          case Broken::folder:
            fs::remove(file);
            fs::create_directory(file);
            break;
        }
        const std::vector<std::vector<std::string>> commands = {
            {"status"},
            {"status", "--agent", a.agent},
            {"agents"},
            {"connect", "--agent", a.agent, "--url", optimizer.url()},
            {"disconnect", "--agent", a.agent},
        };
        for (const auto& words : commands) {
          // Claude Code is not connected this way; its refusal reads no file.
          if (words[0] == "connect" && std::string(a.agent) == "claude") continue;
          std::string typed;
          for (const std::string& word : words) typed += " " + word;
          SCOPED_TRACE("pelmora" + typed);
          const auto result = pelmora(words);
          for (const std::string& line : lines(result.err)) {
            EXPECT_NE(line.find(where), std::string::npos) << line;
          }
          for (const std::string& line : lines(result.out)) {
            if (line.rfind("WARNING: ", 0) == 0) EXPECT_NE(line.find(where), std::string::npos) << line;
          }
          if (words[0] == "status") EXPECT_EQ(result.status, 0) << result.err;
          if (a.refusing != nullptr && words[0] == a.refusing) {
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(result.err.find(where), std::string::npos) << result.err;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelmora_shell::agent_commands
