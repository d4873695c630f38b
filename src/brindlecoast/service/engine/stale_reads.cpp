// Stale reads: a file read that a later message reads again or edits goes
// out as one marker line, once its exact text is stored.

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/read_lifecycle.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::engine {

PassResult Engine::elide_stale_reads(const Json& body, const DurablePair& elision, std::size_t start,
                                     const std::set<std::size_t>& skip_indices) {
  const std::optional<MessageList> list = message_list(body);
  if (!list) return {};
  std::vector<read_lifecycle::ConstEntry> planned;
  try {
    planned = read_lifecycle::plan(*list->items, start, read_lifecycle::working_directory(body));
  } catch (const core::InvalidValue&) {
    // Not core::Rejected: the planner refuses a body it cannot read with
    // these; an OutOfRange from it would be its own fault and reaches the
    // caller.
    return {};
  } catch (const core::WrongType&) {
    return {};
  } catch (const core::RecursionExhausted&) {
    return {};
  }
  std::erase_if(planned, [&](const auto& entry) { return skip_indices.contains(entry.index); });
  if (planned.empty()) return {};

  // Equal texts share a handle and one stored original.
  Elisions table;
  std::set<std::string_view> seen;
  for (const auto& entry : planned) {
    if (seen.insert(entry.handle).second) table.emplace_back(entry.handle, entry.original);
  }
  std::vector<std::string> stored;
  try {
    stored = elision.state->store_elisions(elision.tenant, table, ELISION_TTL);
  } catch (const StoreRefused&) {
    degraded::count(degraded_counts, degraded::Kind::elision_store_failures);
    return {};
  } catch (const StoreFailed&) {
    degraded::count(degraded_counts, degraded::Kind::elision_store_failures);
    return {};
  }
  const std::set<std::string> recoverable(stored.begin(), stored.end());

  PassResult result;
  result.body = body;
  core::JsonArray& items = result.body->as_object().at(list->member).as_array();
  // The copy holds the same slots in the same order: each planned holder of
  // the caller's list maps to the copy's holder at the same place, so the
  // copy need not be planned again.
  const std::vector<read_lifecycle::ConstSlot> from = read_lifecycle::read_result_slots(*list->items, start);
  const std::vector<read_lifecycle::Slot> to = read_lifecycle::read_result_slots(items, start);
  std::unordered_map<const core::JsonObject*, core::JsonObject*> holders;
  holders.reserve(from.size());
  for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) holders.emplace(from[i].holder, to[i].holder);
  for (const read_lifecycle::ConstEntry& entry : planned) {
    if (!recoverable.contains(entry.handle)) continue;
    const auto target = holders.find(entry.obj);
    if (target == holders.end()) continue;
    ChangeRecord record;
    record.encoding = STALE_READ;
    record.before_tokens = static_cast<std::int64_t>(standalone::codec::tokens(entry.original));
    std::string marker = read_lifecycle::marker(entry);
    record.after_tokens = static_cast<std::int64_t>(standalone::codec::tokens(marker));
    record.position = entry.index;
    target->second->set(entry.key, Json(std::move(marker)));
    result.changes.push_back(std::move(record));
  }
  return result;
}

}  // namespace brindlecoast::service::engine
