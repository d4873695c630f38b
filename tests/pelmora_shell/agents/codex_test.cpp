#include "pelmora_shell/agents/codex.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <sys/stat.h>

#include <string>

#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/agents/fixture.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::agents::codex {
namespace {

namespace fs = std::filesystem;
using testing::Machine;
using testing::mode_of;
using test_support::read_file;
using test_support::write_file;

const std::string MANAGED = "model_provider = \"pelmora\" # managed by pelmora";

struct CodexMachine : testing::ConfigMachine {
  CodexMachine() : ConfigMachine(adapter(), "PELMORA_CODEX_CONFIG", "codex/config.toml") {}
};

TEST(AgentsCodex, ReplacesTheRootSelectorAndUndoesItExactly) {
  CodexMachine m;
  const std::string before =
      "model = \"o3\"\nmodel_provider = \"openai\"  # mine\n[profiles.x]\nmodel_provider = \"y\"\n";
  write_file(m.config, before);
  const Json summary = m.connect("http://127.0.0.1:8787/", HeaderList{{"x-pelmora-session", "m-0123"}});
  EXPECT_EQ(summary.at("url"), Json("http://127.0.0.1:8787"));
  EXPECT_TRUE(summary.at("backup").is_string());
  EXPECT_EQ(read_file(m.config),
            "model = \"o3\"\n" + MANAGED +
                "\n[profiles.x]\nmodel_provider = \"y\"\n"
                "# >>> pelmora managed >>>\n[model_providers.pelmora]\nname = \"Pelmora\"\n"
                "base_url = \"http://127.0.0.1:8787\"\nrequires_openai_auth = true\n"
                "[model_providers.pelmora.http_headers]\nx-pelmora-session = \"m-0123\"\n"
                "# <<< pelmora managed <<<\n");
  const Json record = *load_state("codex");
  EXPECT_EQ(record.at("prior_model_provider_line"), Json("model_provider = \"openai\"  # mine\n"));
  EXPECT_EQ(record.at("inserted_model_provider"), Json(false));
  // Codex reads the provider it is pointed at, with its own sign-in.
  const toml::table parsed = toml::parse(read_file(m.config));
  EXPECT_EQ(parsed["model_provider"].value_or(std::string()), "pelmora");
  EXPECT_EQ(parsed["model_providers"]["pelmora"]["requires_openai_auth"].value_or(false), true);
  EXPECT_TRUE(adapter().status().at("connected").as_bool());

  m.connect("http://127.0.0.1:9999");  // reconnect: one block, first snapshot kept
  EXPECT_EQ(load_state("codex")->at("prior_model_provider_line"), record.at("prior_model_provider_line"));
  EXPECT_EQ(load_state("codex")->at("original"), Json(before));
  const Json off = adapter().disconnect();
  EXPECT_TRUE(off.at("changed").as_bool());
  EXPECT_EQ(read_file(m.config), before);
  EXPECT_FALSE(load_state("codex"));
  EXPECT_FALSE(adapter().status().at("connected").as_bool());
}

TEST(AgentsCodex, NewFileAndEditedFileRoundTrips) {
  CodexMachine m;
  const Json summary = m.connect("http://127.0.0.1:1");
  EXPECT_TRUE(summary.at("backup").is_null());
  EXPECT_EQ(read_file(m.config).substr(0, MANAGED.size() + 1), MANAGED + "\n");
  EXPECT_EQ(load_state("codex")->at("inserted_model_provider"), Json(true));
  EXPECT_TRUE(load_state("codex")->at("original").is_null());
  adapter().disconnect();
  EXPECT_FALSE(fs::exists(m.config));

  // The user edits outside the block: disconnect keeps the edit and puts the
  // recorded selector line back where the managed one stood.
  write_file(m.config, "a = 1\n  model_provider=\"openai\"\n");
  m.connect("http://127.0.0.1:1");
  write_file(m.config, read_file(m.config) + "b = 2\n");
  adapter().disconnect();
  EXPECT_EQ(read_file(m.config), "a = 1\n  model_provider=\"openai\"\nb = 2\n");

  // The user edits the managed line itself: it stays, the block goes.
  write_file(m.config, "a = 1\n");
  m.connect("http://127.0.0.1:1");
  std::string text = read_file(m.config);
  text.replace(text.find(MANAGED), MANAGED.size(), "model_provider = \"mine\"");
  write_file(m.config, text);
  adapter().disconnect();
  EXPECT_EQ(read_file(m.config), "model_provider = \"mine\"\na = 1\n");
}

TEST(AgentsCodex, SelectorRewriteCases) {
  struct Case {
    const char* name;
    std::string base;
    std::string text;
    std::optional<std::string> prior;
  };
  const Case cases[] = {
      {"commented selector is not one", "# model_provider = \"x\"\n", MANAGED + "\n# model_provider = \"x\"\n",
       std::nullopt},
      {"selector in a table stays", "[p]\nmodel_provider = \"y\"\n", MANAGED + "\n[p]\nmodel_provider = \"y\"\n",
       std::nullopt},
      {"the root selector, not the one in a table", "model_provider = \"a\"\n[t]\nmodel_provider = \"b\"\n",
       MANAGED + "\n[t]\nmodel_provider = \"b\"\n", "model_provider = \"a\"\n"},
      {"an array line that begins with a bracket is no table",
       "xs = [\n[1],\n]\nmodel_provider = \"a\" # c\n", "xs = [\n[1],\n]\n" + MANAGED + "\n",
       "model_provider = \"a\" # c\n"},
      {"a selector inside a multi-line string is text",
       "notes = \"\"\"\nmodel_provider = \"x\"\n\"\"\"\n",
       MANAGED + "\nnotes = \"\"\"\nmodel_provider = \"x\"\n\"\"\"\n",
       std::nullopt},
      {"and so inside a literal one", "n = \'\'\'\n[t]\nmodel_provider = 1\'\'\'\nmodel_provider = \"z\"\n",
       "n = \'\'\'\n[t]\nmodel_provider = 1\'\'\'\n" + MANAGED + "\n", "model_provider = \"z\"\n"},
      {"last line without a break", "x = 1\nmodel_provider = \"a\"", "x = 1\n" + MANAGED + "\n",
       "model_provider = \"a\""},
      {"model_providers is another key", "model_providers = {}\n", MANAGED + "\nmodel_providers = {}\n",
       std::nullopt},
      {"already managed", "  " + MANAGED + "\n", MANAGED + "\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SelectorRewrite r = CodexAdapter::rewrite_selector(c.base);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.prior_line, c.prior);
  }
  // Text that is not TOML, or a selector that is not a line of its own.
  EXPECT_THROW(CodexAdapter::rewrite_selector("model_provider = \"a\"\nmodel_provider = \"b\"\n"), toml::parse_error);
  for (const char* base :
       {"\"model_provider\" = \"q\"\n", "model_provider.x = 1\n", "model_provider = \"\"\"\nz\"\"\"\n"}) {
    EXPECT_THROW(CodexAdapter::rewrite_selector(base), Unplaceable) << base;
  }
  // Dropping touches the root selector only, not the same words in a string.
  const std::string quoted = "s = \"\"\"\n" + MANAGED + "\n\"\"\"\n";
  EXPECT_EQ(CodexAdapter::drop_selector(MANAGED + "\n" + quoted, "model_provider = \"a\"\n"),
            "model_provider = \"a\"\n" + quoted);
  // A prior line without a line break gets one when text follows it now.
  EXPECT_EQ(CodexAdapter::drop_selector(MANAGED + "\nb = 2\n", "model_provider = \"a\""),
            "model_provider = \"a\"\nb = 2\n");
  EXPECT_EQ(CodexAdapter::drop_selector("x\n" + MANAGED + "\n", std::nullopt), "x\n");
}

TEST(AgentsCodex, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_part;
  };
  const Case cases[] = {
      {"not TOML", "a = = 1\n", " is not valid TOML ("},
      {"provider of its own", "[model_providers.pelmora]\nname = \"x\"\n",
       " already defines [model_providers.pelmora] outside the pelmora-managed block; remove it first."},
      {"a root selector written with a quoted key", "\"model_provider\" = \"a\"\n",
       ": cannot set the root-level model_provider line by line ("},
      {"a selector whose value spans lines", "model_provider = \"\"\"\na\"\"\"\n",
       ": cannot set the root-level model_provider line by line ("},
      {"a selector that is a table", "model_provider.x = 1\n", ": cannot set the root-level model_provider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodexMachine m;
    write_file(m.config, c.text);
    try {
      m.connect("http://127.0.0.1:1");
      ADD_FAILURE() << "connected";
    } catch (const Refusal& refusal) {
      EXPECT_NE(std::string(refusal.what()).find(c.message_part), std::string::npos) << refusal.what();
      EXPECT_EQ(std::string(refusal.what()).rfind(m.config.string(), 0), 0u) << "names the file";
    }
    EXPECT_EQ(read_file(m.config), c.text);
    EXPECT_EQ(m.files(m.config.parent_path()), std::vector<std::string>{"config.toml"});
    EXPECT_FALSE(load_state("codex"));
  }
}

TEST(AgentsCodex, TheSelectorGoesWhereCodexReadsItNeverIntoAString) {
  CodexMachine m;
  const std::string before = "notes = \"\"\"\nline1\nmodel_provider = \"fake\"\n\"\"\"\n[t]\nx = 1 # mine\n";
  write_file(m.config, before);
  m.connect("http://127.0.0.1:1");
  const toml::table parsed = toml::parse(read_file(m.config));
  EXPECT_EQ(parsed["model_provider"].value_or(std::string()), "pelmora");
  EXPECT_EQ(parsed["notes"].value_or(std::string()), "line1\nmodel_provider = \"fake\"\n");
  EXPECT_EQ(parsed["model_providers"]["pelmora"]["base_url"].value_or(std::string()), "http://127.0.0.1:1");
  EXPECT_TRUE(adapter().status().at("connected").as_bool());

  // Routed only while Codex would read the provider: not when the user has
  // pointed the selector elsewhere, nor when the file no longer parses.
  const std::string connected = read_file(m.config);
  std::string edited = connected;
  edited.replace(edited.find(MANAGED), MANAGED.size(), "model_provider = \"openai\"");
  for (const std::string& text : {edited, connected + "broken = = 1\n"}) {
    write_file(m.config, text);
    EXPECT_FALSE(adapter().status().at("connected").as_bool()) << text;
  }
  write_file(m.config, connected);
  adapter().disconnect();
  EXPECT_EQ(read_file(m.config), before);
}

TEST(AgentsCodex, HeaderValuesAreQuotedSoTheyReadBack) {
  CodexMachine m;
  const std::string hostile = "a\"b\\c\nd\x01\xC3\xA9";
  m.connect("http://127.0.0.1:1", HeaderList{{"x-pelmora-key", hostile}});
  const toml::table parsed = toml::parse(read_file(m.config));
  EXPECT_EQ(parsed["model_providers"]["pelmora"]["http_headers"]["x-pelmora-key"].value_or(std::string()), hostile);
  EXPECT_EQ(toml_str("a/\x7f\xF0\x9F\x98\x80"), "\"a/\\u007f\\ud83d\\ude00\"");
}

TEST(AgentsCodex, KeyOnlyEverInPrivateFiles) {
  CodexMachine m;
  write_file(m.config, "model = \"o3\"\n");
  ::chmod(m.config.c_str(), 0644);
  const HeaderList headers{{"x-pelmora-key", "sk-secret"}, {"x-pelmora-session", "m-1"}};
  m.connect("http://127.0.0.1:1", headers);
  m.connect("http://127.0.0.1:2", headers);
  adapter().disconnect();
  EXPECT_EQ(read_file(m.config), "model = \"o3\"\n");
  EXPECT_EQ(testing::readable_holders({m.config.parent_path(), m / "s"}, "sk-secret"), std::vector<std::string>{});
}

TEST(AgentsCodex, PathsAndDetection) {
  Machine m;
  EXPECT_EQ(CodexAdapter::config_path(), m / "h" / ".codex" / "config.toml");
  EXPECT_FALSE(adapter().detect());
  m.set("CODEX_HOME", (m / "ch").string());
  EXPECT_EQ(CodexAdapter::config_path(), m / "ch" / "config.toml");
  fs::create_directories(m / "ch");
  EXPECT_TRUE(adapter().detect());  // the folder alone
  m.set("PELMORA_CODEX_CONFIG", "");
  EXPECT_EQ(CodexAdapter::config_path(), m / "ch" / "config.toml");
  m.set("PELMORA_CODEX_CONFIG", "x.toml");
  EXPECT_EQ(CodexAdapter::config_path(), fs::path("x.toml"));
}

TEST(AgentsCodex, DisconnectWithoutARecord) {
  CodexMachine m;
  write_file(m.config, MANAGED + "\n# >>> pelmora managed >>>\n[model_providers.pelmora]\n# <<< pelmora managed <<<\n");
  EXPECT_TRUE(adapter().disconnect().at("changed").as_bool());
  EXPECT_EQ(read_file(m.config), "");
  EXPECT_FALSE(adapter().disconnect().at("changed").as_bool());
}

}  // namespace
}  // namespace pelmora_shell::agents::codex

namespace pelmora_shell::agents::codex {
namespace {

TEST(AgentsCodex, UnreadableConfigurationIsNeverWritten) {
  for (const char* kind : {"fifo", "folder", "latin1"}) {
    SCOPED_TRACE(kind);
    CodexMachine m;
    if (std::string(kind) == "fifo") ASSERT_EQ(::mkfifo(m.config.c_str(), 0600), 0);
    if (std::string(kind) == "folder") fs::create_directories(m.config);
    if (std::string(kind) == "latin1") write_file(m.config, "model = \"caf\xE9\"\n");
    EXPECT_THROW(m.connect("http://127.0.0.1:1"), brindlecoast::core::Error);
    EXPECT_EQ(m.files(m.config.parent_path()), std::vector<std::string>{"config.toml"});
    EXPECT_FALSE(load_state("codex"));
    EXPECT_FALSE(adapter().status().at("connected").as_bool());
  }
}

}  // namespace
}  // namespace pelmora_shell::agents::codex
