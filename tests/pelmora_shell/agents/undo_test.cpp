// Connect then disconnect gives every file back as it was, for every adapter
// that edits one: with the configured path changed in between, with a file
// that existed and one that connect created, and with the texts users write
// (comments, multi-line strings, no final line break). Nothing else under the
// home folder changes but the backups, which are private and hold no key.

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/agents/aider.hpp"
#include "pelmora_shell/agents/claude.hpp"
#include "pelmora_shell/agents/codex.hpp"
#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/agents/fixture.hpp"
#include "pelmora_shell/agents/gemini.hpp"
#include "pelmora_shell/agents/opencode.hpp"
#include "pelmora_shell/agents/vscode.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::agents {
namespace {

namespace fs = std::filesystem;
namespace core = brindlecoast::core;
using test_support::read_file;
using test_support::write_file;
using testing::Machine;
using testing::mode_of;

constexpr std::string_view KEY = "sk-test-key-0123";

// The files under `root`, by path, with their bytes: lock files, backups and
// the sidecar folder left out.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name.substr(name.size() - 5) == ".lock") continue;
    if (name.find(".pelmora-backup-") != std::string::npos) continue;
    found[entry.path().string()] = read_file(entry.path());
  }
  return found;
}

std::vector<fs::path> backups_under(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().find(".pelmora-backup-") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

// An adapter that edits one file, pointed at it by one variable: the file
// itself, or (for the editors) the settings root above the editor folders.
struct Subject {
  std::string name;
  const Adapter* adapter;
  const char* variable;
  std::string file_name;  // under the place; the editors': "Code/User/settings.json"
  bool root_variable;
  std::vector<std::string> befores;  // texts users keep in that file

  fs::path file(const fs::path& place) const { return place / file_name; }
  // Points the adapter at `place`, making the folders a user would have.
  void point(Machine& m, const fs::path& place) const {
    fs::create_directories(root_variable ? place / "Code" : place);
    m.set(variable, (root_variable ? place : file(place)).string());
  }
};

std::vector<Subject> subjects() {
  return {
      {"codex",
       &codex::adapter(),
       "PELMORA_CODEX_CONFIG",
       "config.toml",
       false,
       {"model = \"o3\"\nmodel_provider = \"openai\"  # mine\n[profiles.x]\nmodel_provider = \"y\"\n",
        "# mine\nnotes = \"\"\"\nline1\nmodel_provider = \"fake\"\n\"\"\"\n[t] # c\na = 'x'",
        "xs = [\n  [1], # a bracket first on a line\n]\nlit = '''\n[not.a.table]\n'''\n"
        "  model_provider=\"openai\"\n",
        ""}},
      {"aider",
       &aider::adapter(),
       "PELMORA_AIDER_CONFIG",
       ".aider.conf.yml",
       false,
       {"model: sonnet  # mine\n", "# c\nnotes: |\n  anthropic-api-base: x\nlast: 1", ""}},
      {"opencode",
       &opencode::adapter(),
       "PELMORA_OPENCODE_CONFIG",
       "opencode.json",
       false,
       {"{\n    \"theme\": \"dark\",\n  \"provider\": {\"anthropic\": {\"options\": {\"baseURL\": \"http://mine\"}}}}",
        "{}\n", "{\"provider\": {\"openai\": {}}, \"u\": \"\\u00e9\"}\n"}},
      {"vscode",
       &vscode::adapter(),
       "PELMORA_EDITOR_APPDATA",
       "Code/User/settings.json",
       true,
       {"{\n  \"editor.fontSize\": 14\n}\n", "", "  \n"}},
  };
}

// One way of using connect and disconnect, from a home folder whose two
// places `a` and `c` the scenario fills first (`before` is the user's text).
struct Scenario {
  const char* name;
  bool a_holds_before;  // else `a` holds no file
  bool c_holds_before;
  bool uses_before;  // else one round is enough
  // The steps after the initial state; gives the texts `a` and `c` must hold
  // at the end (nothing: no file).
  std::function<std::pair<std::optional<std::string>, std::optional<std::string>>(
      Machine&, const Subject&, const fs::path&, const fs::path&, const std::string&)>
      run;
};

Json connect_to(const Subject& s, const std::string& url) {
  return s.adapter->connect({url, std::string(KEY), std::string("m-1"),
                             HeaderList{{"x-pelmora-key", std::string(KEY)}, {"x-pelmora-session", "m-1"}}});
}

const std::vector<Scenario>& scenarios() {
  using Texts = std::pair<std::optional<std::string>, std::optional<std::string>>;
  static const std::vector<Scenario> all = {
      {"a file that existed", true, false, true,
       [](Machine& m, const Subject& s, const fs::path& a, const fs::path&, const std::string& before) {
         s.point(m, a);
         connect_to(s, "http://127.0.0.1:8787");
         EXPECT_TRUE(s.adapter->status().at("connected").as_bool());
         EXPECT_TRUE(s.adapter->disconnect().at("changed").as_bool());
         return Texts{before, std::nullopt};
       }},
      {"a file that connect created", false, false, false,
       [](Machine& m, const Subject& s, const fs::path& a, const fs::path&, const std::string&) {
         s.point(m, a);
         connect_to(s, "http://127.0.0.1:8787");
         EXPECT_TRUE(fs::exists(s.file(a)));
         s.adapter->disconnect();
         return Texts{std::nullopt, std::nullopt};
       }},
      {"connected twice", true, false, true,
       [](Machine& m, const Subject& s, const fs::path& a, const fs::path&, const std::string& before) {
         s.point(m, a);
         connect_to(s, "http://127.0.0.1:8787");
         connect_to(s, "http://127.0.0.1:9999");
         s.adapter->disconnect();
         return Texts{before, std::nullopt};
       }},
      // The first connect creates a file; the second edits the user's file
      // elsewhere; disconnect, pointed at that second file, undoes both.
      {"path changed between connects", false, true, true,
       [](Machine& m, const Subject& s, const fs::path& a, const fs::path& c, const std::string& before) {
         s.point(m, a);
         connect_to(s, "http://127.0.0.1:8787");
         s.point(m, c);
         connect_to(s, "http://127.0.0.1:8787");
         EXPECT_TRUE(s.adapter->status().at("connected").as_bool());
         EXPECT_TRUE(s.adapter->disconnect().at("changed").as_bool());
         return Texts{std::nullopt, before};
       }},
      {"path changed before disconnect", false, true, true,
       [](Machine& m, const Subject& s, const fs::path& a, const fs::path& c, const std::string& before) {
         s.point(m, c);
         connect_to(s, "http://127.0.0.1:8787");
         s.point(m, a);
         if (!s.root_variable) EXPECT_FALSE(s.adapter->status().at("connected").as_bool());
         s.adapter->disconnect();
         return Texts{std::nullopt, before};
       }},
      // Connect made the file; the user replaced it with their own; a
      // second connect and a disconnect leave the user's file.
      {"file replaced by the user", false, false, true,
       [](Machine& m, const Subject& s, const fs::path& a, const fs::path&, const std::string& before) {
         s.point(m, a);
         connect_to(s, "http://127.0.0.1:8787");
         fs::remove(s.file(a));
         write_file(s.file(a), before);
         EXPECT_FALSE(s.adapter->status().at("connected").as_bool());
         connect_to(s, "http://127.0.0.1:8787");
         s.adapter->disconnect();
         return Texts{before, std::nullopt};
       }},
  };
  return all;
}

TEST(AgentsUndo, ConnectThenDisconnectGivesEveryFileBack) {
  for (const Subject& subject : subjects()) {
    for (const Scenario& scenario : scenarios()) {
      for (const std::string& before : subject.befores) {
        SCOPED_TRACE(subject.name + ": " + scenario.name + ": " + before);
        Machine m;
        const fs::path home = m / "h";
        const fs::path a = home / "a";
        const fs::path c = home / "c";
        fs::create_directories(subject.root_variable ? a / "Code" : a);
        fs::create_directories(subject.root_variable ? c / "Code" : c);
        for (const auto& [holds, place] :
             {std::pair{scenario.a_holds_before, a}, std::pair{scenario.c_holds_before, c}}) {
          if (!holds) continue;
          fs::create_directories(subject.file(place).parent_path());
          write_file(subject.file(place), before);
        }
        std::map<std::string, std::string> expected = files_under(home);

        const auto [a_after, c_after] = scenario.run(m, subject, a, c, before);

        expected.erase(subject.file(a).string());
        expected.erase(subject.file(c).string());
        if (a_after) expected[subject.file(a).string()] = *a_after;
        if (c_after) expected[subject.file(c).string()] = *c_after;
        EXPECT_EQ(files_under(home), expected);
        EXPECT_FALSE(load_state(subject.adapter->name()));
        for (const fs::path& backup : backups_under(home)) {
          EXPECT_EQ(mode_of(backup), 0600u) << backup;
          EXPECT_EQ(read_file(backup).find(KEY), std::string::npos) << backup << ": " << read_file(backup);
        }
        if (!scenario.uses_before) break;
      }
    }
  }
}

// What an older build left: one record for the last file connected, whose
// `original` may be another file's.
void make_legacy(std::string_view name, const Json& original) {
  Json record = *load_state(name);
  record.as_object().erase("files");
  record.as_object().set("original", original);
  save_state(name, record);
}

TEST(AgentsUndo, OlderRecordsNeverLoseAFile) {
  struct Case {
    const char* name;
    std::function<Json(const std::string& before)> original;  // the record's `original`
  };
  const Case cases[] = {
      // The first connect of the old build created another file; it then
      // connected this one and kept the null.
      {"null taken from another file", [](const std::string&) { return Json(nullptr); }},
      {"text taken from another file", [](const std::string&) { return Json("other = 1\n"); }},
      {"this file's own original", [](const std::string& before) { return Json(before); }},
  };
  for (const Subject& subject : subjects()) {
    if (subject.root_variable) continue;  // the editors' record was always kept per file
    const std::string& before = subject.befores.front();
    for (const Case& c : cases) {
      for (const bool edited : {false, true}) {
        SCOPED_TRACE(subject.name + ": " + c.name + (edited ? ", edited since" : ""));
        Machine m;
        const fs::path place = m / "h" / "c";
        subject.point(m, place);
        write_file(subject.file(place), before);
        connect_to(subject, "http://127.0.0.1:8787");
        make_legacy(subject.adapter->name(), c.original(before));
        if (edited && subject.name != "opencode") {
          write_file(subject.file(place), read_file(subject.file(place)) + "\n");
        }
        subject.adapter->disconnect();
        ASSERT_TRUE(fs::exists(subject.file(place)));
        const std::string after = read_file(subject.file(place));
        if (subject.name == "opencode") {
          EXPECT_EQ(core::settings_loads(after), core::settings_loads(before)) << after;
          if (c.original(before).is_string() && c.original(before).as_string() == before) EXPECT_EQ(after, before);
        } else {
          EXPECT_EQ(after, before + (edited ? "\n" : ""));
        }
        EXPECT_FALSE(load_state(subject.adapter->name()));
      }
    }
  }
}

TEST(AgentsUndo, AdaptersThatRefuseTouchNothing) {
  Machine m;
  const fs::path settings = m / "h" / ".claude" / "settings.json";
  write_file(settings, "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://mine.example\"}}\n");
  m.set("PELMORA_CLAUDE_SETTINGS", settings.string());
  m.set("PELMORA_CLAUDE_CONFIG", (m / "h" / ".claude.json").string());
  const std::map<std::string, std::string> before = files_under(m / "h");
  for (const Adapter* adapter : {static_cast<const Adapter*>(&claude::adapter()),
                                 static_cast<const Adapter*>(&gemini::adapter())}) {
    SCOPED_TRACE(std::string(adapter->name()));
    EXPECT_THROW(adapter->connect({"http://127.0.0.1:8787", std::nullopt, std::nullopt, std::nullopt}), Refusal);
    std::ostringstream out;
    EXPECT_FALSE(adapter->disconnect_to(out).at("changed").as_bool());
    EXPECT_EQ(files_under(m / "h"), before);
    EXPECT_TRUE(backups_under(m / "h").empty());
  }
}

}  // namespace
}  // namespace pelmora_shell::agents
