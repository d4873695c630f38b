// The expansion loop's two stream directions: a complete reply re-framed as
// server-sent events for a client that asked to stream, and the completed
// response read out of a streamed Responses reply.

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "brindlecoast/core/canonical.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/tool_loop.hpp"

namespace brindlecoast::service::tool_loop {

using core::Json;
using core::JsonArray;
using core::JsonObject;

namespace {

const Json* member(const Json& value, std::string_view key) {
  return value.is_object() ? value.as_object().find(key) : nullptr;
}

bool empty_or_null(const Json* value) {
  return !value || value->is_null() || ((value->is_array() || value->is_object()) && value->size() == 0);
}

std::string frame_json(const Json& data) {
  core::DumpOptions options;
  options.ensure_ascii = true;
  options.item_separator = ", ";
  options.key_separator = ": ";
  return core::dumps(data, options);
}

std::string type_of(const Json& event) {
  const Json* type = member(event, "type");
  return type && type->is_string() ? type->as_string() : std::string();
}

// A content block as the Messages API streams it: its start frame carries
// the block with its streamed member empty, and deltas carry that member.
// Clients build a block from the deltas alone (Claude Code and opencode take
// a tool's input only from input_json_delta and the text only from
// text_delta), so a block sent whole in its start frame reaches them as an
// empty text or a call without arguments. Blocks of other kinds travel whole
// in the start frame, as the API sends them.
std::pair<Json, JsonArray> streamed_block(const Json& block) {
  const std::string type = type_of(block);
  const auto emptied = [&block](std::string_view key, Json empty) {
    JsonObject out;
    for (const auto& [name, value] : block.as_object()) out.set(name, name == key ? empty : value);
    return Json(std::move(out));
  };
  const auto text_of = [&block](std::string_view key) {
    const Json* value = member(block, key);
    return value && value->is_string() ? std::optional<std::string>(value->as_string()) : std::nullopt;
  };
  if (type == "text") {
    if (const std::optional<std::string> text = text_of("text")) {
      return {emptied("text", Json("")), {Json::object({{"type", "text_delta"}, {"text", *text}})}};
    }
  } else if (type == "tool_use" || type == "server_tool_use") {
    if (const Json* input = member(block, "input"); input && input->is_object()) {
      return {emptied("input", Json::object()),
              {Json::object({{"type", "input_json_delta"}, {"partial_json", core::dumps(*input)}})}};
    }
  } else if (type == "thinking") {
    const std::optional<std::string> thinking = text_of("thinking");
    const std::optional<std::string> signature = text_of("signature");
    if (thinking) {
      JsonArray deltas{Json::object({{"type", "thinking_delta"}, {"thinking", *thinking}})};
      Json opening = emptied("thinking", Json(""));
      if (signature) {
        opening["signature"] = "";
        deltas.push_back(Json::object({{"type", "signature_delta"}, {"signature", *signature}}));
      }
      return {std::move(opening), std::move(deltas)};
    }
  }
  return {block, {}};
}

// A choice's message as the delta of its first chunk: every member but the
// role, then the role; each tool call carries its "index" in the list first,
// as a streamed call does (clients join a call's pieces by it).
Json message_delta(const Json* message) {
  JsonObject delta;
  if (message && message->is_object()) {
    for (const auto& [key, value] : message->as_object()) {
      if (key == "role") continue;
      if (key != "tool_calls" || !value.is_array()) {
        delta.set(key, value);
        continue;
      }
      JsonArray calls;
      std::int64_t position = 0;
      for (const Json& call : value.as_array()) {
        if (call.is_object() && !call.as_object().contains("index")) {
          JsonObject indexed{{"index", position}};
          for (const auto& [name, part] : call.as_object()) indexed.set(name, part);
          calls.push_back(Json(std::move(indexed)));
        } else {
          calls.push_back(call);
        }
        ++position;
      }
      delta.set(key, Json(std::move(calls)));
    }
  }
  const Json* role = message ? member(*message, "role") : nullptr;
  delta.set("role", role ? *role : Json("assistant"));
  return Json(std::move(delta));
}

}  // namespace

std::string _sse(std::string_view event, const Json& data) {
  std::string out;
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  out += "data: ";
  out += frame_json(data);
  out += "\n\n";
  return out;
}

std::string _anthropic_sse(const Json& response) {
  JsonObject message;
  if (response.is_object()) {
    for (const auto& [key, value] : response.as_object()) {
      if (key != "content") message.set(key, value);
    }
  }
  if (!message.contains("type")) message.set("type", "message");
  message.set("content", Json::array());
  std::string out = _sse("message_start", Json::object({{"type", "message_start"}, {"message", Json(std::move(message))}}));
  const Json* content = member(response, "content");
  if (content && content->is_array()) {
    std::int64_t index = 0;
    for (const Json& block : content->as_array()) {
      const auto [opening, deltas] = streamed_block(block);
      out += _sse("content_block_start",
                  Json::object({{"type", "content_block_start"}, {"index", index}, {"content_block", opening}}));
      for (const Json& delta : deltas) {
        out += _sse("content_block_delta",
                    Json::object({{"type", "content_block_delta"}, {"index", index}, {"delta", delta}}));
      }
      out += _sse("content_block_stop", Json::object({{"type", "content_block_stop"}, {"index", index}}));
      ++index;
    }
  }
  const Json* stop = member(response, "stop_reason");
  const Json* usage = member(response, "usage");
  out += _sse("message_delta", Json::object({{"type", "message_delta"},
                                             {"delta", Json::object({{"stop_reason", stop ? *stop : Json()}})},
                                             {"usage", usage ? *usage : Json::object()}}));
  out += _sse("message_stop", Json::object({{"type", "message_stop"}}));
  return out;
}

std::string _openai_sse(const Json& response, bool include_usage) {
  // The members every chunk shares, with "object" in its place.
  JsonObject base;
  if (response.is_object()) {
    for (const auto& [key, value] : response.as_object()) {
      if (key == "choices" || key == "usage") continue;
      base.set(key, key == "object" ? Json("chat.completion.chunk") : value);
    }
  }
  if (!base.contains("object")) base.set("object", "chat.completion.chunk");
  const Json* choices = member(response, "choices");
  const JsonArray none;
  const JsonArray& list = choices && choices->is_array() ? choices->as_array() : none;
  JsonArray first;
  JsonArray last;
  for (const Json& choice : list) {
    const Json* index = member(choice, "index");
    const Json position = index ? *index : Json(0);
    first.push_back(
        Json::object({{"index", position}, {"delta", message_delta(member(choice, "message"))}, {"finish_reason", Json()}}));
    const Json* finish = member(choice, "finish_reason");
    last.push_back(Json::object({{"index", position}, {"delta", Json::object()}, {"finish_reason", finish ? *finish : Json("stop")}}));
  }
  const Json* usage = member(response, "usage");
  JsonObject opening = base;
  opening.set("choices", Json(std::move(first)));
  JsonObject closing = base;
  closing.set("choices", Json(std::move(last)));
  if (!include_usage) {
    if (!empty_or_null(usage)) closing.set("usage", *usage);
    return _sse("", Json(std::move(opening))) + _sse("", Json(std::move(closing))) + "data: [DONE]\n\n";
  }
  // Asked for with stream_options.include_usage: "usage" null on every
  // chunk, the report in one more chunk with no choices before the end.
  opening.set("usage", Json());
  closing.set("usage", Json());
  std::string out = _sse("", Json(std::move(opening))) + _sse("", Json(std::move(closing)));
  if (!empty_or_null(usage)) {
    JsonObject report = std::move(base);
    report.set("choices", Json::array());
    report.set("usage", *usage);
    out += _sse("", Json(std::move(report)));
  }
  return out + "data: [DONE]\n\n";
}

std::string reframe_as_sse(const Json& response, Provider provider, bool include_usage) {
  return dialect::of(provider).framing == dialect::Framing::message_events ? _anthropic_sse(response)
                                                                           : _openai_sse(response, include_usage);
}

Json completed_responses_stream(std::string_view raw) {
  const std::string decoded = core::text::decode_utf8_strict(raw);
  std::string text;
  text.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r' && i + 1 < decoded.size() && decoded[i + 1] == '\n') continue;
    text += decoded[i];
  }
  // Output items by their index, in arrival order; a later item of an index
  // replaces the earlier one.
  std::vector<std::pair<Json, Json>> items;
  // Each index's place in `items`, by the index's text: a number by its
  // value, anything else by its digest form.
  std::unordered_map<std::string, std::size_t> places;
  const auto place_key = [](const Json& index) {
    if (!index.is_number()) return "v" + core::canonical(index);
    std::array<char, 32> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), index.to_double());
    return "n" + std::string(digits.data(), written.ptr);
  };
  Json terminal;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view block(text.data() + start, end - start);
    start = end + 2;
    std::string data;
    bool any = false;
    core::pychars::for_each_line(block, [&](std::string_view line, std::size_t) {
      if (!line.starts_with("data:")) return;
      line.remove_prefix(5);
      std::size_t skip = 0;
      while (skip < line.size()) {
        std::size_t after = skip;
        if (!core::pychars::is_space(core::text::next(line, after))) break;
        skip = after;
      }
      if (any) data += '\n';
      data.append(line.substr(skip));
      any = true;
    });
    if (data.empty() || data == "[DONE]") continue;
    Json event = core::strict_loads(data);
    if (!event.is_object()) throw core::InvalidValue("invalid SSE event");
    const std::string type = type_of(event);
    if (type == "response.output_item.done") {
      const Json* item = member(event, "item");
      if (item && item->is_object()) {
        const Json* index = member(event, "output_index");
        Json key = index ? *index : Json(static_cast<std::int64_t>(items.size()));
        const auto [place, fresh] = places.try_emplace(place_key(key), items.size());
        if (fresh) {
          items.emplace_back(std::move(key), *item);
        } else {
          items[place->second].second = *item;
        }
      }
    } else if (type == "response.failed" || type == "response.incomplete" || type == "error") {
      throw core::InvalidValue("incomplete recovery response");
    } else if (type == "response.completed") {
      const Json* response = member(event, "response");
      terminal = response ? *response : Json();
    }
    if (end == text.size()) break;
  }
  const Json* status = member(terminal, "status");
  const Json* output = member(terminal, "output");
  if (!terminal.is_object() || (status && !status->is_null() && !(status->is_string() && status->as_string() == "completed")) ||
      !output || !output->is_array()) {
    throw core::InvalidValue("missing completed response");
  }
  if (output->size() == 0 && !items.empty()) {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      if (a.first.is_number() && b.first.is_number()) return a.first.to_double() < b.first.to_double();
      if (a.first.is_number() != b.first.is_number()) return a.first.is_number();
      return core::dumps(a.first) < core::dumps(b.first);
    });
    Json filled = terminal;
    JsonArray ordered;
    for (auto& [index, item] : items) ordered.push_back(std::move(item));
    filled.as_object().set("output", Json(std::move(ordered)));
    return filled;
  }
  return terminal;
}

}  // namespace brindlecoast::service::tool_loop
