// Code elision over the recorded traffic of the real clients
// (tests/data/agents/): every long read of a source file, in every request
// that carries it, goes out as a skeleton inside the client's own wrapper,
// every surviving line under its own number, and every body marker gives the
// exact read back from the store. Python is enabled by the shipped tables,
// JavaScript and Go by a tenant's table.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "durable_testing.hpp"
#include "engine_testing.hpp"
#include "support/agent_corpus.hpp"
#include "support/client_reads.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;
namespace code_elision = optimizer::code_elision;

// One read of a source file in a body: where its text lies, the file's
// suffix and how the client numbers its lines ("" for a plain cat).
struct SourceRead {
  const Json* text;
  std::string suffix;
  std::string separator;
};

// The suffix of a source file of the corpus's languages; "" for any other.
std::string suffix_of(const std::string& path) {
  for (const char* suffix : {".py", ".js", ".go"}) {
    if (path.ends_with(suffix)) return suffix;
  }
  return "";
}

// The reads of a body as each client makes them, found apart from the
// engine's own classification: Claude Code's Read (file_path), opencode's
// read (filePath) and Codex's exec_command running `cat` on one file.
std::vector<SourceRead> source_reads(const Json& body) {
  struct Call {
    std::string suffix;
    std::string separator;
  };
  std::map<std::string, Call> calls;
  std::vector<SourceRead> reads;
  const Json* list = body.find("messages");
  if (list == nullptr) list = body.find("input");
  for (const Json& item : list->as_array()) {
    if (item.find("type") && item.at("type") == Json("function_call") && item.at("name") == Json("exec_command")) {
      const Json arguments = core::strict_loads(item.at("arguments").as_string());
      const std::string cmd = arguments.at("cmd").as_string();
      if (cmd.starts_with("cat ") && cmd.find(' ', 4) == std::string::npos) {
        if (!suffix_of(cmd).empty()) calls[item.at("call_id").as_string()] = {suffix_of(cmd), ""};
      }
    }
    if (item.find("type") && item.at("type") == Json("function_call_output")) {
      const auto call = calls.find(item.at("call_id").as_string());
      if (call != calls.end()) reads.push_back({&item.at("output"), call->second.suffix, call->second.separator});
    }
    const Json* content = item.find("content");
    if (content == nullptr || !content->is_array()) continue;
    for (const Json& block : content->as_array()) {
      if (!block.is_object() || !block.find("type")) continue;
      if (block.at("type") == Json("tool_use")) {
        const Json& input = block.at("input");
        const bool claude = block.at("name") == Json("Read") && input.find("file_path");
        const bool opencode = block.at("name") == Json("read") && input.find("filePath");
        if (!claude && !opencode) continue;
        const std::string suffix = suffix_of(input.at(claude ? "file_path" : "filePath").as_string());
        if (!suffix.empty()) calls[block.at("id").as_string()] = {suffix, claude ? "\t" : ": "};
      } else if (block.at("type") == Json("tool_result")) {
        const auto call = calls.find(block.at("tool_use_id").as_string());
        if (call != calls.end() && block.at("content").is_string()) {
          reads.push_back({&block.at("content"), call->second.suffix, call->second.separator});
        }
      }
    }
  }
  return reads;
}

TEST(ClientReadsCorpus, EveryLongReadElidesAndEveryMarkerRecovers) {
  const Json brace_table =
      Json::object({{"elision_languages", Json::object({{".py", "python"}, {".js", "javascript"}, {".go", "go"}})}});
  struct Tables {
    const char* name;
    Json tables;  // null: the shipped ones
    std::set<std::string> elided;
  };
  const std::vector<Tables> runs = {
      {"shipped tables", Json(), {".py"}},
      {"brace table", brace_table, {".py", ".js", ".go"}},
  };
  std::map<std::string, int> elided_reads;
  for (const auto& [client, name] : test_support::agent_corpus_index()) {
    const test_support::AgentConversation conversation = test_support::agent_conversation(client, name);
    for (const Tables& run : runs) {
      ManualClock clock;
      MemoryDurable store(clock);
      Engine engine(DEFAULT_CACHE_BYTES, 3600, clock);
      engine_hooks::install(engine);
      ApplyOptions options = lossy_code_options(store, run.tables);
      // A budget no loaded machine misses: a deadline would make runs differ.
      // The economic rule decides, as it does in the proxy.
      options.budget_ms = 600'000;
      for (std::size_t n = 0; n < conversation.requests.size(); ++n) {
        const test_support::AgentRequest& request = conversation.requests[n];
        if (!request.tools) continue;
        const std::string what = client + "/" + name + " request " + std::to_string(n + 1) + ", " + run.name;
        const Json body = core::strict_loads(request.body);
        const Json* model = body.find("model");
        const std::string scope =
            Engine::scope("tenant", Json(body.find("input") ? "openai" : "anthropic"), model ? *model : Json(""), {});
        const ApplyResult result = engine.apply(body, scope, options);
        const std::vector<SourceRead> reads = source_reads(body);
        const std::vector<SourceRead> sent = source_reads(sent_body(result, body));
        ASSERT_EQ(reads.size(), sent.size()) << what;
        for (std::size_t i = 0; i < reads.size(); ++i) {
          const std::string& read = reads[i].text->as_string();
          const std::string& out = sent[i].text->as_string();
          const std::string slot = what + ", read " + std::to_string(i + 1) + " (" + reads[i].suffix + ")";
          if (standalone::codec::tokens(read) <= 1500) continue;  // no long read
          if (!run.elided.contains(reads[i].suffix)) {
            EXPECT_EQ(out, read) << slot << ": a language the table does not enable";
            continue;
          }
          EXPECT_NE(out.find(code_elision::MARK), std::string::npos) << slot << ": not elided";
          EXPECT_LT(out.size(), read.size()) << slot;
          ++elided_reads[client];
          // The client's wrapper as it came: what stands before the first
          // numbered line and after the last.
          if (const std::optional<code_elision::ReadResult> wrapped = code_elision::split_read_result(read)) {
            EXPECT_TRUE(out.starts_with(wrapped->head) && out.ends_with(wrapped->tail)) << slot;
          } else {
            const std::size_t header = read.find("\nOutput:\n");
            ASSERT_NE(header, std::string::npos) << slot;
            EXPECT_EQ(out.substr(0, header), read.substr(0, header)) << slot;
          }
          if (!reads[i].separator.empty()) {
            EXPECT_TRUE(test_support::numbers_hold(read, out, reads[i].separator)) << slot;
          }
          const std::set<std::string> handles = handles_in(Json(out));
          code_elision::Table table;
          for (const auto& [handle, original] : store.stored("t1", {handles.begin(), handles.end()})) {
            table.push_back({handle, original, 0});
          }
          EXPECT_EQ(table.size(), handles.size()) << slot << ": a marker names no stored body";
          EXPECT_EQ(code_elision::recover(out, table), read) << slot;
        }
      }
    }
  }
  // Every client's reads were met, and elided.
  for (const char* client : {"claude", "codex", "opencode"}) EXPECT_GT(elided_reads[client], 0) << client;
}

}  // namespace
}  // namespace brindlecoast::service::engine
