/*
 * Expands stored context envelopes back into full text, and supplies the slots, character indexes
 * and source table that this work rests on. Decoding copies the body, lists the selected texts of
 * its message array in order, and replaces a text that is an envelope with the join of its literal
 * parts and slices of earlier texts. The full text of a slot then joins the table, keyed by its
 * digest and its hint, so later messages can refer to it. Hints must therefore come out the same
 * on each walk of the same body. Offsets in references count code points, not bytes.
 */
#include "brindlecoast/service/context_references.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <unordered_set>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::context_references {

using core::InvalidValue;
using core::Json;
using core::JsonArray;
using core::JsonObject;
namespace text = core::text;

namespace {

// One byte position is kept for every 64 code points, so a lookup steps over at most 63 characters
// after its table read.
constexpr std::size_t kIndexStep = 64;
constexpr std::size_t kTagWindow = 160;
// A longer hint can still name an anchor, but restore refuses a reference that carries it.
constexpr std::size_t kMaxCall = 1024;
constexpr std::size_t kMaxCallId = 128;

// Upper-case hex is refused: digests are compared as plain strings, so one spelling has to hold
// throughout.
bool is_digest(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.as_string();
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The bytes of a text as UTF-8; a lone surrogate has no such form.
void check_encodable(std::string_view value) {
  if (!text::has_surrogate(value)) return;
  std::size_t pos = 0;
  std::size_t cp_index = 0;
  while (pos < value.size()) {
    const char32_t cp = text::next(value, pos);
    if (text::is_surrogate(cp)) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string name = "\\u";
      // Takes the four hex digits from the top down: for U+D83D the shifts 12, 8, 4 and 0 give d,
      // 8, 3 and d.
      for (int shift = 12; shift >= 0; shift -= 4) name += kHex[(cp >> shift) & 0xF];
      throw core::DecodeError("'utf-8' codec can't encode character '" + name + "' in position " +
                              std::to_string(cp_index) + ": surrogates not allowed");
    }
    // The reported position counts code points, so a surrogate after one two-byte character is at
    // position 1, not 2.
    ++cp_index;
  }
}

// The call id of a hint: Python's str() of the member's value.
std::string call_id_text(const Json& value) {
  std::string out;
  switch (value.kind()) {
    case Json::Kind::String: out = value.as_string(); break;
    case Json::Kind::Null: out = "None"; break;
    case Json::Kind::Bool: out = value.as_bool() ? "True" : "False"; break;
    case Json::Kind::Int: out = std::to_string(value.as_int()); break;
    case Json::Kind::BigInt: out = value.as_bigint().decimal(); break;
    default: out = core::dumps(value); break;
  }
  return std::string(text::slice(out, 0, kMaxCallId));
}

// The standard library has no hash for pairs. Equality still compares both members, so a collision
// costs time but cannot merge two entries.
struct PairHash {
  std::size_t operator()(const std::pair<const JsonObject*, std::string>& p) const noexcept {
    return std::hash<const void*>{}(p.first) ^ (std::hash<std::string>{}(p.second) * 31);
  }
};
using Selected = std::unordered_set<std::pair<const JsonObject*, std::string>, PairHash>;

// Entries are keyed by the address of the containing object, so the body must not be copied or
// restructured between this call and the walk that looks them up.
Selected select(Json& body, const std::vector<std::string>& protected_tools) {
  Selected selected;
  const std::set<std::string> names(protected_tools.begin(), protected_tools.end());
  // The result is the union of both walks; a member that both report is kept once.
  for (bool source_only : {false, true}) {
    standalone::codec::SlotOptions options;
    options.protected_tools = names;
    options.source_only = source_only;
    standalone::codec::TextSlots walk = standalone::codec::text_slots(body, options);
    while (std::optional<standalone::codec::TextSlot> slot = walk.next()) selected.emplace(slot->container, slot->member);
  }
  return selected;
}

// The depth-first walk of the message array with an explicit stack, so a
// deeply nested body costs no call stack.
class Walk {
 public:
  // Both arguments are held by reference and must outlive the walk.
  Walk(const Selected& selected, std::vector<Slot>& out) : selected_(selected), out_(out) {}

  // Starts a fresh path of field and index, to which each open frame adds one entry. A text at
  // messages[2].content[0].text has the path "messages", 2, "content", 0, "text", and the call id
  // "abc" puts "abc@" before the JSON of that list.
  void message(Json& node, std::string_view field, std::size_t index) {
    path_ = {Json(field), Json(static_cast<std::int64_t>(index))};
    index_ = index;
    stack_.clear();
    push(node, "");
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      const std::size_t size = top.object ? top.object->size() : top.array->size();
      if (top.next >= size) {
        // Frame and path entry leave together; otherwise the hints of all later siblings would
        // carry a stale step.
        stack_.pop_back();
        path_.pop_back();
        continue;
      }
      // The position moves on before any child is entered, because push may reallocate the stack
      // and leave `top` dangling.
      const std::size_t at = top.next++;
      if (top.array) {
        path_.back() = Json(static_cast<std::int64_t>(at));
        Json& child = (*top.array)[at];
        if (child.is_object() || child.is_array()) push(child, top.call);
        continue;
      }
      auto item = top.object->begin() + static_cast<std::ptrdiff_t>(at);
      path_.back() = Json(item->first);
      // A selected member becomes a slot and is not entered; members that are neither selected nor
      // containers are passed over.
      if (selected_.count({top.object, item->first}) != 0) {
        Slot slot;
        slot.index = index_;
        slot.obj = top.object;
        slot.key = item->first;
        // An id that is an empty text counts as no id and also gives "tool". The path keeps hints
        // apart when several slots share one call id.
        slot.hint = (top.call.empty() ? std::string("tool") : top.call) + "@" + core::dumps(Json(path_));
        out_.push_back(std::move(slot));
        continue;
      }
      if (item->second.is_object() || item->second.is_array()) push(item->second, top.call);
    }
  }

 private:
  struct Frame {
    JsonObject* object = nullptr;
    JsonArray* array = nullptr;
    std::size_t next = 0;
    std::string call;
  };

  // Enters `node`; the path gains the place of its first child, which the
  // loop overwrites before any use.
  void push(Json& node, const std::string& inherited) {
    Frame frame;
    if (node.is_object()) {
      frame.object = &node.as_object();
      frame.call = inherited;
      // The first of these names that is present wins, even with a null value, which gives "None".
      // It replaces the inherited id for everything below this object.
      for (const char* name : {"tool_use_id", "tool_call_id", "call_id"}) {
        if (const Json* id = frame.object->find(name)) {
          frame.call = call_id_text(*id);
          break;
        }
      }
    } else {
      frame.array = &node.as_array();
      // `inherited` can refer to the call of the frame now on top, so it has to be copied before
      // the push at the end of this method.
      frame.call = inherited;
    }
    path_.emplace_back();
    stack_.push_back(std::move(frame));
  }

  const Selected& selected_;
  std::vector<Slot>& out_;
  JsonArray path_;
  std::size_t index_ = 0;
  std::vector<Frame> stack_;
};

// The view points into the anchor's text and lives no longer than it. In a text of one two-byte
// character followed by "ab", the range 1 to 2 maps to bytes 2 to 3 and gives "a".
std::string_view slice_of(const Anchor& anchor, std::size_t start, std::size_t end) {
  const std::size_t begin = anchor.chars.byte_at(anchor.text, start);
  return std::string_view(anchor.text).substr(begin, anchor.chars.byte_at(anchor.text, end) - begin);
}

}  // namespace

std::string sha(std::string_view value) {
  // Checked first, so that a text with a lone surrogate throws instead of getting a digest.
  check_encodable(value);
  return core::sha256_hex(value);
}

TextIndex::TextIndex(std::string_view value) {
  ascii_ = text::is_ascii(value);
  if (ascii_) {
    length_ = value.size();
    return;
  }
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < value.size()) {
    // Entry k holds the byte position of code point 64 * k. ASCII text needs no table, since there
    // both counts agree.
    if (count % kIndexStep == 0) marks_.push_back(pos);
    text::next(value, pos);
    ++count;
  }
  length_ = count;
}

// `value` must be the text the index was built from. Code point 130 reads marks_[2], the position
// of code point 128, and then steps over two characters.
std::size_t TextIndex::byte_at(std::string_view value, std::size_t cp) const noexcept {
  // Lets an end offset equal to the length work, and keeps the table read in bounds: a text of 64
  // characters has one mark, and position 64 would ask for a second.
  if (cp >= length_) return value.size();
  if (ascii_) return cp;
  std::size_t pos = marks_[cp / kIndexStep];
  for (std::size_t left = cp % kIndexStep; left > 0; --left) {
    const auto lead = static_cast<unsigned char>(value[pos]);
    pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return pos;
}

// The slots point into `body`, so it must outlive them and keep its structure while they are in
// use.
std::vector<Slot> slots(Json& body, const std::vector<std::string>& protected_tools) {
  std::vector<Slot> out;
  if (!body.is_object()) return out;
  Json* messages = nullptr;
  std::string_view field;
  for (std::string_view name : {"input", "messages", "contents"}) {
    Json* value = body.find(name);
    // A field of another type does not end the search: with a text under "input", an array under
    // "messages" is still found.
    if (value != nullptr && value->is_array()) {
      messages = value;
      field = name;
      break;
    }
  }
  if (messages == nullptr) return out;
  const Selected selected = select(body, protected_tools);
  if (selected.empty()) return out;
  Walk walk(selected, out);
  JsonArray& items = messages->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Skipped items still count, so a slot's index is its message's true place in the array.
    if (items[i].is_object() || items[i].is_array()) walk.message(items[i], field, i);
  }
  return out;
}

// Cheap tests come first, so ordinary text is rarely parsed. Only the format member is checked
// here; restore checks the rest of the shape.
std::optional<Json> envelope(std::string_view value) {
  if (value.empty() || value.front() != '{') return std::nullopt;
  const std::string_view head = value.substr(0, text::byte_offset(value, kTagWindow));
  if (head.find(VERSION) == std::string_view::npos) return std::nullopt;
  std::optional<Json> parsed = core::try_strict_loads(value);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* format = parsed->find("format");
  if (format == nullptr || !format->is_string() || format->as_string() != VERSION) return std::nullopt;
  return parsed;
}

std::size_t AnchorKeyHash::operator()(const AnchorKey& key) const noexcept {
  return std::hash<std::string>{}(key.first) ^ (std::hash<std::string>{}(key.second) * 1000003u);
}

// The first entry under a key stays: a second call with the same key changes nothing and returns
// the existing anchor.
Anchor& add_anchor(Anchors& anchors, AnchorKey key, std::size_t index, std::string value) {
  auto [it, added] = anchors.try_emplace(std::move(key));
  if (added) {
    it->second.index = index;
    it->second.text = std::move(value);
    it->second.chars = TextIndex(it->second.text);
  }
  return it->second;
}

// Any failed check throws, so a caller gets the complete text or nothing.
std::string restore(const Json& value, const Anchors& anchors, std::size_t index, std::size_t max_chars) {
  const auto members_are = [](const JsonObject& object, std::initializer_list<std::string_view> names) {
    // Equal size plus the presence of each name rules out extra members as well as missing ones.
    if (object.size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](std::string_view name) { return object.contains(name); });
  };
  if (!value.is_object() || !members_are(value.as_object(), {"format", "decode", "sha256", "parts"})) {
    throw InvalidValue("invalid context reference envelope");
  }
  const JsonObject& object = value.as_object();
  const Json& format = object.at("format");
  const Json& decode_text = object.at("decode");
  if (!format.is_string() || format.as_string() != VERSION || !decode_text.is_string() ||
      decode_text.as_string() != INSTRUCTION) {
    throw InvalidValue("invalid context reference envelope");
  }
  if (!is_digest(object.at("sha256"))) throw InvalidValue("invalid target digest");
  const Json& parts = object.at("parts");
  if (!parts.is_array() || parts.as_array().empty() || parts.as_array().size() > MAX_PARTS) {
    throw InvalidValue("invalid context reference parts");
  }
  // The pieces are views into the envelope and the anchors; no text is joined until every part and
  // the total size have passed.
  std::vector<std::string_view> pieces;
  pieces.reserve(parts.as_array().size());
  std::size_t size = 0;
  std::size_t bytes = 0;
  for (const Json& part : parts.as_array()) {
    std::size_t piece_chars = 0;
    if (part.is_string()) {
      pieces.push_back(part.as_string());
      piece_chars = text::length(part.as_string());
    } else {
      if (!part.is_object() || !members_are(part.as_object(), {"source", "call", "start", "end"})) {
        throw InvalidValue("invalid source reference");
      }
      const Json& source = part.at("source");
      const Json& call = part.at("call");
      if (!is_digest(source) || !call.is_string() || text::length(call.as_string()) > kMaxCall) {
        throw InvalidValue("invalid source identity");
      }
      const auto found = anchors.find(AnchorKey(source.as_string(), call.as_string()));
      // A source in the same message is refused too, not just a later one.
      if (found == anchors.end() || found->second.index >= index) {
        throw InvalidValue("missing or forward source reference");
      }
      const Anchor& anchor = found->second;
      const Json& start = part.at("start");
      const Json& end = part.at("end");
      // Ranges are half open and not empty. For a source of 100 characters, 0 to 100 passes, while
      // 100 to 100 and 90 to 101 are refused. The sign test precedes the casts to unsigned.
      if (!start.is_int64() || !end.is_int64() || start.as_int() < 0 ||
          start.as_int() >= end.as_int() || static_cast<std::uint64_t>(end.as_int()) > anchor.chars.length()) {
        throw InvalidValue("invalid source range");
      }
      if (sha(anchor.text) != source.as_string()) throw InvalidValue("source version mismatch");
      const auto from = static_cast<std::size_t>(start.as_int());
      const auto to = static_cast<std::size_t>(end.as_int());
      pieces.push_back(slice_of(anchor, from, to));
      piece_chars = to - from;
    }
    // `size` counts code points for the limit, while `bytes` serves the reservation below.
    size += piece_chars;
    if (size > max_chars) throw InvalidValue("context reference expansion limit");
    bytes += pieces.back().size();
  }
  std::string joined;
  joined.reserve(bytes);
  for (std::string_view piece : pieces) joined.append(piece);
  if (sha(joined) != object.at("sha256").as_string()) throw InvalidValue("context reference target mismatch");
  return joined;
}

Json decode(const Json& body, const std::vector<std::string>& protected_tools, const Json& max_chars) {
  if (!max_chars.is_int64() || max_chars.as_int() <= 0 ||
      static_cast<std::uint64_t>(max_chars.as_int()) > MAX_TOTAL) {
    throw InvalidValue("invalid context expansion budget");
  }
  const auto budget = static_cast<std::size_t>(max_chars.as_int());
  Json copy = body;
  Anchors anchors;
  std::size_t size = 0;
  for (const Slot& slot : slots(copy, protected_tools)) {
    std::string& value = slot.text();
    if (std::optional<Json> found = envelope(value)) {
      // The subtraction cannot wrap, because the check below throws once `size` exceeds the
      // budget. With a budget of 1000 and 700 used, this slot may expand to at most 300
      // characters, or MAX_TEXT if that is less.
      value = restore(*found, anchors, slot.index, std::min(MAX_TEXT, budget - size));
    }
    size += text::length(value);
    if (size > budget) throw InvalidValue("context history expansion limit");
    // Runs after the expansion, so the anchor holds the full text and its digest, and a slot
    // cannot refer to itself.
    add_anchor(anchors, AnchorKey(sha(value), slot.hint), slot.index, value);
  }
  return copy;
}

// There is one more offset than there are lines: line i covers offsets[i] up to offsets[i + 1].
// Lines of 2 and 3 characters give 0, 2, 5.
std::pair<std::vector<std::string_view>, std::vector<std::size_t>> _lines(std::string_view value) {
  std::pair<std::vector<std::string_view>, std::vector<std::size_t>> out;
  out.first = core::pychars::split_lines(value);
  out.second.reserve(out.first.size() + 1);
  std::size_t at = 0;
  out.second.push_back(0);
  for (std::string_view line : out.first) {
    at += text::length(line);
    out.second.push_back(at);
  }
  return out;
}

}  // namespace brindlecoast::service::context_references
