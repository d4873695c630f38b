// The decoder of every envelope format. Envelopes may come from outside the
// process (a model can hand one to the decoding tool), so every character of
// output is paid for from the budget before it is built, and JSON nesting is
// bounded; nothing partial is ever returned.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/formats.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using core::InvalidValue;
using core::JsonArray;
using core::WrongType;

// ---- The own forms ---------------------------------------------------------

constexpr std::size_t kMaxNesting = 100;

// Being [[noreturn]] lets functions that end in a call to it, such as decode, need no return value
// after it.
[[noreturn]] void fail(const char* message) { throw InvalidValue(message); }

// Decodes one envelope per instance: the budget runs down across the whole decode and is never
// refilled. The JSON form returns values built by recursion in unpack, while the text forms all
// append to out_. A failure throws, so whatever was built so far goes away with the decoder.
class Decoder {
 public:
  explicit Decoder(std::int64_t budget) : remaining_(budget) {}

  Json json_envelope(const JsonObject& envelope) {
    static const Json kNoDictionary = Json(JsonArray{});
    const Json* dictionary = envelope.find("dictionary");
    // Has to be set before unpack, which dereferences it for "@mg" references. An envelope without
    // a dictionary gets the empty list, so a reference in it fails as "invalid reference"; the
    // list is static so that the pointer stays valid.
    dictionary_ = dictionary != nullptr ? dictionary : &kNoDictionary;
    return unpack(envelope.at("data"), 0);
  }

  std::string text_envelope(const JsonObject& envelope) {
    const Json& encoding = envelope.at("encoding");
    const std::string_view name = encoding.is_string() ? std::string_view(encoding.as_string()) : "";
    if (name == "line_runs") {
      line_runs(envelope);
    } else if (name == "dictionary") {
      dictionary(envelope);
    } else if (name == "numeric_lines") {
      numeric_lines(envelope);
    } else if (name == "search_groups") {
      search_groups(envelope);
    } else if (name == "ansi_codes") {
      ansi_codes(envelope);
    } else {
      fail("unknown encoding");
    }
    // out_ is a member, so without the move the whole decoded text would be copied.
    return std::move(out_);
  }

 private:
  void spend(std::uint64_t n) {
    // The sign test comes first because a negative budget cast to unsigned would turn into a huge
    // one: -1 would admit every charge. With 5 left, a charge of 5 passes and leaves 0; a further
    // charge of 1 fails.
    if (remaining_ < 0 || n > static_cast<std::uint64_t>(remaining_)) fail("decoded evidence exceeds limit");
    remaining_ -= static_cast<std::int64_t>(n);
  }

  // Charges `length` times `count` (count is an exact integer >= 0, possibly
  // beyond int64) without building anything.
  void spend_repeated(std::uint64_t length, const Json& count) {
    // An empty piece costs nothing however large its count, even one beyond int64. The zero charge
    // still goes through spend, so a negative budget is refused here too.
    if (length == 0) return spend(0);
    if (count.kind() == Json::Kind::BigInt) fail("decoded evidence exceeds limit");
    const auto n = static_cast<std::uint64_t>(count.as_int());
    // Tested by division because the product could wrap: length 4 times a count of 2^62 is 2^64,
    // which would wrap to 0 and be charged as free.
    if (n > std::numeric_limits<std::uint64_t>::max() / length) fail("decoded evidence exceeds limit");
    spend(length * n);
  }

  static const std::string& text(const Json& value) {
    if (!value.is_string()) fail("expected text");
    return value.as_string();
  }

  // Positions count from zero and a negative one does not count from the end: a list of 3 accepts
  // 0 to 2. The result refers into the list itself, so it lives only as long as the envelope.
  static const Json& index(const Json& list, const Json& position) {
    if (!list.is_array() || position.kind() != Json::Kind::Int) fail("invalid reference");
    const std::int64_t p = position.as_int();
    const JsonArray& items = list.as_array();
    if (p < 0 || static_cast<std::uint64_t>(p) >= items.size()) fail("invalid reference");
    return items[static_cast<std::size_t>(p)];
  }

  // Zero is a valid count and yields no output. Callers run this before spend_repeated, which
  // casts the count to unsigned and relies on it not being negative.
  static void check_repeat(const Json& count) {
    if (!count.is_integer()) fail("invalid repeat count");
    if (count.kind() == Json::Kind::Int ? count.as_int() < 0 : count.as_bigint().negative()) {
      fail("invalid repeat count");
    }
  }

  // Appends `piece` `count` times; the caller has already paid for it, so a
  // count beyond int64 only reaches here for the empty piece.
  void append_repeated(const std::string& piece, const Json& count) {
    // Has to precede as_int, since the count of an empty piece may be a BigInt.
    if (piece.empty()) return;
    const auto n = static_cast<std::size_t>(count.as_int());
    if (piece.size() == 1) {
      out_.append(n, piece[0]);
      return;
    }
    out_.reserve(out_.size() + piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out_ += piece;
  }

  // The charge is in characters, not bytes: a two-byte UTF-8 letter costs 1.
  void literal(const std::string& piece) {
    spend(core::text::length(piece));
    out_ += piece;
  }

  // Each run is [text, count], and no separator is added, so line breaks must be part of the text.
  // ["ab\n", 3] is charged 9 and appends the line three times.
  void line_runs(const JsonObject& envelope) {
    for (const Json& run : envelope.at("runs").as_array()) {
      const JsonArray& pair = run.as_array();
      if (pair.size() != 2) throw InvalidValue("a run holds exactly a text and a count");
      const std::string& piece = text(pair[0]);
      check_repeat(pair[1]);
      spend_repeated(core::text::length(piece), pair[1]);
      append_repeated(piece, pair[1]);
    }
  }

  // Parts are literal strings or {"ref": i} objects with an optional "repeat". With dictionary
  // ["abc"], the parts ["x", {"ref": 0, "repeat": 2}] give "xabcabc" for a charge of 1 + 6. The
  // dictionary is looked up only when a reference is met, so an envelope of literals alone can do
  // without one.
  void dictionary(const JsonObject& envelope) {
    static const Json kOnce = Json(1);
    for (const Json& part : envelope.at("parts").as_array()) {
      if (part.is_string()) {
        literal(part.as_string());
        continue;
      }
      const Json& ref = part.as_object().at("ref");
      const std::string& piece = text(index(envelope.at("dictionary"), ref));
      const Json* repeat = part.as_object().find("repeat");
      const Json& count = repeat != nullptr ? *repeat : kOnce;
      check_repeat(count);
      spend_repeated(core::text::length(piece), count);
      append_repeated(piece, count);
    }
  }

  // Callers handle text rows beforehand. Once this returns, the row is known to be a non-empty
  // list, which numeric_lines relies on when it then reads it as an array.
  static const Json& first_element(const Json& row) {
    switch (row.kind()) {
      case Json::Kind::Array:
        if (row.as_array().empty()) throw core::OutOfRange("row without a template position");
        return row.as_array().front();
      case Json::Kind::Object:
        throw core::MissingKey("0");
      default:
        throw WrongType("a row is a text or a list");
    }
  }

  // A row is [template position, value, ...] and its values go between the template's segments.
  // Template ["a=", ", b=", "\n"] with row [0, "1", "2"] gives "a=1, b=2\n", charged 9.
  void numeric_lines(const JsonObject& envelope) {
    for (const Json& line : envelope.at("lines").as_array()) {
      if (line.is_string()) {
        literal(line.as_string());
        continue;
      }
      const Json& position = first_element(line);
      const Json& tmpl = index(envelope.at("templates"), position);
      if (!tmpl.is_array()) fail("invalid reference");
      const JsonArray& segments = tmpl.as_array();
      const JsonArray& row = line.as_array();
      // The position fills the slot of the one extra segment, so both sizes must match. As the row
      // is not empty, this also guarantees that segments[0] exists and that one index fits both
      // lists below.
      if (segments.size() != row.size()) fail("template arity mismatch");
      // The summing pass also checks through text() that every piece is a string, so the row is
      // validated and paid for in full before any of it is appended.
      std::uint64_t total = 0;
      for (const Json& segment : segments) total += core::text::length(text(segment));
      for (std::size_t i = 1; i < row.size(); ++i) total += core::text::length(text(row[i]));
      spend(total);
      out_ += segments[0].as_string();
      for (std::size_t i = 1; i < row.size(); ++i) {
        out_ += row[i].as_string();
        out_ += segments[i].as_string();
      }
    }
  }

  // An entry is a literal or [path, [rest, ...]], where the path is written again before each
  // rest. ["a.c", ["1:x\n", "2:y\n"]] gives "a.c:1:x\na.c:2:y\n"; each line is charged 3 + 1 + 4,
  // the 1 being the colon.
  void search_groups(const JsonObject& envelope) {
    for (const Json& entry : envelope.at("entries").as_array()) {
      if (entry.is_string()) {
        literal(entry.as_string());
        continue;
      }
      if (!entry.is_array() || entry.as_array().size() != 2 || !entry.as_array()[1].is_array()) {
        fail("invalid search group");
      }
      const std::string& path = text(entry.as_array()[0]);
      const std::uint64_t path_length = core::text::length(path);
      for (const Json& rest_value : entry.as_array()[1].as_array()) {
        const std::string& rest = text(rest_value);
        spend(path_length + 1 + core::text::length(rest));
        out_ += path;
        out_ += ':';
        out_ += rest;
      }
    }
  }

  // Parts and codes alternate, beginning and ending with a part, hence one more part than seq
  // entries. Parts ["a", "b", ""] with seq [1, 0] give "a", codes[1], "b", codes[0], "".
  void ansi_codes(const JsonObject& envelope) {
    const Json& parts = envelope.at("parts");
    const Json& seq = envelope.at("seq");
    const Json& codes = envelope.at("codes");
    if (!parts.is_array() || !seq.is_array() || parts.as_array().size() != seq.as_array().size() + 1) {
      fail("ansi shape mismatch");
    }
    const JsonArray& seq_items = seq.as_array();
    const JsonArray& part_items = parts.as_array();
    for (std::size_t i = 0; i < part_items.size(); ++i) {
      literal(text(part_items[i]));
      if (i < seq_items.size()) literal(text(index(codes, seq_items[i])));
    }
  }

  Json unpack(const Json& value, std::size_t depth) {
    // The root is at depth 0, so depth 100 still decodes and 101 fails. This bounds the recursion
    // between unpack and table.
    if (depth > kMaxNesting) fail("encoding nested too deeply");
    // Each value costs 1 besides its text, so empty lists and nulls are not free: [[], []] costs
    // 3.
    spend(1);
    switch (value.kind()) {
      case Json::Kind::Object: {
        const JsonObject& object = value.as_object();
        // Only an object whose sole key is "@mg" is a reference. The entry is returned as plain
        // text and not unpacked again, so references cannot chain.
        if (object.size() == 1 && object.contains("@mg")) {
          const std::string& entry = text(index(*dictionary_, object.at("@mg")));
          spend(core::text::length(entry));
          return Json(entry);
        }
        if (const Json* columns = object.find("$table")) return table(*columns, object, depth);
        // Keys are paid for together before the object is built: {"ab": null} costs 1 for the
        // object, 2 for the key and 1 for the null.
        std::uint64_t keys = 0;
        for (const auto& [key, member] : object) keys += core::text::length(key);
        spend(keys);
        JsonObject decoded;
        decoded.reserve(object.size());
        for (const auto& [key, member] : object) decoded.insert(key, unpack(member, depth + 1));
        return Json(std::move(decoded));
      }
      case Json::Kind::Array: {
        JsonArray decoded;
        decoded.reserve(value.as_array().size());
        for (const Json& item : value.as_array()) decoded.push_back(unpack(item, depth + 1));
        return Json(std::move(decoded));
      }
      case Json::Kind::String:
        spend(core::text::length(value.as_string()));
        return value;
      default:
        return value;
    }
  }

  // Columns are judged before rows are looked up, so a table without rows
  // whose columns are bad fails as bad columns.
  Json table(const Json& columns, const JsonObject& object, std::size_t depth) {
    // {"$table": ["a", "b"], "rows": [[1, 2], [3, 4]]} becomes [{"a": 1, "b": 2}, {"a": 3, "b":
    // 4}]. It costs 9: 1 for the table object in unpack, then 2 for names and 2 for cells in each
    // row.
    if (!columns.is_array()) fail("invalid table columns");
    const JsonArray& names = columns.as_array();
    std::unordered_set<std::string_view> seen;
    std::uint64_t width_chars = 0;
    for (const Json& name : names) {
      // Names must be distinct because each becomes a key of the same record. The set holds views
      // into the envelope's own strings, which stay in place throughout.
      if (!name.is_string() || !seen.insert(name.as_string()).second) fail("invalid table columns");
      width_chars += core::text::length(name.as_string());
    }
    const Json& rows = object.at("rows");
    if (!rows.is_array()) fail("table width mismatch");
    JsonArray decoded;
    decoded.reserve(rows.as_array().size());
    for (const Json& row : rows.as_array()) {
      if (!row.is_array() || row.as_array().size() != names.size()) fail("table width mismatch");
      // The names appear once in the envelope but in every decoded record, so their length is
      // charged per row.
      spend(width_chars);
      JsonObject record;
      record.reserve(names.size());
      for (std::size_t i = 0; i < names.size(); ++i) {
        record.insert(names[i].as_string(), unpack(row.as_array()[i], depth + 1));
      }
      decoded.emplace_back(std::move(record));
    }
    return Json(std::move(decoded));
  }

  // Characters still allowed. It is negative only if it started so, since spend never takes more
  // than is left.
  std::int64_t remaining_;
  // Borrowed from the envelope and set only by json_envelope; the text form "dictionary" reads its
  // own list directly.
  const Json* dictionary_ = nullptr;
  std::string out_;
};

// A negative Int is passed on unchanged and refused by spend at the first charge.
std::int64_t budget_of(const Json& max_output_chars) {
  switch (max_output_chars.kind()) {
    case Json::Kind::Int:
      return max_output_chars.as_int();
    case Json::Kind::BigInt:
      // Beyond int64 no output can reach the limit; below it every charge fails.
      return max_output_chars.as_bigint().negative() ? -1 : std::numeric_limits<std::int64_t>::max();
    default:
      throw WrongType("max_output_chars must be an integer");
  }
}

}  // namespace

Json decode(const Json& envelope, const Json& max_output_chars) {
  // Formats of other packages first (formats.hpp); they take the envelope
  // and the caller's limit unchanged.
  if (envelope.is_object()) {
    if (const FormatEntry* format = find_format(envelope.as_object())) {
      return format->decoder(envelope, max_output_chars);
    }
  }
  if (!envelope.is_object()) fail("expected encoding envelope");
  const JsonObject& object = envelope.as_object();
  // The limit is converted before the format is examined, so a non-integer limit raises WrongType
  // even when the format is unknown.
  Decoder decoder(budget_of(max_output_chars));
  const Json* format = object.find("format");
  if (format != nullptr && format->is_string()) {
    if (format->as_string() == JSON_FORMAT) return decoder.json_envelope(object);
    if (format->as_string() == TEXT_FORMAT) return Json(decoder.text_envelope(object));
  }
  fail("unknown encoding");
}

Json decode(const Json& envelope, std::int64_t max_output_chars) {
  return decode(envelope, Json(max_output_chars));
}

}  // namespace brindlecoast::standalone::codec
