// Cold history: the plan over a body's messages and its application behind
// the elision store.

#include "brindlecoast/service/cold_history.hpp"

#include <array>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/history_view.hpp"
#include "brindlecoast/service/optimizer/prose.hpp"
#include "brindlecoast/service/optimizer/prose/keywords.hpp"
#include "brindlecoast/service/optimizer/router.hpp"
#include "brindlecoast/service/read_lifecycle.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::cold_history {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
namespace codec = standalone::codec;

// A query with one of these words ends the plan with no entries, because such a request may be
// about the old outputs themselves and need them in full.
constexpr std::array<std::string_view, 8> kHistoryWords = {"compare", "diff",       "earlier",  "previous",
                                                           "history", "historical", "rollback", "original"};

// Accepts null so that the result of find() can be passed straight in; a missing member and one
// that is not a string both simply fail to match.
bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// The text of a message: its "content" string, or its text parts joined
// with one space.
std::string message_text(const JsonObject& message) {
  const Json* content = message.find("content");
  if (content == nullptr) return {};
  if (content->is_string()) return content->as_string();
  if (!content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const Json& part : content->as_array()) {
    if (!part.is_object()) continue;
    const Json* type = part.find("type");
    const Json* text = part.find("text");
    if (!(is_text(type, "text") || is_text(type, "input_text")) || text == nullptr || !text->is_string()) continue;
    if (!first) out += ' ';
    out += text->as_string();
    first = false;
  }
  return out;
}

// A tool name that counts: present and not empty (by Python's truth).
bool named(const Json* name) {
  if (name == nullptr || name->is_null()) return false;
  if (name->is_string()) return !name->as_string().empty();
  if (name->is_bool()) return name->as_bool();
  if (name->is_array()) return !name->as_array().empty();
  if (name->is_object()) return !name->as_object().empty();
  if (name->is_int64()) return name->as_int() != 0;
  return true;
}

using Names = std::unordered_map<std::string, const Json*>;

// The map keeps a pointer to the name inside the message, not a copy, and that pointer may be
// null; plan_of judges it later with named(). The messages must therefore stay unchanged while the
// map is in use. An id that yields no key is dropped, and a later call under the same key replaces
// the earlier one.
void map_call(Names& names, const Json* id, const Json* name) {
  const std::optional<std::string> key = codec::call_id_key(id);
  if (key) names[*key] = name;
}

// Tool-name map entries of one message.
void map_calls(Names& names, const JsonObject& message) {
  // A call can be recorded in three shapes: the item itself as a "function_call", an entry of
  // "tool_calls", or a "tool_use" block in the content. All three are tried on each message, so
  // results in any of these styles can be traced to a tool name.
  if (is_text(message.find("type"), "function_call")) map_call(names, message.find("call_id"), message.find("name"));
  if (const Json* calls = message.find("tool_calls"); calls && calls->is_array()) {
    for (const Json& call : calls->as_array()) {
      if (!call.is_object()) continue;
      const Json* function = call.find("function");
      if (function && function->is_object()) map_call(names, call.find("id"), function->find("name"));
    }
  }
  if (const Json* content = message.find("content"); content && content->is_array()) {
    for (const Json& block : content->as_array()) {
      if (block.is_object() && is_text(block.find("type"), "tool_use")) {
        map_call(names, block.find("id"), block.find("name"));
      }
    }
  }
}

// "input" is tried before "messages", and a member that is not an array is passed over, so a body
// with a text "input" still falls through to "messages". The pointer returned is as const as the
// body, which lets both plan() overloads share this lookup.
template <class Body>
auto* messages_of(Body& body) {
  using Array = std::conditional_t<std::is_const_v<Body>, const JsonArray, JsonArray>;
  Array* none = nullptr;
  if (!body.is_object()) return none;
  for (const char* member : {"input", "messages"}) {
    auto* value = body.as_object().find(member);
    if (value != nullptr && value->is_array()) return &value->as_array();
  }
  return none;
}

// Works in two passes: the first gathers the user turns, the query and the tool names, the second
// tests each result slot against them. With a const Object the entries are read-only; otherwise
// their holders can be rewritten through the entry. Either way they point into `items`, so the
// array must outlive them and must not be resized.
template <class Object>
std::vector<BasicEntry<Object>> plan_of(std::conditional_t<std::is_const_v<Object>, const JsonArray, JsonArray>& items,
                                        const Options& options) {
  std::vector<BasicEntry<Object>> out;
  std::vector<std::size_t> human;
  std::string query;
  Names names;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) continue;
    const JsonObject& message = items[i].as_object();
    if (is_text(message.find("role"), "user")) {
      std::string text = message_text(message);
      // A user message that carries only tool results or other non-text parts has blank text, so
      // it does not count as a human turn and does not replace the query. After the loop `query`
      // is the last non-blank user text.
      if (!core::pychars::is_blank(text)) {
        human.push_back(i);
        query = std::move(text);
      }
    }
    map_calls(names, message);
  }
  // One failed test here keeps every output in full. The subtraction below also depends on this
  // guard, as it needs at least two recorded turns.
  if (human.size() < MIN_HUMAN_TURNS || core::pychars::is_blank(query) ||
      core::text::length(query) > MAX_QUERY_CHARS || optimizer::prose::has_keyword(query, kHistoryWords)) {
    return out;
  }
  // Only results before the second-to-last human turn may be cut. With turns at indices 0, 4 and 9
  // the cutoff is human[1] = 4, so slots at 0 to 3 qualify while index 4 and everything after it
  // stay in full.
  const std::size_t cutoff = human[human.size() - 2];

  optimizer::router::Options router;
  router.budget_ms = ROUTER_BUDGET_MS;
  for (const auto& slot : read_lifecycle::read_result_slots(items, options.start)) {
    if (options.skip_indices.contains(slot.index)) continue;
    if (out.size() >= MAX_EXCERPTS) break;
    if (slot.index >= cutoff || !slot.call_id) continue;
    const auto name = names.find(*slot.call_id);
    // A result whose call was not found, or whose call has no usable name, stays in full: it could
    // not be checked against the protected tools.
    if (name == names.end() || !named(name->second)) continue;
    if (name->second->is_string() && options.protected_tools.contains(name->second->as_string())) continue;
    if (optimizer::history_view::opaque(items[slot.index])) continue;
    const std::string& original = slot.holder->at(slot.key).as_string();
    // The byte size is compared first because it is cheap and can't be smaller than the character
    // count, so a text with too few bytes is rejected without counting. The second minimum catches
    // multi-byte text: 1,000 three-byte characters fill 3,000 bytes but still count as 1,000.
    if (original.size() > MAX_ORIGINAL_BYTES || original.size() < MIN_ORIGINAL_CHARS ||
        core::text::length(original) < MIN_ORIGINAL_CHARS) {
      continue;
    }
    // A lone surrogate has no UTF-8 form to hash or store.
    if (core::text::has_surrogate(original)) continue;
    if (original.find("pelmora:") != std::string::npos) continue;
    if (optimizer::history_view::PROTECTED.search(original)) continue;
    // The handle is the first 24 hex digits of the SHA-256, so it depends on the text alone: equal
    // outputs get equal handles. apply() relies on this to store them once, and the next test to
    // recognize a text that was already recovered.
    std::string handle = core::sha256_hex(original).substr(0, 24);
    if (options.recovered.contains(handle)) continue;
    // The costly tests: none starts once the time is up.
    if (options.expired && options.expired()) break;
    try {
      const JsonObject selection =
          optimizer::prose::select(original, query, EXCERPT_CHARS, /*recoverable=*/true);
      // With nothing omitted the excerpt is the whole text, and the marker would only make it
      // longer.
      if (selection.at("omitted_chars").as_int() == 0) continue;
      std::string wire = marker_line(handle) + selection.at("selected_text").as_string();
      if (!codec::fewer_tokens(wire, original)) continue;
      // The saving must also hold after the router has packed both sides. Say the original has 900
      // tokens and the wire 300, but they pack to 200 and 250: the first comparison passes, this
      // one fails, and the original stays.
      const std::string packed_original = optimizer::router::optimize(original, router).packed;
      const std::string packed_wire = optimizer::router::optimize(wire, router).packed;
      if (!codec::fewer_tokens(packed_wire, packed_original)) continue;
      out.push_back({slot.holder, slot.key, original, std::move(handle), std::move(wire), slot.index});
    } catch (const core::Error&) {
      // This candidate stays in full; the others may still go.
      continue;
    }
  }
  return out;
}

}  // namespace

// The closing newline puts the excerpt on a line of its own below the marker. The handle is
// written out in full because it is the argument the expanding tool needs to return the original.
std::string marker_line(std::string_view handle) {
  std::string out = "[";
  out += MARK;
  out += " h=";
  out += handle;
  out += "; selected historical tool evidence; call pelmora_expand_code with this handle for the exact complete "
         "output]\n";
  return out;
}

std::vector<ConstEntry> plan(const Json& body, const Options& options) {
  const JsonArray* items = messages_of(body);
  if (items == nullptr) return {};
  return plan_of<const JsonObject>(*items, options);
}

std::vector<Entry> plan(Json& body, const Options& options) {
  JsonArray* items = messages_of(body);
  if (items == nullptr) return {};
  return plan_of<JsonObject>(*items, options);
}

Applied apply(const Json& body, const engine::DurablePair& elision, const Options& options) {
  Applied out;
  // The plan runs on this copy because its entries point into the body they were made from, and
  // they are written through below. The caller's body is never touched.
  Json revised = body;
  const std::vector<Entry> entries = plan(revised, options);
  if (entries.empty()) return out;
  // Equal texts share a handle and one stored row.
  engine::Elisions table;
  // The views refer to handles inside `entries`, which is const and outlives the set.
  std::set<std::string_view> seen;
  for (const Entry& entry : entries) {
    if (seen.insert(entry.handle).second) table.emplace_back(entry.handle, entry.original);
  }
  std::vector<std::string> stored;
  try {
    // The originals are stored before any text is replaced. If the store refuses or fails, the
    // function returns with no body and no changes, so no marker can name a text that was not
    // kept.
    stored = elision.state->store_elisions(elision.tenant, table, engine::ELISION_TTL);
  } catch (const engine::StoreRefused&) {
    out.store_failed = true;
    return out;
  } catch (const engine::StoreFailed&) {
    out.store_failed = true;
    return out;
  }
  const std::set<std::string> recoverable(stored.begin(), stored.end());
  for (const Entry& entry : entries) {
    // The store may confirm only part of the table; an unconfirmed entry keeps its full text. Two
    // slots with the same text share one stored row, yet each is rewritten and gets its own change
    // record.
    if (!recoverable.contains(entry.handle)) continue;
    JsonObject record;
    record.set("encoding", Json(ENCODING));
    record.set("before_tokens", Json(static_cast<std::int64_t>(codec::tokens(entry.original))));
    record.set("after_tokens", Json(static_cast<std::int64_t>(codec::tokens(entry.wire))));
    record.set("fidelity", Json("selective_recoverable"));
    record.set("model_quality_verified", Json(false));
    entry.obj->set(entry.key, Json(entry.wire));
    out.changes.push_back({entry.index, std::move(record)});
  }
  // The move comes after the last use of the entries, whose pointers lead into `revised`. The body
  // is set only when at least one text was replaced.
  if (!out.changes.empty()) out.body = std::move(revised);
  return out;
}

}  // namespace brindlecoast::service::cold_history
