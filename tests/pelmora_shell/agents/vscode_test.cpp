/*
 * Runs the editor adapter against settings files in a scratch folder and checks the one key it
 * manages, claudeCode.claudeProcessWrapper. The fixture points the adapter at that folder through
 * an environment variable, so it has to exist before any adapter call. Tests then lay out editor
 * folders, connect with a wrapper path, sometimes edit the file as a user would, and disconnect.
 * They compare the file's exact text, the returned summary and the saved record, since a settings
 * file left for the user to edit is listed under "manual" instead of being written.
 */
#include "pelmora_shell/agents/vscode.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/agents/fixture.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::agents::vscode {
namespace {

namespace fs = std::filesystem;
using testing::Machine;
using test_support::read_file;
using test_support::write_file;

// The Machine base is built before `root`, which is derived from it, and both are ready when the
// constructor body sets the variable.
struct EditorMachine : Machine {
  fs::path root = *this / "appdata";
  EditorMachine() { set("PELMORA_EDITOR_APPDATA", root.string()); }
  fs::path settings(std::string_view folder) { return root / folder / "User" / "settings.json"; }
  // Without a text, the editor has its User folder but no settings.json. Existing folders are
  // accepted, so a test can add editors between connects.
  void editor(std::string_view folder, const std::optional<std::string>& text = std::nullopt) {
    fs::create_directories(root / folder / "User");
    if (text) write_file(settings(folder), *text);
  }
};

TEST(AgentsVscode, WritesPlainJsonAndLeavesCommentedFilesToTheUser) {
  EditorMachine m;
  m.editor("Code");
  // Only the outer "Code" folder remains, so connect has to make the User folder as well as the
  // file.
  fs::remove_all(m.root / "Code" / "User");
  // Plain JSON has no comments, so rewriting this file would lose the user's; it is reported as
  // manual and keeps its bytes.
  m.editor("Cursor", "// mine\n{}");
  const Json summary = adapter().connect_with("/opt/pelmora");
  EXPECT_EQ(summary.at("editors"), Json::array({"VS Code"}));
  EXPECT_EQ(summary.at("config"), Json("VS Code"));
  EXPECT_EQ(summary.at("manual"), Json::array({"Cursor: add  \"claudeCode.claudeProcessWrapper\": \"/opt/pelmora\"  to " +
                                               m.settings("Cursor").string()}));
  EXPECT_EQ(read_file(m.settings("Code")), "{\n  \"claudeCode.claudeProcessWrapper\": \"/opt/pelmora\"\n}\n");
  const Json status = adapter().status();
  EXPECT_EQ(status.at("url"), Json("each Claude Code session"));
  EXPECT_EQ(status.at("config"), Json("VS Code"));
  EXPECT_TRUE(adapter().disconnect().at("changed").as_bool());
  // Connect created this file, so undoing it means removing it, not leaving an empty object.
  EXPECT_FALSE(fs::exists(m.settings("Code")));
  EXPECT_EQ(read_file(m.settings("Cursor")), "// mine\n{}");
  EXPECT_TRUE(adapter().status().find("note"));
}

TEST(AgentsVscode, UserWrappersAreNotTakenOver) {
  EditorMachine m;
  m.editor("Code", "{\"claudeCode.claudeProcessWrapper\": \"/usr/bin/claude-wrapper\", \"n\": 1.0}");
  const Json summary = adapter().connect_with("/opt/pelmora");
  EXPECT_EQ(summary.at("editors"), Json::array());
  EXPECT_EQ(summary.at("manual").size(), 1u);
  EXPECT_FALSE(load_state("vscode"));

  // A wrapper written by an earlier connect from elsewhere is ours.
  m.editor("Windsurf", "{\"a\": 1e5}");
  // Code still holds the user's wrapper and is passed over both times. In Windsurf the second
  // connect replaces the first one's path, and 1e5 keeps its spelling.
  adapter().connect_with("/old/pelmora");
  adapter().connect_with("/new/pelmora");
  EXPECT_EQ(read_file(m.settings("Windsurf")),
            "{\n  \"a\": 1e5,\n  \"claudeCode.claudeProcessWrapper\": \"/new/pelmora\"\n}\n");
  // The user adds a setting: disconnect removes only the wrapper.
  write_file(m.settings("Windsurf"), "{\"a\": 1e5, \"claudeCode.claudeProcessWrapper\": \"/new/pelmora\", \"b\": 2}");
  EXPECT_TRUE(adapter().disconnect().at("changed").as_bool());
  // The file changed after connect, so the wrapper is taken out of the current text and the rest
  // is printed again, one member per line.
  EXPECT_EQ(read_file(m.settings("Windsurf")), "{\n  \"a\": 1e5,\n  \"b\": 2\n}\n");
}

TEST(AgentsVscode, PriorValuesAndChangedWrappers) {
  EditorMachine m;
  // The key is present before connect, so disconnect must put its earlier value back, even though
  // the user has added "x" meanwhile.
  m.editor("VSCodium", "{\"claudeCode.claudeProcessWrapper\": \"\"}");
  adapter().connect_with("/opt/pelmora");
  write_file(m.settings("VSCodium"), "{\"claudeCode.claudeProcessWrapper\": \"/opt/pelmora\", \"x\": 1}");
  adapter().disconnect();
  EXPECT_EQ(read_file(m.settings("VSCodium")), "{\n  \"claudeCode.claudeProcessWrapper\": \"\",\n  \"x\": 1\n}\n");

  adapter().connect_with("/opt/pelmora");
  write_file(m.settings("VSCodium"), "{\"claudeCode.claudeProcessWrapper\": \"/elsewhere/tool\"}");
  // The user has since chosen another wrapper. Disconnect leaves the file byte for byte and
  // reports no change, yet still drops its record.
  EXPECT_FALSE(adapter().disconnect().at("changed").as_bool());
  EXPECT_EQ(read_file(m.settings("VSCodium")), "{\"claudeCode.claudeProcessWrapper\": \"/elsewhere/tool\"}");
  EXPECT_FALSE(load_state("vscode"));
}

// Letter case, a suffix such as "-beta" and a trailing slash do not stop a match, and a number or
// null gives false instead of an error.
TEST(AgentsVscode, RoutedTestAndRoots) {
  const struct {
    Json value;
    bool routed;
  } cases[] = {{"/a/b/pelmora", true},  {"/x/PELMORA", true}, {"pelmora-beta", true}, {"/a/pelmora/", true},
               {"/a/claude-wrapper", false}, {"", false},       {1, false},             {nullptr, false}};
  for (const auto& c : cases) EXPECT_EQ(routed_value(c.value), c.routed) << brindlecoast::core::dumps(c.value);
  // The plain fixture leaves the editor variable alone, so the default root under the home folder
  // can be seen first.
  Machine m;
  EXPECT_EQ(app_data(), m / "h" / ".config");
  m.set("XDG_CONFIG_HOME", (m / "x").string());
  m.set("PELMORA_EDITOR_APPDATA", "");
  EXPECT_EQ(app_data(), m / "x");
  // No editor folder exists under the new root, so connect has nothing to write: it returns a null
  // config and saves no record.
  EXPECT_FALSE(adapter().detect());
  EXPECT_EQ(adapter().connect_with("p").at("config"), Json(nullptr));
  EXPECT_FALSE(load_state("vscode"));
}

}  // namespace
}  // namespace pelmora_shell::agents::vscode

namespace pelmora_shell::agents::vscode {
namespace {

// As root, permissions block nothing: unreadable settings are bytes that are
// not UTF-8, a folder or a FIFO in the file's place.
TEST(AgentsVscode, UnreadableSettingsFiles) {
  EditorMachine m;
  // A lone E9 byte followed by a quote is not valid UTF-8.
  m.editor("Code", "{\"a\": \"caf\xE9\"}");
  const Json summary = adapter().connect_with("/opt/pelmora");
  EXPECT_EQ(summary.at("manual").size(), 1u);  // not text: the line to add by hand
  EXPECT_EQ(read_file(m.settings("Code")), "{\"a\": \"caf\xE9\"}");
  EXPECT_FALSE(load_state("vscode"));
  // A folder or a FIFO is no settings file at all: the command ends with
  // that error, and nothing is recorded.
  m.editor("Cursor");
  fs::create_directories(m.settings("Cursor"));
  EXPECT_THROW(adapter().connect_with("/opt/pelmora"), brindlecoast::core::IoFailure);
  fs::remove(m.settings("Cursor"));
  // The folder had to go first, as mkfifo fails on an existing path. Opening a FIFO to read
  // normally waits for a writer, and there is none here, so a plain open would hang the test where
  // an error is expected.
  ASSERT_EQ(::mkfifo(m.settings("Cursor").c_str(), 0600), 0);
  EXPECT_THROW(adapter().connect_with("/opt/pelmora"), brindlecoast::core::IoFailure);
  EXPECT_FALSE(adapter().status().at("connected").as_bool());
}

}  // namespace
}  // namespace pelmora_shell::agents::vscode
