// Code elision on the read results the three clients send, in the request
// bodies they send (cut down from captures): the long read goes out as a
// skeleton inside the client's own wrapper, and every body it names comes
// back from the store exactly.

#include "support/client_reads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "durable_testing.hpp"
#include "engine_testing.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;
namespace code_elision = optimizer::code_elision;

// An Anthropic Messages conversation as Claude Code and opencode send it:
// the user's text, then per call the assistant's tool_use block and the
// user's tool_result with the output as a text.
struct ToolRound {
  std::string id;
  std::string name;
  Json input;
  std::string output;
};

Json anthropic_body(const std::string& ask, const std::vector<ToolRound>& rounds) {
  JsonArray messages{
      Json::object({{"role", "user"}, {"content", Json::array({Json::object({{"type", "text"}, {"text", ask}})})}})};
  for (const ToolRound& round : rounds) {
    messages.push_back(Json::object(
        {{"role", "assistant"},
         {"content", Json::array({Json::object(
                         {{"type", "tool_use"}, {"id", round.id}, {"name", round.name}, {"input", round.input}})})}}));
    messages.push_back(Json::object(
        {{"role", "user"},
         {"content", Json::array({Json::object(
                         {{"tool_use_id", round.id}, {"type", "tool_result"}, {"content", round.output}})})}}));
  }
  return Json::object({{"model", "claude-sonnet-4-5"}, {"max_tokens", 32000}, {"messages", Json(std::move(messages))}});
}

// Claude Code: Read with an absolute file_path, a tool_result whose content
// is the numbered text, then the Edit of the same file.
Json claude_code_body(const std::string& file, const std::string& read) {
  return anthropic_body(
      "work on " + file,
      {{"toolu_1", "Read", Json::object({{"file_path", "/home/dev/proj/" + file}}), read},
       {"toolu_2", "Edit",
        Json::object(
            {{"replace_all", false}, {"file_path", file}, {"old_string", "LIMIT = 10"}, {"new_string", "LIMIT = 12"}}),
        "The file " + file + " has been updated successfully."}});
}

// opencode: read with a relative filePath, its wrapped result, then edit.
Json opencode_body(const std::string& file, const std::string& read) {
  return anthropic_body(
      "work on " + file,
      {{"toolu_2", "read", Json::object({{"filePath", file}}), read},
       {"toolu_3", "edit", Json::object({{"filePath", file}, {"oldString", "LIMIT = 10"}, {"newString", "LIMIT = 12"}}),
        "Edit applied successfully."}});
}

// Codex: exec_command running cat, its arguments a JSON text, the output
// behind the exec header; then apply_patch.
Json codex_body(const std::string& file, const std::string& read) {
  JsonArray input;
  input.push_back(
      Json::object({{"type", "message"},
                    {"role", "user"},
                    {"content", Json::array({Json::object({{"type", "input_text"}, {"text", "work on " + file}})})}}));
  input.push_back(Json::object({{"type", "function_call"},
                                {"status", "completed"},
                                {"id", "fc_1"},
                                {"name", "exec_command"},
                                {"arguments", "{\"cmd\": \"cat " + file + "\"}"},
                                {"call_id", "call_1"}}));
  input.push_back(Json::object({{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", read}}));
  input.push_back(Json::object(
      {{"type", "custom_tool_call"},
       {"status", "completed"},
       {"call_id", "call_2"},
       {"name", "apply_patch"},
       {"input", "*** Begin Patch\n*** Update File: " + file + "\n@@\n-LIMIT = 10\n+LIMIT = 12\n*** End Patch\n"}}));
  input.push_back(Json::object({{"type", "custom_tool_call_output"},
                                {"call_id", "call_2"},
                                {"output",
                                 "Exit code: 0\nWall time: 0 seconds\nOutput:\nSuccess. Updated the "
                                 "following files:\nM " +
                                     file + "\n"}}));
  return Json::object({{"model", "gpt-5.1-codex"}, {"input", Json(std::move(input))}, {"stream", true}});
}

// The read's text in a body of either shape.
const std::string& read_text(const Json& body) {
  if (const Json* input = body.find("input")) return input->as_array()[2].at("output").as_string();
  return body.at("messages").as_array()[2].at("content").as_array()[0].at("content").as_string();
}

TEST(ClientReads, LongReadsOfEveryClientElideAndRecoverFromTheStore) {
  const Json brace_table = Json::object({{".py", "python"}, {".js", "javascript"}, {".go", "go"}});
  struct Language {
    const char* name;
    const char* suffix;
    Json tables;  // null: the shipped tables
  };
  const std::vector<Language> languages = {
      {"python", ".py", Json()},
      {"javascript", ".js", Json::object({{"elision_languages", brace_table}})},
      {"go", ".go", Json::object({{"elision_languages", brace_table}})},
  };
  struct Client {
    const char* name;
    std::function<std::string(const std::string& file, const std::string& source)> read;
    std::function<Json(const std::string& file, const std::string& read)> body;
    std::string separator;
  };
  // Codex's cat carries no numbers: its separator is empty.
  const std::vector<Client> clients = {
      {"Claude Code", [](const std::string&, const std::string& s) { return test_support::claude_code_read(s); },
       claude_code_body, "\t"},
      {"opencode",
       [](const std::string& file, const std::string& s) {
         return test_support::opencode_read("/home/dev/proj/" + file, s);
       },
       opencode_body, ": "},
      {"Codex", [](const std::string&, const std::string& s) { return test_support::codex_cat(s); }, codex_body, ""},
  };
  ManualClock clock;
  for (const Language& language : languages) {
    const std::string file = std::string("handlers") + language.suffix;
    const std::string source = test_support::long_functions(language.name, 10, 30);
    for (const Client& client : clients) {
      SCOPED_TRACE(std::string(client.name) + ", " + language.name);
      const std::string read = client.read(file, source);
      const Json body = client.body(file, read);
      MemoryDurable store(clock);
      const ApplyResult result = apply_lossy_code(clock, store, body, language.tables);

      int elided = 0;
      for (const Json& change : result.changes) elided += change.at("encoding") == Json("code_elision_v1");
      EXPECT_EQ(elided, 1);
      const std::string& sent = read_text(sent_body(result, body));
      EXPECT_LT(sent.size(), read.size() / 3);

      // The wrapper as it came, every surviving line under its own number.
      const auto [envelope, rest] = code_elision::split_tool_envelope(read);
      const std::optional<code_elision::ReadResult> wrapped = code_elision::split_read_result(rest);
      EXPECT_EQ(wrapped.has_value(), envelope.empty());
      EXPECT_TRUE(sent.starts_with(std::string(envelope) + std::string(wrapped ? wrapped->head : "")));
      EXPECT_TRUE(sent.ends_with(wrapped ? wrapped->tail : ""));
      if (!client.separator.empty()) {
        EXPECT_TRUE(test_support::numbers_hold(read, sent, client.separator)) << test_support::visible(sent);
      }

      // Every handle sent is stored, and the stored bodies give the read back.
      const std::set<std::string> handles = handles_in(Json(sent));
      EXPECT_EQ(handles.size(), 10u);
      code_elision::Table table;
      for (const auto& [handle, original] : store.stored("t1", {handles.begin(), handles.end()})) {
        EXPECT_NE(source.find(original), std::string::npos);
        table.push_back({handle, original, 0});
      }
      EXPECT_EQ(table.size(), handles.size());
      EXPECT_EQ(code_elision::recover(sent, table), read);
    }
  }
}

// Reads that are no whole file, or not in a form known exactly, go out as
// they came and store nothing, whatever their source would allow.
TEST(ClientReads, TruncatedOrUnknownReadsGoAsTheyCame) {
  const std::string source = test_support::long_functions("python", 10, 30);
  const std::string claude = test_support::claude_code_read(source);
  const std::string opencode = test_support::opencode_read("/home/dev/proj/handlers.py", source);
  const std::size_t middle = source.find("\ndef handle_request_5");
  const std::string reminder = "<system-reminder>\nThe user opened handlers.py.\n</system-reminder>\n";
  struct Case {
    const char* name;
    std::string read;
    std::function<Json(const std::string& file, const std::string& read)> body;
  };
  const std::vector<Case> cases = {
      {"Codex's output truncated in the middle",
       test_support::codex_cat(source.substr(0, middle) + "\n\u2026812 tokens truncated\u2026\n" +
                               source.substr(middle)),
       codex_body},
      {"a reminder between Claude Code's lines",
       claude.substr(0, claude.find("\n40\t") + 1) + "\n" + reminder + claude.substr(claude.find("\n40\t") + 1),
       claude_code_body},
      {"a line opencode cut short",
       opencode.substr(0, opencode.find("\n40: ") + 1) + "40:     # " + std::string(1994, 'x') +
           "... (line truncated to 2000 chars)" + opencode.substr(opencode.find("\n41: ")),
       opencode_body},
      {"a Claude Code read whose last line is a bare number", claude.substr(0, claude.size() - 1) + "\n",
       claude_code_body},
  };
  ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDurable store(clock);
    const Json body = c.body("handlers.py", c.read);
    const ApplyResult result = apply_lossy_code(clock, store, body);
    EXPECT_EQ(read_text(sent_body(result, body)), c.read);
    EXPECT_EQ(store.store_calls.load(), 0);
  }
}

}  // namespace
}  // namespace brindlecoast::service::engine
