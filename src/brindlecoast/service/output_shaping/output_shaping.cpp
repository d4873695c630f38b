/*
 * Edits the JSON of a model request to shorten its output, and sorts conversations into a shaped
 * and a control arm. The in-place functions hold the logic: they check that a lever applies before
 * they touch the body, then report whether it took effect and whether anything changed. The plain
 * forms run them on a copy and return that copy only if it changed. shape and shape_in_place steer
 * first and clamp second, on the same body. Nothing is remembered between calls; what to add and
 * how far to lower come from the pattern tables passed in or the defaults.
 */
#include "brindlecoast/service/output_shaping.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/patterns.hpp"

namespace brindlecoast::service::output_shaping {

using core::Json;
using core::JsonArray;
using core::JsonObject;

namespace {

// Order matters, as the first match wins. _is_mechanical_turn takes the first of these that is an
// array, conversation_key the first that is present at all.
constexpr std::string_view kConversationFields[] = {"messages", "input", "contents"};

// The tables in force: the given ones, or the shipped defaults for none or
// an empty object.
const JsonObject& tables_of(const Json& tables) {
  // Given tables replace the defaults as a whole and are not merged with them: tables holding only
  // "guidance" have no "effort_steps", so the clamp leaves Chat Completions and Responses requests
  // alone.
  if (tables.is_object() && tables.size() != 0) return tables.as_object();
  return patterns::conservative();
}

// Null for a missing or ill-typed table, which callers treat as the lever being off. The pointer
// leads into the given tables or the defaults, so it must not be kept beyond the call.
const Json* table(const Json& tables, std::string_view name) {
  const Json* found = tables_of(tables).find(name);
  return found && found->is_object() ? found : nullptr;
}

bool is_text(const Json* value, std::string_view text) {
  return value && value->is_string() && value->as_string() == text;
}

bool contains_open(const Json& value) {
  // A text member that is not a string is looked at in its written form.
  const std::string written = value.is_string() ? std::string() : core::dumps(value);
  // The view points into either value or written, so both must outlive the search.
  const std::string_view text = value.is_string() ? std::string_view(value.as_string()) : std::string_view(written);
  return _already_shaped(text);
}

// The value of a key made of decimal digits only (any script's), saturating.
std::optional<std::int64_t> decimal_key(std::string_view key) {
  // "3" and "03" both give 3; an empty key, "-1" and "3a" give nothing.
  if (key.empty()) return std::nullopt;
  std::int64_t value = 0;
  std::size_t pos = 0;
  while (pos < key.size()) {
    const int digit = core::pychars::decimal_value(core::text::next(key, pos));
    if (digit < 0) return std::nullopt;
    // Saturating keeps an overlong key large, so _block passes over it at ordinary levels; a
    // wrapped value could pose as a low one.
    value = core::arith::saturating_append_digit(value, digit);
  }
  return value;
}

// The conversation list of a non-Anthropic request: "messages" when it is an
// array, else "input" when that is.
Json* conversation_list(Json& body) {
  if (!body.is_object()) return nullptr;
  Json* messages = body.find("messages");
  if (messages && messages->is_array()) return messages;
  Json* input = body.find("input");
  if (input && input->is_array()) return input;
  // Steering then leaves the request as it is, for example when "input" is a plain string.
  return nullptr;
}

bool is_instruction(const Json& item) {
  if (!item.is_object()) return false;
  const Json* role = item.find("role");
  return is_text(role, "system") || is_text(role, "developer");
}

}  // namespace

// Tries the exact level by name, then walks the ladder for the highest value not above it. With
// keys "1", "2" and "4", level 3 skips "4" and ends on "2".
std::string _block(std::int64_t level, const Json& guidance) {
  if (!guidance.is_object()) return "";
  const JsonObject& ladder = guidance.as_object();
  const Json* text = ladder.find(std::to_string(level));
  if (!text) {
    std::optional<std::int64_t> best;
    const Json* chosen = nullptr;
    for (const auto& [key, value] : ladder) {
      const std::optional<std::int64_t> number = decimal_key(key);
      if (!number || *number > level) continue;
      if (!best || *number > *best) {
        best = number;
        chosen = &value;
      }
    }
    if (!best) return "";
    // Keys such as "02" and "2" have the same value, and the walk keeps whichever it met first.
    // Looking up the plain spelling makes the choice independent of their order.
    const Json* plain = ladder.find(std::to_string(*best));
    text = plain ? plain : chosen;
  }
  // A chosen entry that is not text gives no block; lower levels are not tried in its place.
  if (!text->is_string()) return "";
  std::string block(OPEN);
  block += '\n';
  block += text->as_string();
  block += '\n';
  block += CLOSE;
  return block;
}

// Only the opening tag is looked for, so a block of any level counts, and a change of level does
// not add a second one.
bool _already_shaped(std::string_view text) { return text.find(OPEN) != std::string_view::npos; }

std::string steering_block(std::int64_t level, const Json& tables) {
  const Json* ladder = table(tables, "guidance");
  // The level is tested here because _block itself would accept level 0 if the ladder had a "0"
  // key.
  if (!ladder || ladder->size() == 0 || level < 1) return {};
  return _block(level, *ladder);
}

// Returns an empty outcome only while the body is still untouched, so callers can rely on "not
// changed" meaning exactly that.
Outcome steer_verbosity_in_place(Json& body, dialect::Provider provider, std::int64_t level, const Json& tables) {
  const Json* ladder = table(tables, "guidance");
  if (!ladder || ladder->size() == 0 || level < 1 || !body.is_object()) return {};
  const std::string block = _block(level, *ladder);
  if (block.empty()) return {};

  if (dialect::of(provider).api == dialect::Api::messages) {
    Json* system = body.find("system");
    // A null "system" is treated like a missing one and replaced by the block.
    if (!system || system->is_null()) {
      body.as_object().set("system", block);
      return {true, true};
    }
    if (system->is_string()) {
      if (_already_shaped(system->as_string())) return {true, false};
      system->as_string() += "\n\n" + block;
      return {true, true};
    }
    if (system->is_array()) {
      // Every part is searched before anything is appended, since the block may stand in a part
      // other than the last.
      for (const Json& part : system->as_array()) {
        if (!part.is_object()) continue;
        const Json* text = part.find("text");
        if (text && contains_open(*text)) return {true, false};
      }
      // A new part at the end leaves the existing parts, and any cache marks on them, as they
      // were.
      system->as_array().push_back(Json::object({{"type", "text"}, {"text", block}}));
      return {true, true};
    }
    return {};
  }

  Json* list = conversation_list(body);
  if (!list) return {};
  JsonArray& items = list->as_array();
  // This pass over all instruction messages has to finish before the edit below, which goes to the
  // last one only. Otherwise a block in an earlier message would be missed and a second one added
  // after it.
  for (const Json& item : items) {
    if (!is_instruction(item)) continue;
    const Json* content = item.find("content");
    if (content && content->is_string() && _already_shaped(content->as_string())) return {true, false};
  }
  // Walks backwards to the last instruction message whose content is a string; those with a list
  // of parts are passed over.
  for (auto item = items.rbegin(); item != items.rend(); ++item) {
    if (!is_instruction(*item)) continue;
    Json* content = item->find("content");
    if (!content || !content->is_string()) continue;
    content->as_string() += "\n\n" + block;
    return {true, true};
  }
  // Reached when no instruction message has string content. The new message does, so the first
  // pass finds it if the same request comes through again. The insertion may move the items, so no
  // reference to one may be used after it.
  items.insert(items.begin(), Json::object({{"role", "system"}, {"content", block}}));
  return {true, true};
}

// An absent body with applied true means the request already carried the block, and the caller
// forwards what it has.
Result steer_verbosity(const Json& body, dialect::Provider provider, std::int64_t level, const Json& tables) {
  Json copy = body;
  const Outcome outcome = steer_verbosity_in_place(copy, provider, level, tables);
  if (!outcome.changed) return {std::nullopt, outcome.applied};
  return {std::move(copy), outcome.applied};
}

// Judges only the last item, which may take three forms: a user message made of tool results, a
// message with the role "tool", or an item of type "function_call_output".
bool _is_mechanical_turn(const Json& body) {
  if (!body.is_object()) return false;
  const JsonArray* list = nullptr;
  for (const std::string_view field : kConversationFields) {
    const Json* value = body.find(field);
    if (value && value->is_array()) {
      list = &value->as_array();
      break;
    }
  }
  if (!list || list->empty() || !list->back().is_object()) return false;
  const Json& last = list->back();
  const Json* role = last.find("role");
  const Json* content = last.find("content");
  if (is_text(role, "user") && content && content->is_array()) {
    // Both flags are needed: "all" alone would accept an empty list. A tool result followed by a
    // text block clears "all", since the user has then said something too. Entries that are not
    // objects count for neither.
    bool any = false;
    bool all = true;
    for (const Json& block : content->as_array()) {
      if (!block.is_object()) continue;
      any = true;
      if (!is_text(block.find("type"), "tool_result")) all = false;
    }
    if (any && all) return true;
  }
  if (is_text(role, "tool")) return true;
  return is_text(last.find("type"), "function_call_output");
}

namespace {

// The member's presence is enough, whatever its value, null included.
bool marked(const Json& value) { return value.is_object() && value.as_object().contains("cache_control"); }

// Content blocks of a message (and the inner blocks of a tool result) that
// carry a cache mark.
bool marked_blocks(const Json* content) {
  if (!content || !content->is_array()) return false;
  for (const Json& block : content->as_array()) {
    if (marked(block)) return true;
    const Json* inner = block.is_object() ? block.find("content") : nullptr;
    if (!inner || !inner->is_array()) continue;
    for (const Json& part : inner->as_array()) {
      if (marked(part)) return true;
    }
  }
  return false;
}

// Whether a Messages request asks for the provider's prompt cache: a
// "cache_control" member at the top level, on a tool, a system block or a
// block of any message.
bool uses_prompt_cache(const Json& body) {
  // Needs a body that is an object; the caller has made sure of it through _is_mechanical_turn.
  if (body.as_object().contains("cache_control")) return true;
  if (const Json* tools = body.find("tools"); tools && tools->is_array()) {
    for (const Json& tool : tools->as_array()) {
      if (marked(tool)) return true;
    }
  }
  if (marked_blocks(body.find("system"))) return true;
  if (const Json* messages = body.find("messages"); messages && messages->is_array()) {
    for (const Json& message : messages->as_array()) {
      if (message.is_object() && marked_blocks(message.find("content"))) return true;
    }
  }
  return false;
}

}  // namespace

// Looks at the turn first, then lowers one value in the form the provider's Api uses. Applied and
// changed agree in every outcome here, unlike in steering.
Outcome clamp_effort_in_place(Json& body, dialect::Provider provider, const Json& tables) {
  if (!_is_mechanical_turn(body)) return {};
  const dialect::Api api = dialect::of(provider).api;
  if (api == dialect::Api::chat || api == dialect::Api::responses) {
    const Json* steps = table(tables, "effort_steps");
    if (!steps) return {};
    // Replaces the effort by the entry the table holds under its name. A name without an entry, or
    // one that maps to itself, is left alone and reported as not lowered, which is how a ladder
    // ends.
    const auto lower = [steps](Json* effort) -> bool {
      if (!effort || !effort->is_string()) return false;
      const Json* step = steps->find(effort->as_string());
      if (!step || *step == *effort) return false;
      *effort = *step;
      return true;
    };
    // Stops after the first value lowered, so a request with both members loses one notch in one
    // of them. The second is tried only if the first could not be lowered.
    if (lower(body.find("reasoning_effort"))) return {true, true};
    Json* reasoning = body.find("reasoning");
    if (reasoning && reasoning->is_object() && lower(reasoning->find("effort"))) return {true, true};
    return {};
  }
  if (api == dialect::Api::messages) {
    // The provider keeps cached messages only while the thinking settings
    // stay the same. A budget halved on tool turns and restored on human
    // ones would rewrite the cached conversation at the write price on
    // every flip, far more than the thinking saved; a request that uses the
    // cache keeps its budget.
    if (uses_prompt_cache(body)) return {};
    Json* thinking = body.find("thinking");
    if (!thinking || !thinking->is_object() || !is_text(thinking->find("type"), "enabled")) return {};
    Json* budget = thinking->find("budget_tokens");
    if (!budget || !budget->is_int64() || budget->as_int() <= 0) return {};
    // A budget of 10,000 becomes 5,000, and 1,500 becomes 1,024 rather than 750. For 1,024 or less
    // the floor would keep or raise the budget, so the next test leaves it unchanged.
    const std::int64_t reduced = std::max<std::int64_t>(1024, budget->as_int() / 2);
    if (reduced >= budget->as_int()) return {};
    *budget = reduced;
    return {true, true};
  }
  return {};
}

Result clamp_effort(const Json& body, dialect::Provider provider, const Json& tables) {
  Json copy = body;
  const Outcome outcome = clamp_effort_in_place(copy, provider, tables);
  if (!outcome.changed) return {std::nullopt, outcome.applied};
  return {std::move(copy), outcome.applied};
}

Json Applied::json() const { return Json::object({{"verbosity", verbosity}, {"effort", effort}}); }

Applied shape_in_place(Json& body, dialect::Provider provider, std::int64_t level, bool effort, const Json& tables) {
  Applied applied;
  const Json* ladder = table(tables, "guidance");
  if (level >= 1 && ladder && ladder->size() != 0) {
    applied.verbosity = steer_verbosity_in_place(body, provider, level, tables).applied;
  }
  // Steering does not disturb this test: it edits instruction text or inserts at the front, so a
  // conversation that had a last item still ends with it.
  if (effort) applied.effort = clamp_effort_in_place(body, provider, tables).applied;
  return applied;
}

// Makes one copy for both levers and hands it back only if one of them altered it.
Shaped shape(const Json& body, dialect::Provider provider, std::int64_t level, bool effort, const Json& tables) {
  Json copy = body;
  Shaped shaped;
  const Json* ladder = table(tables, "guidance");
  // Kept apart from the applied flags, because steering counts as applied on a request that
  // already holds the block, and that alone must not produce a new body.
  bool changed = false;
  if (level >= 1 && ladder && ladder->size() != 0) {
    const Outcome steered = steer_verbosity_in_place(copy, provider, level, tables);
    shaped.applied.verbosity = steered.applied;
    changed = steered.changed;
  }
  if (effort) {
    const Outcome clamped = clamp_effort_in_place(copy, provider, tables);
    shaped.applied.effort = clamped.applied;
    changed = changed || clamped.changed;
  }
  if (changed) shaped.body = std::move(copy);
  return shaped;
}

std::string conversation_key(const Json& body, std::string_view fallback) {
  const Json* list = nullptr;
  if (body.is_object()) {
    for (const std::string_view field : kConversationFields) {
      if ((list = body.find(field))) break;
    }
  }
  if (!list) return std::string(fallback);  // an empty list
  if (!list->is_array()) return std::string(fallback);
  for (const Json& item : list->as_array()) {
    if (!item.is_object() || !is_text(item.find("role"), "user")) continue;
    const Json* content = item.find("content");
    // Items without "content" may carry their text under "parts", which is read in the same way.
    if (!content) content = item.find("parts");
    // Declared outside the branches because text may point to it until the hash is taken.
    std::string joined;
    const std::string* text = nullptr;
    if (content && content->is_array()) {
      for (const Json& part : content->as_array()) {
        if (!part.is_object()) continue;
        const Json* piece = part.find("text");
        // Pieces are joined with nothing between them, so "ab" and "cd" give the same key as a
        // single "abcd".
        if (piece && piece->is_string()) joined += piece->as_string();
      }
      text = &joined;
    } else if (content && content->is_string()) {
      text = &content->as_string();
    }
    // A user item without usable text, such as one with only an image, does not end the search;
    // the next user item is tried.
    if (!text || text->empty() || core::pychars::is_blank(*text)) continue;
    // Texts that differ only after this cut share a key.
    const std::string_view head = core::text::slice(*text, 0, 4096);
    return core::sha256_hex(head).substr(0, 32);
  }
  return std::string(fallback);
}

bool control_arm(std::string_view conversation, double holdout) {
  if (holdout <= 0 || conversation.empty()) return false;
  // The prefix makes this digest differ from a plain hash of the same key, so the arm does not
  // simply follow the key's own leading digits.
  const std::string digest = core::sha256_hex("pelmora:arm:" + std::string(conversation));
  // Eight hexadecimal digits are 32 bits, which fit an unsigned long on every platform. The
  // division maps them onto 0 to 1 inclusive: "80000000" gives just over 0.5, so that conversation
  // is in the control arm at a holdout of 0.6 but not at 0.5.
  const double point = static_cast<double>(std::stoul(digest.substr(0, 8), nullptr, 16)) / 4294967295.0;
  return point < holdout;
}

}  // namespace brindlecoast::service::output_shaping
