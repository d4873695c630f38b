/*
 * Checks what the supervisor leaves on disk and how it finds its own executable. Each test works
 * in a ScratchDir of its own, and the tests whose results depend on environment variables pin them
 * with ScopedEnv first. Files are prepared before the call under test, then contents and
 * permission bits are compared with exact values. The umask and the working folder belong to the
 * whole process, so the tests that change them put them back before their first expectation.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::supervisor {
namespace {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using test_support::write_file;

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. When stat fails
// the test is marked failed and the result is 0, because info starts zeroed.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Every variable that changes proxy.json, unset for the test's duration.
struct CleanEnv {
  ScopedEnv a{"PELMORA_ANTHROPIC_URL", std::nullopt};
  ScopedEnv o{"PELMORA_OPENAI_URL", std::nullopt};
  ScopedEnv c{"PELMORA_CODEX_URL", std::nullopt};
  ScopedEnv g{"PELMORA_GEMINI_URL", std::nullopt};
  ScopedEnv b{"PELMORA_OPTIMIZER_BUDGET_MS", std::nullopt};
};

TEST(ProxyConfigTest, DocumentIsExactAndPrivate) {
  const CleanEnv clean;
  const ScratchDir dir;
  // The blanks and the newline must be trimmed: the document below has to carry exactly "k3y".
  // Mode 0640 differs from the 0600 of a new secret, so the later check can tell a kept mode from
  // a reset one.
  write_file(dir / "local.secret", "  k3y\n");
  ::chmod((dir / "local.secret").c_str(), 0640);
  auto supervisor = Supervisor::create({.home = dir.path()});
  const std::filesystem::path path = supervisor->write_config();
  EXPECT_EQ(path, dir / "proxy.json");
  // The whole text is compared, so key order, the two-space indent and the missing final newline
  // all count. With the budget variable unset, 250 is the default.
  EXPECT_EQ(read_file(path), "{\n"
                             "  \"database_url\": \"sqlite:///" + (dir / "local.sqlite").string() + "\",\n"
                             "  \"encryption_key\": \"k3y\",\n"
                             "  \"durable_state_enabled\": true,\n"
                             "  \"optimize\": true,\n"
                             "  \"optimizer_workers\": 0,\n"
                             "  \"mcp_enabled\": true,\n"
                             "  \"optimizer_budget_ms\": 250\n"
                             "}");
  EXPECT_EQ(mode_of(path), 0600u);
  // An existing secret keeps its mode.
  EXPECT_EQ(mode_of(dir / "local.secret"), 0640u);
  // Nothing is left under a temporary name.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  // Directory iteration has no specified order, hence the sort. The exact list also shows that
  // writing the configuration creates no local.sqlite.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"local.secret", "proxy.json"}));
}

TEST(ProxyConfigTest, BudgetAndProviderOverrides) {
  const CleanEnv clean;
  const ScratchDir dir;
  auto supervisor = Supervisor::create({.home = dir.path()});
  // Text that is not purely digits falls back to 250. "000" becoming "0" shows that leading zeros
  // are dropped, and the 30-digit value must survive digit for digit although it fits no 64-bit
  // integer.
  const struct {
    std::optional<std::string> value;
    std::string written;
  } budgets[] = {
      {std::nullopt, "250"}, {"", "250"},       {"1.5", "250"},   {"-3", "250"},   {" 300", "250"},
      {"0250", "250"},       {"1500", "1500"},  {"0", "0"},       {"000", "0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const auto& c : budgets) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Ends with each pass of the loop. One supervisor serves all cases, so they pass only if
    // config_text reads the variable on every call and not once at creation.
    const ScopedEnv budget("PELMORA_OPTIMIZER_BUDGET_MS", c.value);
    const std::string text = supervisor->config_text();
    // The newline and brace in the searched text anchor the number at the end of the document: a
    // written 2500 would not match "250\n}".
    EXPECT_NE(text.find("\"optimizer_budget_ms\": " + c.written + "\n}"), std::string::npos) << text;
  }
  const ScopedEnv gemini("PELMORA_GEMINI_URL", std::string("gem ini"));
  const ScopedEnv codex("PELMORA_CODEX_URL", std::string(""));
  const ScopedEnv anthropic("PELMORA_ANTHROPIC_URL", std::string("http://127.0.0.1:9/"));
  const brindlecoast::core::Json document = brindlecoast::core::loads(supervisor->config_text());
  std::vector<std::string> keys;
  for (const auto& [name, value] : document.as_object()) keys.push_back(name);
  // Provider addresses sit between mcp_enabled and the budget. The empty codex variable and the
  // unset openai one give no key at all, while the blank inside the gemini value is kept as it is.
  EXPECT_EQ(keys, (std::vector<std::string>{"database_url", "encryption_key", "durable_state_enabled", "optimize",
                                            "optimizer_workers", "mcp_enabled", "anthropic_url", "gemini_url",
                                            "optimizer_budget_ms"}));
  EXPECT_EQ(document.as_object().at("gemini_url").as_string(), "gem ini");
  EXPECT_EQ(document.as_object().at("anthropic_url").as_string(), "http://127.0.0.1:9/");
}

TEST(ProxyConfigTest, NonAsciiFolderIsEscapedAndReadsBack) {
  const CleanEnv clean;
  const ScratchDir dir;
  const std::filesystem::path home = dir / "d\xc3\xa9j\xc3\xa0";
  std::filesystem::create_directory(home);
  auto supervisor = Supervisor::create({.home = home});
  const std::string text = read_file(supervisor->write_config());
  // The loop variable is unsigned because plain char may be signed; a byte such as 0xc3 would then
  // be negative and pass the comparison.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_NE(text.find("d\\u00e9j\\u00e0"), std::string::npos);
  EXPECT_EQ(brindlecoast::core::loads(text).as_object().at("database_url").as_string(),
            "sqlite:///" + (home / "local.sqlite").string());
}

TEST(SecretTest, MadeOncePrivateAndWhole) {
  const ScratchDir dir;
  // With an empty umask nothing is masked off for the code under test, so mode 0600 has to come
  // from secret itself.
  const mode_t old = ::umask(0);
  const std::string key = secret(dir / "local.secret", new_secret);
  ::umask(old);
  // Consistent with 32 bytes in URL-safe base64: eleven groups of four characters, the last one
  // padded with a single '='.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  EXPECT_EQ(key.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(read_file(dir / "local.secret"), key);
  EXPECT_EQ(mode_of(dir / "local.secret"), 0600u);
  // The stored key wins over the generator, so "other" must neither be returned nor written.
  EXPECT_EQ(secret(dir / "local.secret", [] { return std::string("other"); }), key);
}

TEST(SecretConcurrentTest, ParallelFirstStartsAgreeOnOneSecret) {
  for (int round = 0; round < 5; ++round) {
    const ScratchDir dir;
    // Sized before the threads start, so each one writes its own element and no lock is needed.
    // The index is captured by value because the loop goes on changing it.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { seen[i] = secret(dir / "local.secret", new_secret); });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0], read_file(dir / "local.secret"));
    // A thread that read the file half written would show up here or in the set above as a shorter
    // key.
    EXPECT_EQ(seen[0].size(), 44u);
  }
}

TEST(StateFolderTest, DefaultFolderAndNewFoldersArePrivateOnly) {
  const ScratchDir dir;
  const ScopedEnv home("HOME", dir.path().string());
  const ScopedEnv key("PELMORA_KEY_FILE", std::nullopt);
  {
    // The default folder is reset to 0700 every time.
    const ScopedEnv state("PELMORA_HOME", std::string(""));
    // Made with wider permissions first, so that 0700 can only result from config_dir resetting
    // it. An empty PELMORA_HOME selects this default just as an unset one would.
    std::filesystem::create_directory(dir / ".pelmora");
    ::chmod((dir / ".pelmora").c_str(), 0755);
    EXPECT_EQ(config_dir(), dir / ".pelmora");
    EXPECT_EQ(mode_of(dir / ".pelmora"), 0700u);
  }
  {
    // A folder the user named keeps its mode; folders made here are 0700.
    std::filesystem::create_directory(dir / "mine");
    ::chmod((dir / "mine").c_str(), 0755);
    const ScopedEnv state("PELMORA_HOME", (dir / "mine").string());
    EXPECT_EQ(config_dir(), dir / "mine");
    EXPECT_EQ(mode_of(dir / "mine"), 0755u);
    const ScopedEnv deeper("PELMORA_HOME", (dir / "new" / "state").string());
    EXPECT_EQ(config_dir(), dir / "new" / "state");
    EXPECT_EQ(mode_of(dir / "new"), 0700u);
    EXPECT_EQ(mode_of(dir / "new" / "state"), 0700u);
  }
}

TEST(LogRotationTest, RotatesOnlyPastTheLimit) {
  const ScratchDir dir;
  const std::filesystem::path log = dir / "proxy.log";
  // Ten bytes at a limit of 10 stay in place; eleven move to proxy.log.1 and replace the "old"
  // text there.
  write_file(log, std::string(10, 'a'));
  rotate_log(log, 10);
  EXPECT_TRUE(std::filesystem::exists(log));
  write_file(dir / "proxy.log.1", "old");
  write_file(log, std::string(11, 'b'));
  rotate_log(log, 10);
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(read_file(dir / "proxy.log.1"), std::string(11, 'b'));
  rotate_log(dir / "missing.log", 0);  // no error
}

TEST(ExecutableTest, FirstArgumentCountsOnlyWithASlash) {
  const ScratchDir dir;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  write_file(dir / "pelmora", "#!/bin/sh\n");
  ::chmod((dir / "pelmora").c_str(), 0755);
  std::filesystem::create_symlink(dir / "pelmora", dir / "link");
  const std::filesystem::path cwd = std::filesystem::current_path();
  // A relative argument is resolved against the working folder, so both calls happen in here and
  // their results are checked after the return.
  std::filesystem::current_path(dir.path());
  const std::filesystem::path bare = app_binary_for("pelmora");
  const std::filesystem::path relative = app_binary_for("./link");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(bare, self);  // never the file in the working folder
  EXPECT_EQ(relative, std::filesystem::canonical(dir / "pelmora"));
  EXPECT_EQ(app_binary_for(""), self);
  EXPECT_EQ(app_binary_for((dir / "missing/pelmora").string()), self);
  EXPECT_EQ(app_binary_for(dir.path().string() + "/"), self);  // a folder is no executable
  EXPECT_EQ(app_binary(), self);
  EXPECT_TRUE(bundled());
}

}  // namespace
}  // namespace pelmora_shell::supervisor
