// The whole reply read out of a streamed Messages or Chat Completions reply,
// as the loop reads a non-streamed one, and the status a provider's error
// inside such a stream stands for.

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/tool_loop.hpp"

namespace brindlecoast::service::tool_loop {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// The payload sits behind a shared pointer to const, so copying the exception copies a pointer and
// not a whole JSON tree.
StreamError::StreamError(Json payload)
    : core::InvalidValue("provider error in stream", "stream_error"),
      payload_(std::make_shared<const Json>(std::move(payload))) {}

namespace {

// Null both for a missing key and for a value that is no object. A member that is present but null
// gives a pointer to a null Json, which callers test separately where the difference matters.
const Json* member(const Json& value, std::string_view key) {
  return value.is_object() ? value.as_object().find(key) : nullptr;
}

bool empty_or_null(const Json* value) {
  return !value || value->is_null() || ((value->is_array() || value->is_object()) && value->size() == 0);
}

// The view points into `value`, so it is good only while that Json is alive and unchanged. Absent,
// non-text and empty all look the same.
std::string_view string_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found && found->is_string() ? std::string_view(found->as_string()) : std::string_view();
}

[[noreturn]] void invalid_event() { throw core::InvalidValue("invalid SSE event"); }

// The code point of the three-byte surrogate at `at` (ED A0..BF xx), or 0.
char32_t surrogate_at(std::string_view s, std::size_t at) {
  // Example: ED A0 BD gives 0xD000 | 0x20 << 6 | 0x3D = 0xD83D. The result 0 cannot be mistaken
  // for a surrogate, so callers need no separate flag.
  if (at + 3 > s.size() || static_cast<unsigned char>(s[at]) != 0xED) return 0;
  const auto second = static_cast<unsigned char>(s[at + 1]);
  // ED followed by 80..9F encodes the ordinary characters U+D000..U+D7FF, which must not be
  // joined.
  if (second < 0xA0 || second > 0xBF) return 0;
  return 0xD000 | static_cast<char32_t>(second & 0x3F) << 6 | static_cast<char32_t>(s[at + 2] & 0x3F);
}

// Appends one streamed piece of a text. A high surrogate closing `out` and a
// low one opening `piece` (a pair the provider cut between two deltas)
// become the one code point they spell, as in a text sent in one piece: the
// reader joins an escaped pair, and the writer escapes the two halves as one.
void append_piece(std::string& out, std::string_view piece) {
  // Without this test the unsigned `out.size() - 3` would wrap around for a short text.
  if (out.size() >= 3) {
    const char32_t high = surrogate_at(out, out.size() - 3);
    const char32_t low = surrogate_at(piece, 0);
    if (core::text::is_high_surrogate(high) && core::text::is_low_surrogate(low)) {
      // Example: D83D at the end of `out` and DE00 at the start of `piece` give 0x10000 + (0x3D <<
      // 10) + 0x200 = U+1F600. Both three-byte halves go before the rest of the piece is appended.
      out.resize(out.size() - 3);
      core::text::append(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
      piece.remove_prefix(3);
    }
  }
  out.append(piece);
}

// Calls `visit(name, data)` for every event of the stream that has data, in
// order, until it returns false (see the header for the framing). One pass:
// every byte is looked at a bounded number of times.
template <typename Visit>
void for_each_event(std::string_view text, Visit&& visit) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string name;
  std::string data;
  bool has_data = false;
  // Ends one event and tells whether to go on. The name is cleared even when there was no data, so
  // an "event:" line followed by a blank line cannot name the next event. Clearing waits until
  // `visit` returns because the visitor holds views into both strings.
  const auto dispatch = [&] {
    const bool go = !has_data || data.empty() || visit(std::string_view(name), std::string_view(data));
    name.clear();
    data.clear();
    has_data = false;
    return go;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    // A "\r\n" is stepped over as one line end. Taken as two, its "\n" would read as a blank line
    // and end the event after each of its lines.
    if (pos < text.size()) pos += text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
    if (line.empty()) {
      if (!dispatch()) return;
      continue;
    }
    if (line.front() == ':') continue;
    // A line without a colon is a field name with an empty value: substr with npos takes the whole
    // line, so a bare "data" counts as an empty data line.
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "event") {
      name.assign(value);
    } else if (field == "data") {
      // The flag, not the text's length, decides the join, so an empty first data line still
      // contributes its line feed.
      if (has_data) data += '\n';
      data.append(value);
      has_data = true;
    }
  }
  // Delivers an event that the stream ended in without a blank line; if nothing is pending this
  // does nothing.
  dispatch();
}

Json event_object(std::string_view data) {
  Json event = core::strict_loads(data);
  if (!event.is_object()) invalid_event();
  return event;
}

// A non-negative integer "index".
std::int64_t index_of(const Json* index) {
  // An absent index is refused too. A caller that accepts a missing one must test for it first, as
  // add_choice_delta does.
  if (!index || !index->is_int64() || index->as_int() < 0) invalid_event();
  return index->as_int();
}

// Parts of a reply by their "index", which the provider gives in any order;
// the part the last event touched is found without a search.
template <typename Part>
class ByIndex {
 public:
  Part* find(std::int64_t index) {
    // Deltas usually come in runs for one part, so this skips the map search. Testing `last_`
    // first matters because `last_index_` starts at 0, itself a valid index.
    if (last_ && last_index_ == index) return last_;
    const auto found = parts_.find(index);
    if (found == parts_.end()) return nullptr;
    remember(index, found->second);
    return last_;
  }
  // A new part; nothing when the index is taken.
  Part* add(std::int64_t index) {
    // try_emplace leaves an existing part untouched, so a refused duplicate damages nothing
    // already collected.
    const auto [at, added] = parts_.try_emplace(index);
    if (!added) return nullptr;
    remember(index, at->second);
    return last_;
  }
  Part& find_or_add(std::int64_t index) {
    Part* part = find(index);
    // `add` cannot return null here, since `find` has just shown that the index is free.
    return part ? *part : *add(index);
  }
  // The indices are exactly 0..n-1.
  bool dense() const { return parts_.empty() || parts_.rbegin()->first == static_cast<std::int64_t>(parts_.size()) - 1; }
  bool empty() const { return parts_.empty(); }
  // Parts in index order.
  std::map<std::int64_t, Part>& parts() { return parts_; }

 private:
  void remember(std::int64_t index, Part& part) {
    last_index_ = index;
    last_ = &part;
  }
  std::map<std::int64_t, Part> parts_;
  std::int64_t last_index_ = 0;
  // Points into a node of `parts_`. Map nodes stay put when others are inserted, and no part is
  // erased, so the pointer holds while the map lives.
  Part* last_ = nullptr;
};

// ---- Messages ---------------------------------------------------------------

struct Block {
  // Starts as the start event's block and is extended in place, so members that no delta touches
  // keep their values.
  Json block;
  std::string input;  // the input_json_delta pieces so far
  // Once set, a further delta or a second stop for this block is refused; the finished reply
  // requires it of every block.
  bool stopped = false;
};

// The text member `key` of a block, made an empty text when absent or null.
std::string& text_slot(Json& block, std::string_view key) {
  Json& slot = block.as_object()[key];
  if (slot.is_null()) slot = "";
  if (!slot.is_string()) invalid_event();
  return slot.as_string();
}

// The piece of text a delta carries under `key`.
std::string_view piece_of(const Json& delta, std::string_view key) {
  const Json* piece = member(delta, key);
  if (!piece || !piece->is_string()) invalid_event();
  return piece->as_string();
}

// Adds one delta to its block. A delta of unknown kind, or without a "type", changes nothing,
// while a known kind whose content is missing or of the wrong type makes the whole reply invalid.
void apply_delta(Block& block, const Json& delta) {
  const std::string_view kind = string_member(delta, "type");
  if (kind == "text_delta") {
    append_piece(text_slot(block.block, "text"), piece_of(delta, "text"));
  } else if (kind == "thinking_delta") {
    append_piece(text_slot(block.block, "thinking"), piece_of(delta, "thinking"));
  } else if (kind == "signature_delta") {
    append_piece(text_slot(block.block, "signature"), piece_of(delta, "signature"));
  } else if (kind == "input_json_delta") {
    // A piece may end anywhere inside the JSON text, even within a string, so the pieces are only
    // collected here and parsed in stop_block.
    append_piece(block.input, piece_of(delta, "partial_json"));
  } else if (kind == "citations_delta") {
    const Json* citation = member(delta, "citation");
    if (!citation) invalid_event();
    Json& citations = block.block.as_object()["citations"];
    if (citations.is_null()) citations = Json::array();
    if (!citations.is_array()) invalid_event();
    citations.as_array().push_back(*citation);
  }
}

void stop_block(Block& block) {
  // With pieces such as {"a and ":1} the joined text {"a":1} is parsed now and replaces the input
  // from the start event. With no pieces that input stays as it was.
  if (!block.input.empty()) {
    // The pieces are JSON text: an unpaired surrogate left after joining
    // them is no character of any text.
    if (core::text::has_surrogate(block.input)) throw core::InvalidValue("invalid tool input");
    block.block.as_object().set("input", core::strict_loads(block.input));
    block.input.clear();
  }
  block.stopped = true;
}

void merge_usage(JsonObject& message, const Json& usage) {
  // Returning before `message["usage"]` is touched keeps an empty report from creating the member
  // or resetting one that is not an object.
  if (!usage.is_object() || usage.size() == 0) return;
  Json& into = message["usage"];
  if (!into.is_object()) into = Json::object();
  JsonObject& counts = into.as_object();
  for (const auto& [key, value] : usage.as_object()) {
    // Example: a usage of input_tokens 10 and output_tokens 1, updated with null and 25, becomes
    // 10 and 25. A null is still stored when the key is absent, so the member remains visible.
    if (value.is_null()) {
      if (const Json* present = counts.find(key); present && !present->is_null()) continue;
    }
    counts.set(key, value);
  }
}

// ---- Chat Completions -------------------------------------------------------

// A text streamed in pieces: whether any delta named it, whether any piece
// was a text.
struct Pieces {
  // The two flags separate three cases: never mentioned, mentioned only as null, and given as
  // text. The final reply leaves out a "refusal" of the first kind but writes null for the second.
  bool named = false;
  bool any = false;
  std::string text;

  void add(const Json* piece) {
    if (!piece) return;
    named = true;
    if (piece->is_null()) return;
    if (!piece->is_string()) invalid_event();
    any = true;
    append_piece(text, piece->as_string());
  }
  // Depends on `any` and not on the length, so a stream whose only piece was "" yields an empty
  // text rather than null.
  Json value() const { return any ? Json(text) : Json(); }
};

struct Call {
  // Stays null until a delta brings a non-empty id, and is written as null if none does.
  Json id;
  Json type = "function";
  std::string name;
  std::string arguments;
  JsonObject function;  // other members of "function"
  JsonObject rest;      // other members of the call
};

struct Choice {
  Json role;
  Pieces content;
  Pieces refusal;
  ByIndex<Call> calls;
  // Null means that no finish reason has arrived, which makes the whole reply incomplete at the
  // end.
  Json finish;
};

// A member that must be a non-empty text when it is neither absent nor null.
std::optional<std::string_view> named_text(const Json* value) {
  // An empty text counts as not given instead of as an error, so a later delta with "id": "" does
  // not wipe the id already known. The view borrows from `value`, and callers copy it at once.
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) invalid_event();
  if (value->as_string().empty()) return std::nullopt;
  return std::string_view(value->as_string());
}

// Merges one fragment of a tool call into the call with the same index, so fragments of several
// calls may interleave. Unlike a choice, a call has no default index.
void add_call_delta(Choice& choice, const Json& delta) {
  if (!delta.is_object()) invalid_event();
  Call& call = choice.calls.find_or_add(index_of(member(delta, "index")));
  for (const auto& [key, value] : delta.as_object()) {
    if (key == "index") continue;
    if (key == "id") {
      if (const auto id = named_text(&value)) call.id = Json(*id);
    } else if (key == "type") {
      if (const auto type = named_text(&value)) call.type = Json(*type);
    } else if (key == "function") {
      if (value.is_null()) continue;
      if (!value.is_object()) invalid_event();
      for (const auto& [part, piece] : value.as_object()) {
        if (part == "name") {
          // The name is replaced and not appended to: a provider that repeats "f" in each fragment
          // still gives "f", not "ff". Only the arguments are joined.
          if (const auto name = named_text(&piece)) call.name.assign(*name);
        } else if (part == "arguments") {
          if (piece.is_null()) continue;
          if (!piece.is_string()) invalid_event();
          append_piece(call.arguments, piece.as_string());
        } else {
          call.function.set(part, piece);
        }
      }
    } else {
      call.rest.set(key, value);
    }
  }
}

void add_choice_delta(ByIndex<Choice>& choices, const Json& part) {
  if (!part.is_object()) invalid_event();
  const Json* index = member(part, "index");
  // An absent index means choice 0, but an explicit null is refused. The choice is created before
  // its delta is read, so a part that holds only a finish reason still counts.
  Choice& choice = choices.find_or_add(index ? index_of(index) : 0);
  if (const Json* delta = member(part, "delta"); delta && !delta->is_null()) {
    if (!delta->is_object()) invalid_event();
    if (const Json* role = member(*delta, "role"); role && !role->is_null()) {
      if (!role->is_string()) invalid_event();
      if (choice.role.is_null()) choice.role = *role;
    }
    choice.content.add(member(*delta, "content"));
    choice.refusal.add(member(*delta, "refusal"));
    if (const Json* calls = member(*delta, "tool_calls"); calls && !calls->is_null()) {
      if (!calls->is_array()) invalid_event();
      for (const Json& call : calls->as_array()) add_call_delta(choice, call);
    }
  }
  // Sits beside the delta, not inside it. Nulls are skipped so that a later chunk cannot clear a
  // reason already given.
  if (const Json* finish = member(part, "finish_reason"); finish && !finish->is_null()) choice.finish = *finish;
}

// Moves the collected parts out, so it may run only once per call. The arguments remain text and
// are not checked as JSON here. The extra members cannot overwrite the named ones, because
// add_call_delta never stores those keys among the extras.
Json built_call(Call& call) {
  JsonObject function{{"name", std::move(call.name)}, {"arguments", std::move(call.arguments)}};
  for (auto& [key, value] : call.function) function.set(key, std::move(value));
  JsonObject out{{"id", std::move(call.id)}, {"type", std::move(call.type)}, {"function", Json(std::move(function))}};
  for (auto& [key, value] : call.rest) out.set(key, std::move(value));
  return Json(std::move(out));
}

}  // namespace

// Collects the message and its blocks separately while events arrive, then checks completeness and
// puts the blocks into the message. An exception thrown by the visitor leaves for_each_event
// directly, so no partial reply is returned.
Json completed_messages_stream(std::string_view raw) {
  const std::string text = core::text::decode_utf8_strict(raw);
  std::optional<JsonObject> message;
  ByIndex<Block> blocks;
  bool stopped = false;
  for_each_event(text, [&](std::string_view name, std::string_view data) {
    Json event = event_object(data);
    // The payload's own "type" wins over the event's name, which serves only when that member is
    // absent. A "type" that is no text reads as empty, and the event is skipped unless it is named
    // "error".
    const std::string_view type = member(event, "type") ? string_member(event, "type") : name;
    if (type == "error" || name == "error") throw StreamError(std::move(event));
    if (type == "message_start") {
      const Json* start = member(event, "message");
      // A second message_start is refused, as it would discard what was already merged.
      if (message || !start || !start->is_object()) invalid_event();
      message = start->as_object();
      // The members a reply always has, in their usual place; "content" is
      // filled at the end.
      if (!message->contains("type")) message->set("type", "message");
      // Any content sent in message_start is dropped, since blocks come only from their own
      // events.
      message->set("content", Json::array());
      if (!message->contains("stop_reason")) message->set("stop_reason", Json());
      return true;
    }
    const bool of_block = type == "content_block_start" || type == "content_block_delta" || type == "content_block_stop";
    // This return comes before the check for a started message, so a ping or an unknown event may
    // arrive ahead of message_start.
    if (!of_block && type != "message_delta" && type != "message_stop") return true;
    if (!message) invalid_event();
    if (type == "content_block_start") {
      const Json* opening = member(event, "content_block");
      if (!opening || !opening->is_object()) invalid_event();
      Block* block = blocks.add(index_of(member(event, "index")));
      // A null means the index was already opened, even if that block has since stopped.
      if (!block) invalid_event();
      block->block = *opening;
    } else if (of_block) {
      Block* block = blocks.find(index_of(member(event, "index")));
      if (!block || block->stopped) invalid_event();
      if (type == "content_block_stop") {
        stop_block(*block);
      } else {
        const Json* delta = member(event, "delta");
        if (!delta || !delta->is_object()) invalid_event();
        apply_delta(*block, *delta);
      }
    } else if (type == "message_delta") {
      if (const Json* delta = member(event, "delta"); delta && !delta->is_null()) {
        if (!delta->is_object()) invalid_event();
        // Here a null does overwrite, unlike in merge_usage.
        for (const auto& [key, value] : delta->as_object()) message->set(key, value);
      }
      if (const Json* usage = member(event, "usage")) merge_usage(*message, *usage);
    } else {
      stopped = true;
    }
    // After message_stop this is false, which ends the reading before later events are even
    // parsed.
    return !stopped;
  });
  if (!stopped) throw core::InvalidValue("missing completed response");
  // The indices are distinct and not negative, so comparing the largest with the count is enough:
  // 0 and 2 give 2 against 2 - 1 and are refused. A message without blocks passes.
  if (!blocks.dense()) throw core::InvalidValue("incomplete recovery response");
  JsonArray content;
  for (auto& [index, block] : blocks.parts()) {
    if (!block.stopped) throw core::InvalidValue("incomplete recovery response");
    content.push_back(std::move(block.block));
  }
  message->set("content", Json(std::move(content)));
  return Json(std::move(*message));
}

// Merges every chunk into one reply, with shared members in `reply` and choices and usage kept
// aside until the end marker. The completeness checks run before the final object is assembled.
Json completed_chat_stream(std::string_view raw) {
  const std::string text = core::text::decode_utf8_strict(raw);
  // The chunks' shared members in their first-seen order; "choices" and
  // "usage" hold their place until the end.
  JsonObject reply;
  ByIndex<Choice> choices;
  Json usage;
  bool done = false;
  for_each_event(text, [&](std::string_view name, std::string_view data) {
    // Must be tested before parsing, because the marker is not a JSON object and event_object
    // would refuse it.
    if (data == "[DONE]") {
      done = true;
      return false;
    }
    Json chunk = event_object(data);
    // A chunk with "error": null is an ordinary one, unless the event itself is named "error".
    if (const Json* error = member(chunk, "error"); name == "error" || (error && !error->is_null())) {
      throw StreamError(std::move(chunk));
    }
    for (const auto& [key, value] : chunk.as_object()) {
      if (key == "error" || key == "obfuscation") continue;
      if (key == "choices") {
        if (!value.is_null() && !value.is_array()) invalid_event();
        if (value.is_array()) {
          // An empty list creates no choice, so a closing chunk that carries only usage fits in
          // here.
          for (const Json& part : value.as_array()) add_choice_delta(choices, part);
        }
      } else if (key == "usage") {
        if (!empty_or_null(&value)) usage = value;
      }
      const bool held = key == "choices" || key == "usage";
      if (Json* present = reply.find(key); !present) {
        // The null holds the member's position, and the final `set` or `erase` settles it.
        reply.set(key, held ? Json() : value);
      } else if (!held && !core::truthy(*present) && core::truthy(value)) {
        *present = value;
      }
    }
    return true;
  });
  if (!done) throw core::InvalidValue("missing completed response");
  // A reply without choices is refused, whereas a Messages reply without blocks is accepted.
  if (choices.empty() || !choices.dense()) throw core::InvalidValue("incomplete recovery response");
  JsonArray list;
  for (auto& [index, choice] : choices.parts()) {
    // Tool calls must be gapless within their own choice, so one whose only call has index 1
    // fails.
    if (choice.finish.is_null() || !choice.calls.dense()) throw core::InvalidValue("incomplete recovery response");
    JsonObject message{{"role", choice.role.is_null() ? Json("assistant") : std::move(choice.role)},
                       {"content", choice.content.value()}};
    if (choice.refusal.named) message.set("refusal", choice.refusal.value());
    if (!choice.calls.empty()) {
      JsonArray calls;
      for (auto& [position, call] : choice.calls.parts()) calls.push_back(built_call(call));
      message.set("tool_calls", Json(std::move(calls)));
    }
    list.push_back(Json::object(
        {{"index", index}, {"message", Json(std::move(message))}, {"finish_reason", std::move(choice.finish)}}));
  }
  // Replaces the chunks' own "object" value, which described a fragment.
  reply.set("object", "chat.completion");
  reply.set("choices", Json(std::move(list)));
  if (usage.is_null()) {
    // Removes the null placeholder left by chunks that named usage without reporting any.
    reply.erase("usage");
  } else {
    reply.set("usage", std::move(usage));
  }
  return Json(std::move(reply));
}

int stream_error_status(const Json& payload, Provider provider) {
  const Json* inner = member(payload, "error");
  // Lets a payload that is itself the error object, or whose "error" is a plain text, be read by
  // the same lookups.
  const Json& error = inner && inner->is_object() ? *inner : payload;
  struct Status {
    std::string_view name;
    int status;
  };
  const auto lookup = [](std::string_view name, std::initializer_list<Status> table) {
    for (const Status& entry : table) {
      if (!name.empty() && entry.name == name) return entry.status;
    }
    // Zero stands for "no entry", so callers can fall through to the next lookup or to 502.
    return 0;
  };
  if (dialect::of(provider).framing == dialect::Framing::message_events) {
    const int status = lookup(string_member(error, "type"),
                              {{"invalid_request_error", 400}, {"authentication_error", 401},
                               {"permission_error", 403}, {"not_found_error", 404},
                               {"request_too_large", 413}, {"rate_limit_error", 429},
                               {"api_error", 500}, {"overloaded_error", 529}});
    return status ? status : 502;
  }
  const std::initializer_list<Status> openai = {
      {"rate_limit_exceeded", 429}, {"insufficient_quota", 429}, {"requests", 429},
      {"tokens", 429},              {"invalid_api_key", 401},    {"model_not_found", 404},
      {"invalid_request_error", 400}, {"server_error", 500}};
  // An integer code is tried first, as string_member would see it as empty. So 503 is returned as
  // it is, while 200 is out of range and leaves the decision to the "type".
  if (const Json* code = member(error, "code"); code && code->is_int64() && code->as_int() >= 400 &&
                                                code->as_int() <= 599) {
    return static_cast<int>(code->as_int());
  }
  // The code goes before the type because it is more specific: "rate_limit_exceeded" with type
  // "invalid_request_error" gives 429, where the reverse order would give 400.
  if (const int status = lookup(string_member(error, "code"), openai)) return status;
  if (const int status = lookup(string_member(error, "type"), openai)) return status;
  return 502;
}

}  // namespace brindlecoast::service::tool_loop
