// fuzz-deps: pelmora_tool_loop
// Properties of the readers of a provider's streamed reply, on any bytes:
// - completed_messages_stream, completed_chat_stream and
//   completed_responses_stream return a reply or fail with a rejection
//   (InvalidValue and its kinds DecodeError and StreamError, or
//   RecursionExhausted); nothing else escapes, nothing crashes;
// - stream_error_status gives a status from 400 to 599 for every payload a
//   StreamError carries, and for any JSON value, with every provider;
// - a stream the Messages or the Chat Completions reader accepts, re-framed
//   by reframe_as_sse (Anthropic, OpenAI) and read again, gives the same
//   reply: identical once the members the writer puts last are moved there
//   ("content" of a Messages reply; "choices", then "usage", of a Chat
//   Completions reply). Left out: a Messages reply nested kMaxJsonDepth
//   levels deep or more (the writer moves its usage and its blocks'
//   citations one level down, past the reader's limit), and one whose
//   tool-use block holds an input with an unpaired surrogate (the writer
//   sends the input's wire form, raw, as its one piece, and the reader
//   refuses such pieces as "invalid tool input").
//
// Input: byte 0 picks the reader by its value modulo 3 ('0' Messages, '1'
// Chat Completions, '2' Responses); for Chat Completions an odd value / 3
// ('4') re-frames with include_usage. The rest is the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/service/tool_loop.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace dialect = brindlecoast::service::dialect;
namespace tool_loop = brindlecoast::service::tool_loop;
using dialect::Provider;
using fuzz::expect;

void expect_error_status(const core::Json& payload) {
  for (const Provider provider : dialect::PROVIDERS) {
    const int status = tool_loop::stream_error_status(payload, provider);
    expect(status >= 400 && status <= 599);
  }
}

// The reply `read` makes of `stream`, or nothing when it refuses the stream.
template <typename Read>
std::optional<core::Json> read_reply(std::string_view stream, Read read) {
  try {
    return read(stream);
  } catch (const tool_loop::StreamError& error) {
    expect_error_status(error.payload());
  } catch (const core::Rejected&) {
  }
  return std::nullopt;
}

// Levels of arrays and objects in `value`.
std::size_t depth(const core::Json& value) {
  std::size_t deepest = 0;
  if (value.is_array()) {
    for (const core::Json& item : value.as_array()) deepest = std::max(deepest, depth(item));
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) deepest = std::max(deepest, depth(member));
  } else {
    return 0;
  }
  return deepest + 1;
}

// A text holding an unpaired surrogate anywhere in `value`.
bool any_surrogate(const core::Json& value) {
  if (value.is_string()) return core::text::has_surrogate(value.as_string());
  if (value.is_array()) {
    for (const core::Json& item : value.as_array()) {
      if (any_surrogate(item)) return true;
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      if (core::text::has_surrogate(key) || any_surrogate(member)) return true;
    }
  }
  return false;
}

// A tool-use block whose input the writer streams as a piece the reader
// refuses.
bool surrogate_in_tool_input(const core::Json& reply) {
  for (const core::Json& block : reply.as_object().at("content").as_array()) {
    const core::Json* type = block.find("type");
    const core::Json* input = block.find("input");
    if (type && type->is_string() && (type->as_string() == "tool_use" || type->as_string() == "server_tool_use") &&
        input && input->is_object() && any_surrogate(*input)) {
      return true;
    }
  }
  return false;
}

// `reply` with the members named in `last` moved to its end, in that order.
core::Json with_last(const core::Json& reply, std::initializer_list<std::string_view> last) {
  core::JsonObject out;
  for (const auto& [key, value] : reply.as_object()) {
    bool moved = false;
    for (const std::string_view name : last) moved = moved || key == name;
    if (!moved) out.set(key, value);
  }
  for (const std::string_view name : last) {
    if (const core::Json* value = reply.as_object().find(name)) out.set(std::string(name), *value);
  }
  return core::Json(std::move(out));
}

template <typename Read>
void expect_round_trip(const core::Json& reply, const core::Json& expected, Read read, Provider provider,
                       bool include_usage) {
  const std::string framed = tool_loop::reframe_as_sse(reply, provider, include_usage);
  const core::Json again = read(framed);
  expect(again.identical(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input = fuzz::bytes_of(data, size);
  const unsigned mode = static_cast<unsigned char>(input[0]);
  const std::string_view stream = input.substr(1);
  if (const std::optional<core::Json> value = fuzz::json_of_bytes(stream)) expect_error_status(*value);

  switch (mode % 3) {
    case 0: {
      const std::optional<core::Json> reply = read_reply(stream, tool_loop::completed_messages_stream);
      if (!reply) return 0;
      expect(reply->is_object() && reply->as_object().at("content").is_array());
      if (depth(*reply) >= core::kMaxJsonDepth || surrogate_in_tool_input(*reply)) return 0;
      expect_round_trip(*reply, with_last(*reply, {"content"}), tool_loop::completed_messages_stream,
                        Provider::anthropic, false);
      break;
    }
    case 1: {
      const std::optional<core::Json> reply = read_reply(stream, tool_loop::completed_chat_stream);
      if (!reply) return 0;
      expect(reply->is_object() && reply->as_object().at("choices").is_array());
      expect_round_trip(*reply, with_last(*reply, {"choices", "usage"}), tool_loop::completed_chat_stream,
                        Provider::openai, (mode / 3) % 2 == 1);
      break;
    }
    default: {
      const std::optional<core::Json> reply = read_reply(stream, tool_loop::completed_responses_stream);
      if (reply) expect(reply->is_object() && reply->as_object().at("output").is_array());
      break;
    }
  }
  return 0;
}
