#pragma once
// The corpus of real agent traffic (tests/data/agents/, recorded by
// scripts/record-agent-traffic.sh): every request body Claude Code, Codex and
// opencode sent a fake provider over scripted conversations, with machine
// paths and per-run ids made neutral. A conversation is
// tests/data/agents/<client>/<conversation>/: requests.json lists the
// requests in arrival order, each body a gzip file beside it.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct AgentRequest {
  std::string method;
  std::string target;
  // The request offers tools: an agent request. Otherwise a side request (a
  // title, a summary).
  bool tools = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the exact bytes
};

struct AgentConversation {
  std::string client;  // "claude", "codex" or "opencode"
  std::string name;    // e.g. "read_edit_read"
  std::vector<AgentRequest> requests;
};

// tests/data/agents of the source tree: under PELMORA_SOURCE_DIR when set,
// else under the working folder (where ctest runs the tests).
std::filesystem::path agent_corpus_dir();

// The scripted conversations the corpus was recorded from (and the
// end-to-end runs follow): conversations.json in agent_corpus_dir().
std::filesystem::path agent_conversations_file();

// Every (client, conversation) of the corpus, sorted. Throws
// std::runtime_error when the corpus is missing or holds none.
std::vector<std::pair<std::string, std::string>> agent_corpus_index();

// One conversation with its bodies. Throws std::runtime_error when it is
// missing, its listing is damaged or a body does not inflate.
AgentConversation agent_conversation(std::string_view client, std::string_view name);

}  // namespace test_support
