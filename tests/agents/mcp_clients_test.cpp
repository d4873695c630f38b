// Claude Code, Codex and opencode given the stdio evidence server as the
// entry `pelmora client-config claude-desktop --root R` prints it, offline
// against the fake provider, which plays a model that calls the server's
// tool ending in decode_evidence with a packed tool output and then answers:
// the client starts the server, lists its tools to the model (the rooted
// ones among them), runs the call with its permissions granted, and hands
// the model back the exact original. Claude Code given the local review
// server likewise hands the model the review of a change.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/offline.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "support/fake_provider/conversation.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using brindlecoast::core::Json;
using agent_tests::kSource;

// The tool names a request offers, namespaced ones (Codex) joined with "__".
std::vector<std::string> offered(const Json& body) {
  std::vector<std::string> out;
  const Json* tools = body.find("tools");
  // A request without a tools array gives an empty list, so the filter on decode_evidence in the
  // test below drops it.
  if (!tools || !tools->is_array()) return out;
  for (const Json& tool : tools->as_array()) {
    const Json* name = tool.find("name");
    // The name sits either on the tool itself or inside its "function" object; a tool with neither
    // is skipped.
    if (!name && tool.find("function")) name = tool.at("function").find("name");
    if (!name || !name->is_string()) continue;
    // An entry with its own tools array is a namespace: only its members are listed, so "a"
    // holding "b" and "c" gives "a__b" and "a__c", never "a" alone.
    if (const Json* inner = tool.find("tools"); inner && inner->is_array()) {
      for (const Json& member : inner->as_array()) out.push_back(name->as_string() + "__" + member.at("name").as_string());
    } else {
      out.push_back(name->as_string());
    }
  }
  return out;
}

// Matching by suffix ignores whatever prefix a client puts before the server's tool name:
// "x__decode_evidence" counts as "decode_evidence".
bool offers(const std::vector<std::string>& names, const std::string& suffix) {
  for (const std::string& name : names) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// Every text a tool result of the request carries, piece by piece: a
// Messages tool_result's content, a Responses function_call_output's output.
std::vector<std::string> result_texts(const Json& body) {
  std::vector<std::string> out;
  // A string is one piece and an array gives one piece for each object part with a string "text";
  // other parts are skipped. Pieces are never joined, so a caller comparing whole texts also
  // checks that the client did not split them.
  const auto texts = [&out](const Json& content) {
    if (content.is_string()) out.push_back(content.as_string());
    if (!content.is_array()) return;
    for (const Json& part : content.as_array()) {
      if (const Json* text = part.is_object() ? part.find("text") : nullptr; text && text->is_string()) {
        out.push_back(text->as_string());
      }
    }
  };
  // Both request shapes are tried, so callers need not know which API a client speaks; a member
  // that is absent adds nothing.
  for (const char* member : {"messages", "input"}) {
    const Json* list = body.find(member);
    if (!list || !list->is_array()) continue;
    for (const Json& item : list->as_array()) {
      if (!item.is_object()) continue;
      if (const Json* output = item.find("output")) texts(*output);
      const Json* content = item.find("content");
      if (!content || !content->is_array()) continue;
      for (const Json& block : content->as_array()) {
        const Json* type = block.is_object() ? block.find("type") : nullptr;
        // Only tool_result blocks count. Without the type check, prompt or model text quoting the
        // expected words could pass for a tool's answer.
        if (type && type->is_string() && type->as_string() == "tool_result" && block.find("content")) {
          texts(block.at("content"));
        }
      }
    }
  }
  return out;
}

// The parameter is the client's name, handed unchanged to agent-client.sh as the client to run.
class McpClients : public ::testing::TestWithParam<const char*> {
 protected:
  // Going offline comes first because it affects only this thread and what it starts afterwards:
  // the provider and the client must share one loopback to reach each other. A fatal failure here
  // makes GoogleTest skip the test body.
  void SetUp() override {
    const std::string why = agent_tests::go_offline();
    ASSERT_TRUE(why.empty()) << "cannot run the clients offline: " << why;
    clients_ = agent_tests::clients_folder();
    ASSERT_TRUE(clients_);
  }
  // Holds a value whenever a test body runs, since SetUp asserts it; the body dereferences it
  // unchecked.
  std::optional<fs::path> clients_;
};

TEST_P(McpClients, CallTheEvidenceServersDecodeToolAndGetTheOriginalBack) {
  const std::string client = GetParam();
  test_support::ScratchDir dir("pelmora-mcp-agents-");
  // Only this folder is the server's root and the client's working directory; the config file and
  // the client's home lie beside it, not inside.
  const fs::path work = dir / "work";
  fs::create_directories(work);
  const std::string original = test_support::read_file(kSource / "samples" / "tool_output.txt");
  const brindlecoast::standalone::codec::Encoded packed = brindlecoast::standalone::codec::encode_text(original);
  ASSERT_TRUE(packed.kind.has_value());

  test_support::FakeProviderOptions options;
  // The script has one step, a decode_evidence call with the packed text as its envelope, then the
  // closing answer. The prompt is the same text the client is given below, so change both
  // together.
  options.conversations = test_support::Conversations::from_json(
      Json::object({{"conversations",
                     Json::array({Json::object(
                         {{"name", "mcp"},
                          {"prompts", Json::array({Json::object(
                                          {{"prompt", "Unpack the packed evidence"},
                                           {"answer", "Unpacked."},
                                           {"steps", Json::array({Json::object(
                                                         {{"tool", "decode_evidence"},
                                                          {"args", Json::object({{"envelope", Json(packed.text)}})}})})}})})}})})}}),
      work.string());
  test_support::FakeProvider provider(options);

  // The printed entry is written as the client's config byte for byte, so this run also tests that
  // client-config prints something a client can load.
  const test_support::ProcessResult entry = test_support::run_process(
      {test_support::built_executable("service/pelmora"), "client-config", "claude-desktop", "--root", work.string()});
  ASSERT_EQ(entry.status, 0) << entry.err;
  const std::string config = (dir / "mcp.json").string();
  test_support::write_file(config, entry.out);

  // A client that hangs is ended after 300 seconds; timeout then exits with 124, which fails the
  // status check.
  const test_support::ProcessResult run = test_support::run_process(
      {"/usr/bin/env", "timeout", "300", "bash", (kSource / "scripts" / "agent-client.sh").string(), "--clients",
       clients_->string(), "--home", (dir / "home").string(), "--workdir", work.string(), "--url", provider.url(),
       "--mcp-config", config, client, "Unpack the packed evidence"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The prompt says "Unpack the packed evidence", which does not contain "Unpacked.", so a client
  // merely echoing its prompt cannot satisfy this.
  EXPECT_NE(run.out.find("Unpacked."), std::string::npos) << run.out << run.err;

  // The agent requests: the first offers the server's tools, the one after
  // the call carries the original as the call's result.
  std::vector<Json> agent;
  // Bodies that are not JSON objects, and requests that do not offer the tool, are left out so
  // that the positions 0 and 1 used below refer to the agent's own turns.
  for (const test_support::RecordedRequest& request : provider.requests()) {
    const std::optional<Json> body = brindlecoast::core::try_strict_loads(request.body);
    if (body && body->is_object() && offers(offered(*body), "decode_evidence")) agent.push_back(*body);
  }
  // Fatal, because agent[0] and agent[1] are indexed next.
  ASSERT_GE(agent.size(), 2u) << "agent requests offering the tool";
  const std::vector<std::string> first = offered(agent[0]);
  EXPECT_TRUE(offers(first, "compress_evidence"));
  EXPECT_TRUE(offers(first, "read_evidence"));
  bool returned = false;
  // Equality with a whole piece, not a substring search: a client that truncates or wraps the
  // result fails.
  for (const std::string& text : result_texts(agent[1])) returned = returned || text == original;
  EXPECT_TRUE(returned) << brindlecoast::core::dumps(agent[1]).substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(EachClient, McpClients, ::testing::Values("claude", "codex", "opencode"));

// Claude Code given the local review server (`pelmora mcp R`) in a branch
// that changes a function its test calls: the model's call of
// review_context gets the review of the change, which names the test.
TEST(ReviewServerClient, ClaudeCodeGetsTheReviewOfTheChange) {
  const std::string why = agent_tests::go_offline();
  ASSERT_TRUE(why.empty()) << "cannot run the clients offline: " << why;
  const std::optional<fs::path> clients = agent_tests::clients_folder();
  ASSERT_TRUE(clients);
  test_support::ScratchDir dir("pelmora-review-agent-");
  const fs::path work = dir / "work";
  fs::create_directories(work / "tests");
  // The options go before the subcommand, where git takes its global ones. Setting identity and
  // signing here lets commits work whatever the user's git config holds. Returns the first line of
  // output, or an empty string if there is none; the check is non-fatal because ASSERT cannot be
  // used in a lambda that returns a value.
  const auto git = [&work](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", work.string(), "-c", "user.email=t@example.com", "-c",
                               "user.name=T", "-c", "commit.gpgsign=false"});
    const test_support::ProcessResult run = test_support::run_process(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out.substr(0, run.out.find('\n'));
  };
  const auto module = [](const std::string& body) {
    std::string out;
    for (int i = 0; i < 60; ++i) {
      const std::string name = i == 30 ? "foo" : "f" + std::to_string(i);
      out += "def " + name + "(x):\n    total = x + " + std::to_string(i) + "\n    " +
             (i == 30 ? body : "return total") + "\n\n\n";
    }
    return out;  // 300 lines
  };
  git({"init", "-q", "-b", "main"});
  test_support::write_file(work / "a.py", module("return total"));
  // The 31 is foo's result in the base version: 1 + 30.
  test_support::write_file(work / "tests" / "test_a.py", "from a import foo\n\n\ndef test_foo():\n    assert foo(1) == 31\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "base"});
  // Taken before the feature commit moves HEAD; the expected review heading is built from this
  // hash.
  const std::string fork = git({"rev-parse", "HEAD"});
  git({"checkout", "-q", "-b", "feature"});
  test_support::write_file(work / "a.py", module("return total * compute_scale(x)"));
  // The -a stages the tracked a.py, so no separate add is needed.
  git({"commit", "-q", "-a", "-m", "scale foo"});

  test_support::FakeProviderOptions options;
  // The call carries no arguments, so the server has to find the change from the repository alone.
  options.conversations = test_support::Conversations::from_json(
      brindlecoast::core::loads(R"({"conversations": [{"name": "review", "prompts": [
          {"prompt": "Review this branch", "answer": "Reviewed.", "steps": [{"tool": "review_context", "args": {}}]}]}]})"),
      work.string());
  test_support::FakeProvider provider(options);
  const std::string config = (dir / "mcp.json").string();
  test_support::write_file(
      config, brindlecoast::core::dumps(Json::object(
                  {{"mcpServers", Json::object({{"pelmora-review",
                                                 Json::object({{"command", test_support::built_executable("bin/pelmora")},
                                                               {"args", Json::array({"mcp", work.string()})}})}})}})));

  // No pull-request base from the environment the tests run in.
  const test_support::ProcessResult run = test_support::run_process(
      {"/usr/bin/env", "-u", "GITHUB_EVENT_PATH", "-u", "GITHUB_BASE_REF", "timeout", "300", "bash",
       (kSource / "scripts" / "agent-client.sh").string(), "--clients", clients->string(), "--home",
       (dir / "home").string(), "--workdir", work.string(), "--url", provider.url(), "--mcp-config", config, "claude",
       "Review this branch"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Reviewed."), std::string::npos) << run.out << run.err;

  // With a fork hash beginning 0123456789ab, the first line must read "# Change under review:
  // 0123456789ab..HEAD", which ties the review to the commit where the branch left main.
  const std::string head = "# Change under review: " + fork.substr(0, 12) + "..HEAD\n\n## Commits\n";
  bool reviewed = false;
  // Every request is searched, since the heading itself identifies the review; a later request
  // that repeats the result is checked again.
  for (const test_support::RecordedRequest& request : provider.requests()) {
    const std::optional<Json> body = brindlecoast::core::try_strict_loads(request.body);
    if (!body || !body->is_object()) continue;
    for (const std::string& text : result_texts(*body)) {
      if (!text.starts_with(head)) continue;
      reviewed = true;
      // test_a.py is unchanged on the branch, so it can be listed only through its use of foo.
      EXPECT_NE(text.find("- tests/test_a.py: foo  (read_code it, naming the tests you need)"), std::string::npos)
          << text;
    }
  }
  // Without this, a run in which no review came back would pass, as the check inside the loop
  // would never execute.
  EXPECT_TRUE(reviewed) << provider.requests().size() << " requests, none with the review as a tool result";
}

}  // namespace
