// The fake provider playing the model for a real agent client: which step of
// the script each request gets, in which client's dialect, and how the reply
// streams; the bodies it keeps for the corpus; and main turns made slow, as
// by a model that thinks at length.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/scratch.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using test_support::Conversations;
using test_support::FakeReply;

const Json kScript = brindlecoast::core::loads(R"({"conversations": [
  {"name": "fix", "prompts": [
    {"prompt": "Fix the parser", "answer": "Fixed.", "steps": [
      {"read": "src/parse.py"},
      {"edit": "src/parse.py", "old": "a = 1\nb = 2", "new": "a = 10"},
      {"shell": "tail -n 5 'my log.txt'"}]},
    {"prompt": "Fix the parser again", "answer": "Fixed again.", "steps": [{"shell": "true"}]},
    {"prompt": "Thanks", "answer": "You are welcome.", "steps": []}]}]})");

Conversations script() { return Conversations::from_json(kScript, "/home/dev"); }

Json tools(std::initializer_list<std::pair<const char*, const char*>> named) {
  JsonArray out;
  for (const auto& [name, type] : named) {
    Json tool = Json::object({{"name", name}});
    if (*type) tool["type"] = type;
    out.push_back(std::move(tool));
  }
  return Json(std::move(out));
}
const Json kClaudeTools = tools({{"Read", ""}, {"Edit", ""}, {"Bash", ""}});
const Json kOpencodeTools = tools({{"read", ""}, {"edit", ""}, {"bash", ""}});
const Json kCodexTools = tools({{"exec_command", "function"}, {"apply_patch", "custom"}});

Json user(const std::string& text) {
  return Json::object(
      {{"role", "user"},
       {"content",
        Json::array({Json::object({{"type", "text"}, {"text", "<system-reminder>\nbe brief\n</system-reminder>"}}),
                     Json::object({{"type", "text"}, {"text", text}})})}});
}
Json tool_round(const std::string& id) {
  return Json::array(
      {Json::object({{"role", "assistant"},
                     {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", id}, {"name", "Read"}})})}}),
       Json::object({{"role", "user"},
                     {"content", Json::array({Json::object(
                                     {{"type", "tool_result"}, {"tool_use_id", id}, {"content", "text"}})})}})});
}

// An Anthropic Messages body: the prompts and tool rounds in order.
std::string messages_body(const std::vector<Json>& parts, const Json& offered, bool stream = true) {
  JsonArray messages;
  for (const Json& part : parts) {
    if (part.is_array()) {
      for (const Json& message : part.as_array()) messages.push_back(message);
    } else {
      messages.push_back(part);
    }
  }
  Json body = Json::object({{"model", "claude-x"}, {"messages", Json(std::move(messages))}, {"stream", stream}});
  if (offered.size() > 0) body["tools"] = offered;
  return brindlecoast::core::dumps(body);
}

// A reply's whole body.
std::string body_text(const FakeReply& reply) {
  std::string text;
  for (const auto& chunk : reply.chunks) text += chunk.data;
  return text;
}

// The data of each server-sent event of a reply.
std::vector<Json> events(const FakeReply& reply) {
  std::string text;
  for (const auto& chunk : reply.chunks) text += chunk.data;
  std::vector<Json> out;
  for (std::size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at)) {
    const std::size_t end = text.find('\n', at);
    out.push_back(brindlecoast::core::loads(text.substr(at + 6, end - at - 6)));
    at = end;
  }
  return out;
}

// The tool call or text a streamed Anthropic reply carries: its block as it
// would be put together from the events.
Json streamed_block(const FakeReply& reply) {
  Json block;
  std::string partial;
  for (const Json& event : events(reply)) {
    const std::string& type = event.at("type").as_string();
    if (type == "content_block_start") block = event.at("content_block");
    if (type == "content_block_delta") {
      const Json& delta = event.at("delta");
      if (delta.at("type").as_string() == "input_json_delta") partial += delta.at("partial_json").as_string();
      if (delta.at("type").as_string() == "text_delta") block["text"] = delta.at("text");
    }
  }
  if (!partial.empty()) block["input"] = brindlecoast::core::loads(partial);
  return block;
}

TEST(ScriptedConversation, AnthropicDialectsTakeTheStepAfterTheirToolResults) {
  struct Case {
    const char* name;
    std::string body;
    Json expected;  // the block the "model" sends
  };
  const Json claude_read = Json::object(
      {{"type", "tool_use"}, {"name", "Read"}, {"input", Json::object({{"file_path", "/home/dev/src/parse.py"}})}});
  const Json claude_edit = Json::object({{"type", "tool_use"},
                                         {"name", "Edit"},
                                         {"input", Json::object({{"file_path", "/home/dev/src/parse.py"},
                                                                 {"old_string", "a = 1\nb = 2"},
                                                                 {"new_string", "a = 10"}})}});
  const std::vector<Case> cases = {
      {"first step: a read with the absolute path", messages_body({user("Fix the parser")}, kClaudeTools), claude_read},
      {"after one result: the edit", messages_body({user("Fix the parser"), tool_round("t1")}, kClaudeTools),
       claude_edit},
      {"after two: the shell command",
       messages_body({user("Fix the parser"), tool_round("t1"), tool_round("t2")}, kClaudeTools),
       Json::object(
           {{"type", "tool_use"},
            {"name", "Bash"},
            {"input", Json::object({{"command", "tail -n 5 'my log.txt'"}, {"description", "Run the command"}})}})},
      {"after every step: the answer",
       messages_body({user("Fix the parser"), tool_round("t1"), tool_round("t2"), tool_round("t3")}, kClaudeTools),
       Json::object({{"type", "text"}, {"text", "Fixed."}})},
      {"opencode's names and arguments", messages_body({user("Fix the parser"), tool_round("t1")}, kOpencodeTools),
       Json::object({{"type", "tool_use"},
                     {"name", "edit"},
                     {"input", Json::object({{"filePath", "/home/dev/src/parse.py"},
                                             {"oldString", "a = 1\nb = 2"},
                                             {"newString", "a = 10"}})}})},
      {"results before the latest prompt do not count",
       messages_body({user("Fix the parser"), tool_round("t1"), tool_round("t2"), user("Thanks")}, kClaudeTools),
       Json::object({{"type", "text"}, {"text", "You are welcome."}})},
      {"the longest prompt the text holds",
       messages_body({user("Fix the parser"), tool_round("t1"), user("Fix the parser again")}, kClaudeTools),
       Json::object({{"type", "tool_use"},
                     {"name", "Bash"},
                     {"input", Json::object({{"command", "true"}, {"description", "Run the command"}})}})},
      {"a prompt only in a tool result is not the person's",
       messages_body({user("Fix the parser"),
                      Json::array({Json::object({{"role", "user"},
                                                 {"content", Json::array({Json::object({{"type", "tool_result"},
                                                                                        {"tool_use_id", "x"},
                                                                                        {"content", "Thanks"}})})}})})},
                     kClaudeTools),
       claude_edit},
      {"no prompt of the script", messages_body({user("Something else")}, kClaudeTools),
       Json::object({{"type", "text"}, {"text", "No scripted prompt is in this conversation."}})},
      {"no offered tool takes the step", messages_body({user("Fix the parser")}, tools({{"Grep", ""}})),
       Json::object({{"type", "text"}, {"text", "None of the offered tools can take the scripted step."}})},
      {"a request without tools is a side request", messages_body({user("Fix the parser")}, Json::array()),
       Json::object({{"type", "text"}, {"text", "Scripted session"}})},
      // A compacted history: the prompt and the earlier results are gone
      // into a summary that quotes another prompt; the newest result's call
      // names prompt 0, step 1.
      {"the newest scripted call's id names the step",
       messages_body({user("Earlier the person asked: Fix the parser again"), tool_round("toolu_scripted_4_0_1")},
                     kClaudeTools),
       Json::object(
           {{"type", "tool_use"},
            {"name", "Bash"},
            {"input", Json::object({{"command", "tail -n 5 'my log.txt'"}, {"description", "Run the command"}})}})},
  };
  const Conversations conversations = script();
  for (const Case& c : cases) {
    const auto reply = conversations.reply("/v1/messages?beta=true", c.body, 7);
    ASSERT_TRUE(reply) << c.name;
    Json block = streamed_block(*reply);
    if (block.find("id")) {
      // The serial, then the prompt's and the step's places.
      const std::string& id = block.at("id").as_string();
      EXPECT_TRUE(id.starts_with("toolu_scripted_7_")) << c.name << ": " << id;
      block.as_object().erase("id");
    }
    EXPECT_EQ(block, c.expected) << c.name << ": " << brindlecoast::core::dumps(block);
  }
}

TEST(ScriptedConversation, AnthropicRepliesStreamInOrderWithIdsAndUsage) {
  const std::string body = messages_body({user("Fix the parser")}, kClaudeTools);
  const auto reply = script().reply("/v1/messages", body, 3);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->headers.front().second, "text/event-stream");
  std::vector<std::string> types;
  for (const Json& event : events(*reply)) types.push_back(event.at("type").as_string());
  EXPECT_EQ(types, (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                             "content_block_stop", "message_delta", "message_stop"}));
  const Json start = events(*reply).front().at("message");
  EXPECT_EQ(start.at("id").as_string(), "msg_scripted_3");
  EXPECT_EQ(start.at("usage").at("input_tokens").as_int(), static_cast<std::int64_t>((body.size() + 3) / 4));
  EXPECT_EQ(start.at("usage").at("cache_read_input_tokens").as_int(), 0);
  EXPECT_EQ(events(*reply)[4].at("delta").at("stop_reason").as_string(), "tool_use");

  // Not streamed: one message of the same block.
  const auto whole = script().reply("/v1/messages", messages_body({user("Thanks")}, kClaudeTools, false), 4);
  ASSERT_TRUE(whole);
  const Json message = brindlecoast::core::loads(whole->chunks.at(0).data);
  EXPECT_EQ(message.at("content").at(0).at("text").as_string(), "You are welcome.");
  EXPECT_EQ(message.at("stop_reason").as_string(), "end_turn");
}

std::string responses_body(const std::vector<Json>& items, const Json& offered) {
  JsonArray input{Json::object(
      {{"type", "message"},
       {"role", "user"},
       {"content", Json::array({Json::object({{"type", "input_text"}, {"text", "<environment_context/>"}})})}})};
  for (const Json& item : items) input.push_back(item);
  return brindlecoast::core::dumps(
      Json::object({{"model", "gpt-x"}, {"stream", true}, {"input", Json(std::move(input))}, {"tools", offered}}));
}
Json codex_user(const std::string& text) {
  return Json::object({{"type", "message"},
                       {"role", "user"},
                       {"content", Json::array({Json::object({{"type", "input_text"}, {"text", text}})})}});
}
Json codex_output(const std::string& type) {
  return Json::object({{"type", type}, {"call_id", "c"}, {"output", "done"}});
}

TEST(ScriptedConversation, CodexGetsExecCommandAndFreeformPatches) {
  struct Case {
    const char* name;
    std::vector<Json> items;
    Json expected;  // the output item, ids left out
  };
  const std::vector<Case> cases = {
      {"a read is cat of the relative path, its output budget a whole source's",
       {codex_user("Fix the parser")},
       Json::object({{"type", "function_call"},
                     {"status", "completed"},
                     {"name", "exec_command"},
                     {"arguments", R"({"cmd":"cat src/parse.py","max_output_tokens":25000})"}})},
      {"an edit is a patch of whole lines",
       {codex_user("Fix the parser"), codex_output("function_call_output")},
       Json::object(
           {{"type", "custom_tool_call"},
            {"status", "completed"},
            {"name", "apply_patch"},
            {"input",
             "*** Begin Patch\n*** Update File: src/parse.py\n@@\n-a = 1\n-b = 2\n+a = 10\n*** End Patch\n"}})},
      {"a command as it is",
       {codex_user("Fix the parser"), codex_output("function_call_output"), codex_output("custom_tool_call_output")},
       Json::object({{"type", "function_call"},
                     {"status", "completed"},
                     {"name", "exec_command"},
                     {"arguments", R"({"cmd":"tail -n 5 'my log.txt'"})"}})},
      {"the newest output's call names the step: a compacted history",
       {codex_user("Earlier: Fix the parser again"),
        Json::object({{"type", "function_call_output"}, {"call_id", "call_scripted_2_0_1"}, {"output", "done"}})},
       Json::object({{"type", "function_call"},
                     {"status", "completed"},
                     {"name", "exec_command"},
                     {"arguments", R"({"cmd":"tail -n 5 'my log.txt'"})"}})},
      {"the answer",
       {codex_user("Fix the parser"), codex_output("function_call_output"), codex_output("custom_tool_call_output"),
        codex_output("function_call_output")},
       Json::object(
           {{"type", "message"},
            {"status", "completed"},
            {"role", "assistant"},
            {"content", Json::array({Json::object(
                            {{"type", "output_text"}, {"text", "Fixed."}, {"annotations", Json::array()}})})}})},
  };
  const Conversations conversations = script();
  for (const Case& c : cases) {
    const auto reply = conversations.reply("/v1/responses", responses_body(c.items, kCodexTools), 9);
    ASSERT_TRUE(reply) << c.name;
    const std::vector<Json> all = events(*reply);
    ASSERT_FALSE(all.empty()) << c.name;
    EXPECT_EQ(all.front().at("type").as_string(), "response.created") << c.name;
    const Json& completed = all.back();
    ASSERT_EQ(completed.at("type").as_string(), "response.completed") << c.name;
    EXPECT_EQ(completed.at("response").at("id").as_string(), "resp_scripted_9") << c.name;
    EXPECT_EQ(completed.at("response").at("usage").at("input_tokens_details").at("cached_tokens").as_int(), 0);
    Json item = completed.at("response").at("output").at(0);
    // The item streamed is the item completed.
    EXPECT_EQ(all[all.size() - 2].at("item"), item) << c.name;
    if (item.find("call_id")) {
      const std::string& id = item.at("call_id").as_string();
      EXPECT_TRUE(id.starts_with("call_scripted_9_")) << c.name << ": " << id;
      item.as_object().erase("call_id");
    }
    item.as_object().erase("id");
    EXPECT_EQ(item, c.expected) << c.name << ": " << brindlecoast::core::dumps(item);
  }
}

// Over a Responses WebSocket: a warm-up gets a response without output, a
// message that continues the session's last response by its id gets the
// step its whole thread stands at, in the events a streamed HTTP reply of
// that whole input sends; an id the session did not give continues nothing.
TEST(ScriptedConversation, CodexWebSocketContinuesItsThread) {
  const Conversations conversations = script();
  test_support::ResponsesThread thread;
  const Json environment = brindlecoast::core::loads(responses_body({}, kCodexTools)).at("input").at(0);
  const auto create = [&](const char* previous, std::vector<Json> input) {
    Json message = Json::object({{"type", "response.create"}, {"model", "gpt-x"}, {"stream", true},
                                 {"input", Json(JsonArray(input.begin(), input.end()))}, {"tools", kCodexTools}});
    if (previous) message["previous_response_id"] = previous;
    return message;
  };
  const auto parsed = [](const std::vector<std::string>& messages) {
    std::vector<Json> out;
    for (const std::string& message : messages) out.push_back(brindlecoast::core::loads(message));
    return out;
  };

  Json warm_up = create(nullptr, {environment, codex_user("Fix the parser")});
  warm_up["generate"] = false;
  const std::vector<Json> primed = parsed(conversations.websocket_reply(warm_up, thread, 1));
  ASSERT_EQ(primed.size(), 2u);
  EXPECT_EQ(primed[0].at("type").as_string(), "response.created");
  EXPECT_EQ(primed[1].at("type").as_string(), "response.completed");
  EXPECT_EQ(primed[1].at("response").at("id").as_string(), "resp_scripted_1");
  EXPECT_EQ(primed[1].at("response").at("output").size(), 0u);
  EXPECT_TRUE(thread.request.is_null());

  // Continuing the warm-up with nothing new: the first step, as HTTP sends it.
  const std::vector<Json> first = parsed(conversations.websocket_reply(create("resp_scripted_1", {}), thread, 2));
  const std::string whole = brindlecoast::core::dumps(Json::object(
      {{"model", "gpt-x"}, {"stream", true}, {"input", Json::array({environment, codex_user("Fix the parser")})},
       {"tools", kCodexTools}}));
  EXPECT_EQ(first, events(*conversations.reply("/v1/responses", whole, 2)));
  // What the provider read is that whole request.
  EXPECT_EQ(brindlecoast::core::dumps(thread.request), whole);
  const Json call = first.back().at("response").at("output").at(0);
  EXPECT_EQ(call.at("name").as_string(), "exec_command");

  // The call's output after it: the second step.
  const std::vector<Json> second =
      parsed(conversations.websocket_reply(create("resp_scripted_2", {codex_output("function_call_output")}), thread, 3));
  EXPECT_EQ(second.back().at("response").at("output").at(0).at("name").as_string(), "apply_patch");
  const JsonArray& read = thread.request.at("input").as_array();
  ASSERT_EQ(read.size(), 4u);
  EXPECT_TRUE(read[2].identical(call));
  EXPECT_EQ(read[3].at("type").as_string(), "function_call_output");

  // An id this session never gave: the output alone, no prompt in it.
  const std::vector<Json> lost =
      parsed(conversations.websocket_reply(create("resp_elsewhere", {codex_output("function_call_output")}), thread, 4));
  EXPECT_EQ(lost.back().at("response").at("output").at(0).at("content").at(0).at("text").as_string(),
            "No scripted prompt is in this conversation.");
}

TEST(ScriptedConversation, OtherTargetsAndBadBodies) {
  const Conversations conversations = script();
  EXPECT_FALSE(conversations.reply("/v1/embeddings", "{}", 1));
  const auto count = conversations.reply("/v1/messages/count_tokens", R"({"messages":[]})", 1);
  ASSERT_TRUE(count);
  EXPECT_EQ(brindlecoast::core::loads(count->chunks.at(0).data).at("input_tokens").as_int(), 4);
  const auto bad = conversations.reply("/v1/messages", "not json", 1);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// A tool step calls whichever offered tool ends in its text, in each API's
// own form, streamed when the request asks; the answer follows its result.
TEST(ScriptedConversation, AToolStepCallsTheOfferedToolEndingInItsText) {
  const Conversations conversations = Conversations::from_json(brindlecoast::core::loads(R"({"conversations": [
    {"name": "mcp", "prompts": [{"prompt": "Unpack it", "answer": "Unpacked.",
      "steps": [{"tool": "decode_evidence", "args": {"envelope": "{}"}}]}]}]})"),
                                                               "/home/dev");
  const std::string call_args = R"({"envelope":"{}"})";
  for (bool stream : {false, true}) {
    const std::string flag = stream ? "true" : "false";
    // Messages: the MCP tool as Claude Code names it.
    const std::string messages = R"({"model":"m","stream":)" + flag +
                                 R"(,"tools":[{"name":"Read"},{"name":"mcp__pelmora__decode_evidence"}],)"
                                 R"("messages":[{"role":"user","content":"Unpack it"}]})";
    const auto anthropic = conversations.reply("/v1/messages", messages, 1);
    ASSERT_TRUE(anthropic);
    const std::string anthropic_text = body_text(*anthropic);
    EXPECT_NE(anthropic_text.find("mcp__pelmora__decode_evidence"), std::string::npos) << anthropic_text;
    EXPECT_NE(anthropic_text.find(stream ? R"(\"envelope\":\"{}\")" : R"("envelope":"{}")"), std::string::npos)
        << anthropic_text;
    // Responses: Codex's name for it.
    const std::string responses = R"({"model":"m","stream":)" + flag +
                                  R"(,"tools":[{"type":"function","name":"mcp__pelmora__decode_evidence"}],)"
                                  R"("input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"Unpack it"}]}]})";
    const auto codex = conversations.reply("/v1/responses", responses, 2);
    ASSERT_TRUE(codex);
    const std::string codex_text = body_text(*codex);
    EXPECT_NE(codex_text.find(R"("name":"mcp__pelmora__decode_evidence")"), std::string::npos) << codex_text;
    EXPECT_NE(codex_text.find(brindlecoast::core::dumps(Json(call_args))), std::string::npos) << codex_text;
    // A namespace of tools (how Codex offers an MCP server's): the call
    // names the tool inside it and the namespace.
    const std::string spaced = R"({"model":"m","stream":false,"tools":[{"type":"namespace","name":"mcp__pelmora",)"
                               R"("tools":[{"type":"function","name":"decode_evidence"}]}],)"
                               R"("input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"Unpack it"}]}]})";
    if (!stream) {
      const Json item = brindlecoast::core::loads(body_text(*conversations.reply("/v1/responses", spaced, 5))).at("output").at(0);
      EXPECT_EQ(item.at("name").as_string(), "decode_evidence");
      EXPECT_EQ(item.at("namespace").as_string(), "mcp__pelmora");
    }
    // Chat Completions, then its answer once the tool's result is in.
    const std::string chat = R"({"model":"m","stream":)" + flag +
                             R"(,"tools":[{"type":"function","function":{"name":"pelmora_decode_evidence"}}],)"
                             R"("messages":[{"role":"user","content":"Unpack it"}]})";
    const auto asked = conversations.reply("/v1/chat/completions", chat, 3);
    ASSERT_TRUE(asked);
    const std::string asked_text = body_text(*asked);
    EXPECT_NE(asked_text.find(R"("tool_calls":[{"id":"call_scripted_3_0_0","type":"function","function":{"name":"pelmora_decode_evidence")"),
              std::string::npos)
        << asked_text;
    EXPECT_NE(asked_text.find(stream ? R"("finish_reason":"tool_calls"}],"usage")" : R"("finish_reason":"tool_calls")"),
              std::string::npos)
        << asked_text;
    if (stream) {
      EXPECT_TRUE(asked_text.ends_with("data: [DONE]\n\n"));
    }
    const std::string answered = R"({"model":"m","stream":false,"tools":[{"type":"function","function":{"name":"pelmora_decode_evidence"}}],)"
                                 R"("messages":[{"role":"user","content":"Unpack it"},{"role":"assistant","tool_calls":[]},)"
                                 R"({"role":"tool","tool_call_id":"c","content":"x"}]})";
    const Json done = brindlecoast::core::loads(body_text(*conversations.reply("/v1/chat/completions", answered, 4)));
    EXPECT_EQ(done.at("choices").at(0).at("message").at("content").as_string(), "Unpacked.");
  }
}

TEST(ScriptedConversation, ScriptsThatCannotBePlayedAreRefused) {
  const char* const scripts[] = {
      R"({"conversations": [{"name": "a", "prompts": [{"prompt": "x", "answer": "y", "steps": [{"delete": "f"}]}]}]})",
      R"({"conversations": [{"name": "a", "prompts": [{"prompt": "", "answer": "y"}]}]})",
      R"({"conversations": [{"name": "a", "prompts": [{"prompt": "x", "answer": "y"}]},
                            {"name": "b", "prompts": [{"prompt": "x", "answer": "z"}]}]})",
  };
  for (const char* text : scripts) {
    EXPECT_THROW(Conversations::from_json(brindlecoast::core::loads(text), "/home/dev"), brindlecoast::core::InvalidValue)
        << text;
  }
}

// One request on a fresh connection, the reply read to its end.
void post(std::uint16_t port, const std::string& head, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string text = head + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  // The provider keeps connections open for more requests: the end of ours
  // makes it close after the reply.
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

TEST(ScriptedConversation, BodiesAreKeptByteForByteWithoutCredentials) {
  test_support::ScratchDir dir("pelmora-bodies-");
  test_support::FakeProviderOptions options;
  options.bodies_dir = (dir / "bodies").string();
  options.log_path = (dir / "log").string();
  options.log_bodies = true;
  options.conversations = script();
  test_support::FakeProvider provider(options);
  // Bytes that are not UTF-8 and JSON that is not canonical stay as sent.
  const std::string first = messages_body({user("Fix the parser")}, kClaudeTools) + " ";
  const std::string second = "{\"a\": \"\xff\"}";
  post(provider.port(), "POST /v1/messages?beta=true HTTP/1.1\r\nhost: x\r\nx-api-key: sk-secret\r\nx-app: cli\r\n",
       first);
  post(provider.port(), "POST /v1/responses HTTP/1.1\r\nhost: x\r\nAuthorization: Bearer sk-secret\r\n", second);
  ASSERT_TRUE(provider.wait_for_requests(2));
  EXPECT_EQ(test_support::read_file(dir / "bodies" / "0001.body"), first);
  EXPECT_EQ(test_support::read_file(dir / "bodies" / "0002.body"), second);
  const Json head = brindlecoast::core::loads(test_support::read_file(dir / "bodies" / "0001.json"));
  EXPECT_EQ(head.at("method").as_string(), "POST");
  EXPECT_EQ(head.at("target").as_string(), "/v1/messages?beta=true");
  const std::string heads =
      test_support::read_file(dir / "bodies" / "0001.json") + test_support::read_file(dir / "bodies" / "0002.json");
  EXPECT_EQ(heads.find("sk-secret"), std::string::npos) << heads;
  EXPECT_NE(heads.find("x-app"), std::string::npos) << heads;
  // The log's lines carry the bodies too: text as it came, other bytes by size.
  std::vector<Json> lines;
  const std::string log = test_support::read_file(dir / "log");
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    lines.push_back(brindlecoast::core::loads(log.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("body").as_string(), first);
  EXPECT_EQ(lines[1].find("body"), nullptr);
  EXPECT_EQ(lines[1].at("body_bytes").as_int(), static_cast<std::int64_t>(second.size()));
}

// One request on a fresh connection, read until its reply ends (the
// connection stays open, as a client's does: a client that shuts its side
// counts as gone), the body without its chunked framing.
struct Answer {
  std::string head;
  std::string body;
};
Answer exchange(std::uint16_t port, const std::string& head, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Answer answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot connect to the provider";
    ::close(fd);
    return answer;
  }
  const std::string text = head + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string got;
  const auto complete = [&got] {
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head_text = got.substr(0, end);
    if (head_text.find("transfer-encoding: chunked") != std::string::npos) return got.ends_with("\r\n0\r\n\r\n");
    const std::size_t length = head_text.find("content-length: ");
    return length != std::string::npos && got.size() - end - 4 >= std::stoul(head_text.substr(length + 16));
  };
  char buffer[4096];
  for (ssize_t n; !complete() && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!complete()) {
    ADD_FAILURE() << "the reply ended early: " << got;
    return answer;
  }
  const std::size_t end = got.find("\r\n\r\n");
  answer.head = got.substr(0, end);
  const std::string rest = got.substr(end + 4);
  if (answer.head.find("transfer-encoding: chunked") == std::string::npos) {
    answer.body = rest;
    return answer;
  }
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t line = rest.find("\r\n", at);
    const std::size_t size = std::stoul(rest.substr(at, line - at), nullptr, 16);
    if (size == 0) break;
    answer.body += rest.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
  return answer;
}

// What each event of a reply is: its type (Messages, Responses); for Chat
// Completions chunks "role" (a delta naming the role alone), "idle" (an
// empty delta), "tool_calls", "finish:REASON" and "[DONE]"; a whole JSON
// reply is "whole:TYPE".
std::vector<std::string> shapes(const Answer& answer, bool events) {
  if (!events) {
    const Json whole = brindlecoast::core::loads(answer.body);
    const Json* type = whole.find("type");
    if (!type) type = whole.find("object");
    return {"whole:" + (type ? type->as_string() : std::string("json"))};
  }
  std::vector<std::string> out;
  for (std::size_t at = answer.body.find("data: "); at != std::string::npos; at = answer.body.find("data: ", at)) {
    const std::size_t end = answer.body.find('\n', at);
    const std::string data = answer.body.substr(at + 6, end - at - 6);
    at = end;
    if (data == "[DONE]") {
      out.push_back(data);
      continue;
    }
    const Json event = brindlecoast::core::loads(data);
    if (const Json* type = event.find("type")) {
      out.push_back(type->as_string());
      continue;
    }
    const Json& choice = event.at("choices").at(0);
    const Json& delta = choice.at("delta");
    if (const Json& finish = choice.at("finish_reason"); finish.is_string()) {
      out.push_back("finish:" + finish.as_string());
    } else if (delta.find("tool_calls")) {
      out.push_back("tool_calls");
    } else if (delta == Json::object({{"role", "assistant"}})) {
      out.push_back("role");
    } else {
      out.push_back(delta.size() == 0 ? "idle" : brindlecoast::core::dumps(delta));
    }
  }
  return out;
}

std::vector<Json> log_lines(const std::string& log) {
  std::vector<Json> lines;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    lines.push_back(brindlecoast::core::loads(log.substr(at, end - at)));
    at = end + 1;
  }
  return lines;
}

bool marked_main(const Json& line) {
  const Json* main = line.find("main_turn");
  return main && main->is_bool() && main->as_bool();
}

// The scripted conversations, logged in `dir`, with main turns of 400 ms
// and a keep-alive every 100 ms (three of them: at 100, 200 and 300 ms).
test_support::FakeProviderOptions slow_turns(const test_support::ScratchDir& dir) {
  test_support::FakeProviderOptions options;
  options.log_path = (dir / "log").string();
  options.conversations = script();
  options.turn_ms = 400;
  options.event_every_ms = 100;
  return options;
}

// A main turn (a model request that offers tools) streamed sends its first
// event at once, a keep-alive every event_every_ms until turn_ms, then the
// rest of the scripted reply; not streamed, it is the whole reply as ever.
// A request that offers no tools, or a token count, is no main turn: it
// gets its reply without any keep-alive. Each main turn is counted and
// marked in the log.
TEST(SlowMainTurns, StreamedMainTurnsKeepAliveThenSendTheWholeReply) {
  test_support::ScratchDir dir("pelmora-slow-");
  test_support::FakeProvider provider(slow_turns(dir));
  const Json chat_tools = Json::array({Json::object({{"type", "function"}, {"function", Json::object({{"name", "read"}})}}),
                                       Json::object({{"type", "function"}, {"function", Json::object({{"name", "bash"}})}})});
  const std::string chat = brindlecoast::core::dumps(
      Json::object({{"model", "gpt-x"}, {"stream", true}, {"tools", chat_tools},
                    {"messages", Json::array({Json::object({{"role", "user"}, {"content", "Fix the parser"}})})}}));
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    bool events;  // the reply streams
    bool main;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Messages",
       "/v1/messages?beta=true",
       messages_body({user("Fix the parser")}, kClaudeTools),
       true,
       true,
       {"message_start", "ping", "ping", "ping", "content_block_start", "content_block_delta", "content_block_stop",
        "message_delta", "message_stop"}},
      {"Chat Completions: an opening chunk of the role alone, empty deltas, then every chunk of the reply",
       "/v1/chat/completions",
       chat,
       true,
       true,
       {"role", "idle", "idle", "idle", "tool_calls", "finish:tool_calls", "[DONE]"}},
      {"Responses",
       "/v1/responses",
       responses_body({codex_user("Fix the parser")}, kCodexTools),
       true,
       true,
       {"response.created", "response.in_progress", "response.in_progress", "response.in_progress",
        "response.output_item.added", "response.output_item.done", "response.completed"}},
      {"Messages, not streamed: the whole reply",
       "/v1/messages",
       messages_body({user("Fix the parser")}, kClaudeTools, false),
       false,
       true,
       {"whole:message"}},
      {"a title: no tools, no keep-alive",
       "/v1/messages",
       messages_body({user("Fix the parser")}, Json::array()),
       true,
       false,
       {"message_start", "content_block_start", "content_block_delta", "content_block_stop", "message_delta",
        "message_stop"}},
      {"a token count offering tools is no turn", "/v1/messages/count_tokens",
       messages_body({user("Fix the parser")}, kClaudeTools), false, false, {"whole:json"}},
  };
  std::size_t mains = 0;
  for (const Case& c : cases) {
    const Answer answer = exchange(provider.port(), "POST " + c.target + " HTTP/1.1\r\nhost: x\r\n", c.body);
    ASSERT_EQ(answer.head.substr(0, 12), "HTTP/1.1 200") << c.name << "\n" << answer.head;
    EXPECT_EQ(shapes(answer, c.events), c.expected) << c.name << "\n" << answer.body;
    // Responses' keep-alive names the response that was created.
    if (c.target == "/v1/responses") {
      const std::string body = answer.body;
      const std::size_t created = body.find("\"id\":\"resp_scripted_");
      ASSERT_NE(created, std::string::npos) << body;
      const std::string id = body.substr(created, body.find('"', created + 6) - created + 1);
      std::size_t named = 0;
      for (std::size_t at = body.find(id); at != std::string::npos; at = body.find(id, at + 1)) ++named;
      // created, three keep-alives and completed.
      EXPECT_EQ(named, 5u) << body;
    }
    mains += c.main ? 1 : 0;
    EXPECT_EQ(provider.main_turns(), mains) << c.name;
  }
  const std::vector<Json> lines = log_lines(test_support::read_file(dir / "log"));
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(marked_main(lines[i]), cases[i].main) << cases[i].name;
}

// Over a Responses WebSocket the turn that offers tools is slow the same
// way; its warm-up ("generate": false) is no main turn and answers at once.
TEST(SlowMainTurns, AWebSocketTurnIsSlowAndItsWarmUpIsNot) {
  namespace websocket = boost::beast::websocket;
  using tcp = boost::asio::ip::tcp;
  test_support::ScratchDir dir("pelmora-slow-ws-");
  test_support::FakeProvider provider(slow_turns(dir));
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), provider.port()));
  websocket::stream<tcp::socket&> ws(socket);
  ws.handshake("127.0.0.1", "/v1/responses");
  // The types of the events up to "response.completed", and its response id.
  const auto turn = [&ws](const Json& message) {
    ws.text(true);
    ws.write(boost::asio::buffer(brindlecoast::core::dumps(message)));
    std::vector<std::string> types;
    std::string id;
    for (;;) {
      boost::beast::flat_buffer buffer;
      ws.read(buffer);
      const Json event = brindlecoast::core::loads(boost::beast::buffers_to_string(buffer.data()));
      types.push_back(event.at("type").as_string());
      if (types.back() == "response.completed") {
        id = event.at("response").at("id").as_string();
        break;
      }
    }
    return std::make_pair(types, id);
  };
  const Json environment = brindlecoast::core::loads(responses_body({}, kCodexTools)).at("input").at(0);
  Json warm_up = Json::object({{"type", "response.create"}, {"model", "gpt-x"}, {"generate", false},
                               {"input", Json::array({environment, codex_user("Fix the parser")})},
                               {"tools", kCodexTools}});
  const auto [primed, primed_id] = turn(warm_up);
  EXPECT_EQ(primed, (std::vector<std::string>{"response.created", "response.completed"}));
  EXPECT_EQ(provider.main_turns(), 0u);
  const auto [slow, id] = turn(Json::object({{"type", "response.create"}, {"model", "gpt-x"},
                                             {"previous_response_id", primed_id}, {"input", Json::array()},
                                             {"tools", kCodexTools}}));
  EXPECT_EQ(slow, (std::vector<std::string>{"response.created", "response.in_progress", "response.in_progress",
                                            "response.in_progress", "response.output_item.added",
                                            "response.output_item.done", "response.completed"}));
  EXPECT_EQ(provider.main_turns(), 1u);
  ws.close(websocket::close_code::normal);
  std::vector<bool> marked;
  for (const Json& line : log_lines(test_support::read_file(dir / "log"))) {
    if (line.find("message")) marked.push_back(marked_main(line));
  }
  EXPECT_EQ(marked, (std::vector<bool>{false, true}));
}

}  // namespace
