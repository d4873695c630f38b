#pragma once
// JSON values: the one value type of the whole system.
//
// Kinds: null, bool, integer (exact; int64 fast path, BigInt beyond it, at
// most 4,300 decimal digits), JsonNumber (the exact lexeme of a number with a
// fraction or an exponent, and of "-0"), double (only the program builds
// these; the wire reader never does), string (a text: generalized UTF-8, see
// text.hpp), array, object (members in insertion order with fast lookup).
//
// Equality follows the JSON data model (docs/json.md): kinds must agree,
// except that an integer and a double compare by numeric value; a JsonNumber
// equals only a JsonNumber with the identical lexeme ("1.0" != "1.00", and
// "1.0" != 1); true and false are never numbers; objects compare as maps
// (member order does not matter; use identical() to compare order too).

#include <compare>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <type_traits>
#include <variant>
#include <vector>

namespace brindlecoast::core {

inline constexpr std::size_t kMaxIntegerDigits = 4300;

// An exact JSON numeric lexeme; never round it through binary floating point.
struct JsonNumber {
  std::string text;
  friend bool operator==(const JsonNumber&, const JsonNumber&) = default;
};

// An integer outside the int64 range, kept as its decimal form: an optional
// "-" and digits without leading zeros. Built only by the readers and by
// from_decimal(); values that fit int64 are always stored as int64 instead.
class BigInt {
 public:
  // `decimal` must be an optional "-" followed by ASCII digits. Throws
  // InvalidValue when it has more than kMaxIntegerDigits digits.
  static BigInt from_decimal(std::string_view decimal);
  const std::string& decimal() const noexcept { return decimal_; }
  bool negative() const noexcept { return !decimal_.empty() && decimal_[0] == '-'; }
  double to_double() const noexcept;
  friend bool operator==(const BigInt&, const BigInt&) = default;
  // Numeric order.
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) noexcept;

 private:
  std::string decimal_;
};

class Json;
using JsonArray = std::vector<Json>;

// Object members in insertion order. Lookup is linear for small objects and
// goes through a hash index once the object grows.
class JsonObject {
 public:
  using value_type = std::pair<std::string, Json>;
  // Iterators may change values but never keys: a key changed in place would
  // not be found again through the lookup index.
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  JsonObject();
  JsonObject(std::initializer_list<value_type> members);  // later duplicates overwrite
  JsonObject(const JsonObject&);
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(const JsonObject&);
  JsonObject& operator=(JsonObject&&) noexcept;
  ~JsonObject();

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  const value_type& item(std::size_t i) const;

  Json* find(std::string_view key) noexcept;
  const Json* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept;
  // Throws MissingKey (message: the key) when absent.
  Json& at(std::string_view key);
  const Json& at(std::string_view key) const;

  // Adds the member when the key is new and returns true; leaves the object
  // unchanged and returns false when the key is present.
  bool insert(std::string key, Json value);
  // Sets the member: a present key keeps its position and takes the new
  // value; a new key is appended.
  Json& set(std::string key, Json value);
  // The member's value, appending a null member when the key is new.
  Json& operator[](std::string_view key);
  // Removes the member; the others keep their order. True when it existed.
  bool erase(std::string_view key);
  void clear() noexcept;
  void reserve(std::size_t n);

  // Members in the same order with equal values.
  bool identical(const JsonObject& other) const;
  // Map equality: same keys, equal values, any order.
  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  friend class Json;  // copies members and index without rehashing
  void rebuild_index();
  std::size_t probe(std::string_view key) const noexcept;
  // `hash` is the key's hash while the index is in use, else ignored.
  std::uint32_t hash_for(std::string_view key) const noexcept;
  std::size_t locate(std::string_view key, std::uint32_t hash) const noexcept;
  void append(std::string&& key, Json&& value, std::uint32_t hash);
  std::vector<value_type> items_;
  std::vector<std::uint32_t> index_;  // open addressing; empty while small
};

class Json {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, BigInt, Number, Double, String, Array, Object };

  Json() noexcept = default;
  Json(std::nullptr_t) noexcept {}
  Json(bool b) noexcept : v_(b) {}
  Json(int i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Json(long i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Json(long long i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Json(unsigned i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Json(unsigned long i);       // BigInt when above INT64_MAX
  Json(unsigned long long i);  // BigInt when above INT64_MAX
  Json(double d) noexcept : v_(d) {}
  Json(BigInt b);              // normalised to int64 when it fits
  Json(JsonNumber n) : v_(std::move(n)) {}
  Json(std::string s) noexcept : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(char* s) : v_(std::string(s)) {}
  // Any other pointer would convert to bool: `Json x = object.find("k")`
  // must not compile.
  template <typename T>
  Json(T*) = delete;
  Json(JsonArray a) noexcept : v_(std::move(a)) {}
  Json(JsonObject o) noexcept : v_(std::move(o)) {}

  // Copying, comparing and destroying walk the tree with an explicit stack,
  // so a value nested arbitrarily deep (built by the program; the readers
  // stop at kMaxJsonDepth) never exhausts the call stack.
  Json(const Json& other);
  Json(Json&& other) noexcept = default;
  Json& operator=(const Json& other);
  Json& operator=(Json&& other) noexcept;  // safe when `other` lies inside *this
  ~Json();

  static Json array(std::initializer_list<Json> items = {}) { return Json(JsonArray(items)); }
  static Json object(std::initializer_list<JsonObject::value_type> members = {}) {
    return Json(JsonObject(members));
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  // Int or BigInt (never a bool).
  bool is_integer() const noexcept { return kind() == Kind::Int || kind() == Kind::BigInt; }
  bool is_int64() const noexcept { return kind() == Kind::Int; }
  bool is_json_number() const noexcept { return kind() == Kind::Number; }
  bool is_double() const noexcept { return kind() == Kind::Double; }
  // Any number kind: integer, JsonNumber or double (never a bool).
  bool is_number() const noexcept;
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Accessors throw WrongType when the kind differs.
  bool as_bool() const;
  std::int64_t as_int() const;  // Int only; a BigInt throws OutOfRange
  const BigInt& as_bigint() const;
  const JsonNumber& as_json_number() const;
  double as_double() const;  // Double only
  // Numeric value of any number kind as a double (JsonNumber lexemes parsed;
  // may round or overflow to infinity). Throws WrongType for non-numbers.
  double to_double() const;
  const std::string& as_string() const;
  std::string& as_string();
  const JsonArray& as_array() const;
  JsonArray& as_array();
  const JsonObject& as_object() const;
  JsonObject& as_object();

  // Object shortcuts (WrongType when not an object).
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  const Json& at(std::string_view key) const;  // MissingKey when absent
  Json& operator[](std::string_view key);      // appends null when absent
  // Array shortcut (WrongType when not an array, OutOfRange past the end).
  const Json& at(std::size_t index) const;
  // Members of an object, items of an array, 0 otherwise.
  std::size_t size() const noexcept;

  friend bool operator==(const Json& a, const Json& b);
  // Same as ==, but objects must also list their members in the same order.
  bool identical(const Json& other) const;

  // Name of a kind for messages ("object", "array", "string", ...).
  static std::string_view kind_name(Kind k) noexcept;

 public:
  // The storage, in the order of Kind (checked below).
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, BigInt, JsonNumber, double, std::string, JsonArray, JsonObject>;

 private:
  Storage v_;
};

// kind() is the variant's index: the enumeration follows the variant's order.
static_assert(std::variant_size_v<Json::Storage> == 9);
static_assert(std::is_same_v<std::variant_alternative_t<0, Json::Storage>, std::monostate>);
static_assert(static_cast<std::size_t>(Json::Kind::Null) == 0);
#define PELMORA_JSON_KIND(kind, type) \
  static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Json::Kind::kind), Json::Storage>, type>)
PELMORA_JSON_KIND(Bool, bool);
PELMORA_JSON_KIND(Int, std::int64_t);
PELMORA_JSON_KIND(BigInt, BigInt);
PELMORA_JSON_KIND(Number, JsonNumber);
PELMORA_JSON_KIND(Double, double);
PELMORA_JSON_KIND(String, std::string);
PELMORA_JSON_KIND(Array, JsonArray);
PELMORA_JSON_KIND(Object, JsonObject);
#undef PELMORA_JSON_KIND

// A value's truth as the request and policy rules read it: null, false, zero
// and empty texts, lists and objects are false; an exact numeric lexeme is a
// record, true whatever number it spells.
bool truthy(const Json& value) noexcept;
// The same for a member that may be absent; absent is false.
inline bool truthy(const Json* value) noexcept { return value != nullptr && truthy(*value); }

// ---- Readers --------------------------------------------------------------

// Maximum nesting of arrays and objects that the readers and writers accept
// before raising RecursionExhausted. Generous enough for the codec's own
// envelopes (its decoder accepts a nesting of 100).
inline constexpr std::size_t kMaxJsonDepth = 1000;

// The strict wire reader. `text` is a text (generalized UTF-8). Refuses
// duplicate keys ("duplicate JSON key"), NaN/Infinity ("nonfinite JSON
// constant"), a leading U+FEFF, and every grammar violation (InvalidValue).
// Numbers with a fraction or exponent, and "-0", become JsonNumber.
Json strict_loads(std::string_view text);

// The strict reader for a caller that only needs the value or a refusal:
// what strict_loads returns, or nothing where it would raise a rejection.
// Cheaper on refusal: no message is built and nothing is thrown.
std::optional<Json> try_strict_loads(std::string_view text);

// The strict reader for a byte string: detects UTF-8/16/32 by byte-order mark
// or zero bytes, skips a UTF-8 BOM, then parses as strict_loads.
Json strict_loads_bytes(std::string_view bytes);

// Builds one object from members in document order; "duplicate JSON key" when
// a key repeats. The strict reader calls it for every object it parses.
JsonObject strict_object(std::vector<std::pair<std::string, Json>> pairs);

// The ordinary reader (configuration files, policy files, tool-call
// arguments): a repeated key keeps the first position and the last value;
// NaN, Infinity and -Infinity are accepted as doubles; numbers with a
// fraction or exponent become doubles (overflowing to infinity, "-0.0" to
// -0.0); integer lexemes, "-0" included (the integer 0), stay exact integers.
Json loads(std::string_view text);
Json loads_bytes(std::string_view bytes);

// The reader of another program's settings file that is edited and written
// back: the ordinary reader's rules (a repeated key keeps the first position
// and the last value; NaN, Infinity and -Infinity are doubles, which a writer
// with allow_nan spells as they were read), except that a number with a
// fraction or an exponent, and "-0", stay JsonNumber lexemes: "1e5" is
// written back as "1e5", not "100000.0", and "1e400" is not turned into
// Infinity, which no strict reader would take.
Json settings_loads(std::string_view text);

// ---- Writers --------------------------------------------------------------

// The canonical wire form: no white space, members in insertion order,
// non-ASCII written as itself, JsonNumber lexemes checked and written as
// stored, doubles in shortest round-trip form. Throws InvalidValue for NaN,
// infinities, a bad lexeme ("invalid JSON numeric lexeme"), an integer of
// more than 4,300 digits; RecursionExhausted when nested too deeply.
std::string dumps(const Json& value);
// Appends the wire form to `out`.
void dumps_to(std::string& out, const Json& value);
// Appends the wire form of the string `text` (what dumps_to writes for a
// string value holding it), for writers that stream a document without
// building its value.
void dumps_string_to(std::string& out, std::string_view text);

struct DumpOptions {
  int indent = -1;            // < 0: one line; >= 0: newline + indent spaces per level
  bool ensure_ascii = false;  // write non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
  bool sort_keys = false;     // members sorted by code point of their keys
  std::string_view item_separator = ",";
  std::string_view key_separator = ":";
  bool allow_nan = false;     // write NaN/Infinity/-Infinity instead of refusing
};
// The general writer (indented operator output, sorted digest form, ...).
std::string dumps(const Json& value, const DumpOptions& options);

// Shortest round-trip text of a double in the wire form: positional when the
// decimal exponent e satisfies -4 <= e < 16 ("0.0001", "100.0"), else
// d.ddde+XX ("1e+16", "1.5e-07"). NaN and infinities are not accepted.
std::string format_double(double d);

}  // namespace brindlecoast::core

// Lexemes are values (sets, map keys): hashed by their text, like equality.
template <>
struct std::hash<brindlecoast::core::JsonNumber> {
  std::size_t operator()(const brindlecoast::core::JsonNumber& n) const noexcept {
    return std::hash<std::string>{}(n.text);
  }
};
