#include "pelmora_shell/agents/opencode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/agents/fixture.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::agents::opencode {
namespace {

namespace fs = std::filesystem;
using testing::Machine;
using testing::mode_of;
using test_support::read_file;
using test_support::write_file;

struct OpencodeMachine : testing::ConfigMachine {
  OpencodeMachine() : ConfigMachine(adapter(), "PELMORA_OPENCODE_CONFIG", "oc/opencode.json") {}
};

TEST(AgentsOpencode, AddsTheChainAfterOtherProvidersAndUndoesIt) {
  OpencodeMachine m;
  const std::string before = "{\"theme\":\"dark\",\"provider\":{\"openai\":{}}}";
  write_file(m.config, before);
  m.connect("http://127.0.0.1:8787/", HeaderList{{"x-pelmora-session", "m-1"}});
  EXPECT_EQ(read_file(m.config),
            "{\n  \"theme\": \"dark\",\n  \"provider\": {\n    \"openai\": {},\n    \"anthropic\": {\n"
            "      \"options\": {\n        \"baseURL\": \"http://127.0.0.1:8787\",\n        \"headers\": {\n"
            "          \"x-pelmora-session\": \"m-1\"\n        }\n      }\n    }\n  }\n}\n");
  const Json record = *load_state("opencode");
  EXPECT_EQ(record.at("created"), Json::array({"anthropic", "options"}));
  EXPECT_EQ(record.at("prior").at("baseURL"), Json::object({{"present", false}}));
  EXPECT_TRUE(adapter().status().at("connected").as_bool());
  EXPECT_TRUE(adapter().disconnect().at("changed").as_bool());
  EXPECT_EQ(read_file(m.config), before);

  // Edited since: the two members go back, the created containers are
  // pruned, the user's edit stays.
  m.connect("http://127.0.0.1:8787");
  std::string text = read_file(m.config);
  text.replace(text.find("\"dark\""), 6, "\"light\"");
  write_file(m.config, text);
  adapter().disconnect();
  EXPECT_EQ(read_file(m.config), "{\n  \"theme\": \"light\",\n  \"provider\": {\n    \"openai\": {}\n  }\n}\n");
}

TEST(AgentsOpencode, PriorValuesAndNumbersComeBackAsWritten) {
  OpencodeMachine m;
  write_file(m.config,
             "{\"n\": 1e5, \"big\": 1e400, \"z\": -0, \"i\": 123456789012345678901234567890, \"dup\": 1, \"dup\": 2,"
             " \"provider\": {\"anthropic\": {\"options\": {\"baseURL\": null, \"headers\": [1.50], \"x\": 1}}}}");
  m.connect("http://127.0.0.1:1");
  EXPECT_TRUE(load_state("opencode")->at("prior").at("headers").at("present").as_bool());
  write_file(m.config, read_file(m.config) + " ");  // an edit
  adapter().disconnect();
  EXPECT_EQ(read_file(m.config),
            "{\n  \"n\": 1e5,\n  \"big\": 1e400,\n  \"z\": -0,\n  \"i\": 123456789012345678901234567890,\n"
            "  \"dup\": 2,\n  \"provider\": {\n    \"anthropic\": {\n      \"options\": {\n"
            "        \"baseURL\": null,\n        \"x\": 1,\n        \"headers\": [\n          1.50\n        ]\n"
            "      }\n    }\n  }\n}\n");  // connect removed the headers; they come back last
}

TEST(AgentsOpencode, RefusesWhatItCannotRewrite) {
  struct Case {
    std::string text;
    std::string suffix;
  };
  const Case cases[] = {
      {"// c\n{}", " is not valid JSON ("},
      {"", " is not valid JSON ("},
      {"{\"a\":1,}", " is not valid JSON ("},
      {"\xEF\xBB\xBF{}", " is not valid JSON ("},
      {"[1]", " must contain a JSON object."},
      {"{\"provider\": []}", ": 'provider' is not an object; not touching it."},
      {"{\"provider\": {\"anthropic\": \"x\"}}", ": 'anthropic' is not an object; not touching it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    OpencodeMachine m;
    write_file(m.config, c.text);
    try {
      m.connect("http://127.0.0.1:1");
      ADD_FAILURE() << "connected";
    } catch (const Refusal& refusal) {
      const std::string message = refusal.what();
      EXPECT_EQ(message.rfind(m.config.string(), 0), 0u) << message;
      EXPECT_NE(message.find(c.suffix), std::string::npos) << message;
    }
    EXPECT_EQ(read_file(m.config), c.text);
    EXPECT_EQ(m.files(m.config.parent_path()), std::vector<std::string>{"opencode.json"});
    EXPECT_FALSE(adapter().status().at("connected").as_bool());
  }
}

TEST(AgentsOpencode, KeyOnlyInPrivateFilesAndNewFileRemovedAgain) {
  OpencodeMachine m;
  m.connect("http://127.0.0.1:1", HeaderList{{"x-pelmora-key", "sk-secret"}});
  EXPECT_EQ(mode_of(m.config), 0600u);
  EXPECT_EQ(load_state("opencode")->at("created"), Json::array({"provider", "anthropic", "options"}));
  adapter().disconnect();
  EXPECT_FALSE(fs::exists(m.config));

  write_file(m.config, "{}");
  ::chmod(m.config.c_str(), 0644);
  m.connect("http://127.0.0.1:1", HeaderList{{"x-pelmora-key", "sk-secret"}});
  m.connect("http://127.0.0.1:2", HeaderList{{"x-pelmora-key", "sk-secret"}});
  adapter().disconnect();
  EXPECT_EQ(read_file(m.config), "{}");
  EXPECT_EQ(testing::readable_holders({m.config.parent_path(), m / "s"}, "sk-secret"), std::vector<std::string>{});
}

TEST(AgentsOpencode, ConfigPathFollowsOpencodesOwnLookup) {
  Machine m;
  EXPECT_EQ(OpencodeAdapter::config_path(), m / "h" / ".config" / "opencode" / "opencode.json");
  m.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(OpencodeAdapter::config_path(), m / "h" / ".config" / "opencode" / "opencode.json");
  m.set("XDG_CONFIG_HOME", (m / "xdg").string());
  EXPECT_EQ(OpencodeAdapter::config_path(), m / "xdg" / "opencode" / "opencode.json");
  m.set("PELMORA_OPENCODE_CONFIG", "rel.json");
  EXPECT_EQ(OpencodeAdapter::config_path(), fs::path("rel.json"));
}

TEST(AgentsOpencode, DisconnectEdgeCases) {
  OpencodeMachine m;
  write_file(m.config, "{\"baseURL\": 1}");
  EXPECT_FALSE(adapter().disconnect().at("changed").as_bool());  // no record
  m.connect("http://127.0.0.1:1");
  fs::remove(m.config);
  EXPECT_FALSE(adapter().disconnect().at("changed").as_bool());
  EXPECT_FALSE(load_state("opencode"));
  EXPECT_FALSE(fs::exists(m.config));
  // A file that is no longer JSON keeps its record, so the user can repair
  // it and disconnect again.
  m.connect("http://127.0.0.1:1");
  write_file(m.config, "{broken");
  EXPECT_THROW(adapter().disconnect(), Refusal);
  EXPECT_TRUE(load_state("opencode"));
}

}  // namespace
}  // namespace pelmora_shell::agents::opencode
