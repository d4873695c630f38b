/*
 * Finds tool results that hold a file read which a later message repeats or edits, and words the
 * marker line for such a read. plan_of drives the work: it checks the latest user wording, maps
 * call identifiers to actions and paths with call_actions, lists result texts with slots_of, and
 * joins the two by identifier key. Touches grouped by path then decide which reads are obsolete.
 * Slots and entries hold raw pointers into the caller's message list, so that list must stay alive
 * and keep its structure while they are in use.
 */
#include "brindlecoast/service/read_lifecycle.hpp"

#include <array>
#include <map>
#include <type_traits>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"

namespace brindlecoast::service::read_lifecycle {

using core::InvalidValue;
using core::Json;
using core::JsonArray;
using core::JsonObject;

namespace {

// A tool name only has to contain one of these after lower-casing. Their order has no effect,
// since each gives "edit".
constexpr std::array<std::string_view, 6> kEditHints = {"edit", "write", "update", "create", "str_replace",
                                                        "apply_patch"};
constexpr std::string_view kReadHint = "read";
// The order is a precedence: with {"file": "b", "path": "a"}, path_of returns "a".
constexpr std::array<std::string_view, 4> kPathKeys = {"path", "file", "filename", "file_path"};
// Ranges are compared by key name and value, with no conversion, so {"offset": 1} and
// {"start_line": 1} count as different ranges.
constexpr std::array<std::string_view, 7> kRangeKeys = {"offset", "limit", "start_line", "end_line",
                                                        "view_range", "start", "end"};
constexpr std::array<std::string_view, 3> kVersionKeys = {"revision", "ref", "commit"};

// A user who asks about earlier states of files keeps every read.
// Word boundaries follow Python's word characters, not PCRE2's.
const core::Regex& history_wording() {
  // Built on the first call and shared afterwards. The lookarounds demand a whole word: "a diff,
  // please" matches, "different" does not.
  static const core::Regex pattern = [] {
    const std::string word = core::pychars::pcre2_word_class();
    return core::Regex("(?<!" + word + ")(?:compare|diff|previous|earlier|historical|history|rollback|original version)(?!" +
                           word + ")",
                       core::RegexFlags{.caseless = true});
  }();
  return pattern;
}

// A result that reports a failed or partial read touches nothing. "^" is the
// start of the whole text only.
const core::Regex& failed_read() {
  // Apart from "^error:", the phrases match anywhere in the result. A file whose own text says "no
  // such file" therefore touches nothing, and earlier reads of it are kept.
  static const core::Regex pattern("(?:^error:|file not found|no such file|output truncated|lines omitted)",
                                   core::RegexFlags{.caseless = true});
  return pattern;
}

// The static object outlives each call, so a caller can bind a reference to it where a member is
// missing.
const JsonObject& empty_object() {
  static const JsonObject empty;
  return empty;
}

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

bool falsy_member(const JsonObject& object, std::string_view name) {
  const Json* value = object.find(name);
  return value == nullptr || !truthy(*value);
}

// The identifier's lookup key; an array or object cannot be one.
std::optional<std::string> id_key(const Json* id) { return standalone::codec::call_id_key(id); }

// Carries the constness of the list over to the objects inside it, so one template body serves
// both overloads.
template <class Array>
using ObjectOf = std::conditional_t<std::is_const_v<Array>, const JsonObject, JsonObject>;

// Walks messages, then blocks, then parts, which leaves the slots in ascending message order.
// `index` counts from the start of the whole list, not from `start`; a `start` past the end gives
// no slots.
template <class Array>
std::vector<BasicSlot<ObjectOf<Array>>> slots_of(Array& messages, std::size_t start) {
  using Object = ObjectOf<Array>;
  std::vector<BasicSlot<Object>> out;
  for (std::size_t index = start; index < messages.size(); ++index) {
    auto& item = messages[index];
    if (!item.is_object()) continue;
    Object& message = item.as_object();
    // An error flag on the message drops everything in it, while the flag tested on a block
    // further down drops just that block.
    if (!falsy_member(message, "is_error")) continue;
    // The fallback applies when "call_id" is absent; a "call_id" that is present but null is not
    // replaced.
    const Json* id = message.find("call_id");
    if (id == nullptr) id = message.find("tool_call_id");
    const auto* output = message.find("output");
    if (is_text(message.find("type"), "function_call_output") && output && output->is_string()) {
      out.push_back({index, &message, "output", id_key(id)});
    }
    const auto* content = message.find("content");
    if (is_text(message.find("role"), "tool") && content && content->is_string()) {
      out.push_back({index, &message, "content", id_key(id)});
    }
    if (content == nullptr || !content->is_array()) continue;
    // Fetched again through `message`, because `content` may not be used to hand out mutable
    // blocks in the non-const case.
    auto& blocks = message.at("content").as_array();
    for (auto& block_value : blocks) {
      if (!block_value.is_object()) continue;
      Object& block = block_value.as_object();
      if (!is_text(block.find("type"), "tool_result") || !falsy_member(block, "is_error")) continue;
      // Taken before the content is examined, so an unusable identifier throws even for a block
      // without text. All text parts of the block share this key.
      const std::optional<std::string> block_id = id_key(block.find("tool_use_id"));
      const Json* inner = block.find("content");
      if (inner == nullptr) continue;
      if (inner->is_string()) {
        out.push_back({index, &block, "content", block_id});
      } else if (inner->is_array()) {
        // A result with three text parts gives three slots with the same index and key, and
        // plan_of judges each by its own text.
        for (auto& part_value : block.at("content").as_array()) {
          if (!part_value.is_object()) continue;
          Object& part = part_value.as_object();
          const Json* text = part.find("text");
          if (is_text(part.find("type"), "text") && text && text->is_string()) {
            out.push_back({index, &part, "text", block_id});
          }
        }
      }
    }
  }
  return out;
}

// The wording of the newest user message that has any (a message of tool
// results only leaves it as it was).
std::string latest_user_text(const JsonArray& messages) {
  std::string latest;
  for (const Json& item : messages) {
    if (!item.is_object() || !is_text(item.find("role"), "user")) continue;
    const Json* content = item.find("content");
    if (content == nullptr) continue;
    // A plain string replaces the wording even when empty; a list replaces it only if its joined
    // text is not empty.
    if (content->is_string()) {
      latest = content->as_string();
      continue;
    }
    if (!content->is_array()) continue;
    std::string joined;
    // Records that a part was seen, not that it had text: the parts "" and "diff" join to " diff".
    bool first = true;
    for (const Json& part : content->as_array()) {
      if (!part.is_object() || !is_text(part.find("type"), "text")) continue;
      const Json* text = part.find("text");
      if (text != nullptr && !text->is_string()) throw InvalidValue("user text part is not a string");
      if (!first) joined += ' ';
      first = false;
      if (text != nullptr) joined += text->as_string();
    }
    if (!joined.empty()) latest = std::move(joined);
  }
  return latest;
}

// Whether the later read `fresh` covers the earlier read `old`: the same
// version, and no range or the same range.
bool covers(const std::unordered_map<std::string, Json>& details, const std::optional<std::string>& old,
            const std::optional<std::string>& fresh) {
  // A missing identifier or an unknown call gives null, which then compares as a read with no
  // version and no range.
  const auto arguments = [&](const std::optional<std::string>& id) -> const Json* {
    if (!id) return nullptr;
    const auto found = details.find(*id);
    return found == details.end() ? nullptr : &found->second;
  };
  const auto object_of = [](const Json* value) -> const JsonObject& {
    if (value == nullptr) return empty_object();
    // Reached for parsed arguments such as [1]; call_actions has already turned falsy ones into an
    // empty object.
    if (!value->is_object()) throw InvalidValue("read arguments are not an object");
    return value->as_object();
  };
  const JsonObject& left = object_of(arguments(old));
  const JsonObject& right = object_of(arguments(fresh));
  // Stands in for an absent version key, so a missing "ref" equals an explicit null but differs
  // from "main".
  static const Json null;
  for (const std::string_view name : kVersionKeys) {
    const Json* a = left.find(name);
    const Json* b = right.find(name);
    if (!(*(a ? a : &null) == *(b ? b : &null))) return false;
  }
  std::map<std::string_view, const Json*> left_range;
  std::map<std::string_view, const Json*> right_range;
  for (const std::string_view name : kRangeKeys) {
    if (const Json* value = left.find(name)) left_range.emplace(name, value);
    if (const Json* value = right.find(name)) right_range.emplace(name, value);
  }
  // A later read of the whole file covers any range: old {"offset": 10} and new {} give true. The
  // reverse has sizes 0 and 1 and fails at the next test.
  if (right_range.empty()) return true;
  // Equal sizes, plus every new key being found in the old range, make the two key sets identical,
  // so one loop is enough.
  if (left_range.size() != right_range.size()) return false;
  for (const auto& [name, value] : right_range) {
    const auto found = left_range.find(name);
    if (found == left_range.end() || !(*found->second == *value)) return false;
  }
  return true;
}

// One result that read or edited a path. `call_id` leads back to the call's arguments when covers
// has to compare ranges.
struct Touch {
  std::size_t index;
  std::string action;
  std::optional<std::string> call_id;
};

template <class Array>
std::vector<BasicEntry<ObjectOf<Array>>> plan_of(Array& messages, std::size_t start) {
  using Object = ObjectOf<Array>;
  std::vector<BasicEntry<Object>> entries;
  // Comes first, so a conversation that asks about history is left alone before any call or result
  // is examined.
  if (history_wording().contains(latest_user_text(messages))) return entries;

  std::unordered_map<std::string, Json> details;
  const Actions actions = call_actions(messages, &details);

  const auto action_of = [&](const std::optional<std::string>& id) -> const std::pair<std::string, std::string>* {
    if (!id) return nullptr;
    const auto found = actions.find(*id);
    return found == actions.end() ? nullptr : &found->second;
  };

  // `start` limits which reads may be replaced. Touches are gathered from the whole list and
  // filtered by position later.
  std::vector<BasicSlot<Object>> reads;
  for (BasicSlot<Object>& slot : slots_of(messages, start)) {
    const auto* action = action_of(slot.call_id);
    if (action && action->first == kReadHint) reads.push_back(std::move(slot));
  }

  std::unordered_map<std::string, std::vector<Touch>> touches;
  for (const BasicSlot<Object>& slot : slots_of(messages, 0)) {
    const auto* action = action_of(slot.call_id);
    if (action == nullptr) continue;
    // A failed later read or edit must not retire an earlier copy that is still the best one in
    // the conversation.
    if (failed_read().contains(slot.holder->at(slot.key).as_string())) continue;
    touches[action->second].push_back(Touch{slot.index, action->first, slot.call_id});
  }

  for (const BasicSlot<Object>& slot : reads) {
    // The lookup cannot be null here, since `reads` took in just those slots whose action was
    // found and `actions` is not changed afterwards.
    const std::string& path = action_of(slot.call_id)->second;
    const auto found = touches.find(path);
    if (found == touches.end()) continue;
    bool later = false;
    bool reread = false;
    for (const Touch& touch : found->second) {
      // Each successful read is also a touch of its own path. Without the strict order it would
      // supersede itself, as would parts of one result.
      if (touch.index <= slot.index) continue;
      // An edit counts whatever range was read; a later read counts only if it covers this one.
      if (touch.action != "edit" && !covers(details, slot.call_id, touch.call_id)) continue;
      // One covering reread decides the reason: a read in message 2, an edit in 4 and a read in 6
      // give "superseded", the edit alone gives "stale".
      later = true;
      if (touch.action == kReadHint) reread = true;
    }
    if (!later) continue;
    const Json& original = slot.holder->at(slot.key);
    const std::string& text = original.as_string();
    if (core::pychars::is_blank(text)) continue;
    // The entry owns a copy of the text, so the original survives when the caller overwrites the
    // member it came from.
    entries.push_back(BasicEntry<Object>{slot.index, slot.holder, slot.key, handle(text), text, path,
                                         reread ? "superseded" : "stale"});
  }
  return entries;
}

}  // namespace

std::vector<Entry> plan(JsonArray& messages, std::size_t start) { return plan_of(messages, start); }
std::vector<ConstEntry> plan(const JsonArray& messages, std::size_t start) { return plan_of(messages, start); }

std::vector<Slot> read_result_slots(JsonArray& messages, std::size_t start) { return slots_of(messages, start); }
std::vector<ConstSlot> read_result_slots(const JsonArray& messages, std::size_t start) {
  return slots_of(messages, start);
}

// Any reason other than "superseded" gets the wording for an edit.
std::string marker(std::string_view handle, std::string_view path, std::string_view reason) {
  const std::string_view why = reason == "superseded"
                                   ? "a later message reads this path again; use the newer read"
                                   : "a later message edits this path; this snapshot is out of date";
  std::string out;
  // The path is written twice, hence the factor; the reservation saves reallocations and sets no
  // limit on the length.
  out.reserve(200 + 2 * path.size());
  out += '[';
  out += MARK;
  out += " h=";
  out += handle;
  out += " path=";
  out += path;
  out += " reason=";
  out += reason;
  out += "] Pelmora elided an obsolete read of ";
  out += path;
  out += " \u2014 ";
  out += why;
  out += ". Call pelmora_expand_code with handle ";
  out += handle;
  out += " to recover the exact bytes.";
  return out;
}

// Edit hints are tried first, so "read_or_write" is an edit. The returned views refer to static
// text and stay valid after the call.
std::optional<std::string_view> classify(const Json& name) {
  if (!name.is_string()) return std::nullopt;
  // The hints are ASCII. The only characters outside ASCII whose lower case
  // holds an ASCII letter are U+0130 (to "i" and a combining dot, which no
  // hint can span) and U+212A (to "k", in no hint), so ASCII lower-casing
  // finds exactly the hints that full lower-casing would.
  std::string lowered = name.as_string();
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string_view hint : kEditHints) {
    if (lowered.find(hint) != std::string::npos) return "edit";
  }
  if (lowered.find(kReadHint) != std::string::npos) return kReadHint;
  return std::nullopt;
}

// A member that is empty or not a string does not end the search: {"path": "", "file": "a"} gives
// "a".
std::optional<std::string> path_of(const Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  for (const std::string_view name : kPathKeys) {
    const Json* value = arguments.find(name);
    if (value != nullptr && value->is_string() && !value->as_string().empty()) return value->as_string();
  }
  return std::nullopt;
}

// Broken argument text must not stop the whole plan, so these two parse errors count as no
// arguments. Other exceptions reach the caller.
Json loads(const Json& raw) {
  if (!raw.is_string()) return Json(JsonObject());
  try {
    return core::loads(raw.as_string());
  } catch (const core::InvalidValue&) {
    return Json(JsonObject());
  } catch (const core::OutOfRange&) {
    return Json(JsonObject());
  }
}

std::string handle(std::string_view text) {
  if (core::text::has_surrogate(text)) throw InvalidValue("text is not encodable as UTF-8");
  return core::sha256_hex(text).substr(0, 12);
}

Actions call_actions(const JsonArray& messages, std::unordered_map<std::string, Json>* details) {
  Actions actions;
  const auto note = [&](const Json* id, const Json* name, const Json* raw) {
    static const Json null;
    const std::optional<std::string_view> action = classify(name ? *name : null);
    // Arguments arrive either as an object, which is copied, or as JSON text, which is parsed;
    // anything else becomes an empty object.
    Json arguments = raw && raw->is_object() ? *raw : loads(raw ? *raw : null);
    std::optional<std::string> path = path_of(arguments);
    // Without `details`, a call that neither reads nor edits leaves before its identifier is
    // turned into a key, so that identifier cannot throw.
    if (id == nullptr || id->is_null() || (details == nullptr && !(action && path))) return;
    const std::string key = *id_key(id);
    // A repeated identifier takes the action of the last call that has both a kind and a path,
    // while `details` takes the last call of any sort.
    if (action && path) actions[key] = {std::string(*action), std::move(*path)};
    if (details != nullptr) (*details)[key] = truthy(arguments) ? std::move(arguments) : Json(JsonObject());
  };
  for (const Json& item : messages) {
    if (!item.is_object()) continue;
    const JsonObject& message = item.as_object();
    // The shapes are tested independently, so a message that carries more than one has the calls
    // of each recorded.
    if (is_text(message.find("type"), "function_call")) {
      note(message.find("call_id"), message.find("name"), message.find("arguments"));
    }
    if (const Json* calls = message.find("tool_calls"); calls && calls->is_array()) {
      for (const Json& call : calls->as_array()) {
        if (!call.is_object()) continue;
        const Json* function = call.find("function");
        if (function != nullptr && !function->is_object()) throw InvalidValue("tool call function is not an object");
        const JsonObject& fn = function ? function->as_object() : empty_object();
        note(call.find("id"), fn.find("name"), fn.find("arguments"));
      }
    }
    if (const Json* content = message.find("content"); content && content->is_array()) {
      for (const Json& block : content->as_array()) {
        if (!block.is_object() || !is_text(block.find("type"), "tool_use")) continue;
        note(block.find("id"), block.find("name"), block.find("input"));
      }
    }
  }
  return actions;
}

}  // namespace brindlecoast::service::read_lifecycle
