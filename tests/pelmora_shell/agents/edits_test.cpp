#include "pelmora_shell/agents/edits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/errors.hpp"
#include "pelmora_shell/agents/fixture.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::agents {
namespace {

namespace fs = std::filesystem;
using testing::Machine;
using testing::mode_of;
using test_support::read_file;
using test_support::write_file;

const std::string B = std::string(MARK_BEGIN);
const std::string E = std::string(MARK_END);

TEST(AgentsManagedBlock, StripAndAppendCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string stripped;
  };
  const Case cases[] = {
      {"no markers", "a = 1\nb = 2", "a = 1\nb = 2"},
      {"two blocks", "a\n" + B + "\nx\n" + E + "\nb\n" + B + "\ny\n" + E + "\n", "a\nb\n"},
      {"end marker alone stays", "a\n" + E + "\nb\n", "a\n" + E + "\nb\n"},
      {"unterminated block runs to the end", "a\n" + B + "\nx\ny\n", "a\n"},
      {"second begin inside a block goes with it", B + "\n" + B + "\nx\n" + E + "\nz\n", "z\n"},
      {"indented and CR LF markers", "a\n  " + B + "\r\nx\r\n\t" + E + "  \r\nb\n", "a\nb\n"},
      {"NBSP around a marker is white space", "a\n\xC2\xA0" + B + "\xC2\xA0\nx\n" + E + "\nb\n", "a\nb\n"},
      {"other case or inner spacing is no marker", "# >>> Pelmora managed >>>\n#  >>> pelmora managed >>>\n",
       "# >>> Pelmora managed >>>\n#  >>> pelmora managed >>>\n"},
      {"a block ended by a form feed line", "a\n" + B + "\x0c" + "x\n" + E + "\nb", "a\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_managed_block(c.text), c.stripped);
  }
  EXPECT_EQ(append_managed_block("", {"k: v"}), B + "\nk: v\n" + E + "\n");
  EXPECT_EQ(append_managed_block("a: 1", {}), "a: 1\n" + B + "\n" + E + "\n");
  for (const std::string text : {"", "a\n", "a"}) {
    EXPECT_EQ(strip_managed_block(append_managed_block(text, {"x"})), text.empty() || text.back() == '\n' ? text : text + "\n");
  }
}

TEST(AgentsConfigFiles, WriteKeepsBytesInBackupAndModes) {
  Machine m;
  const fs::path path = m / "conf" / "deep" / "config.toml";
  EXPECT_EQ(read_config(path), std::nullopt);
  EXPECT_EQ(write_config(path, "new\n"), std::nullopt);
  EXPECT_EQ(read_file(path), "new\n");

  write_file(path, "a\r\nb\rc\x0b" "d\xE2\x80\xA8" "e");
  ::chmod(path.c_str(), 0640);
  EXPECT_EQ(*read_config(path), "a\nb\nc\x0b" "d\xE2\x80\xA8" "e");
  const auto backup = write_config(path, "second\n");
  ASSERT_TRUE(backup);
  EXPECT_NE(backup->find("config.toml.pelmora-backup-"), std::string::npos);
  EXPECT_EQ(read_file(*backup), "a\r\nb\rc\x0b" "d\xE2\x80\xA8" "e");  // bytes, untranslated
  EXPECT_EQ(mode_of(*backup), 0600u);  // private, whatever the file's mode
  EXPECT_EQ(mode_of(path), 0640u);
  // Writes within one second each leave a backup of their own; a secret
  // write takes group and other bits away.
  const auto again = write_config(path, "key = \"x\"\n", true);
  const auto third = write_config(path, "third\n", true);
  ASSERT_TRUE(again && third);
  EXPECT_NE(*again, *backup);
  EXPECT_NE(*third, *again);
  EXPECT_EQ(read_file(*backup), "a\r\nb\rc\x0b" "d\xE2\x80\xA8" "e");
  EXPECT_EQ(read_file(*again), "second\n");
  EXPECT_EQ(read_file(*third), "key = \"x\"\n");
  EXPECT_EQ(mode_of(*third), 0600u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(path.parent_path() / ".config.toml.pelmora-tmp"));

  const fs::path created = m / "fresh.toml";
  write_config(created, "k\n", true);
  EXPECT_EQ(mode_of(created), 0600u);
}

TEST(AgentsConfigFiles, SymbolicLinkIsReplacedAndItsTargetKept) {
  Machine m;
  write_file(m / "target", "old\n");
  fs::create_symlink(m / "target", m / "link");
  const auto backup = write_config(m / "link", "new\n");
  ASSERT_TRUE(backup);
  EXPECT_FALSE(fs::is_symlink(m / "link"));
  EXPECT_EQ(read_file(m / "link"), "new\n");
  EXPECT_EQ(read_file(m / "target"), "old\n");
  EXPECT_EQ(read_file(*backup), "old\n");
}

TEST(AgentsConfigFiles, UnreadableFilesAreErrorsAndNeverWritten) {
  Machine m;
  fs::create_directories(m / "folder");
  ASSERT_EQ(::mkfifo((m / "fifo").c_str(), 0600), 0);
  write_file(m / "latin1", "caf\xE9\n");
  EXPECT_THROW(read_config(m / "folder"), brindlecoast::core::IoFailure);
  EXPECT_THROW(read_config(m / "fifo"), brindlecoast::core::IoFailure);  // opened without waiting for a writer
  EXPECT_THROW(read_config(m / "latin1"), brindlecoast::core::DecodeError);
  EXPECT_THROW(backup_config(m / "fifo"), brindlecoast::core::IoFailure);
}

TEST(AgentsConfigFiles, RestoreWritesTheOriginalOrRemovesTheFile) {
  Machine m;
  const fs::path path = m / "c.yml";
  EXPECT_EQ(restore_config(path, nullptr), std::nullopt);
  write_file(path, "connected\n");
  const auto backup = restore_config(path, nullptr);
  ASSERT_TRUE(backup);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(*backup), "connected\n");
  write_file(path, "connected\n");
  restore_config(path, "before\n");
  EXPECT_EQ(read_file(path), "before\n");
}

TEST(AgentsSidecarRecords, PrivateAndTolerantOfDamage) {
  Machine m;
  EXPECT_EQ(load_state("codex"), std::nullopt);
  save_state("codex", Json::object({{"agent", "codex"}, {"original", "caf\xC3\xA9"}, {"n", brindlecoast::core::JsonNumber{"1e5"}}}));
  const fs::path path = m / "s" / "codex.json";
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), "{\n  \"agent\": \"codex\",\n  \"original\": \"caf\\u00e9\",\n  \"n\": 1e5\n}\n");
  ASSERT_TRUE(load_state("codex"));
  EXPECT_EQ(load_state("codex")->at("original").as_string(), "caf\xC3\xA9");
  for (const char* damaged : {"[1]", "{\"agent\": ", "", "\xFF"}) {
    write_file(path, damaged);
    EXPECT_EQ(load_state("codex"), std::nullopt) << damaged;
  }
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(load_state("codex"), std::nullopt);
  fs::remove(path);
  clear_state("codex");  // missing: no error
  // A stale temporary file or a link planted at its name is replaced, never
  // written through.
  write_file(m / "elsewhere", "keep");
  fs::create_symlink(m / "elsewhere", m / "s" / ".codex.json.pelmora-tmp");
  save_state("codex", Json::object({{"agent", "codex"}}));
  EXPECT_EQ(read_file(m / "elsewhere"), "keep");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(AgentsSidecarRecords, StateFolderFollowsTheEnvironment) {
  Machine m;
  m.set("PELMORA_AGENT_STATE_DIR", std::nullopt);
  EXPECT_EQ(state_path("aider"), m / "h" / ".pelmora" / "agents" / "aider.json");
  m.set("PELMORA_AGENT_STATE_DIR", "rel/state");
  EXPECT_EQ(state_path("aider"), fs::path("rel/state/aider.json"));
}

TEST(AgentsBinaries, FoundAsAShellFindsThem) {
  Machine m;
  write_file(m / "bin" / "aider", "#!/bin/sh\n");
  EXPECT_FALSE(has_binary("aider"));  // not executable
  ::chmod((m / "bin" / "aider").c_str(), 0755);
  fs::create_directories(m / "bin" / "codex");  // a folder is no command
  m.set("PATH", "/nonexistent::" + (m / "bin").string() + "/");
  EXPECT_TRUE(has_binary("aider"));
  EXPECT_EQ(*find_binary("aider"), (m / "bin" / "aider").string());
  EXPECT_FALSE(has_binary("codex"));
}

TEST(AgentsOriginalSnapshot, FirstConnectWins) {
  EXPECT_EQ(original_for(std::nullopt, "now"), Json("now"));
  EXPECT_EQ(original_for(std::nullopt, std::nullopt), Json(nullptr));
  EXPECT_EQ(original_for(Json::object({{"original", nullptr}}), "now"), Json(nullptr));
  EXPECT_EQ(original_for(Json::object({{"original", "first"}}), "now"), Json("first"));
  EXPECT_EQ(original_for(Json::object({{"agent", "x"}}), "now"), Json("now"));
}

}  // namespace
}  // namespace pelmora_shell::agents
