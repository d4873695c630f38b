// The compactor: per conversation, the frozen head replayed while the
// client's history matches, the triggers and the building of a new head, and
// the bounded state behind them.

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/service/compaction.hpp"

namespace brindlecoast::service::compaction {

using core::Json;
using core::JsonArray;
using core::JsonObject;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// A client that rewrites its history this soon after a request is taken to
// answer the same pause as that request.
constexpr double kRewriteWindow = 30.0;
// The price of reading the provider's cache, as a fraction of the input price.
constexpr double kCacheRead = 0.1;

std::int64_t code_points(std::string_view text) {
  std::int64_t characters = 0;
  for (const unsigned char c : text) characters += (c & 0xC0) != 0x80;
  return characters;
}

std::int64_t wire_chars(const Json& value) { return code_points(core::dumps(value)); }

std::int64_t est_of(std::int64_t characters) {
  return static_cast<std::int64_t>(static_cast<double>(characters) / CHARS_PER_TOKEN);
}

// The wire characters of each item, measured when first asked for, and of
// lists made of them: "[" and "]", the items and a comma between two.
class Measure {
 public:
  explicit Measure(std::span<const Json> items) : items_(items), chars_(items.size(), -1) {}

  std::int64_t item(std::size_t i) {
    if (chars_[i] < 0) chars_[i] = wire_chars(items_[i]);
    return chars_[i];
  }
  // The summed characters of items [from, to).
  std::int64_t sum(std::size_t from, std::size_t to) {
    std::int64_t total = 0;
    for (std::size_t i = from; i < to; ++i) total += item(i);
    return total;
  }
  static std::int64_t list(std::int64_t summed, std::size_t count) {
    return 2 + summed + (count > 0 ? static_cast<std::int64_t>(count) - 1 : 0);
  }
  // _est of the list items[from:to].
  std::int64_t est(std::size_t from, std::size_t to) { return est_of(list(sum(from, to), to - from)); }

 private:
  std::span<const Json> items_;
  std::vector<std::int64_t> chars_;
};

// _est of the body without its history member, measured member by member,
// and `outside` characters of members it does not carry.
std::int64_t rest_est(const JsonObject& body, std::string_view history, std::int64_t outside) {
  std::int64_t characters = 2 + std::max<std::int64_t>(0, outside);
  std::size_t members = 0;
  std::string key;
  for (const auto& [name, value] : body) {
    if (name == history) continue;
    key.clear();
    core::dumps_string_to(key, name);
    characters += code_points(key) + 1 + wire_chars(value);
    ++members;
  }
  if (members > 1) characters += static_cast<std::int64_t>(members) - 1;
  return est_of(characters);
}

// An estimated size that is a whole number while it was measured directly
// and a real number once a restart or a fold entered it.
struct Size {
  double value = 0;
  bool real = false;

  static Size whole(std::int64_t n) { return {static_cast<double>(n), false}; }
  static Size of(const Json& stored) {
    if (stored.is_int64()) return whole(stored.as_int());
    return {stored.to_double(), true};
  }
  Json json() const {
    if (real) return Json(value);
    return Json(static_cast<std::int64_t>(value));
  }
  // The whole estimated tokens, as every change record counts them.
  std::int64_t tokens() const { return static_cast<std::int64_t>(std::floor(value)); }
};

JsonObject record(const Size& before, std::int64_t after, std::int64_t dropped, bool carried,
                  std::int64_t client_window) {
  JsonObject out;
  out.insert("encoding", "compaction_v1");
  out.insert("before_tokens", before.tokens());
  out.insert("after_tokens", after);
  out.insert("fidelity", "summary_recoverable");
  out.insert("dropped_results", dropped);
  if (carried) out.insert("carried", true);
  out.insert("model_quality_verified", false);
  out.insert("client_limit", client_window - CLIENT_RESERVE);
  return out;
}

std::vector<std::string> sorted_handles(const Table& table) {
  std::vector<std::string> handles;
  handles.reserve(table.size());
  for (const auto& [handle, text] : table) handles.push_back(handle);
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  return handles;
}

// Every handle of the table is among those the store kept.
bool all_kept(const Table& table, const std::vector<std::string>& kept) {
  const std::set<std::string_view> have(kept.begin(), kept.end());
  return std::all_of(table.begin(), table.end(), [&](const auto& row) { return have.contains(row.first); });
}

// The new head from the client's lead items and the summary.
JsonArray build_head(std::span<const Json> lead, std::string_view shape, const std::string& text,
                     const JsonArray& tool_changes) {
  JsonArray head(lead.begin(), lead.end());
  if (shape == "messages") {
    Json summary_block = Json::object({{"type", "text"}, {"text", text}});
    if (!head.empty() && head.front().is_object()) {
      JsonObject& first = head.front().as_object();
      JsonArray blocks;
      if (Json* content = first.find("content")) {
        if (content->is_string()) {
          blocks.push_back(Json::object({{"type", "text"}, {"text", content->as_string()}}));
        } else if (content->is_array()) {
          // Every block stays, an earlier summary's too: a block that holds
          // the marker may be the client's own text.
          blocks = std::move(content->as_array());
        }
      }
      blocks.push_back(std::move(summary_block));
      first.set("content", Json(std::move(blocks)));
    } else {
      head.clear();
      head.push_back(Json::object(
          {{"role", "user"}, {"content", Json::array({std::move(summary_block)})}}));
    }
    for (const Json& message : tool_changes) head.push_back(message);
  } else {
    head.push_back(Json::object({{"type", "message"},
                                 {"role", "user"},
                                 {"content", Json::array({Json::object({{"type", "input_text"}, {"text", text}})})}}));
  }
  return head;
}

double wall_clock() { return core::system_clock().wall(); }

}  // namespace

bool _pays_back(std::int64_t size, std::int64_t drop, double gap, std::int64_t made, const ApplyOptions& o) {
  if (!o.cold_payback) return true;
  const double after = static_cast<double>(size - drop);
  // The next request without compacting: a cache read of the old prompt,
  // or its re-write once the provider's cache has expired.
  const double instead = (gap >= o.cache_ttl ? o.cache_write : kCacheRead) * static_cast<double>(size);
  return o.cache_write * after - instead <=
         *o.cold_payback * static_cast<double>(made) * kCacheRead * static_cast<double>(drop);
}

Compactor::Compactor(double ttl_seconds, Bounds limits) : ttl(ttl_seconds), bounds(limits) {}

std::shared_ptr<const Entry> Compactor::_get(const std::string& scope, double now) {
  std::lock_guard guard(lock_);
  auto found = state_.find(scope);
  if (found == state_.end()) return nullptr;
  if (now - found->second.entry->seen > ttl) {
    erase_locked(found);
    return nullptr;
  }
  return found->second.entry;
}

bool Compactor::compacting(const std::string& scope, std::optional<double> now) {
  const std::shared_ptr<const Entry> entry = _get(scope, now ? *now : wall_clock());
  return entry != nullptr && entry->covered != 0;
}

void Compactor::_put(const std::string& scope, Entry entry) {
  const double seen = entry.seen;
  auto stored = std::make_shared<const Entry>(std::move(entry));
  std::lock_guard guard(lock_);
  store_locked(scope, std::move(stored), seen);
}

std::size_t Compactor::size() const {
  std::lock_guard guard(lock_);
  return state_.size();
}

std::size_t Compactor::held_bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

void Compactor::erase_locked(Slots::iterator slot) {
  bytes_ -= slot->second.entry->head_bytes;
  recency_.erase(slot->second.recency);
  state_.erase(slot);
}

void Compactor::store_locked(const std::string& scope, std::shared_ptr<const Entry> entry, double now) {
  if (auto found = state_.find(scope); found != state_.end()) erase_locked(found);
  recency_.push_front(scope);
  bytes_ += entry->head_bytes;
  state_.emplace(scope, Slot{std::move(entry), recency_.begin()});
  // Expired entries go a few per write, oldest first, so no request pays
  // for a sweep of the whole state.
  for (std::size_t step = 0; step < bounds.sweep_step && recency_.size() > 1; ++step) {
    auto oldest = state_.find(recency_.back());
    if (now - oldest->second.entry->seen <= ttl) break;
    erase_locked(oldest);
  }
  while (!recency_.empty() && (state_.size() > bounds.entries || bytes_ > bounds.head_bytes)) {
    erase_locked(state_.find(recency_.back()));
  }
}

Applied Compactor::apply(const Json& body, const std::string& scope, const ApplyOptions& o) {
  const double now = o.now ? *o.now : wall_clock();
  const std::optional<std::string_view> found_shape = _shape(body);
  if (!found_shape) return {};
  const std::string shape(*found_shape);
  const std::span<const Json> items = body.at(shape).as_array();
  std::shared_ptr<const Entry> entry = _get(scope, now);

  double gap = entry ? now - entry->seen : kInfinity;
  const std::int64_t made = entry ? entry->requests : 0;
  std::shared_ptr<const JsonArray> head;
  std::int64_t head_chars = 0;
  std::size_t covered = 0;
  Measure measure(items);
  const std::int64_t rest = rest_est(body.as_object(), shape, o.outside_chars);
  const double limit = static_cast<double>(o.client_window - CLIENT_RESERVE) * EST_PER_TOKEN;
  const double restart = static_cast<double>(rest) + static_cast<double>(CLIENT_RESTART) * EST_PER_TOKEN;

  // Matching: the count first, then the fingerprint. An entry without a
  // head matches every request.
  bool matched = false;
  if (entry) {
    const auto count = static_cast<std::size_t>(entry->covered);
    matched = count == 0 || (items.size() >= count && _prefix_hash(items, count) == entry->hash);
  }

  // The texts behind a head's handles expire HANDLE_TTL after they were
  // stored while the head itself lives on with every request. Before that,
  // the same stretch is summarised again (deterministic: the same text and
  // table) and stored again; a head whose texts cannot be renewed is
  // dropped as if the history had not matched.
  if (matched && entry->covered != 0 && entry->stored &&
      static_cast<double>(HANDLE_TTL) - (now - *entry->stored) < HANDLE_REFRESH) {
    bool renewed = false;
    if (o.store) {
      const auto end = static_cast<std::size_t>(entry->covered);
      const std::size_t lead = std::min(_lead(items, shape), end);
      const Summary again = summarize(items.subspan(lead, end - lead), shape, static_cast<std::int64_t>(lead) + 1,
                                      entry->covered, {}, std::nullopt, o.expand_loop);
      if (again.text == entry->summary && sorted_handles(again.stored) == entry->handles) {
        renewed = again.stored.empty() || all_kept(again.stored, o.store(again.stored));
      }
    }
    if (renewed) {
      Entry fresh = *entry;
      fresh.stored = now;
      entry = std::make_shared<const Entry>(std::move(fresh));
    } else {
      matched = false;
    }
  }

  // What the client would be sending had it compacted on its own.
  Size client;
  if (matched && entry->client && items.size() >= static_cast<std::size_t>(entry->client_len)) {
    const std::int64_t grown = measure.est(static_cast<std::size_t>(entry->client_len), items.size());
    const Size before = Size::of(*entry->client);
    client = {before.value + static_cast<double>(grown), before.real};
    if (client.value > limit) client = {restart + static_cast<double>(grown), true};
  } else {
    client = Size::whole(measure.est(0, items.size()) + rest);
  }
  if (client.value > limit && limit > restart) {
    client = {restart + std::fmod(client.value - restart, limit - restart), true};
  }

  if (matched) {
    static const auto none = std::make_shared<const JsonArray>();
    head = entry->head ? entry->head : none;
    head_chars = entry->head_chars;
    covered = static_cast<std::size_t>(entry->covered);
  } else if (entry) {
    if (gap < kRewriteWindow) gap = std::max(gap, entry->quiet);
    entry = nullptr;
  }
  if (covered == 0) head = nullptr;

  const std::size_t head_size = head ? head->size() : 0;
  // The history as it would be sent: the head, then what the client sent
  // after the covered items.
  std::int64_t size = est_of(Measure::list(head_chars + measure.sum(covered, items.size()),
                                           head_size + (items.size() - covered))) +
                      rest;
  JsonArray changes;

  // ---- The decision ----
  const bool at_break = _at_human_prompt(items, shape) && gap >= o.pause;
  const bool cold = o.cold_gap && o.cold_floor && gap >= *o.cold_gap && static_cast<double>(size) > *o.cold_floor &&
                    std::isfinite(gap);
  const bool cold_only = cold && !(size > o.hard) && !(size > o.soft && at_break);
  std::shared_ptr<const Entry> compacted;
  if (o.store && (size > o.hard || (size > o.soft && at_break) || cold)) {
    JsonArray effective;
    effective.reserve(head_size + items.size() - covered);
    if (head) effective.insert(effective.end(), head->begin(), head->end());
    effective.insert(effective.end(), items.begin() + static_cast<std::ptrdiff_t>(covered), items.end());
    Measure effective_measure(effective);
    const std::size_t effective_lead = _lead(effective, shape);
    const std::optional<std::size_t> cut = cut_point(effective, shape, effective_lead, o.keep_recent);
    if (cut && *cut >= head_size && effective_measure.est(effective_lead, *cut) >= o.min_drop) {
      const std::size_t end = covered + (*cut - head_size);
      const std::size_t lead = std::min(_lead(items, shape), end);
      const std::span<const Json> stretch = items.subspan(lead, end - lead);
      Summary summary = summarize(stretch, shape, static_cast<std::int64_t>(lead) + 1,
                                  static_cast<std::int64_t>(end), {}, std::nullopt, o.expand_loop);
      const JsonArray tool_changes = shape == "messages" ? _tool_changes(stretch) : JsonArray{};
      const std::int64_t drop = effective_measure.est(0, *cut) - measure.est(0, lead) - _est(Json(summary.text)) -
                                _est(Json(tool_changes));
      bool worth = drop >= o.min_drop;
      if (worth && cold_only && o.cold_payback) worth = _pays_back(size, drop, gap, made, o);
      bool kept = worth;
      if (worth && !summary.stored.empty()) kept = all_kept(summary.stored, o.store(summary.stored));
      if (kept) {
        auto built = std::make_shared<const JsonArray>(build_head(items.first(lead), shape, summary.text, tool_changes));
        Entry fresh;
        fresh.head = built;
        fresh.covered = static_cast<std::int64_t>(end);
        fresh.hash = _prefix_hash(items, end);
        fresh.summary = std::move(summary.text);
        fresh.handles = sorted_handles(summary.stored);
        if (!summary.stored.empty()) fresh.stored = now;
        std::size_t bytes = fresh.summary.size();
        for (const Json& item : *built) {
          const std::string wire = core::dumps(item);
          fresh.head_chars += code_points(wire);
          bytes += wire.size();
        }
        fresh.head_bytes = bytes;
        head = built;
        head_chars = fresh.head_chars;
        covered = end;
        size = est_of(Measure::list(head_chars + measure.sum(covered, items.size()),
                                    built->size() + (items.size() - covered))) +
               rest;
        changes.push_back(Json(record(client, size, static_cast<std::int64_t>(summary.stored.size()), false,
                                      o.client_window)));
        compacted = std::make_shared<const Entry>(std::move(fresh));
      }
    }
  }
  if (compacted) entry = std::move(compacted);
  if (covered != 0 && changes.empty()) changes.push_back(Json(record(client, size, 0, true, o.client_window)));

  // ---- Write-back ----
  Entry next;
  if (entry && covered != 0) {
    next = *entry;
  } else {
    next.head = nullptr;
    next.covered = 0;
    next.hash = _prefix_hash(items, 0);
  }
  next.seen = now;
  next.quiet = std::isfinite(gap) ? gap : 0;
  next.requests = made + 1;
  next.client = client.json();
  next.client_len = static_cast<std::int64_t>(items.size());
  auto stored = std::make_shared<const Entry>(std::move(next));
  {
    std::lock_guard guard(lock_);
    store_locked(scope, std::move(stored), now);
  }

  // ---- Output ----
  if (covered == 0) return {std::nullopt, std::move(changes)};
  JsonArray effective;
  effective.reserve(head->size() + items.size() - covered);
  effective.insert(effective.end(), head->begin(), head->end());
  effective.insert(effective.end(), items.begin() + static_cast<std::ptrdiff_t>(covered), items.end());
  JsonObject sent;
  sent.reserve(body.as_object().size());
  for (const auto& [name, value] : body.as_object()) {
    if (name == shape) {
      sent.insert(name, Json(std::move(effective)));
    } else {
      sent.insert(name, value);
    }
  }
  return {Json(std::move(sent)), std::move(changes)};
}

}  // namespace brindlecoast::service::compaction
