/*
 * Walks the conversation of a request body and hands out, one at a time, the tool-output strings
 * that an encoder may rewrite in place. The first next() runs start(), which picks the
 * conversation and classifies its calls; after that, fill_from_item() collects the slots of one
 * item into pending_, and next() drains them before it moves on. One walk serves either the
 * default pass or the source pass, and excluded_ and sources_ decide which outputs belong to it.
 * Slots point into the body, so the body must outlive them and keep its structure during the walk.
 */
#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"

namespace brindlecoast::standalone::codec {

namespace {

using core::InvalidValue;
using core::JsonArray;
using core::JsonObject;

bool string_member_is(const JsonObject& object, std::string_view key, std::string_view value) {
  const Json* member = object.find(key);
  return member != nullptr && member->is_string() && member->as_string() == value;
}

bool is_string_member(const JsonObject& object, std::string_view key) {
  const Json* member = object.find(key);
  return member != nullptr && member->is_string();
}

}  // namespace

TextSlots::TextSlots(Json& body, SlotOptions options) : body_(&body), options_(std::move(options)) {}

TextSlots text_slots(Json& body, SlotOptions options) { return TextSlots(body, std::move(options)); }

void TextSlots::start() {
  started_ = true;
  if (!body_->is_object()) throw InvalidValue("request body must be an object");
  JsonObject& body = body_->as_object();
  Json* conversation = nullptr;
  // Presence decides, not type: with "input" null and "messages" a list, the search stops at
  // "input" and the walk ends without a slot.
  for (std::string_view key : {"input", "messages", "contents"}) {
    if ((conversation = body.find(key)) != nullptr) break;
  }
  if (conversation == nullptr || !conversation->is_array()) {
    ended_ = true;
    return;
  }
  conversation_ = &conversation->as_array();
  // Calls are classified over the whole conversation, whatever start_index
  // is: an output after the start still answers a call made before it.
  ProtectedCalls calls = protected_call_ids_split(*conversation_, options_.protected_tools);
  excluded_ = std::move(calls.protected_ids);
  // The default pass also excludes source reads, so their outputs are left for the source pass.
  // The keys are copied here, before source_paths is moved from.
  if (!options_.source_only) {
    for (const auto& entry : calls.source_paths.entries()) excluded_.insert(entry.first);
  }
  sources_ = std::move(calls.source_paths);
  position_ = options_.start_index;
}

std::optional<TextSlot> TextSlots::next() {
  if (ended_) return std::nullopt;
  if (!started_) {
    try {
      start();
    } catch (...) {
      ended_ = true;
      throw;
    }
  }
  for (;;) {
    // Pending slots go out before a stored failure is raised: if an item yields two slots and then
    // throws, two calls return slots and the third throws.
    if (pending_next_ < pending_.size()) return std::move(pending_[pending_next_++]);
    if (failure_) {
      ended_ = true;
      std::exception_ptr failure = std::exchange(failure_, nullptr);
      std::rethrow_exception(failure);
    }
    // ended_ is tested first because conversation_ is still null when start() found no list.
    if (ended_ || position_ >= conversation_->size()) {
      ended_ = true;
      return std::nullopt;
    }
    pending_.clear();
    pending_next_ = 0;
    try {
      fill_from_item(position_++);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
}

void TextSlots::fill_from_item(std::size_t position) {
  // Skip indices count from the start of the conversation, not from start_index: with start_index
  // 2 and skip index 3, the walk visits 2, 4, 5 and so on.
  if (options_.skip_indices.count(position) > 0) return;
  Json& item = (*conversation_)[position];
  if (!item.is_object()) return;
  JsonObject& object = item.as_object();

  const bool source_pass = options_.source_only;
  // An output without an identifier belongs to the default pass alone. Exclusion is tested before
  // the source map, so an identifier that is in both stays protected.
  auto wanted = [&](const std::optional<std::string>& key) {
    if (!key) return !source_pass;
    if (excluded_.count(*key) > 0) return false;
    return !source_pass || sources_.contains(*key);
  };
  auto add = [&](JsonObject& container, std::string member, const std::optional<std::string>& key) {
    TextSlot slot{&container, std::move(member), std::nullopt, position};
    // Both dereferences rely on wanted() having accepted the key: in the source pass that means it
    // is present and in sources_.
    if (source_pass) slot.path = *sources_.find(*key);
    pending_.push_back(std::move(slot));
  };
  // Text parts of a list whose elements name their type, for the rows below.
  auto add_text_parts = [&](Json& list, bool input_text_too, const std::optional<std::string>& key) {
    for (Json& element : list.as_array()) {
      if (!element.is_object()) continue;
      JsonObject& part = element.as_object();
      bool typed = string_member_is(part, "type", "text") ||
                   (input_text_too && string_member_is(part, "type", "input_text"));
      if (typed && is_string_member(part, "text")) add(part, "text", key);
    }
  };

  const Json* id = object.find("call_id");
  // The fallback applies only when "call_id" is missing; a null "call_id" means no key, even
  // beside a "tool_call_id".
  if (id == nullptr) id = object.find("tool_call_id");
  const std::optional<std::string> item_key = call_id_key(id);
  // An excluded identifier drops the whole item, including any "parts" and "tool_result" blocks in
  // it.
  if (item_key && excluded_.count(*item_key) > 0) return;

  if (wanted(item_key)) {
    if (string_member_is(object, "type", "function_call_output") ||
        string_member_is(object, "type", "custom_tool_call_output")) {
      Json* output = object.find("output");
      if (output != nullptr && output->is_string()) {
        add(object, "output", item_key);
      } else if (output != nullptr && output->is_array()) {
        add_text_parts(*output, true, item_key);
      }
    }
    if (string_member_is(object, "role", "tool")) {
      Json* content = object.find("content");
      if (content != nullptr && content->is_string()) {
        add(object, "content", item_key);
      } else if (content != nullptr && content->is_array()) {
        add_text_parts(*content, false, item_key);
      }
    }
  }

  // No identifier is read for these responses, so they can't be matched to a source path and only
  // the default pass takes them. Only strings directly under "response" become slots; nested ones
  // are passed over.
  if (!source_pass) {
    Json* parts = object.find("parts");
    if (parts != nullptr && parts->is_array()) {
      for (Json& part : parts->as_array()) {
        if (!part.is_object()) continue;
        Json* call = part.as_object().find("functionResponse");
        if (call == nullptr) continue;
        if (!call->is_object()) throw InvalidValue("functionResponse must be an object");
        Json* response = call->as_object().find("response");
        if (response == nullptr || !response->is_object()) continue;
        JsonObject& members = response->as_object();
        for (auto& [name, value] : members) {
          if (value.is_string()) pending_.push_back(TextSlot{&members, name, std::nullopt, position});
        }
      }
    }
  }

  Json* content = object.find("content");
  if (content != nullptr && content->is_array()) {
    for (Json& element : content->as_array()) {
      if (!element.is_object()) continue;
      JsonObject& block = element.as_object();
      if (!string_member_is(block, "type", "tool_result")) continue;
      // Each block is judged by its own identifier, so one message can hold both wanted and
      // excluded results.
      const std::optional<std::string> key = call_id_key(block.find("tool_use_id"));
      if (!wanted(key)) continue;
      Json* result = block.find("content");
      if (result != nullptr && result->is_string()) {
        add(block, "content", key);
      } else if (result != nullptr && result->is_array()) {
        add_text_parts(*result, false, key);
      }
    }
  }
}

}  // namespace brindlecoast::standalone::codec
