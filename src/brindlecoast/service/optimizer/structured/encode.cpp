/*
 * Turns a JSON value into a structured envelope and proves that it can be restored. A Packer walks
 * the value once, replacing tables of objects with rows and collecting their shapes, and, when
 * strings are factored, trying text encoders on long strings. encode() wraps the packed data and
 * the shapes in an envelope. candidate() parses the input, encodes it, decodes the result and
 * returns it only if both values are written as the same text.
 */
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/compact/detail.hpp"
#include "brindlecoast/service/optimizer/phrases.hpp"
#include "brindlecoast/service/optimizer/structured.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "brindlecoast/service/optimizer/proof.hpp"

namespace brindlecoast::service::optimizer::structured {
namespace {

namespace codec = standalone::codec;
namespace text = core::text;
using core::InvalidValue;
using core::JsonArray;
using core::JsonObject;

constexpr std::size_t kShortestTable = 4;
// The bound is inclusive: a string of length 2000 is tried, one of 1999 is kept as it is.
constexpr std::size_t kShortestFactoredString = 2'000;

constexpr std::string_view kRowRule =
    "Each $pelmora_rows row [shape_id,values...] maps in order to shapes[shape_id]. Missing keys are absent; null "
    "is explicit. Retain all rows, order, duplicates and number lexemes.";
constexpr std::string_view kTextRule =
    " A $pelmora_text object decodes its enclosed text envelope to the original string.";

using Producer = Encoded (*)(std::string_view);

// Tried in this order; the earlier wins a tie.
constexpr Producer kProducers[] = {&compact::text_candidate, &phrases::candidate};

// One item that is not an object, or that uses the reserved rows name, makes the whole array
// ordinary. The reserved name must be caught here because table() never passes the items
// themselves to pack(); on the ordinary path pack() refuses such an item with "reserved key".
bool is_table(const JsonArray& items) {
  if (items.size() < kShortestTable) return false;
  for (const auto& item : items) {
    if (!item.is_object() || item.as_object().contains(RESERVED)) return false;
  }
  return true;
}

// The ordered member names of an object as one unambiguous hash key.
std::string shape_key(const JsonObject& o) {
  // Each name is preceded by its size in bytes, so the names "ab", "c" and "a", "bc" give
  // different keys although both join to "abc". Order counts as well: {"a", "b"} and {"b", "a"}
  // are two shapes, since the decoder restores members in the order of the shape.
  std::string key;
  for (const auto& [name, value] : o) {
    const auto n = static_cast<std::uint32_t>(name.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(name);
  }
  return key;
}

// One Packer serves one envelope. shapes_ and ids_ grow together: ids_ maps a shape key to its
// index in shapes_, and that index is the id written into rows, so shapes must not be reordered or
// removed.
class Packer {
 public:
  explicit Packer(bool factor_strings) : factor_strings_(factor_strings) {}

  Json pack(const Json& node, std::size_t depth) {
    if (depth > NESTING_LIMIT) throw InvalidValue("nesting limit");
    if (node.is_object()) {
      const JsonObject& members = node.as_object();
      // The decoder would read such an object as rows or as a text reference, so it is refused
      // rather than written. The text name is reserved only when strings are factored, because
      // only version 2 gives it a meaning.
      if (members.contains(RESERVED) || (factor_strings_ && members.contains(TEXT_KEY))) {
        throw InvalidValue("reserved key");
      }
      JsonObject out;
      out.reserve(members.size());
      for (const auto& [name, value] : members) out.insert(name, pack(value, depth + 1));
      return Json(std::move(out));
    }
    if (node.is_array()) {
      const JsonArray& items = node.as_array();
      if (is_table(items)) return table(items, depth);
      JsonArray out;
      out.reserve(items.size());
      for (const auto& item : items) out.push_back(pack(item, depth + 1));
      return Json(std::move(out));
    }
    if (factor_strings_ && node.is_string() && text::length(node.as_string()) >= kShortestFactoredString) {
      return factor(node);
    }
    return node;
  }

  // Empties the shape table while ids_ keeps its old indexes, so call it once, after the last
  // pack().
  JsonArray take_shapes() { return std::move(shapes_); }

 private:
  Json table(const JsonArray& items, std::size_t depth) {
    JsonArray rows;
    rows.reserve(items.size());
    for (const auto& item : items) {
      const JsonObject& members = item.as_object();
      // The shape is entered before the row's values are packed, so tables
      // nested in them number their shapes after it.
      auto [it, fresh] = ids_.try_emplace(shape_key(members), shapes_.size());
      // Ids follow first appearance. Records with members (id, name), (id), (id, name), (id)
      // produce the shapes [["id", "name"], ["id"]] and rows that start with 0, 1, 0, 1.
      if (fresh) {
        JsonArray names;
        names.reserve(members.size());
        for (const auto& [name, value] : members) names.emplace_back(name);
        shapes_.emplace_back(std::move(names));
      }
      JsonArray row;
      row.reserve(members.size() + 1);
      // The id is read before any value is packed: a nested table may insert into ids_, and a
      // rehash would invalidate the iterator.
      row.emplace_back(static_cast<std::int64_t>(it->second));
      // The shape key fixes the member order, so these values line up with the shape's names
      // without further lookup.
      for (const auto& [name, value] : members) row.push_back(pack(value, depth + 1));
      rows.emplace_back(std::move(row));
    }
    JsonObject out;
    out.insert(std::string(RESERVED), Json(std::move(rows)));
    return Json(std::move(out));
  }

  // A long string becomes a text reference when a text encoder restores it
  // exactly in fewer tokens; source code is left alone.
  static Json factor(const Json& node) {
    const std::string& s = node.as_string();
    if (codec::code_pattern().contains(s)) return node;
    const std::uint64_t length = text::length(s);
    // The trial decode may produce four times the string's length, or the codec's minimum if that
    // is larger. A string of length 3000 gets at least 12000; the cap keeps the value within the
    // signed type.
    const auto limit = static_cast<std::int64_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(codec::MIN_VERIFICATION_LIMIT, detail::sat_mul(4, length)), INT64_MAX));
    std::vector<Json> choices;
    for (Producer produce : kProducers) {
      // A rejection drops only this producer's choice, and the next one is still tried.
      try {
        Json envelope = core::strict_loads(produce(s).text);
        const Json restored = codec::decode(envelope, limit);
        if (restored.is_string() && restored.as_string() == s) {
          JsonObject reference;
          reference.insert(std::string(TEXT_KEY), std::move(envelope));
          choices.emplace_back(std::move(reference));
        }
      } catch (const core::Rejected&) {
      }
    }
    if (choices.empty()) return node;
    const Json* best = nullptr;
    std::size_t best_tokens = 0;
    for (const auto& choice : choices) {
      // The whole reference is measured, including its wrapping object, because that is what would
      // stand in the output.
      const std::size_t n = codec::tokens_below(core::dumps(choice), best == nullptr ? SIZE_MAX : best_tokens);
      if (best == nullptr || n < best_tokens) {
        best = &choice;
        best_tokens = n;
      }
    }
    // The reference must be strictly smaller. If it takes 500 tokens, the original is counted
    // against a bound of 501: at 501 or more it is replaced, at exactly 500 it stays.
    if (codec::tokens_below(core::dumps(node), best_tokens + 1) > best_tokens) return *best;
    return node;
  }

  bool factor_strings_;
  JsonArray shapes_;
  std::unordered_map<std::string, std::size_t> ids_;
};

}  // namespace

Json encode(const Json& value, bool factor_strings) {
  Packer packer(factor_strings);
  // Packing must finish before take_shapes() is called below, since the walk is what fills the
  // shape table.
  Json data = packer.pack(value, 0);
  JsonObject envelope;
  // The version follows the option, not the outcome: with factoring on, the envelope is version 2
  // even if no string was replaced.
  envelope.insert("format", Json(std::string(factor_strings ? STRING_FORMAT : FORMAT)));
  envelope.insert("decode", Json(factor_strings ? std::string(kRowRule) + std::string(kTextRule) : std::string(kRowRule)));
  envelope.insert("shapes", Json(packer.take_shapes()));
  envelope.insert("data", std::move(data));
  return Json(std::move(envelope));
}

Encoded candidate(std::string_view input, bool factor_strings) {
  const Json value = core::strict_loads(input);
  const Json encoded = encode(value, factor_strings);
  // The proof is bounded too: an input of length 10000 may decode to at least 60000, and a larger
  // expansion makes decode throw instead of returning.
  const std::uint64_t limit = std::max<std::uint64_t>(codec::MIN_VERIFICATION_LIMIT, detail::sat_mul(6, text::length(input)));
  const Json restored = decode(encoded, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  // Comparing the written texts makes member order count, while spacing in the input does not,
  // since both sides are written by dumps.
  if (core::dumps(restored) != core::dumps(value)) throw ProofFailure("round trip mismatch");
  return Encoded{core::dumps(encoded), std::string(KIND)};
}

}  // namespace brindlecoast::service::optimizer::structured
