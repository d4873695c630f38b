// The JSON envelope encoder: shared long texts go into a dictionary, lists of
// uniform objects become tables. Lossless by construction; the chooser still
// proves every envelope by decoding it.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using core::JsonArray;

constexpr std::string_view kJsonDecodeInstruction =
    "Map each $table column onto every row. Replace {\"@mg\":i} with dictionary[i]. "
    "All rows and duplicates are retained.";

constexpr std::size_t kMinTableRows = 4;

const Tuning& effective(const Tuning* tuning) {
  return tuning != nullptr && !tuning->empty() ? *tuning : service::tuning::conservative();
}

template <typename Visit>
void walk_leaves(const Json& value, Visit& visit, std::size_t depth) {
  if (depth > core::kMaxJsonDepth) throw core::RecursionExhausted("JSON value nested too deeply");
  switch (value.kind()) {
    case Json::Kind::String:
      visit(value.as_string());
      break;
    case Json::Kind::Object:
      for (const auto& [key, member] : value.as_object()) {
        if (is_reserved(key)) throw core::InvalidValue("reserved encoding key");
      }
      for (const auto& [key, member] : value.as_object()) walk_leaves(member, visit, depth + 1);
      break;
    case Json::Kind::Array:
      for (const Json& item : value.as_array()) walk_leaves(item, visit, depth + 1);
      break;
    default:
      break;
  }
}

// True when `list` becomes a table: at least four objects, the first with at
// least one member, all with the first one's key set (in any order).
bool is_table(const JsonArray& list) {
  if (list.size() < kMinTableRows) return false;
  for (const Json& item : list) {
    if (!item.is_object()) return false;
  }
  const JsonObject& first = list.front().as_object();
  if (first.empty()) return false;
  for (std::size_t i = 1; i < list.size(); ++i) {
    const JsonObject& row = list[i].as_object();
    if (row.size() != first.size()) return false;
    // Keys are unique within an object, so equal sizes plus inclusion is set equality.
    for (const auto& [key, member] : row) {
      if (!first.contains(key)) return false;
    }
  }
  return true;
}

class Packer {
 public:
  explicit Packer(const std::unordered_map<std::string_view, std::size_t>& shared) : shared_(shared) {}

  Json pack(const Json& item, std::size_t depth) const {
    if (depth > core::kMaxJsonDepth) throw core::RecursionExhausted("JSON value nested too deeply");
    switch (item.kind()) {
      case Json::Kind::String: {
        if (!shared_.empty()) {
          const auto it = shared_.find(item.as_string());
          if (it != shared_.end()) return Json::object({{"@mg", Json(it->second)}});
        }
        return item;
      }
      case Json::Kind::Array: {
        const JsonArray& list = item.as_array();
        if (is_table(list)) return table(list, depth);
        JsonArray packed;
        packed.reserve(list.size());
        for (const Json& element : list) packed.push_back(pack(element, depth + 1));
        return Json(std::move(packed));
      }
      case Json::Kind::Object: {
        JsonObject packed;
        packed.reserve(item.as_object().size());
        for (const auto& [key, member] : item.as_object()) packed.insert(key, pack(member, depth + 1));
        return Json(std::move(packed));
      }
      default:
        return item;
    }
  }

 private:
  Json table(const JsonArray& list, std::size_t depth) const {
    const JsonObject& first = list.front().as_object();
    JsonArray columns;
    columns.reserve(first.size());
    for (const auto& [key, member] : first) columns.emplace_back(key);
    JsonArray rows;
    rows.reserve(list.size());
    for (const Json& element : list) {
      const JsonObject& object = element.as_object();
      JsonArray row;
      row.reserve(columns.size());
      for (const Json& column : columns) row.push_back(pack(*object.find(column.as_string()), depth + 2));
      rows.emplace_back(std::move(row));
    }
    JsonObject packed;
    packed.insert("$table", Json(std::move(columns)));
    packed.insert("rows", Json(std::move(rows)));
    return Json(std::move(packed));
  }

  const std::unordered_map<std::string_view, std::size_t>& shared_;
};

}  // namespace

void string_leaves(const Json& value, const std::function<void(const std::string&)>& visit) {
  walk_leaves(value, visit, 0);
}

Json encode_json(const Json& value, bool dictionary, const Tuning* tuning) {
  const Tuning& gates = effective(tuning);

  // The walk always runs to the end: it is also the reserved-key check.
  std::vector<std::pair<std::string_view, std::size_t>> distinct;  // first-occurrence order
  std::unordered_map<std::string_view, std::size_t> position;
  auto count = [&](const std::string& text) {
    const auto [it, fresh] = position.try_emplace(text, distinct.size());
    if (fresh) {
      distinct.emplace_back(text, 1);
    } else {
      ++distinct[it->second].second;
    }
  };
  walk_leaves(value, count, 0);

  // Token counting is the costly test, so it runs last and at most once per
  // distinct text; with the dictionary off no gate is read at all.
  std::unordered_map<std::string_view, std::size_t> shared;
  JsonArray entries;
  if (dictionary) {
    for (const auto& [text, occurrences] : distinct) {
      if (occurrences < 2) continue;
      if (!(static_cast<double>(core::text::length(text)) > service::tuning::gate(gates, "dict_min_chars"))) {
        continue;
      }
      if (!more_tokens_than(text, service::tuning::gate(gates, "dict_min_tokens"))) continue;
      shared.emplace(text, entries.size());
      entries.emplace_back(std::string(text));
    }
  }

  JsonObject envelope;
  envelope.insert("format", Json(JSON_FORMAT));
  envelope.insert("decode", Json(kJsonDecodeInstruction));
  envelope.insert("data", Packer(shared).pack(value, 0));
  if (!entries.empty()) envelope.insert("dictionary", Json(std::move(entries)));
  return Json(std::move(envelope));
}

}  // namespace brindlecoast::standalone::codec
