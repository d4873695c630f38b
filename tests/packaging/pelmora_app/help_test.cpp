// Every executable and command answers -h/--help with its usage on standard
// output and status 0, and an option it does not know with status 2 and a
// usage line on standard error, before it opens anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

struct HelpCase {
  std::string executable;  // under the build folder
  std::vector<std::string> words;
  bool example;  // the help ends with an example
};

const std::vector<HelpCase>& help_cases() {
  static const std::vector<HelpCase> cases = {
      {"bin/pelmora", {"--help"}, false},
      {"bin/pelmora", {"run", "--help"}, true},
      {"bin/pelmora", {"run", "-h"}, true},
      {"bin/pelmora", {"mcp", "--help"}, true},
      {"bin/pelmora", {"ci", "--help"}, true},
      // A help word after an action shows the help and does nothing else.
      {"bin/pelmora", {"ci", "start", "--help"}, true},
      {"bin/pelmora", {"ci", "stop", "-h"}, true},
      {"bin/pelmora", {"mcp", ".", "--help"}, true},
      {"bin/pelmora", {"benchmark", "--help"}, true},
      {"bin/pelmora", {"status", "--help"}, true},
      {"bin/pelmora", {"connect", "--help"}, true},
      // Asking an action for its help does not take the action: no sign-in
      // or sign-out, no removal, no switch written.
      {"bin/pelmora", {"login", "--help"}, true},
      {"bin/pelmora", {"logout", "--help"}, true},
      {"bin/pelmora", {"disconnect", "--agent", "codex", "--help"}, true},
      {"bin/pelmora", {"report", "--help"}, true},
      {"bin/pelmora", {"agents", "--help"}, true},
      {"bin/pelmora", {"code", "on", "--help"}, true},
      {"bin/pelmora", {"recovery", "off", "-h"}, true},
      {"bin/pelmora", {"compaction", "off", "--help"}, true},
      {"bin/pelmora", {"uninstall", "--yes", "--help"}, true},
      {"bin/pelmora-connect", {"--help"}, false},
      {"bin/pelmora-tray", {"--help"}, true},
      {"service/pelmora", {"--help"}, true},
      {"service/pelmora", {"init-db", "--help"}, true},
      {"service/pelmora", {"doctor", "--help"}, true},
      {"service/pelmora", {"rls-install", "--help"}, true},
      {"service/pelmora", {"tenant-create", "--help"}, true},
      {"service/pelmora", {"key-create", "--help"}, true},
      {"service/pelmora", {"client-config", "--help"}, true},
      {"service/pelmora", {"rotate-key", "--help"}, true},
      {"service/pelmora", {"prune", "--help"}, true},
      {"service/pelmora", {"key-revoke", "--help"}, true},
      {"service/pelmora", {"compress", "--help"}, true},
      {"service/pelmora", {"erase-tenant", "--help"}, true},
      {"service/pelmora", {"audit-export", "--help"}, true},
      {"service/pelmora", {"audit-verify", "--help"}, true},
      {"service/pelmora", {"backup", "--help"}, true},
      {"service/pelmora", {"serve", "--help"}, true},
      {"service/pelmora", {"eval-gate", "--help"}, true},
      {"service/pelmora-proxy", {"--help"}, true},
      {"service/pelmora-mcp", {"--help"}, true},
      {"service/pelmora-jobs", {"--help"}, true},
      {"service/pelmora-relay", {"--help"}, true},
      {"service/pelmora-setup", {"--help"}, true},
      {"service/pelmora-accounts", {"--help"}, true},
      {"service/pelmora-price-sync", {"--help"}, true},
      {"tools/pelmora_tokenizer_tables", {"--help"}, true},
  };
  return cases;
}

// The options of a help's "options:" section that have no text of their
// own, as their lines: each must say what it does (and, where it has one,
// its default).
std::vector<std::string> bare_options(const std::string& help) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < help.size();) {
    const std::size_t end = std::min(help.find('\n', at), help.size());
    lines.push_back(help.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> bare;
  bool in_options = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line == "options:") {
      in_options = true;
      continue;
    }
    if (line.empty()) in_options = false;
    if (!in_options || line.rfind("  -", 0) != 0) continue;
    const std::size_t gap = line.find("  ", 2);
    const bool text_beside = gap != std::string::npos && line.find_first_not_of(' ', gap) != std::string::npos;
    const bool text_below = i + 1 < lines.size() && lines[i + 1].rfind(std::string(24, ' '), 0) == 0 &&
                            lines[i + 1].find_first_not_of(' ') != std::string::npos;
    if (!text_beside && !text_below) bare.push_back(line);
  }
  return bare;
}

std::string shown(const HelpCase& c) {
  std::string text = c.executable;
  for (const std::string& word : c.words) text += " " + word;
  return text;
}

TEST(Help, EveryExecutableAndCommandAnswersHelp) {
  const test_support::ScratchDir home;
  const test_support::ScopedEnv scoped_home("HOME", home.path().string());
  // Nothing may be read from a database named by the environment.
  const test_support::ScopedEnv no_database("PELMORA_DATABASE_URL", std::nullopt);
  for (const HelpCase& c : help_cases()) {
    std::vector<std::string> argv = {test_support::built_executable(c.executable)};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const test_support::ProcessResult r = test_support::run_process(argv, std::string());
    EXPECT_EQ(r.status, 0) << shown(c) << "\n" << r.err;
    EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << shown(c) << "\n" << r.out;
    EXPECT_EQ(r.err, "") << shown(c);
    if (c.example) {
      EXPECT_NE(r.out.find("\nexample:\n  "), std::string::npos) << shown(c) << "\n" << r.out;
    }
    EXPECT_EQ(bare_options(r.out), std::vector<std::string>()) << shown(c) << "\n" << r.out;
    // The operator command's own commands each show an example of that
    // command, its word included.
    if (c.executable == "service/pelmora" && c.words.size() > 1) {
      const std::size_t example = r.out.find("\nexample:\n  ");
      ASSERT_NE(example, std::string::npos) << shown(c);
      const std::string line = r.out.substr(example + 12, r.out.find('\n', example + 12) - example - 12);
      EXPECT_NE(line.find(" " + c.words.front()), std::string::npos) << shown(c) << "\n" << line;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "a --help wrote into HOME";
}

TEST(Help, AnUnknownOptionIsAUsageError) {
  const test_support::ScratchDir home;
  const test_support::ScopedEnv scoped_home("HOME", home.path().string());
  // Each with what it needs besides, so that the unknown option is the one
  // error.
  const std::vector<std::vector<std::string>> commands = {
      {"service/pelmora", "doctor"}, {"service/pelmora-proxy"}, {"service/pelmora-mcp"},
      {"service/pelmora-jobs"},      {"service/pelmora-relay"}, {"service/pelmora-setup", "preview"},
      {"service/pelmora-accounts"},  {"bin/pelmora", "mcp"},      {"bin/pelmora-tray"}};
  for (const std::vector<std::string>& words : commands) {
    std::vector<std::string> argv = words;
    const std::string executable = argv.front();
    argv.front() = test_support::built_executable(executable);
    argv.push_back("--no-such-option");
    const test_support::ProcessResult r = test_support::run_process(argv, std::string());
    EXPECT_EQ(r.status, 2) << executable;
    EXPECT_EQ(r.out, "") << executable;
    EXPECT_EQ(r.err.rfind("usage: ", 0), 0u) << executable << "\n" << r.err;
    EXPECT_NE(r.err.find("--no-such-option"), std::string::npos) << executable << "\n" << r.err;
    EXPECT_NE(r.err.find("[-h]"), std::string::npos) << executable << "\n" << r.err;
  }
}

}  // namespace
