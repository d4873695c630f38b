// Message lists, message keys and cache breakpoints.

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/engine.hpp"

namespace brindlecoast::service::engine {

namespace {

// Finds the message list of a request body and derives digests from JSON values. Message keys
// leave out cache_control members at every depth, so a message keeps its key when a client moves
// its breakpoint. The reverse step copies the incoming message's breakpoints onto a form of it
// that was sent before.
constexpr std::string_view kBreakpoint = "cache_control";

}  // namespace

CacheKey key_of(const Json& value) { return core::sha256(core::dumps(value)); }

std::string digest_of(const Json& value) { return core::sha256_hex(core::dumps(value)); }

// A member that is present but no array is passed over: {"input": "hi", "messages": []} gives
// "messages". The result points into `body`, which must outlive it unchanged.
std::optional<MessageList> message_list(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  for (const std::string_view member : {"input", "messages", "contents"}) {
    const Json* value = body.find(member);
    if (value && value->is_array()) return MessageList{member, &value->as_array()};
  }
  return std::nullopt;
}

// Both walks keep their own stack: a message may nest as deeply as the
// reader allows.
bool has_breakpoints(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      for (const auto& [name, member] : current->as_object()) {
        if (name == kBreakpoint) return true;
        if (member.is_object() || member.is_array()) pending.push_back(&member);
      }
    } else if (current->is_array()) {
      for (const Json& item : current->as_array()) {
        if (item.is_object() || item.is_array()) pending.push_back(&item);
      }
    }
  }
  return false;
}

Json without_breakpoints(const Json& value) {
  Json copy = value;
  std::vector<Json*> pending{&copy};
  while (!pending.empty()) {
    Json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      // Erase before collecting pointers to the members: a later erase could shift them and leave
      // the pending pointers dangling.
      current->as_object().erase(kBreakpoint);
      for (auto& member : current->as_object()) {
        if (member.second.is_object() || member.second.is_array()) pending.push_back(&member.second);
      }
    } else if (current->is_array()) {
      for (Json& item : current->as_array()) {
        if (item.is_object() || item.is_array()) pending.push_back(&item);
      }
    }
  }
  return copy;
}

std::string message_key(const Json& message) {
  // Most messages carry no breakpoint; they are hashed without a copy.
  if (!has_breakpoints(message)) return digest_of(message);
  return digest_of(without_breakpoints(message));
}

// Reaches only the message and its direct content blocks. A breakpoint already in `sent` stays
// where `incoming` has none at that place.
Json with_breakpoints(const Json& sent, const Json& incoming) {
  Json copy = sent;
  if (!copy.is_object() || !incoming.is_object()) return copy;
  if (const Json* breakpoint = incoming.find(kBreakpoint)) copy.as_object().set(std::string(kBreakpoint), *breakpoint);
  // Looked up after the set above, since adding a member may move the others.
  Json* content = copy.find("content");
  const Json* incoming_content = incoming.find("content");
  if (!content || !incoming_content || !content->is_array() || !incoming_content->is_array()) return copy;
  core::JsonArray& blocks = content->as_array();
  const core::JsonArray& incoming_blocks = incoming_content->as_array();
  // Blocks are paired by position, so with 2 sent and 3 incoming blocks no pairing is known, and
  // just the message's own breakpoint is carried over.
  if (blocks.size() != incoming_blocks.size()) return copy;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Content items that are not objects, such as plain strings, cannot hold the member.
    if (!blocks[i].is_object() || !incoming_blocks[i].is_object()) continue;
    if (const Json* breakpoint = incoming_blocks[i].find(kBreakpoint)) {
      blocks[i].as_object().set(std::string(kBreakpoint), *breakpoint);
    }
  }
  return copy;
}

}  // namespace brindlecoast::service::engine
