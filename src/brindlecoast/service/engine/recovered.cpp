// Recovered evidence per conversation: the content handles the model fetched
// and where each fetched text belongs. Texts themselves stay in durable
// storage; this state holds handles and anchor keys only.

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/engine.hpp"

namespace brindlecoast::service::engine {

namespace {

// Keeps, per scope, which handles were fetched and which message each one is anchored to. States
// in `recovered_` are replaced, never edited: a writer builds a new one from the old under
// `recovery_lock_`, so a reader holding the earlier pointer sees no change. Merging keeps handles
// sorted and unique, which lets `recovery_version` digest them directly.
constexpr std::size_t kMaxHandles = 4096;
constexpr std::size_t kMaxAnchors = 256;
// A handle is the first 24 hex characters of its text's SHA-256.
constexpr std::size_t kHandleLength = 24;

std::int64_t charge(const RecoveredState& state) {
  // Two handles and one anchor cost 64 + 96 + 128 = 288; an empty state costs 128.
  return 32 * static_cast<std::int64_t>(state.handles.size()) +
         96 * static_cast<std::int64_t>(state.anchors.size()) + 128;
}

// The union, ascending by code point, of which only the greatest kMaxHandles
// remain.
std::vector<std::string> merge(const std::vector<std::string>& held, const std::set<std::string>& added) {
  std::set<std::string> all(held.begin(), held.end());
  all.insert(added.begin(), added.end());
  std::vector<std::string> merged(all.begin(), all.end());
  // The cut goes by sort order, not age: when 4096 are held, a new handle that sorts below them
  // all is itself dropped.
  if (merged.size() > kMaxHandles) merged.erase(merged.begin(), merged.end() - kMaxHandles);
  return merged;
}

}  // namespace

void Engine::mark_recovered(std::string_view scope, const std::vector<std::pair<std::string, std::string>>& bodies,
                            std::optional<std::string_view> anchor) {
  // Hashing happens before the lock is taken.
  std::set<std::string> valid;
  for (const auto& [handle, text] : bodies) {
    // Also rejects a handle of another length, because the comparison covers exactly 24
    // characters.
    if (core::sha256_hex(text).compare(0, kHandleLength, handle) == 0) valid.insert(handle);
  }
  if (valid.empty()) return;
  const CacheKey key = key_of(Json(scope));
  std::lock_guard guard(recovery_lock_);
  const std::optional<RecoveredValue> held = recovered_.get(key);
  const RecoveredState empty;
  // Refers into `held` or to `empty`, so both must live until the new state is built.
  const RecoveredState& state = held && *held ? **held : empty;
  auto next = std::make_shared<RecoveredState>();
  next->handles = merge(state.handles, valid);
  next->anchors = state.anchors;
  if (anchor && !anchor->empty()) {
    std::set<std::string> known;
    for (const auto& pair : next->anchors) known.insert(pair.second);
    for (const std::string& handle : valid) {
      // A handle that already has an anchor keeps it; fetching the text again does not move its
      // place.
      if (!known.contains(handle)) next->anchors.emplace_back(std::string(*anchor), handle);
    }
    if (next->anchors.size() > kMaxAnchors) {
      // New anchors are appended, so the oldest are the ones cut from the front.
      next->anchors.erase(next->anchors.begin(), next->anchors.end() - kMaxAnchors);
    }
  }
  // Computed before the move empties `next`.
  const std::int64_t size = charge(*next);
  recovered_.put(key, std::move(next), size);
}

void Engine::forget_recovered(std::string_view scope) {
  const CacheKey key = key_of(Json(scope));
  std::lock_guard guard(recovery_lock_);
  // A scope with no entry gets none; an existing one is overwritten with an empty state.
  if (!recovered_.get(key)) return;
  auto empty = std::make_shared<const RecoveredState>();
  recovered_.put(key, std::move(empty), charge(RecoveredState{}));
}

void Engine::restore_recovered(std::string_view scope, const std::vector<std::string>& handles) {
  if (handles.empty()) return;
  const std::set<std::string> added(handles.begin(), handles.end());
  const CacheKey key = key_of(Json(scope));
  std::lock_guard guard(recovery_lock_);
  const std::optional<RecoveredValue> held = recovered_.get(key);
  const RecoveredState empty;
  const RecoveredState& state = held && *held ? **held : empty;
  std::vector<std::string> merged = merge(state.handles, added);
  // An unchanged list is not stored again, so its lifetime is not renewed.
  if (merged == state.handles) return;
  auto next = std::make_shared<RecoveredState>();
  next->handles = std::move(merged);
  // Handles restored here gain no anchor, so by themselves they give no place for re-insertion.
  next->anchors = state.anchors;
  const std::int64_t size = charge(*next);
  recovered_.put(key, std::move(next), size);
}

RecoveredValue Engine::recovered_state(std::string_view scope) {
  const CacheKey key = key_of(Json(scope));
  std::lock_guard guard(recovery_lock_);
  std::optional<RecoveredValue> held = recovered_.get(key);
  // Null when the scope has no entry.
  return held ? std::move(*held) : nullptr;
}

std::string Engine::recovery_version(std::string_view scope) {
  const std::optional<RecoveredValue> held = recovered_.get(key_of(Json(scope)));
  core::JsonArray handles;
  if (held && *held) {
    for (const std::string& handle : (*held)->handles) handles.emplace_back(handle);
  }
  // Only handles count: a new anchor leaves the version as it was, and a missing state gives the
  // same digest as an empty one.
  return digest_of(Json(std::move(handles)));
}

std::optional<std::string> Engine::anchor_key(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  // Only "input" and "messages" anchor: evidence is never placed into the
  // Gemini form.
  for (const std::string_view member : {"input", "messages"}) {
    const Json* list = body.find(member);
    if (!list || !list->is_array()) continue;
    const core::JsonArray& items = list->as_array();
    // The first member that is an array decides; an empty "input" ends the search without trying
    // "messages".
    if (items.empty() || !items.back().is_object()) return std::nullopt;
    // Zero-based position of the last item, then its content key: with three items the anchor
    // starts with `2:`.
    return std::to_string(items.size() - 1) + ":" + message_key(items.back());
  }
  return std::nullopt;
}

}  // namespace brindlecoast::service::engine
