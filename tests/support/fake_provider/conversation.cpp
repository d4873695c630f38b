/*
 * Plays back a script of prompts, tool steps and answers as model replies in four dialects:
 * Anthropic Messages, OpenAI Responses, Chat Completions and Gemini. The URL path picks the
 * dialect, next_turn finds where the request's conversation stands and picks a tool call or a
 * text, and the dialect's builder writes that turn as whole JSON or as a stream. Nothing is
 * remembered between HTTP requests: the place is worked out afresh from the history or from the id
 * of the latest scripted call, so the ids the builders write and the parser in place_after must
 * keep the same shape. The websocket form keeps its history in the caller's ResponsesThread and
 * then goes through the same next_turn and responses_events.
 */
#include "support/fake_provider/conversation.hpp"

#include <cstdint>
#include <set>

#include "brindlecoast/core/errors.hpp"
#include "support/fake_provider/fake_provider.hpp"

namespace test_support {

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;

// The reply to a request that offers no tools, whatever its conversation holds; next_turn returns
// it before it looks for a prompt.
constexpr const char* kSideText = "Scripted session";
// The output budget of a Codex read: a source of up to about 100 KB whole.
constexpr std::int64_t kWholeReadTokens = 25'000;

// Null stands for all three misses: the value is no object, the member is absent, or it is no
// string. That lets callers probe odd request shapes without checks of their own. The pointer
// leads into `value`, so it must not outlive it.
const std::string* string_member(const Json& value, std::string_view key) {
  const Json* member = value.is_object() ? value.find(key) : nullptr;
  return member && member->is_string() ? &member->as_string() : nullptr;
}

// The text a person typed into one user message: its string content, or its
// text blocks one after the other. Tool results are not the person's words.
std::string person_text(const Json& message, std::string_view text_type) {
  // The place functions read a role from the message through string_member first, which succeeds
  // for objects alone, so `message` is an object by the time it gets here.
  const Json* content = message.find("content");
  if (!content) return {};
  if (content->is_string()) return content->as_string();
  std::string out;
  if (!content->is_array()) return out;
  for (const Json& block : content->as_array()) {
    const std::string* type = string_member(block, "type");
    const std::string* text = string_member(block, "text");
    // Each block gets a closing newline, so the end of one block and the start of the next cannot
    // run together into a prompt that nobody typed. The type to look for differs by dialect:
    // "text" for Anthropic and Chat, "input_text" for Responses.
    if (type && *type == text_type && text) out += *text + "\n";
  }
  return out;
}

// Where the conversation stands: the prompt being answered and how many tool
// results came back since the person wrote it.
struct Place {
  // Points at the element inside the script's vector, not at a copy: next_turn subtracts
  // prompts.data() from it to get the prompt's index. Null means that no scripted prompt was
  // found.
  const ConversationPrompt* prompt = nullptr;
  // Doubles as the index of the step to take next: with no result back it is step 0, after one
  // result step 1, and from steps.size() on the answer is due.
  std::size_t results = 0;
};

// The longest prompt of the script that `text` holds.
const ConversationPrompt* prompt_in(const std::vector<ConversationPrompt>& prompts, const std::string& text) {
  const ConversationPrompt* best = nullptr;
  for (const ConversationPrompt& prompt : prompts) {
    if (text.find(prompt.prompt) == std::string::npos) continue;
    // One prompt may be part of another. With "Fix" and "Fix the test" in the script, the text
    // "Fix the test" holds both, and the longer one, 12 characters against 3, is the one that was
    // typed.
    if (!best || prompt.prompt.size() > best->prompt.size()) best = &prompt;
  }
  return best;
}

// What a scripted call's id ends in: the prompt (its index in the script)
// and the step the call takes, so that the result of the call tells where the
// conversation stands even when the history before it is no longer sent (a
// proxy compacted it into a summary).
std::string place_tag(std::size_t prompt, std::size_t step) {
  // The builders append this to the reply's serial: serial 7, prompt 2, step 0 gives an Anthropic
  // call the id "toolu_scripted_7_2_0". A change to this shape needs the same change in
  // place_after.
  return "_" + std::to_string(prompt) + "_" + std::to_string(step);
}

// The place after the scripted call whose id is `id`: the same prompt, one
// more result. Nothing for an id this script's calls do not carry.
std::optional<Place> place_after(const std::vector<ConversationPrompt>& prompts, const std::string* id) {
  if (!id) return std::nullopt;
  // Searched for anywhere in the id, since the part before it differs by dialect: "toolu_" for
  // Anthropic, "call_" for Responses and Chat.
  const std::size_t at = id->find("scripted_");
  if (at == std::string::npos) return std::nullopt;
  std::vector<std::size_t> numbers;
  // 9 is the length of "scripted_", so `i` starts at the first digit of the serial.
  std::size_t i = at + 9;
  // Reads on to a fourth number although three are wanted, so that an id with an extra number
  // fails the count check below instead of passing as its first three.
  while (i < id->size() && numbers.size() < 4) {
    const std::size_t end = id->find_first_not_of("0123456789", i);
    const std::size_t stop = end == std::string::npos ? id->size() : end;
    // An empty run of digits means a malformed id. More than nine digits are refused because nine
    // fit even a 32-bit unsigned long, so std::stoul cannot throw for range.
    if (stop == i || stop - i > 9) return std::nullopt;
    numbers.push_back(std::stoul(id->substr(i, stop - i)));
    if (stop == id->size()) break;
    if ((*id)[stop] != '_') return std::nullopt;
    i = stop + 1;
  }
  // The numbers are serial, prompt index and step. The index comes from the request, so it is
  // checked against the script before it is used; an id made under a longer script is turned down
  // here.
  if (numbers.size() != 3 || numbers[1] >= prompts.size()) return std::nullopt;
  // "toolu_scripted_7_2_0" gives 7, 2 and 0: prompt 2 with one result, so step 1 comes next. The
  // step needs no bound of its own, because next_turn gives the answer for a count at or past the
  // number of steps.
  return Place{&prompts[numbers[1]], numbers[2] + 1};
}

// Walks back from the newest message and counts tool_result blocks until it meets a user message
// that holds a scripted prompt. Going backwards makes the latest prompt win when a conversation
// has gone through several.
Place anthropic_place(const std::vector<ConversationPrompt>& prompts, const JsonArray& messages) {
  Place place;
  std::size_t results = 0;
  // The index is unsigned, so it is tested before it is lowered; the body sees size - 1 down to 0,
  // and an empty list skips the loop.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const Json& message = messages[i];
    const std::string* role = string_member(message, "role");
    if (!role || *role != "user") continue;
    // Tested before the message's own tool results are counted: results that share a message with
    // a new prompt belong to the calls before that prompt and must not move its steps on.
    if (const ConversationPrompt* prompt = prompt_in(prompts, person_text(message, "text"))) {
      return {prompt, results};
    }
    const Json* content = message.find("content");
    if (!content || !content->is_array()) continue;
    for (const Json& block : content->as_array()) {
      const std::string* type = string_member(block, "type");
      if (!type || *type != "tool_result") continue;
      // Asks for the id only at the first tool result met on the way back. If that id is not a
      // scripted one, counting takes over for the rest of the walk, and older ids are not
      // consulted.
      if (results == 0) {
        if (const std::optional<Place> after = place_after(prompts, string_member(block, "tool_use_id"))) return *after;
      }
      ++results;
    }
  }
  // Still empty here: without a prompt the counted results mean nothing, and next_turn tests the
  // null prompt.
  return place;
}

// Same backward walk as anthropic_place, but here a tool result is an item of its own beside the
// messages, so each output item counts as one result.
Place responses_place(const std::vector<ConversationPrompt>& prompts, const JsonArray& items) {
  std::size_t results = 0;
  for (std::size_t i = items.size(); i-- > 0;) {
    const Json& item = items[i];
    if (!item.is_object()) continue;
    const std::string* type = string_member(item, "type");
    // Function tools and custom (freeform) tools answer with different item types; both finish one
    // scripted step.
    if (type && (*type == "function_call_output" || *type == "custom_tool_call_output")) {
      if (results == 0) {
        if (const std::optional<Place> after = place_after(prompts, string_member(item, "call_id"))) return *after;
      }
      ++results;
      continue;
    }
    const std::string* role = string_member(item, "role");
    // An item without a type passes as a message as long as its role is "user"; items of another
    // type, such as the calls themselves, are skipped.
    if ((type && *type != "message") || !role || *role != "user") continue;
    if (const ConversationPrompt* prompt = prompt_in(prompts, person_text(item, "input_text"))) {
      return {prompt, results};
    }
  }
  return {};
}

// In Chat Completions each tool result is a message with the role "tool", so it is counted by
// role, and its tool_call_id carries the place.
Place chat_place(const std::vector<ConversationPrompt>& prompts, const JsonArray& messages) {
  std::size_t results = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const std::string* role = string_member(messages[i], "role");
    if (!role) continue;
    if (*role == "tool") {
      if (results == 0) {
        if (const std::optional<Place> after = place_after(prompts, string_member(messages[i], "tool_call_id"))) {
          return *after;
        }
      }
      ++results;
    } else if (*role == "user") {
      if (const ConversationPrompt* prompt = prompt_in(prompts, person_text(messages[i], "text"))) {
        return {prompt, results};
      }
    }
  }
  return {};
}

// Gemini: the person's words are the text parts of a user turn, a tool
// result a functionResponse part.
Place gemini_place(const std::vector<ConversationPrompt>& prompts, const JsonArray& contents) {
  std::size_t results = 0;
  for (std::size_t i = contents.size(); i-- > 0;) {
    const std::string* role = string_member(contents[i], "role");
    // A turn without a role counts as the user's; one with another role, such as "model", is
    // passed over.
    if (role && *role != "user") continue;
    const Json* parts = contents[i].find("parts");
    if (!parts || !parts->is_array()) continue;
    std::string text;
    std::size_t responses = 0;
    for (const Json& part : parts->as_array()) {
      // Counting is the one way to find the place here: gemini_reply writes no call id, so there
      // is no tag to read back. The message with the prompt must therefore still be in the
      // history.
      if (part.is_object() && part.find("functionResponse")) ++responses;
      if (const std::string* words = string_member(part, "text")) text += *words + "\n";
    }
    // Returns before this turn's own responses are added, because they answer calls made before
    // the prompt.
    if (const ConversationPrompt* prompt = prompt_in(prompts, text)) return {prompt, results};
    results += responses;
  }
  return {};
}

// A shell word for a path of the script.
std::string shell_word(const std::string& word) {
  // An empty word is not plain, as it would vanish from the command line; it comes out as a pair
  // of quotes. Anything outside the listed characters, a space for one, causes quoting too.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789._/-") == std::string::npos;
  if (plain) return word;
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Codex's patch form of an edit: every old line out, every new line in.
std::string patch_of(const ConversationStep& step) {
  std::string out = "*** Begin Patch\n*** Update File: " + step.path + "\n@@\n";
  // Puts the sign before each line of the text. A final newline adds no empty line, so "a\nb" and
  // "a\nb\n" both give two lines, and an empty text gives none: an edit with an empty new text
  // becomes a pure removal.
  const auto lines = [&out](const std::string& text, char sign) {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out += sign + text.substr(at, end - at) + "\n";
      at = end + 1;
    }
  };
  // The removed lines come before the added ones in the one hunk, with no context lines around
  // them.
  lines(step.old_text, '-');
  lines(step.new_text, '+');
  return out + "*** End Patch\n";
}

// One tool call in the client's dialect: a function call with JSON input, or
// (Codex's freeform tools) a custom call with a text input.
struct Call {
  std::string name;
  Json input;
  // When set, responses_events writes a custom_tool_call with `text` as its input and leaves
  // `input` unused. The other dialects' builders send `input` and do not look at this flag.
  bool custom = false;
  std::string text;
  // Empty for a plain tool. When it is set, `name` holds the tool's own name without this prefix.
  std::string space;  // the namespace a namespaced tool is called in
};

// The tools a request offers: name -> its "type" ("" when it has none).
std::vector<std::pair<std::string, std::string>> offered_tools(const Json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json* tools = request.find("tools");
  if (!tools || !tools->is_array()) return out;
  for (const Json& tool : tools->as_array()) {
    // Gemini groups its functions in declaration lists.
    if (const Json* declarations = tool.is_object() ? tool.find("functionDeclarations") : nullptr;
        declarations && declarations->is_array()) {
      for (const Json& declaration : declarations->as_array()) {
        if (const std::string* declared = string_member(declaration, "name")) out.emplace_back(*declared, "");
      }
      continue;
    }
    const std::string* name = string_member(tool, "name");
    // Chat Completions names a tool inside its "function".
    if (!name && tool.is_object() && tool.find("function")) name = string_member(*tool.find("function"), "name");
    if (!name) continue;
    const std::string* type = string_member(tool, "type");
    // A namespace (Codex's MCP servers) offers its own tools under its name.
    if (type && *type == "namespace") {
      if (const Json* inner = tool.find("tools"); inner && inner->is_array()) {
        for (const Json& member : inner->as_array()) {
          if (const std::string* nested = string_member(member, "name")) {
            // Tool "search" in namespace "docs" is listed as "docs__search" with the type
            // "namespace:docs". The type keeps the namespace so that call_for can split the joined
            // name again, even if the names hold underscores themselves.
            out.emplace_back(*name + "__" + *nested, "namespace:" + *name);
          }
        }
      }
      // The namespace itself cannot be called, so it gets no entry of its own.
      continue;
    }
    out.emplace_back(*name, type ? *type : "");
  }
  return out;
}

// Turns a scripted step into a call of a tool that the request really offers. For each kind of
// step the names are tried in a fixed order and the first one offered wins, with the argument
// names that this tool expects. Nothing comes back when none fits.
std::optional<Call> call_for(const ConversationStep& step, const std::string& root,
                             const std::vector<std::pair<std::string, std::string>>& tools) {
  // Returns the tool's type, not a bool, so one lookup tells both whether the tool is there and
  // how it wants to be called; apply_patch needs the second.
  const auto offers = [&tools](std::string_view name) -> const std::string* {
    for (const auto& [tool, type] : tools) {
      if (tool == name) return &type;
    }
    return nullptr;
  };
  // The file tools get this path under the root, while the `cat` command and the patch use the
  // step's path as the script has it. With an empty root both are the same.
  const std::string absolute = root.empty() ? step.path : root + "/" + step.path;
  switch (step.kind) {
    case ConversationStep::Kind::Read:
      if (offers("Read")) return Call{"Read", Json::object({{"file_path", absolute}})};
      if (offers("read")) return Call{"read", Json::object({{"filePath", absolute}})};
      if (offers("read_file")) return Call{"read_file", Json::object({{"file_path", absolute}})};
      // Codex cuts a command's output at 10,000 tokens unless the call asks
      // for more; a model reading a whole source asks for enough of them.
      if (offers("exec_command")) {
        // The path is quoted by shell_word since it becomes part of a command line; the file tools
        // take theirs as a plain JSON string.
        return Call{"exec_command",
                    Json::object({{"cmd", "cat " + shell_word(step.path)}, {"max_output_tokens", kWholeReadTokens}})};
      }
      break;
    case ConversationStep::Kind::Edit:
      if (offers("Edit")) {
        return Call{
            "Edit",
            Json::object({{"file_path", absolute}, {"old_string", step.old_text}, {"new_string", step.new_text}})};
      }
      if (offers("replace")) {
        return Call{"replace", Json::object({{"file_path", absolute},
                                             {"instruction", "Apply the scripted edit"},
                                             {"old_string", step.old_text},
                                             {"new_string", step.new_text}})};
      }
      if (offers("edit")) {
        return Call{"edit",
                    Json::object({{"filePath", absolute}, {"oldString", step.old_text}, {"newString", step.new_text}})};
      }
      if (const std::string* type = offers("apply_patch")) {
        // As a custom tool, apply_patch takes the bare patch text; as a function tool it takes the
        // same text in the "input" member of a JSON object.
        if (*type == "custom") return Call{"apply_patch", Json(), true, patch_of(step)};
        return Call{"apply_patch", Json::object({{"input", patch_of(step)}})};
      }
      break;
    case ConversationStep::Kind::Tool:
      for (const auto& [tool, type] : tools) {
        // The script gives only the end of a tool's name, since clients put prefixes of their own
        // before it: "search" fits "docs__search". If several tools end that way, the first in the
        // request is called.
        if (!tool.ends_with(step.tool_suffix)) continue;
        if (type.starts_with("namespace:")) {
          // 10 is the length of "namespace:", so "namespace:docs" leaves "docs".
          const std::string space = type.substr(10);
          // Skips the namespace and its two underscores: for "docs__search" that is 4 + 2
          // characters, which leaves "search". The namespace travels beside the name, not in it.
          return Call{tool.substr(space.size() + 2), step.arguments, false, {}, space};
        }
        return Call{tool, step.arguments};
      }
      break;
    case ConversationStep::Kind::Shell:
      if (offers("Bash"))
        return Call{"Bash", Json::object({{"command", step.command}, {"description", "Run the command"}})};
      if (offers("bash"))
        return Call{"bash", Json::object({{"command", step.command}, {"description", "Run the command"}})};
      if (offers("exec_command")) return Call{"exec_command", Json::object({{"cmd", step.command}})};
      if (offers("run_shell_command")) {
        return Call{"run_shell_command", Json::object({{"command", step.command}, {"description", "Run the command"}})};
      }
      break;
  }
  // No offered tool fits the step; next_turn says so in a text.
  return std::nullopt;
}

// Counts four bytes as one token and rounds up: 0 bytes give 0, 1 byte gives 1 and 5 bytes give 2.
std::int64_t token_estimate(std::size_t bytes) { return static_cast<std::int64_t>((bytes + 3) / 4); }

std::string model_of(const Json& request) {
  const std::string* model = string_member(request, "model");
  return model ? *model : "fake-model";
}

// Only a literal true asks for a stream; an absent member or another type means one whole JSON
// reply.
bool streams(const Json& request) {
  const Json* stream = request.find("stream");
  return stream && stream->is_bool() && stream->as_bool();
}

// What the "model" says next: a tool call or a text.
struct Turn {
  // When set, the builders send the call and ignore `text`.
  std::optional<Call> call;
  std::string text;
  // What the call's id ends in (place_tag).
  std::string tag;
};

FakeReply anthropic_reply(const Json& request, const Turn& turn, std::size_t serial, std::size_t body_bytes) {
  const std::string id = "msg_scripted_" + std::to_string(serial);
  Json block;
  if (turn.call) {
    // The tag at the end of the id comes back as tool_use_id in the tool's result, where
    // anthropic_place reads it.
    block = Json::object({{"type", "tool_use"},
                          {"id", "toolu_scripted_" + std::to_string(serial) + turn.tag},
                          {"name", turn.call->name},
                          {"input", turn.call->input}});
  } else {
    block = Json::object({{"type", "text"}, {"text", turn.text}});
  }
  const std::string stop = turn.call ? "tool_use" : "end_turn";
  // Usage is an estimate from the size of the request body on one side and of the written block on
  // the other, so it grows with the conversation.
  const std::int64_t input_tokens = token_estimate(body_bytes);
  const std::int64_t output_tokens = token_estimate(brindlecoast::core::dumps(block).size());
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"request-id", "req_scripted_" + std::to_string(serial)}};
  // Takes the output count as a parameter because a stream reports usage twice: message_start goes
  // out with 1, and message_delta gives the full count at the end.
  const auto usage = [&](std::int64_t output) {
    return Json::object({{"input_tokens", input_tokens},
                         {"cache_creation_input_tokens", 0},
                         {"cache_read_input_tokens", 0},
                         {"output_tokens", output}});
  };
  if (!streams(request)) {
    FakeReply reply = FakeReply::json(200, Json::object({{"id", id},
                                                         {"type", "message"},
                                                         {"role", "assistant"},
                                                         {"model", model_of(request)},
                                                         {"content", Json::array({block})},
                                                         {"stop_reason", stop},
                                                         {"stop_sequence", nullptr},
                                                         {"usage", usage(output_tokens)}}));
    reply.headers.insert(reply.headers.end(), headers.begin(), headers.end());
    return reply;
  }
  // The opening block is a copy with its input or text emptied. The client builds the block by
  // adding the deltas to it, so content left in here would arrive twice.
  Json opening = block;
  Json delta;
  if (turn.call) {
    opening["input"] = Json::object();
    // partial_json is a string of JSON source, not an object; the whole input goes out as a single
    // piece.
    delta = Json::object({{"type", "input_json_delta"}, {"partial_json", brindlecoast::core::dumps(turn.call->input)}});
  } else {
    opening["text"] = "";
    delta = Json::object({{"type", "text_delta"}, {"text", turn.text}});
  }
  // The order is part of the protocol: the message opens, its one block opens, fills and closes,
  // then the stop reason arrives, and message_stop ends the stream.
  return FakeReply::event_stream(
      {sse_event("message_start", Json::object({{"type", "message_start"},
                                                {"message", Json::object({{"id", id},
                                                                          {"type", "message"},
                                                                          {"role", "assistant"},
                                                                          {"model", model_of(request)},
                                                                          {"content", Json::array()},
                                                                          {"stop_reason", nullptr},
                                                                          {"stop_sequence", nullptr},
                                                                          {"usage", usage(1)}})}})),
       sse_event("content_block_start",
                 Json::object({{"type", "content_block_start"}, {"index", 0}, {"content_block", opening}})),
       sse_event("content_block_delta",
                 Json::object({{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}})),
       sse_event("content_block_stop", Json::object({{"type", "content_block_stop"}, {"index", 0}})),
       sse_event("message_delta",
                 Json::object({{"type", "message_delta"},
                               {"delta", Json::object({{"stop_reason", stop}, {"stop_sequence", nullptr}})},
                               {"usage", Json::object({{"output_tokens", output_tokens}})}})),
       sse_event("message_stop", Json::object({{"type", "message_stop"}}))},
      headers);
}

// A Responses reply: the whole response, and the events that stream it.
struct ResponsesReply {
  // The finished response, sent as it is when the client does not stream, and repeated in the
  // closing event.
  Json response;
  std::vector<Json> events;
};

// Builds both forms at once from one item, so the streamed and the whole reply cannot differ.
// responses_reply uses either form, and websocket_reply sends the events as bare JSON.
ResponsesReply responses_events(const Json& request, const Turn& turn, std::size_t serial, std::size_t body_bytes) {
  const std::string n = std::to_string(serial);
  Json item;
  if (!turn.call) {
    item = Json::object(
        {{"type", "message"},
         {"id", "msg_scripted_" + n},
         {"status", "completed"},
         {"role", "assistant"},
         {"content", Json::array({Json::object(
                         {{"type", "output_text"}, {"text", turn.text}, {"annotations", Json::array()}})})}});
  } else if (turn.call->custom) {
    // The tag goes into call_id, not into the item's own id, because the tool's output refers back
    // to call_id and responses_place reads it there.
    item = Json::object({{"type", "custom_tool_call"},
                         {"id", "ctc_scripted_" + n},
                         {"status", "completed"},
                         {"call_id", "call_scripted_" + n + turn.tag},
                         {"name", turn.call->name},
                         {"input", turn.call->text}});
  } else {
    item = Json::object({{"type", "function_call"},
                         {"id", "fc_scripted_" + n},
                         {"status", "completed"},
                         {"call_id", "call_scripted_" + n + turn.tag},
                         {"name", turn.call->name},
                         {"arguments", brindlecoast::core::dumps(turn.call->input)}});
    // Added for a namespaced tool only; a plain call carries no such member.
    if (!turn.call->space.empty()) item["namespace"] = turn.call->space;
  }
  const std::int64_t input_tokens = token_estimate(body_bytes);
  const std::int64_t output_tokens = token_estimate(brindlecoast::core::dumps(item).size());
  ResponsesReply out;
  out.response =
      Json::object({{"id", "resp_scripted_" + n},
                    {"object", "response"},
                    {"created_at", 1700000000},
                    {"status", "completed"},
                    {"model", model_of(request)},
                    {"output", Json::array({item})},
                    {"usage", Json::object({{"input_tokens", input_tokens},
                                            {"input_tokens_details", Json::object({{"cached_tokens", 0}})},
                                            {"output_tokens", output_tokens},
                                            {"output_tokens_details", Json::object({{"reasoning_tokens", 0}})},
                                            {"total_tokens", input_tokens + output_tokens}})}});
  // The first event shows the response before any work: the same id and model, but no output and
  // no usage yet.
  Json created = out.response;
  created["status"] = "in_progress";
  created["output"] = Json::array();
  created["usage"] = nullptr;
  Json opening = item;
  opening["status"] = "in_progress";
  std::vector<Json>& events = out.events;
  // Must stay the first event: for a warm-up, websocket_reply keeps events.front() and drops the
  // rest up to the completion.
  events.push_back(Json::object({{"type", "response.created"}, {"response", created}}));
  // A message opens without content, which follows in the part events below. A call opens with its
  // arguments already complete, and no argument deltas are sent for it.
  if (!turn.call) opening["content"] = Json::array();
  events.push_back(Json::object({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", opening}}));
  if (!turn.call) {
    const Json where = Json::object({{"item_id", item.at("id")}, {"output_index", 0}, {"content_index", 0}});
    // Copies the three members that place a text event and sets the event's own on top, so all
    // text events point at the same item and part.
    const auto with = [&where](std::initializer_list<JsonObject::value_type> members) {
      Json event = where;
      for (const auto& [key, value] : JsonObject(members)) event[key] = value;
      return event;
    };
    events.push_back(
        with({{"type", "response.content_part.added"},
              {"part", Json::object({{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}})}}));
    events.push_back(with({{"type", "response.output_text.delta"}, {"delta", turn.text}}));
    events.push_back(with({{"type", "response.output_text.done"}, {"text", turn.text}}));
    events.push_back(with({{"type", "response.content_part.done"}, {"part", item.at("content").as_array()[0]}}));
  }
  events.push_back(Json::object({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}));
  // Carries the complete response with its usage, the counterpart of the emptied one in
  // response.created.
  events.push_back(Json::object({{"type", "response.completed"}, {"response", out.response}}));
  return out;
}

FakeReply responses_reply(const Json& request, const Turn& turn, std::size_t serial, std::size_t body_bytes) {
  const ResponsesReply reply = responses_events(request, turn, serial, body_bytes);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"x-request-id", "req_scripted_" + std::to_string(serial)}};
  if (!streams(request)) {
    FakeReply out = FakeReply::json(200, reply.response);
    out.headers.insert(out.headers.end(), headers.begin(), headers.end());
    return out;
  }
  std::vector<std::string> events;
  // The server-sent event's name is taken from the event's own "type", so each event built above
  // needs that member.
  for (const Json& event : reply.events) events.push_back(sse_event(event.at("type").as_string(), event));
  return FakeReply::event_stream(std::move(events), headers);
}

FakeReply chat_reply(const Json& request, const Turn& turn, std::size_t serial, std::size_t body_bytes) {
  const std::string n = std::to_string(serial);
  // The content is null, not an empty string, when the turn is a call.
  Json message = Json::object({{"role", "assistant"}, {"content", turn.call ? Json() : Json(turn.text)}});
  Json call;
  if (turn.call) {
    call = Json::object({{"id", "call_scripted_" + n + turn.tag},
                         {"type", "function"},
                         {"function", Json::object({{"name", turn.call->name},
                                                    {"arguments", brindlecoast::core::dumps(turn.call->input)}})}});
    message["tool_calls"] = Json::array({call});
  }
  const std::string finish = turn.call ? "tool_calls" : "stop";
  const std::int64_t input_tokens = token_estimate(body_bytes);
  const std::int64_t output_tokens = token_estimate(brindlecoast::core::dumps(message).size());
  const Json usage = Json::object({{"prompt_tokens", input_tokens},
                                   {"completion_tokens", output_tokens},
                                   {"total_tokens", input_tokens + output_tokens}});
  const std::string id = "chatcmpl-scripted-" + n;
  if (!streams(request)) {
    return FakeReply::json(200, Json::object({{"id", id},
                                              {"object", "chat.completion"},
                                              {"created", 1700000000},
                                              {"model", model_of(request)},
                                              {"choices", Json::array({Json::object({{"index", 0},
                                                                                     {"message", message},
                                                                                     {"finish_reason", finish}})})},
                                              {"usage", usage}}));
  }
  // One streamed chunk. All chunks of a reply share the id and creation time, and a null usage
  // leaves the member out altogether.
  const auto chunk = [&](Json delta, Json finish_reason, Json chunk_usage) {
    Json out = Json::object({{"id", id},
                             {"object", "chat.completion.chunk"},
                             {"created", 1700000000},
                             {"model", model_of(request)},
                             {"choices", Json::array({Json::object({{"index", 0},
                                                                    {"delta", std::move(delta)},
                                                                    {"finish_reason", std::move(finish_reason)}})})}});
    if (!chunk_usage.is_null()) out["usage"] = std::move(chunk_usage);
    return sse_event("", out);
  };
  std::vector<std::string> events;
  if (turn.call) {
    Json first = call;
    // The streamed form numbers each tool call so that a client can join its pieces; the whole
    // message has no such member, hence the copy.
    first["index"] = 0;
    events.push_back(chunk(Json::object({{"role", "assistant"}, {"tool_calls", Json::array({first})}}), nullptr, nullptr));
  } else {
    events.push_back(chunk(Json::object({{"role", "assistant"}, {"content", turn.text}}), nullptr, nullptr));
  }
  // The closing chunk has an empty delta and brings the finish reason and the usage, which the
  // chunk before it leaves out.
  events.push_back(chunk(Json::object(), finish, usage));
  // Written by hand because this end marker of a Chat Completions stream is not JSON.
  events.push_back("data: [DONE]\n\n");
  return FakeReply::event_stream(std::move(events), {});
}

// Gemini: one GenerateContentResponse, or, streamed, the same as one
// server-sent event.
FakeReply gemini_reply(const std::string& model, bool stream, const Turn& turn, std::size_t body_bytes) {
  Json part = turn.call ? Json::object({{"functionCall", Json::object({{"name", turn.call->name},
                                                                         {"args", turn.call->input}})}})
                        : Json::object({{"text", turn.text}});
  const std::int64_t input_tokens = token_estimate(body_bytes);
  const std::int64_t output_tokens = token_estimate(brindlecoast::core::dumps(part).size());
  const Json response = Json::object(
      {{"candidates", Json::array({Json::object({{"content", Json::object({{"role", "model"},
                                                                           {"parts", Json::array({part})}})},
                                                 {"finishReason", "STOP"},
                                                 {"index", 0}})})},
       {"usageMetadata", Json::object({{"promptTokenCount", input_tokens},
                                       {"candidatesTokenCount", output_tokens},
                                       {"totalTokenCount", input_tokens + output_tokens}})},
       {"modelVersion", model}});
  if (!stream) return FakeReply::json(200, response);
  return FakeReply::event_stream({sse_event("", response)}, {});
}

// The dialect of a request; it decides which member holds the conversation and which function
// reads it.
enum class Form { Anthropic, Responses, Chat, Gemini };

// The model's next turn for `request`: the scripted step its conversation
// stands at as a call of an offered tool, the prompt's answer once the steps
// are done, or a short text for a request without tools.
Turn next_turn(const std::vector<ConversationPrompt>& prompts, const std::string& root, const Json& request,
               Form form) {
  const auto tools = offered_tools(request);
  Turn turn;
  // Comes first, so a request without tools gets the side text even if its messages hold a
  // scripted prompt, and no step of the script is taken for it.
  if (tools.empty()) {
    turn.text = kSideText;
    return turn;
  }
  // A missing list, or one that is no array, leaves the place empty and ends in the text for an
  // unknown conversation.
  const Json* list = request.find(form == Form::Responses ? "input" : form == Form::Gemini ? "contents" : "messages");
  Place place;
  if (list && list->is_array()) {
    place = form == Form::Anthropic ? anthropic_place(prompts, list->as_array())
            : form == Form::Chat    ? chat_place(prompts, list->as_array())
            : form == Form::Gemini  ? gemini_place(prompts, list->as_array())
                                    : responses_place(prompts, list->as_array());
  }
  if (!place.prompt) {
    turn.text = "No scripted prompt is in this conversation.";
  } else if (place.results < place.prompt->steps.size()) {
    // With two steps in the prompt, 0 results lead to step 0, 1 result to step 1, and 2 or more to
    // the answer.
    turn.call = call_for(place.prompt->steps[place.results], root, tools);
    if (!turn.call) turn.text = "None of the offered tools can take the scripted step.";
    // The distance from the start of the vector is the prompt's index, which place_after uses to
    // find it again. This holds only while `place.prompt` points into this same vector.
    turn.tag = place_tag(static_cast<std::size_t>(place.prompt - prompts.data()), place.results);
  } else {
    turn.text = place.prompt->answer;
  }
  return turn;
}

}  // namespace

// Flattens all conversations of the script into one list of prompts. Their grouping is not kept,
// since a request is matched by the prompt's text alone, and a prompt's position in the list is
// the index its call ids carry.
Conversations Conversations::from_json(const Json& script, std::string root) {
  Conversations out;
  out.root = std::move(root);
  // Shared by all conversations, as prompt_in searches all their prompts together.
  std::set<std::string> seen;
  for (const Json& conversation : script.at("conversations").as_array()) {
    for (const Json& entry : conversation.at("prompts").as_array()) {
      ConversationPrompt prompt;
      prompt.prompt = entry.at("prompt").as_string();
      // Every text contains the empty string, so an empty prompt would match any user message that
      // holds no other prompt.
      if (prompt.prompt.empty()) throw brindlecoast::core::InvalidValue("a conversation prompt without text");
      // Of two equal prompts prompt_in would keep the first, and the steps and answer of the
      // second would never be reached.
      if (!seen.insert(prompt.prompt).second) {
        throw brindlecoast::core::InvalidValue("two conversation prompts of the same text: " + prompt.prompt);
      }
      // Steps are optional: without them the prompt is answered at once, with no tool call.
      if (const Json* steps = entry.find("steps")) {
        for (const Json& value : steps->as_array()) {
          ConversationStep step;
          // The kind of a step follows from the key it has, tried in the order read, edit, shell,
          // tool; a step with two of these keys takes the first in that order.
          if (const Json* path = value.find("read")) {
            step.kind = ConversationStep::Kind::Read;
            step.path = path->as_string();
          } else if (const Json* edited = value.find("edit")) {
            step.kind = ConversationStep::Kind::Edit;
            step.path = edited->as_string();
            step.old_text = value.at("old").as_string();
            step.new_text = value.at("new").as_string();
          } else if (const Json* command = value.find("shell")) {
            step.kind = ConversationStep::Kind::Shell;
            step.command = command->as_string();
          } else if (const Json* tool = value.find("tool")) {
            step.kind = ConversationStep::Kind::Tool;
            step.tool_suffix = tool->as_string();
            const Json* args = value.find("args");
            // A tool step without arguments still sends an empty object, not null, as the call's
            // input.
            step.arguments = args ? *args : Json::object();
          } else {
            throw brindlecoast::core::InvalidValue("a conversation step of no known kind: " +
                                                   brindlecoast::core::dumps(value));
          }
          prompt.steps.push_back(std::move(step));
        }
      }
      prompt.answer = entry.at("answer").as_string();
      out.prompts.push_back(std::move(prompt));
    }
  }
  return out;
}

// Gives nothing for a path that belongs to none of the dialects, so the caller can tell "not a
// model request" from an error reply. `serial` goes into the ids of the reply; two replies with
// the same serial would share them.
std::optional<FakeReply> Conversations::reply(const std::string& target, const std::string& body,
                                              std::size_t serial) const {
  // Drops the query, as in "/v1/messages?beta=true", so that the tests on the path's end work.
  // Without a '?' the whole target is kept.
  const std::string path = target.substr(0, target.find('?'));
  const bool anthropic = path.ends_with("/v1/messages");
  const bool responses = path.ends_with("/responses");
  const bool chat = path.ends_with("/chat/completions");
  const bool count = path.ends_with("/v1/messages/count_tokens");
  // Gemini names the model and the verb in the path: /models/NAME:VERB.
  const std::size_t models = path.rfind("/models/");
  // Looked for after "/models/", so a colon earlier in the path is not taken for the one before
  // the verb.
  const std::size_t colon = models == std::string::npos ? std::string::npos : path.find(':', models);
  const std::string verb = colon == std::string::npos ? std::string() : path.substr(colon + 1);
  const bool gemini = verb == "generateContent" || verb == "streamGenerateContent" || verb == "countTokens";
  if (!anthropic && !responses && !chat && !count && !gemini) return std::nullopt;
  const std::optional<Json> parsed = brindlecoast::core::try_strict_loads(body);
  // Reached only for a known path; a body that does not parse, or is no object, gets a 400 in
  // Anthropic's error shape whichever dialect was asked for.
  if (!parsed || !parsed->is_object()) {
    return FakeReply::json(400,
                           Json::object({{"type", "error"},
                                         {"error", Json::object({{"type", "invalid_request_error"},
                                                                 {"message", "the body is not a JSON object"}})}}));
  }
  const Json& request = *parsed;
  // Counting tokens needs the size of the body alone, so it is answered without looking at the
  // script.
  if (count) return FakeReply::json(200, Json::object({{"input_tokens", token_estimate(body.size())}}));
  if (gemini) {
    if (verb == "countTokens") return FakeReply::json(200, Json::object({{"totalTokens", token_estimate(body.size())}}));
    // 8 is the length of "/models/". In "/v1beta/models/fake:countTokens" that part starts at 7
    // and the colon is at 19, so 4 characters from position 15 give "fake".
    const std::string model = path.substr(models + 8, colon - models - 8);
    return gemini_reply(model, verb == "streamGenerateContent", next_turn(prompts, root, request, Form::Gemini),
                        body.size());
  }
  // Counting and Gemini requests have returned by now, so what is neither Anthropic nor Chat is a
  // Responses request.
  const Turn turn = next_turn(prompts, root, request, anthropic ? Form::Anthropic : chat ? Form::Chat : Form::Responses);
  if (chat) return chat_reply(request, turn, serial, body.size());
  return anthropic ? anthropic_reply(request, turn, serial, body.size())
                   : responses_reply(request, turn, serial, body.size());
}

// Rebuilds the full request from the thread and the new message, answers it as HTTP would, and
// stores the result in `thread` for the next message. Calls on one thread must come in the order
// of its messages.
std::vector<std::string> Conversations::websocket_reply(const Json& message, ResponsesThread& thread,
                                                        std::size_t serial) const {
  Json request = message;
  request.as_object().erase("type");
  JsonArray input;
  const std::string* previous = string_member(request, "previous_response_id");
  // The stored history is used only if the message continues the thread's latest response. With
  // another id, or none, the conversation starts from the message's own input.
  if (previous && !thread.response_id.empty() && *previous == thread.response_id) input = thread.input;
  if (const Json* own = request.find("input"); own && own->is_array()) {
    input.insert(input.end(), own->as_array().begin(), own->as_array().end());
  }
  // The input now holds the whole history, so the reference to the earlier response is dropped
  // from the request.
  request.as_object().erase("previous_response_id");
  request["input"] = Json(input);
  const Json* generate = request.find("generate");
  // Only a literal false makes a warm-up: the input is taken in, but nothing is generated for it.
  const bool warm_up = generate && generate->is_bool() && !generate->as_bool();
  // Measured after the merge, so the token count covers the whole conversation and not just the
  // items of this message.
  const std::size_t body_bytes = brindlecoast::core::dumps(request).size();
  ResponsesReply reply = responses_events(request, next_turn(prompts, root, request, Form::Responses), serial, body_bytes);
  if (warm_up) {
    // Emptied before the thread is updated below, so the turn that was not sent does not end up in
    // the history either.
    reply.response["output"] = Json::array();
    reply.response["usage"]["output_tokens"] = 0;
    // With no output tokens the total equals the input count.
    reply.response["usage"]["total_tokens"] = reply.response.at("usage").at("input_tokens");
    Json completed = Json::object({{"type", "response.completed"}, {"response", reply.response}});
    reply.events = {reply.events.front(), std::move(completed)};
  }
  thread.response_id = reply.response.at("id").as_string();
  // The request may be moved away here because the reply is already built and `input` is a
  // separate variable. After a warm-up a null is stored instead.
  thread.request = warm_up ? Json() : std::move(request);
  // The reply's own items join the history, so the next message needs to send only what is new: 2
  // stored items, 1 sent and 1 in the reply make 4 for the next turn.
  for (const Json& item : reply.response.at("output").as_array()) input.push_back(item);
  thread.input = std::move(input);
  std::vector<std::string> out;
  // Each event becomes one message of plain JSON, without the server-sent event framing that
  // responses_reply adds.
  for (const Json& event : reply.events) out.push_back(brindlecoast::core::dumps(event));
  return out;
}

}  // namespace test_support
