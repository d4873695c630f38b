/*
 * Rebuilds and measures lists of recorded messages while sharing the messages that didn't change.
 * adopt maps a fresh list back onto message objects already held, comparing them with same_wire.
 * Bodies::of and WireFacts then recognise a message by its address, so they copy or serialise it
 * once and reuse the result. A message that misses its match in adopt still gives right results
 * but costs that work again. estimate and wire_of describe the same serialised list, one by size
 * and one as text.
 */
#include "pelmora_shell/benchmark/sent.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "brindlecoast/core/text.hpp"

namespace pelmora_shell::benchmark {

namespace core = brindlecoast::core;
using core::Json;
using core::JsonArray;
using core::JsonObject;

// Tells whether two values would be written out as the same JSON, without writing them. It is
// stricter than equality of meaning: an integer 1 and a double 1.0 differ, and so do objects whose
// keys stand in another order.
bool same_wire(const Json& a, const Json& b) {
  // An explicit stack: messages nest as deep as the reader allows.
  std::vector<std::pair<const Json*, const Json*>> work{{&a, &b}};
  while (!work.empty()) {
    const auto [x, y] = work.back();
    work.pop_back();
    // The same object equals itself, so shared subtrees cost nothing.
    if (x == y) continue;
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Json::Kind::Null:
        break;
      case Json::Kind::Bool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Json::Kind::Int:
        if (x->as_int() != y->as_int()) return false;
        break;
      case Json::Kind::BigInt:
        if (!(x->as_bigint() == y->as_bigint())) return false;
        break;
      case Json::Kind::Number:
        if (!(x->as_json_number() == y->as_json_number())) return false;
        break;
      case Json::Kind::Double:
        // By bits: 0.0 and -0.0 print differently.
        if (std::bit_cast<std::uint64_t>(x->as_double()) != std::bit_cast<std::uint64_t>(y->as_double())) return false;
        break;
      case Json::Kind::String:
        if (x->as_string() != y->as_string()) return false;
        break;
      case Json::Kind::Array: {
        const JsonArray& p = x->as_array();
        const JsonArray& q = y->as_array();
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i) work.emplace_back(&p[i], &q[i]);
        break;
      }
      case Json::Kind::Object: {
        const JsonObject& p = x->as_object();
        const JsonObject& q = y->as_object();
        if (p.size() != q.size()) return false;
        // Members are paired by position, not looked up by key, because their order shows in the
        // output.
        for (std::size_t i = 0; i < p.size(); ++i) {
          const auto& [pk, pv] = p.item(i);
          const auto& [qk, qv] = q.item(i);
          if (pk != qk) return false;
          work.emplace_back(&pv, &qv);
        }
        break;
      }
    }
  }
  return true;
}

// Keeps one request body between calls and changes just the tail of its list. The returned
// reference is to that body, so the next call alters what an earlier caller sees.
const Json& Bodies::of(const Recorded& request) {
  const Messages& items = request.items;
  // The list's key is part of the body, so another field needs a new body, and from_ must be
  // emptied with it.
  if (body_.is_null() || field_ != request.field) {
    body_ = Json::object({{"model", Json()}, {"max_tokens", Json(std::int64_t{1024})}, {request.field, Json(JsonArray{})}});
    field_ = request.field;
    from_.clear();
  }
  JsonObject& body = body_.as_object();
  // Set on each call, since the kept body may carry the model of the previous request.
  body.at("model") = Json(request.model && !request.model->empty() ? *request.model : std::string("unknown"));
  JsonArray& list = body.at(field_).as_array();
  // from_[i] is the message that list[i] was copied from. With A, B, C held and A, B, D, E
  // requested, same is 2: C is dropped and D and E are copied.
  std::size_t same = 0;
  const std::size_t n = std::min(from_.size(), items.size());
  while (same < n && from_[same] == items[same]) ++same;
  list.resize(same);
  from_.resize(same);
  list.reserve(items.size());
  from_.reserve(items.size());
  for (std::size_t i = same; i < items.size(); ++i) {
    list.push_back(*items[i]);
    from_.push_back(items[i]);
  }
  return body_;
}

// An estimate of 100, if under the cap, gives 250 characters: 238 of text and 12 of framing. Small
// estimates leave no text, so the result is at least 12.
std::int64_t outside_chars(std::int64_t estimated) {
  constexpr std::string_view name = "system";
  // The text holds what the estimate's characters (2.5 to the token) leave
  // after the member's name in quotes, a colon, the text's two quotes and
  // the comma before the member.
  constexpr auto framing = static_cast<std::int64_t>(name.size() + 6);
  const double wanted =
      static_cast<double>(std::min(estimated, OUTSIDE_MOST)) * 2.5 - static_cast<double>(framing);
  const std::int64_t text = wanted > 0 ? static_cast<std::int64_t>(wanted) : 0;
  return text + framing;
}

Messages adopt(JsonArray&& items, const Messages& recorded, const Messages* prev) {
  Messages out;
  out.reserve(items.size());
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < n; ++i) {
    Json& item = items[i];
    const Message* found = nullptr;
    // Tries the previous list first, then the recorded one at the same index, then the recorded
    // one counted from its end.
    if (prev && i < prev->size() && same_wire(item, *(*prev)[i])) {
      found = &(*prev)[i];
    } else if (i < recorded.size() && same_wire(item, *recorded[i])) {
      found = &recorded[i];
    } else if (recorded.size() >= n - i && recorded.size() - (n - i) != i) {
      // Finds messages that moved because earlier ones were removed or added. With 10 recorded and
      // 7 items, index 2 is compared with recorded 5. The size test above prevents an unsigned
      // underflow.
      const Message& from_end = recorded[recorded.size() - (n - i)];
      if (same_wire(item, *from_end)) found = &from_end;
    }
    // A match shares the existing object; otherwise the item is moved out of the incoming array,
    // which is spent afterwards.
    out.push_back(found ? *found : std::make_shared<const Json>(std::move(item)));
  }
  return out;
}

constexpr std::string_view HANDLE_MARK = "pelmora:tool h=";
constexpr std::size_t HANDLE_DIGITS = 24;

std::vector<std::string> handles_in(std::string_view wire) {
  const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (std::size_t at = wire.find(HANDLE_MARK); at != std::string_view::npos; at = wire.find(HANDLE_MARK, at + 1)) {
    const std::size_t start = at + HANDLE_MARK.size();
    // Later marks would have even fewer characters behind them, so the search can stop.
    if (wire.size() - start < HANDLE_DIGITS) break;
    const std::string_view handle = wire.substr(start, HANDLE_DIGITS);
    if (!std::all_of(handle.begin(), handle.end(), lower_hex)) continue;
    // Keeps the order of first appearance. The set holds views into wire, while the result owns
    // its texts.
    if (seen.insert(handle).second) out.emplace_back(handle);
  }
  return out;
}

const WireFacts::Facts& WireFacts::facts(const Message& message) {
  if (const auto it = by_id_.find(message.get()); it != by_id_.end()) return it->second;
  const std::string wire = _dumps(*message);
  Facts facts;
  // Holding the message keeps its address from being reused for another one while this entry
  // exists.
  facts.keep = message;
  facts.chars = static_cast<std::int64_t>(core::text::length(wire));
  // A marker never spans two messages of a list: neither it nor its digits
  // hold the comma between them.
  facts.handles = handles_in(wire);
  return by_id_.emplace(message.get(), std::move(facts)).first->second;
}

std::int64_t WireFacts::chars(const Message& message) { return facts(message).chars; }

const std::vector<std::string>& WireFacts::handles(const Message& message) { return facts(message).handles; }

// Entries outside the live set are dropped along with their hold on the message, so references
// from handles to them end here.
void WireFacts::keep_only(const std::unordered_set<const Json*>& live) {
  std::erase_if(by_id_, [&](const auto& entry) { return !live.contains(entry.first); });
}

std::int64_t estimate(const Messages& messages, WireFacts& facts) {
  // "[" and "]", the messages and a comma between two.
  std::int64_t chars = 2;
  for (const Message& m : messages) chars += facts.chars(m);
  // Messages of 40 and 57 characters make 2 + 97 + 1 = 100, which is 40 tokens. An empty list
  // comes to 0.
  if (!messages.empty()) chars += static_cast<std::int64_t>(messages.size()) - 1;
  return static_cast<std::int64_t>(static_cast<double>(chars) / 2.5);
}

std::string wire_of(const Messages& messages) {
  std::string out = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ',';
    out += _dumps(*messages[i]);
  }
  out += ']';
  return out;
}

// Adds tokens before minus tokens after under the encoding's name: 1200 to 300 adds 900, and
// growth adds a negative number. A change without a text encoding is ignored, but one that has it
// must hold both counts.
void add_saving(Counters& into, const Json& change) {
  if (!change.is_object()) return;
  const JsonObject& record = change.as_object();
  const Json* encoding = record.find("encoding");
  if (encoding == nullptr || !encoding->is_string()) return;
  const Json& before = record.at("before_tokens");
  const Json& after = record.at("after_tokens");
  // Whole numbers are subtracted as integers, so large counts don't lose digits in a double.
  if (before.is_int64() && after.is_int64()) {
    into.add(encoding->as_string(), before.as_int() - after.as_int());
  } else {
    into.add(encoding->as_string(), before.to_double() - after.to_double());
  }
}

}  // namespace pelmora_shell::benchmark
