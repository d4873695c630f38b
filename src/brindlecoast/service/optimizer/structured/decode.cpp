/*
 * Restores the JSON value held in a structured envelope. decode_envelope checks the format and the
 * whole shape table first, then an Unpacker walks "data" recursively, turning rows back into
 * objects and text references back into strings. One Budget per envelope pays for the output as
 * the walk goes, so a small envelope cannot grow past the caller's limit. A nested structured
 * envelope goes through decode_envelope again with its chain count raised by one. Two
 * registrations at the end connect both format names to the codec.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact/detail.hpp"
#include "brindlecoast/service/optimizer/structured.hpp"
#include "brindlecoast/standalone/codec/formats.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace brindlecoast::service::optimizer::structured {
namespace {

namespace text = core::text;
using core::InvalidValue;
using core::JsonArray;
using core::JsonObject;
using detail::Budget;
using detail::sat_add;

// How many structured envelopes may stand inside one another through text
// references. The encoder never nests them at all; the bound keeps a hostile
// chain from deepening the stack hop after hop.
constexpr std::size_t kMaxChain = NESTING_LIMIT;

// Looks at the format name only; a value that passes can still be refused by decode_envelope for
// its shapes or data.
bool is_structured(const Json& value) {
  if (!value.is_object()) return false;
  const Json* format = value.find("format");
  return format != nullptr && format->is_string() &&
         (format->as_string() == FORMAT || format->as_string() == STRING_FORMAT);
}

// The keys pointer refers into the envelope being decoded, so the envelope must outlive the
// Unpacker that holds the shapes.
struct Shape {
  const JsonArray* keys;
  std::uint64_t row_charge;  // what one row of this shape costs besides its values
};

Json decode_envelope(const Json& envelope, std::uint64_t limit, std::size_t chain);

class Unpacker {
 public:
  Unpacker(std::vector<Shape> shapes, bool text_references, std::uint64_t limit, std::size_t chain)
      : shapes_(std::move(shapes)), text_references_(text_references), budget_(limit), chain_(chain) {}

  Json unpack(const Json& node, std::size_t depth) {
    // The root is depth 0, so a node at depth 64 is accepted and one at 65 is refused.
    if (depth > NESTING_LIMIT) throw InvalidValue("nesting limit");
    // Each node passed to unpack pays 1 before its kind is looked at, so even empty arrays and
    // objects use up budget.
    budget_.spend(1);
    if (node.is_object()) {
      const JsonObject& members = node.as_object();
      // Only version 2 gives this name a meaning; in version 1 it is an ordinary member name. The
      // test comes before the one for rows, so a version 2 object with both names is refused as an
      // invalid text reference.
      if (text_references_ && members.contains(TEXT_KEY)) return text_reference(members);
      if (!members.contains(RESERVED)) return plain_object(members, depth);
      return rows(members, depth);
    }
    if (node.is_array()) {
      JsonArray out;
      out.reserve(node.as_array().size());
      for (const auto& item : node.as_array()) out.push_back(unpack(item, depth + 1));
      return Json(std::move(out));
    }
    budget_.spend(detail::wire_length(node));
    return node;
  }

 private:
  Json text_reference(const JsonObject& members) {
    if (members.size() != 1) throw InvalidValue("invalid text reference");
    const Json& nested = members.at(TEXT_KEY);
    // A structured envelope goes where codec::decode would send it, but
    // with the chain counted.
    Json restored = is_structured(nested)
                        ? decode_envelope(nested, budget_.left(), chain_ + 1)
                        : standalone::codec::decode(nested, detail::nested_limit(budget_.left()));
    if (!restored.is_string()) throw InvalidValue("expected decoded string");
    budget_.spend(detail::string_wire_length(restored.as_string()));
    return restored;
  }

  Json plain_object(const JsonObject& members, std::size_t depth) {
    std::uint64_t charge = 0;
    // All names are paid for before the output object is reserved. For members "id" and "name" the
    // charge is (2 + 4) + (4 + 4) = 14, on top of the 1 the object already paid in unpack; the
    // values pay for themselves.
    for (const auto& [name, value] : members) charge = sat_add(charge, text::length(name) + 4);
    budget_.spend(charge);
    JsonObject out;
    out.reserve(members.size());
    for (const auto& [name, value] : members) out.insert(name, unpack(value, depth + 1));
    return Json(std::move(out));
  }

  Json rows(const JsonObject& members, std::size_t depth) {
    const Json& rows = members.at(RESERVED);
    if (members.size() != 1 || !rows.is_array()) throw InvalidValue("invalid rows");
    JsonArray out;
    out.reserve(rows.as_array().size());
    for (const auto& row : rows.as_array()) {
      if (!row.is_array() || row.as_array().empty()) throw InvalidValue("invalid row");
      const JsonArray& cells = row.as_array();
      const Json& id = cells.front();
      // The type test must come first, since as_int needs an integer, and the sign test must come
      // before the cast to unsigned. With two shapes, ids 0 and 1 pass and 2 is refused.
      if (!id.is_int64() || id.as_int() < 0 || static_cast<std::uint64_t>(id.as_int()) >= shapes_.size()) {
        throw InvalidValue("invalid row");
      }
      const Shape& shape = shapes_[static_cast<std::size_t>(id.as_int())];
      const JsonArray& keys = *shape.keys;
      // The first cell is the shape id, so cell k + 1 belongs to key k: keys "id" and "name" need
      // a row of three cells, such as [0, 7, "x"]. A shape without keys takes the row [0] and
      // gives an empty object.
      if (cells.size() != keys.size() + 1) throw InvalidValue("row width");
      budget_.spend(shape.row_charge);
      JsonObject record;
      record.reserve(keys.size());
      // Cells count as one level below the table, although the restored values sit two levels
      // down, inside a record inside an array. The encoder counts the same way, so both sides
      // reach the nesting limit at the same node.
      for (std::size_t k = 0; k < keys.size(); ++k) record.insert(keys[k].as_string(), unpack(cells[k + 1], depth + 1));
      out.emplace_back(std::move(record));
    }
    return Json(std::move(out));
  }

  std::vector<Shape> shapes_;
  bool text_references_;
  Budget budget_;
  std::size_t chain_;
};

Json decode_envelope(const Json& envelope, std::uint64_t limit, std::size_t chain) {
  if (!is_structured(envelope)) throw InvalidValue("wrong format");
  if (chain > kMaxChain) throw InvalidValue("nesting limit");
  const JsonObject& members = envelope.as_object();
  const Json* table = members.find("shapes");
  // The size is checked before the reserve below, so an oversized table is refused without
  // allocating for it.
  if (table == nullptr || !table->is_array() || table->as_array().size() > MAX_SHAPES) {
    throw InvalidValue("invalid shapes");
  }
  std::vector<Shape> shapes;
  shapes.reserve(table->as_array().size());
  for (const auto& shape : table->as_array()) {
    if (!shape.is_array()) throw InvalidValue("invalid shape keys");
    std::unordered_set<std::string_view> seen;
    // The part of a row's cost that does not depend on its values, worked out once per shape. Keys
    // "id" and "name" give 2 + (2 + 4) + (4 + 4) = 16, and each row of that shape pays 16 before
    // its record is built.
    std::uint64_t charge = 2;
    for (const auto& key : shape.as_array()) {
      // A repeated key would make two cells compete for one member of the record, so the shape is
      // refused even if no row uses it.
      if (!key.is_string() || !seen.insert(key.as_string()).second) throw InvalidValue("invalid shape keys");
      charge = sat_add(charge, text::length(key.as_string()) + 4);
    }
    shapes.push_back(Shape{&shape.as_array(), charge});
  }
  const bool text_references = members.at("format").as_string() == STRING_FORMAT;
  Unpacker unpacker(std::move(shapes), text_references, limit, chain);
  return unpacker.unpack(members.at("data"), 0);
}

}  // namespace

Json decode(const Json& envelope, std::int64_t max_output_chars) {
  // A negative limit, like 0, cannot pay for the first node.
  return decode_envelope(envelope, max_output_chars < 0 ? 0 : static_cast<std::uint64_t>(max_output_chars), 0);
}

Json decode(const Json& envelope, const Json& max_output_chars) {
  if (max_output_chars.is_int64()) return decode(envelope, max_output_chars.as_int());
  if (max_output_chars.kind() == Json::Kind::BigInt) {
    // A big integer does not fit int64, so only its sign matters: a negative one becomes 0 and
    // fails at the first node.
    const bool negative = max_output_chars.as_bigint().negative();
    return decode_envelope(envelope, negative ? 0 : std::numeric_limits<std::uint64_t>::max(), 0);
  }
  throw core::WrongType("expansion limit must be an integer");
}

// codec::decode hands these envelopes to this module.
namespace {
using standalone::codec::FormatRegistration;
using standalone::codec::FormatSelector;
// Both names accepted by is_structured need an entry here. The objects are built during static
// initialization, so the codec knows the formats only in programs that link this file.
const FormatRegistration kFormatRegistration(FormatSelector::Member, FORMAT, &decode, 40);
const FormatRegistration kStringFormatRegistration(FormatSelector::Member, STRING_FORMAT, &decode, 50);
}  // namespace

}  // namespace brindlecoast::service::optimizer::structured
