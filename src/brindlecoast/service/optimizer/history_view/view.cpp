// The history view.

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/history_view.hpp"
#include "brindlecoast/service/optimizer/history_view/view_support.hpp"
#include "brindlecoast/service/relevance.hpp"
#include "brindlecoast/standalone/codec.hpp"

namespace brindlecoast::service::optimizer::history_view {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// A run of consecutive messages; `turn` is -1 for messages that come before the first "user"
// message.
struct Group {
  std::int64_t turn;
  std::vector<std::size_t> indices;
};

// Points into the message, which must be an object; null when the role is absent or not a text.
const std::string* role_of(const Json& message) {
  const Json* role = message.as_object().find("role");
  return role != nullptr && role->is_string() ? &role->as_string() : nullptr;
}

bool authority_role(const std::string* role) {
  return role != nullptr && (*role == "system" || *role == "developer" || *role == "user");
}

// A missing role counts as unknown, and an unknown role makes view() keep the whole group.
bool known_role(const std::string* role) {
  return authority_role(role) || (role != nullptr && (*role == "assistant" || *role == "tool"));
}

}  // namespace

// Works in two stages: first it fixes the set that must stay and refuses if that alone is over
// budget, then it adds older groups while the record still fits. A selection is by message index,
// so the output keeps conversation order whatever the ranking.
JsonObject view(const Json& messages, const Json& query, const ViewOptions& options) {
  // 1. The arguments, in the order their refusals are told apart.
  if (!messages.is_array() || messages.as_array().size() > MAX_HISTORY_MESSAGES) {
    throw core::InvalidValue("invalid history messages");
  }
  const JsonArray& items = messages.as_array();
  for (const Json& message : items) {
    if (!message.is_object()) throw core::InvalidValue("invalid history messages");
  }
  if (!integer_within(options.recent_turns, 1, 20)) throw core::InvalidValue("invalid recent-turn window");
  if (!integer_within(options.max_tokens, 256, 32000)) throw core::InvalidValue("invalid history budget");
  const std::int64_t recent_turns = options.recent_turns.as_int();
  const auto max_tokens = static_cast<std::size_t>(options.max_tokens.as_int());

  // `raw` serves both the size limit here and the source digest below, so it must stay intact
  // until the record is begun.
  std::string raw;
  std::vector<std::string> texts = item_texts(items, raw);
  if (utf8_size(raw) > MAX_HISTORY_BYTES) throw core::InvalidValue("history size limit");

  const std::size_t n = items.size();
  std::vector<bool> active(n, false);
  if (options.active_indices && !options.active_indices->is_null()) {
    if (!options.active_indices->is_array()) throw core::InvalidValue("invalid active-evidence indices");
    for (const Json& index : options.active_indices->as_array()) {
      // With no messages n - 1 would be -1, so any index at all is refused; an empty index list
      // still passes. Repeated indices just set the same flag again.
      if (n == 0 || !integer_within(index, 0, static_cast<std::int64_t>(n) - 1)) {
        throw core::InvalidValue("invalid active-evidence indices");
      }
      active[static_cast<std::size_t>(index.as_int())] = true;
    }
  }

  // 2. Turn groups: a "user" message opens the next turn.
  std::vector<Group> groups;
  std::int64_t turn = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string* role = role_of(items[i]);
    const bool opens = role != nullptr && *role == "user";
    if (opens) ++turn;
    // Messages ahead of the first "user" message need a group too, hence the test for an empty
    // list.
    if (groups.empty() || opens) groups.push_back(Group{turn, {}});
    groups.back().indices.push_back(i);
  }
  const std::int64_t last_turn = turn;

  // 3. Relevance of each group's JSON to the query.
  std::vector<std::string> documents;
  documents.reserve(groups.size());
  for (const Group& group : groups) {
    std::string document = "[";
    for (const std::size_t i : group.indices) {
      // A size above 1 means something already follows the "[", so a comma is due.
      if (document.size() > 1) document += ',';
      document += texts[i];
    }
    document += ']';
    documents.push_back(std::move(document));
  }
  JsonArray document_values;
  document_values.reserve(documents.size());
  for (std::string& document : documents) document_values.emplace_back(std::move(document));
  const std::vector<double> relevance = relevance::scores(query, Json(std::move(document_values)));

  // 4.-6. What is kept whatever the budget.
  std::vector<bool> selected(n, false);
  // These are kept one by one, apart from their groups: an old "user" message stays even when the
  // replies in its group are left out.
  for (std::size_t i = 0; i < n; ++i) {
    if (authority_role(role_of(items[i])) || active[i]) selected[i] = true;
  }
  for (const Group& group : groups) {
    // With last_turn 5 and recent_turns 2 the bound is 4, so turns 4 and 5 stay. Without any
    // "user" message last_turn is -1 and the single group of turn -1 is always recent.
    bool keep = group.turn >= last_turn - recent_turns + 1;
    for (std::size_t k = 0; !keep && k < group.indices.size(); ++k) {
      const std::size_t i = group.indices[k];
      // One such message keeps its whole group, so an active tool result is not cut off from the
      // messages around it.
      keep = !known_role(role_of(items[i])) || opaque(items[i]) || PROTECTED.search(texts[i]) || active[i];
    }
    if (keep) {
      for (const std::size_t i : group.indices) selected[i] = true;
    }
  }

  // 7. The base record and the cost of the protected set.
  JsonObject record;
  record.set("schema", Json(std::string(HISTORY_SCHEMA)));
  record.set("source_sha256", Json(core::sha256_hex(raw)));
  record.set("contract", Json(std::string(HISTORY_CONTRACT)));
  record.set("recent_turns", Json(recent_turns));
  record.set("source_messages", Json(static_cast<std::int64_t>(n)));
  std::string head = core::dumps(Json(record));
  // Drops the closing brace so the list can be opened inside the same object: {...} becomes
  // {...,"messages":[.
  head.pop_back();
  head += ",\"messages\":[";
  // `texts` is given away here, so the ranking documents and the PROTECTED searches have to come
  // earlier.
  KeptListCost costs(std::move(head), "message", std::move(texts), "omitted_indices");
  GrowingSelection growing(costs, std::move(selected));
  if (growing.cost() > max_tokens) {
    throw core::InvalidValue("protected history exceeds budget");
  }

  // 8. Older groups whole, most relevant first; a tie keeps group order.
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return relevance[a] > relevance[b]; });
  for (const std::size_t g : order) {
    // Groups with no relevance stay out even when there is room; the negated test would turn away
    // a NaN as well.
    if (!(relevance[g] > 0.0)) continue;
    const std::vector<std::size_t>& indices = groups[g].indices;
    // Nothing would be added by a group whose messages are all in already.
    if (std::all_of(indices.begin(), indices.end(), [&](std::size_t i) { return growing.selected()[i]; })) continue;
    // accept() names no group, so it has to follow the cost_with() call it confirms. A group that
    // does not fit is passed over, and a smaller one further down the ranking may still get in.
    if (growing.cost_with(indices) <= max_tokens) growing.accept();
  }
  const std::vector<bool>& chosen = growing.selected();

  // 9. The record for the final selection.
  JsonArray kept;
  JsonArray omitted;
  // A single ascending pass puts every index in exactly one of the two lists, so together they
  // account for all n messages.
  for (std::size_t i = 0; i < n; ++i) {
    if (chosen[i]) {
      JsonObject entry;
      entry.set("source_index", Json(static_cast<std::int64_t>(i)));
      entry.set("message", items[i]);
      kept.emplace_back(std::move(entry));
    } else {
      omitted.emplace_back(static_cast<std::int64_t>(i));
    }
  }
  // The two lists go in after the base members, in the order the cost was reckoned with:
  // "messages" follows the head, then "omitted_indices".
  record.set("messages", Json(std::move(kept)));
  record.set("omitted_indices", Json(std::move(omitted)));
  return record;
}

}  // namespace brindlecoast::service::optimizer::history_view
