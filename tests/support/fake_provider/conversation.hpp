#pragma once
// Scripted conversations for the fake provider: it plays the model for a real
// coding-agent client (Claude Code, Codex, opencode, the Gemini CLI). A script
// names, per prompt of the person, the steps the "model" takes in no client's
// dialect (read a file, edit a file, run a shell command) and the answer that
// ends the turn. Each agent request (one that offers tools) is answered with the
// next step as a tool call in the dialect of the tools the request offers, or
// with the answer once the steps are done; a request without tools (a title,
// a side question) gets a short canned text. A step may also call whichever
// offered tool's name ends in a given text (an MCP server's tool, which each
// client names in its own way; a tool inside a namespace of tools counts as
// the namespace's name, "__" and its own) with given arguments.
//
// Which step is next is read from the request alone: the person's latest
// prompt is the newest user message whose text holds one of the script's
// prompts, and the step is the number of tool results after it. The id of
// each scripted call ends in the prompt's place in the script and the step's
// ("toolu_scripted_7_2_0": the 7th request, prompt 2, step 0), so the newest
// result names the next step by itself, also when the history before it is no
// longer sent whole (a proxy compacted it). So the client may retry, continue
// a conversation in a new process or send side requests in between without
// the script losing its place.
//
// Replies stream in the provider's own event form when the request asks for
// it (Anthropic Messages events, OpenAI Responses events, Chat Completions
// chunks, Gemini's streamGenerateContent events), with ids unique
// within the provider's life (Claude Code merges consecutive assistant turns
// that share a message id). Usage is an estimate: input tokens are the
// request body's bytes / 4, output tokens the reply's; no prompt cache is
// modelled, so no cached tokens are ever reported.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace test_support {

struct FakeReply;

struct ConversationStep {
  enum class Kind { Read, Edit, Shell, Tool };
  Kind kind = Kind::Shell;
  std::string path;      // Read, Edit: relative to the workspace root
  std::string old_text;  // Edit: whole lines of the file, replaced by new_text
  std::string new_text;
  std::string command;   // Shell: run in the workspace root
  std::string tool_suffix;                  // Tool: the end of the offered tool's name
  brindlecoast::core::Json arguments;       // Tool: its arguments
};

struct ConversationPrompt {
  std::string prompt;  // found as a part of the person's text
  std::vector<ConversationStep> steps;
  std::string answer;
};

// What a Responses WebSocket session keeps of its last response: its id,
// and the whole input of its request followed by its output; and its
// request as the provider read it (the thread's input in front of the
// message's own, as one Responses body without "type" and
// "previous_response_id"), null for a warm-up.
struct ResponsesThread {
  std::string response_id;
  brindlecoast::core::JsonArray input;
  brindlecoast::core::Json request;
};

struct Conversations {
  // The workspace's absolute path: file tools get absolute paths under it.
  std::string root;
  std::vector<ConversationPrompt> prompts;

  // Reads {"conversations": [{"name", "prompts": [{"prompt", "steps": [step...],
  // "answer"}...]}...]} where a step is {"read": path}, {"edit": path, "old",
  // "new"}, {"shell": command} or {"tool": name suffix, "args": {...}}. Throws InvalidValue for a step of no known
  // kind, a prompt without text or two prompts of the same text.
  static Conversations from_json(const brindlecoast::core::Json& script, std::string root);

  // The reply to a POST of `body` to `target`, the `serial`-th request the
  // provider received (it makes the ids unique); nothing when the target is
  // not a model endpoint of the Anthropic Messages, OpenAI Responses or Chat
  // Completions form.
  std::optional<FakeReply> reply(const std::string& target, const std::string& body, std::size_t serial) const;

  // The reply to a "response.create" `message` of a Responses WebSocket
  // session: the messages of the streamed reply, in order, the events a
  // streamed HTTP reply sends. A message whose "previous_response_id" names
  // the session's last response continues it: `thread`'s input goes in
  // front of its own. One with "generate" false only warms the session up:
  // its response has no output.
  std::vector<std::string> websocket_reply(const brindlecoast::core::Json& message, ResponsesThread& thread,
                                           std::size_t serial) const;
};

}  // namespace test_support
