// JSON values: BigInt, JsonObject and Json (copy, destruction, equality).

#include "brindlecoast/core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json_internal.hpp"

namespace brindlecoast::core {

// ---- shared helpers ---------------------------------------------------------

namespace json_internal {
namespace {

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// `b` must lie in 1..63: with 0 the right shift would be by 64, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

// Drawn once, on first use, and fixed for the life of the process. The hashes stored in an index
// stay comparable with fresh ones only because the key never changes.
const SipKey& sip_key() {
  static const SipKey key = [] {
    std::random_device rd;
    // One draw yields 32 bits, so two are joined for each 64-bit half.
    auto word = [&rd] { return (std::uint64_t{rd()} << 32) ^ std::uint64_t{rd()}; };
    return SipKey{word(), word()};
  }();
  return key;
}

// SipHash-1-3: keyed, so collisions cannot be prepared from outside, and cheap
// on the short keys that objects have.
std::uint64_t siphash13(const unsigned char* in, std::size_t len, const SipKey& key) noexcept {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t full = len & ~std::size_t{7};
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m;
    // memcpy because the key bytes need not be aligned for a 64-bit read.
    std::memcpy(&m, in + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below it. For 11 bytes, bytes 8 to 10 fill bits 0 to 23 and the top byte is 11, so keys that
  // differ only in trailing zero bytes still differ here.
  std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
  for (std::size_t i = full; i < len; ++i) b |= static_cast<std::uint64_t>(in[i]) << (8 * (i - full));
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

// Accepts exactly the JSON number grammar: "-0.5e+3" passes, while "+1", ".5", "1." and the empty
// string fail.
bool is_number_lexeme(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n || !is_digit(s[i])) return false;
  // A leading zero stands alone. In "01" the scan stops before the '1', and the final length test
  // refuses the text.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(s[i])) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !is_digit(s[i])) return false;
    while (i < n && is_digit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !is_digit(s[i])) return false;
    while (i < n && is_digit(s[i])) ++i;
  }
  return i == n;
}

// Expects a lexeme that is already well formed. Magnitudes too large become infinity and those too
// small become zero, each with the sign of the text.
double parse_double(std::string_view lexeme) noexcept {
  double value = 0.0;
  const char* first = lexeme.data();
  const char* last = first + lexeme.size();
  const bool negative = first != last && *first == '-';
  const auto result = std::from_chars(first, last, value, std::chars_format::general);
  if (result.ec == std::errc()) return value;
  // Out of range: decide between overflow and underflow by the decimal
  // exponent of the first significant digit.
  long long point = 0;  // position of the decimal point relative to the first significant digit
  // `point` counts integer digits from the first significant one, or minus the zeros that follow
  // the decimal point before it. "123e400" gives 3 + 400 > 0, an overflow; "0.001e-400" gives -2 -
  // 400, an underflow.
  bool seen_significant = false;
  bool in_fraction = false;
  const char* p = first + (negative ? 1 : 0);
  for (; p != last && (is_digit(*p) || *p == '.'); ++p) {
    if (*p == '.') {
      in_fraction = true;
      continue;
    }
    if (!seen_significant) {
      if (*p == '0') {
        if (in_fraction) --point;
        continue;
      }
      seen_significant = true;
    }
    if (!in_fraction) ++point;
  }
  // With no significant digit the value is zero whatever the exponent says.
  if (!seen_significant) return negative ? -0.0 : 0.0;
  long long exponent = 0;
  if (p != last && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p != last && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    for (; p != last && is_digit(*p); ++p) {
      // Digits stop being added once the exponent reaches a thousand million, so an endless
      // exponent cannot overflow the counter; the sign of the sum is already settled by then for
      // any realistic lexeme.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  const bool overflow = point + exponent > 0;
  if (overflow) return negative ? -HUGE_VAL : HUGE_VAL;
  return negative ? -0.0 : 0.0;
}

std::uint64_t key_hash(std::string_view key) noexcept {
  return siphash13(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sip_key());
}

void throw_integer_limit(std::size_t digits) {
  throw InvalidValue("Exceeds the limit (" + std::to_string(kMaxIntegerDigits) +
                     " digits) for integer string conversion: value has " + std::to_string(digits) +
                     " digits");
}

}  // namespace json_internal

// ---- BigInt -----------------------------------------------------------------

BigInt BigInt::from_decimal(std::string_view decimal) {
  // Produces the canonical form the comparisons rely on: no leading zeros and no negative zero.
  // "-007" becomes "-7" and "-0" becomes "0".
  std::string_view digits = decimal;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty()) throw InvalidValue("invalid decimal integer");
  for (const char c : digits) {
    if (c < '0' || c > '9') throw InvalidValue("invalid decimal integer");
  }
  // Tested before the zeros are stripped, so leading zeros count towards the limit.
  if (digits.size() > kMaxIntegerDigits) json_internal::throw_integer_limit(digits.size());
  const std::size_t nonzero = digits.find_first_not_of('0');
  digits = nonzero == std::string_view::npos ? std::string_view("0") : digits.substr(nonzero);
  BigInt b;
  if (negative && digits != "0") b.decimal_ = "-";
  b.decimal_.append(digits);
  return b;
}

// Rounds to the nearest double; a value beyond the range of double, such as one of 400 digits,
// becomes an infinity.
double BigInt::to_double() const noexcept { return json_internal::parse_double(decimal_); }

std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) noexcept {
  const bool an = a.negative();
  const bool bn = b.negative();
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  std::string_view ad = a.decimal_;
  std::string_view bd = b.decimal_;
  if (an) {
    ad.remove_prefix(1);
    bd.remove_prefix(1);
  }
  // Without leading zeros the longer number is the larger, and at equal length the order of the
  // characters is the order of the values.
  std::strong_ordering magnitude = ad.size() <=> bd.size();
  if (magnitude == 0) {
    const int c = ad.compare(bd);
    magnitude = c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater
                                                           : std::strong_ordering::equal;
  }
  if (!an) return magnitude;
  // Reverses the order for two negatives: 12 is greater than 9 in magnitude, so -12 is less than
  // -9.
  return 0 <=> magnitude;
}

// ---- JsonObject -------------------------------------------------------------
//
// index_ holds, per slot, two words: the member's position + 1 (0 = empty
// slot) and the low 32 bits of its key hash, so that growing the index never
// hashes a key again. Linear probing, load at most one half.

namespace {

// Up to this many members a scan of the keys replaces the index, unless reserve has already built
// one.
constexpr std::size_t kLinearLimit = 16;
constexpr std::uint32_t kEmpty = 0;

inline std::size_t slot_count(const std::vector<std::uint32_t>& index) noexcept { return index.size() / 2; }

// Needs a power-of-two slot count, for the mask, and at least one empty slot, or the probe would
// never end. It does not look for duplicates; the caller must know that the key is new.
void place(std::vector<std::uint32_t>& index, std::uint32_t entry, std::uint32_t hash) noexcept {
  const std::size_t mask = slot_count(index) - 1;
  std::size_t s = hash & mask;
  while (index[2 * s] != kEmpty) s = (s + 1) & mask;
  index[2 * s] = entry;
  index[2 * s + 1] = hash;
}

// `slots` must be a power of two larger than the number of entries. Positions change with the
// mask, so each entry is placed afresh instead of being copied to its old slot.
void resize_index(std::vector<std::uint32_t>& index, std::size_t slots) {
  std::vector<std::uint32_t> old;
  old.swap(index);
  index.assign(2 * slots, kEmpty);
  for (std::size_t s = 0; s < old.size() / 2; ++s) {
    if (old[2 * s] != kEmpty) place(index, old[2 * s], old[2 * s + 1]);
  }
}

// The smallest power of two, from 32 up, that keeps the load at one half or less: 17 members need
// 34 and get 64 slots, 100 members get 256.
std::size_t slots_for(std::size_t members) noexcept {
  std::size_t slots = 32;
  while (slots < 2 * members) slots *= 2;
  return slots;
}

}  // namespace

JsonObject::JsonObject() = default;

JsonObject::JsonObject(std::initializer_list<value_type> members) {
  reserve(members.size());
  // Going through set means that a repeated key keeps its first position and takes the last value.
  for (const auto& m : members) set(m.first, m.second);
}

// The index stores positions and not pointers, so a memberwise copy or move stays valid for the
// items that travel with it.
JsonObject::JsonObject(const JsonObject&) = default;
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(const JsonObject&) = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
JsonObject::~JsonObject() = default;

std::size_t JsonObject::size() const noexcept { return items_.size(); }
bool JsonObject::empty() const noexcept { return items_.empty(); }
JsonObject::iterator JsonObject::begin() noexcept { return items_.begin(); }
JsonObject::iterator JsonObject::end() noexcept { return items_.end(); }
JsonObject::const_iterator JsonObject::begin() const noexcept { return items_.begin(); }
JsonObject::const_iterator JsonObject::end() const noexcept { return items_.end(); }

const JsonObject::value_type& JsonObject::item(std::size_t i) const {
  if (i >= items_.size()) throw OutOfRange("object member index out of range");
  return items_[i];
}

void JsonObject::rebuild_index() {
  index_.clear();
  // An object that has shrunk to the limit is left without an index, which switches its lookups
  // back to the scan.
  if (items_.size() <= kLinearLimit) return;
  index_.assign(2 * slots_for(items_.size()), kEmpty);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    place(index_, static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(json_internal::key_hash(items_[i].first)));
  }
}

std::uint32_t JsonObject::hash_for(std::string_view key) const noexcept {
  // The 0 is never stored: without an index locate ignores the hash, and append lets rebuild_index
  // compute the real ones.
  return index_.empty() ? 0 : static_cast<std::uint32_t>(json_internal::key_hash(key));
}

// Returns the member's position, or items_.size() when the key is absent; the callers test for
// that bound. `hash` must come from hash_for on the object in its present state.
std::size_t JsonObject::locate(std::string_view key, std::uint32_t hash) const noexcept {
  if (index_.empty()) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].first == key) return i;
    }
    return items_.size();
  }
  const std::size_t mask = slot_count(index_) - 1;
  // The load of at most one half guarantees an empty slot, which ends the loop. The stored hash is
  // compared first, so that most probes of other keys skip the string comparison.
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const std::uint32_t entry = index_[2 * s];
    if (entry == kEmpty) return items_.size();
    if (index_[2 * s + 1] == hash && items_[entry - 1].first == key) return entry - 1;
  }
}

std::size_t JsonObject::probe(std::string_view key) const noexcept { return locate(key, hash_for(key)); }

// The key must be absent, as checked by the caller with locate, because nothing here would notice
// a duplicate.
void JsonObject::append(std::string&& key, Json&& value, std::uint32_t hash) {
  items_.emplace_back(std::move(key), std::move(value));
  if (index_.empty()) {
    // The 17th member brings the index into being, and rebuild_index covers the new member too, so
    // it must not be placed again.
    if (items_.size() > kLinearLimit) rebuild_index();
    return;
  }
  // The new member is already counted. With 64 slots the 32nd still fits; the 33rd gives 66 > 64
  // and doubles the index before it is placed.
  if (2 * items_.size() > slot_count(index_)) resize_index(index_, 2 * slot_count(index_));
  place(index_, static_cast<std::uint32_t>(items_.size()), hash);
}

// The pointer is into items_, so adding or erasing members can invalidate it.
Json* JsonObject::find(std::string_view key) noexcept {
  const std::size_t i = probe(key);
  return i < items_.size() ? &items_[i].second : nullptr;
}

const Json* JsonObject::find(std::string_view key) const noexcept {
  const std::size_t i = probe(key);
  return i < items_.size() ? &items_[i].second : nullptr;
}

bool JsonObject::contains(std::string_view key) const noexcept { return probe(key) < items_.size(); }

Json& JsonObject::at(std::string_view key) {
  Json* v = find(key);
  if (v == nullptr) throw MissingKey(std::string(key));
  return *v;
}

const Json& JsonObject::at(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) throw MissingKey(std::string(key));
  return *v;
}

// Leaves an existing member untouched and drops the value passed in.
bool JsonObject::insert(std::string key, Json value) {
  const std::uint32_t hash = hash_for(key);
  if (locate(key, hash) < items_.size()) return false;
  append(std::move(key), std::move(value), hash);
  return true;
}

Json& JsonObject::set(std::string key, Json value) {
  // Hashed while the key is still whole; append moves it away. The same hash then serves both the
  // search and the new entry.
  const std::uint32_t hash = hash_for(key);
  const std::size_t i = locate(key, hash);
  if (i < items_.size()) {
    // Only the value changes, so the member keeps its place in the order and the index needs no
    // update.
    items_[i].second = std::move(value);
    return items_[i].second;
  }
  append(std::move(key), std::move(value), hash);
  return items_.back().second;
}

Json& JsonObject::operator[](std::string_view key) {
  const std::uint32_t hash = hash_for(key);
  const std::size_t i = locate(key, hash);
  if (i < items_.size()) return items_[i].second;
  // A missing key is added with a default Json, so a mere read through this operator can grow the
  // object and invalidate references to its members.
  append(std::string(key), Json(), hash);
  return items_.back().second;
}

bool JsonObject::erase(std::string_view key) {
  const std::size_t i = probe(key);
  if (i >= items_.size()) return false;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  // Every member after the erased one has moved down by one, so the stored positions are stale.
  // Each erase from an indexed object therefore costs time linear in its size.
  if (!index_.empty()) rebuild_index();
  return true;
}

void JsonObject::clear() noexcept {
  items_.clear();
  index_.clear();
}

void JsonObject::reserve(std::size_t n) {
  items_.reserve(n);
  if (n > kLinearLimit && slot_count(index_) < 2 * n) {
    if (index_.empty()) {
      // Not rebuild_index, which would drop the index while the object still holds few members.
      // After reserve(100) even an empty object has 256 slots, and append fills them directly.
      index_.assign(2 * slots_for(n), kEmpty);
      for (std::size_t i = 0; i < items_.size(); ++i) {
        place(index_, static_cast<std::uint32_t>(i + 1),
              static_cast<std::uint32_t>(json_internal::key_hash(items_[i].first)));
      }
    } else {
      resize_index(index_, slots_for(n));
    }
  }
}

// ---- Json: construction ----------------------------------------------------

Json::Json(unsigned long i) {
  // Whatever fits in 64 signed bits is held as an Int: 9223372036854775807 is one, and
  // 9223372036854775808 becomes a BigInt.
  if (i <= static_cast<unsigned long>(INT64_MAX)) {
    v_ = static_cast<std::int64_t>(i);
  } else {
    v_ = BigInt::from_decimal(std::to_string(i));
  }
}

Json::Json(unsigned long long i) {
  if (i <= static_cast<unsigned long long>(INT64_MAX)) {
    v_ = static_cast<std::int64_t>(i);
  } else {
    v_ = BigInt::from_decimal(std::to_string(i));
  }
}

// Keeps the rule that a BigInt value lies outside the int64 range, on which as_int and truthy
// rely.
Json::Json(BigInt b) {
  const std::string& d = b.decimal();
  // Values of up to 18 digits always fit; 19 digits may.
  const std::size_t digits = d.size() - (b.negative() ? 1 : 0);
  if (digits <= 19) {
    std::int64_t value = 0;
    const auto r = std::from_chars(d.data(), d.data() + d.size(), value);
    // At 19 digits "-9223372036854775808" still converts, while "9223372036854775808" reports an
    // error and stays a BigInt.
    if (r.ec == std::errc() && r.ptr == d.data() + d.size()) {
      v_ = value;
      return;
    }
  }
  v_ = std::move(b);
}

namespace {

inline bool is_container(const Json& j) noexcept {
  return j.kind() == Json::Kind::Array || j.kind() == Json::Kind::Object;
}

// Empty containers count as leaves, since copying or destroying one cannot recurse.
inline bool is_nonempty_container(const Json& j) noexcept { return is_container(j) && j.size() != 0; }

}  // namespace

// Nesting depth costs heap memory in the work list and not stack, so a very deep value can be
// copied.
Json::Json(const Json& other) {
  if (!is_nonempty_container(other)) {
    v_ = other.v_;
    return;
  }
  // Explicit work list: each entry is a container to copy into a slot that
  // already exists (vectors are sized up front, so the slots stay put).
  std::vector<std::pair<const Json*, Json*>> work;
  work.emplace_back(&other, this);
  while (!work.empty()) {
    // The pair is copied out before the pop, as the entries pushed below may reuse or reallocate
    // its storage.
    const auto [src, dst] = work.back();
    work.pop_back();
    if (src->kind() == Kind::Array) {
      const JsonArray& from = std::get<JsonArray>(src->v_);
      JsonArray& to = dst->v_.emplace<JsonArray>();
      // Without this, growth would move the elements and leave the slot addresses already queued
      // dangling.
      to.reserve(from.size());
      for (const Json& e : from) {
        if (is_nonempty_container(e)) {
          to.emplace_back();
          work.emplace_back(&e, &to.back());
        } else {
          // `e` is a scalar or an empty container here, so its copy constructor takes the short
          // path above.
          to.emplace_back(e);
        }
      }
    } else {
      const JsonObject& from = std::get<JsonObject>(src->v_);
      JsonObject& to = dst->v_.emplace<JsonObject>();
      to.items_.reserve(from.items_.size());
      // Members are copied in the same order, so the positions and hashes hold as they are and no
      // key is hashed again.
      to.index_ = from.index_;
      for (const auto& [key, e] : from.items_) {
        if (is_nonempty_container(e)) {
          to.items_.emplace_back(key, Json());
          work.emplace_back(&e, &to.items_.back().second);
        } else {
          to.items_.emplace_back(key, e);
        }
      }
    }
  }
}

Json& Json::operator=(const Json& other) {
  if (this != &other) {
    // The copy is complete before the old value goes, so a throw leaves this object unchanged and
    // `other` may be part of its own tree.
    Json copy(other);
    v_.swap(copy.v_);
  }
  return *this;
}

Json& Json::operator=(Json&& other) noexcept {
  if (this != &other) {
    // Take the value out first: `other` may live inside the tree that this
    // assignment destroys.
    Json taken(std::move(other));
    v_.swap(taken.v_);
  }
  return *this;
}

namespace {

// Subtrees down to this many levels are released by recursion (cheap, no
// moves); deeper ones go to the caller's explicit list.
constexpr int kReleaseDepth = 48;

// Destroys the children of `j` bottom-up, leaving only scalars behind, so
// that destroying `j` itself no longer recurses. Subtrees below
// kReleaseDepth are moved to `pending` instead.
void release_children(Json& j, int depth, std::vector<Json>& pending) {
  auto release = [&](Json& child) {
    if (!is_nonempty_container(child)) return;
    // A chain of 100 nested arrays goes in rounds: levels 0 to 48 by recursion, then level 49
    // waits in `pending` and starts again at depth 0.
    if (depth >= kReleaseDepth) {
      pending.push_back(std::move(child));
      return;
    }
    release_children(child, depth + 1, pending);
    // By now the containers inside `child` are empty, so the destructors that clear() runs return
    // at once.
    if (child.is_array()) {
      child.as_array().clear();
    } else {
      child.as_object().clear();
    }
  };
  if (j.is_array()) {
    for (Json& e : j.as_array()) release(e);
  } else {
    for (auto& member : j.as_object()) release(member.second);
  }
}

}  // namespace

// Replaces the recursion of the implicit destructor, whose stack use would grow with the nesting
// of the value.
Json::~Json() {
  if (!is_nonempty_container(*this)) return;
  std::vector<Json> pending;
  release_children(*this, 0, pending);
  while (!pending.empty()) {
    // Taken out and popped first, because release_children may push to `pending` and reallocate
    // it.
    Json j = std::move(pending.back());
    pending.pop_back();
    release_children(j, 0, pending);
  }
}

// ---- Json: access -----------------------------------------------------------

bool Json::is_number() const noexcept {
  switch (kind()) {
    case Kind::Int:
    case Kind::BigInt:
    case Kind::Number:
    case Kind::Double:
      return true;
    default:
      return false;
  }
}

namespace {

[[noreturn]] void wrong_kind(std::string_view wanted, Json::Kind got) {
  throw WrongType("expected " + std::string(wanted) + ", got " + std::string(Json::kind_name(got)));
}

}  // namespace

bool Json::as_bool() const {
  if (kind() != Kind::Bool) wrong_kind("boolean", kind());
  return std::get<bool>(v_);
}

std::int64_t Json::as_int() const {
  // A BigInt is an integer of the right kind whose value does not fit, hence OutOfRange and not
  // WrongType.
  if (kind() == Kind::BigInt) throw OutOfRange("integer out of the 64-bit range");
  if (kind() != Kind::Int) wrong_kind("integer", kind());
  return std::get<std::int64_t>(v_);
}

const BigInt& Json::as_bigint() const {
  if (kind() != Kind::BigInt) wrong_kind("big integer", kind());
  return std::get<BigInt>(v_);
}

const JsonNumber& Json::as_json_number() const {
  if (kind() != Kind::Number) wrong_kind("number", kind());
  return std::get<JsonNumber>(v_);
}

// Strict about the kind: an Int is refused here, while to_double converts any numeric kind.
double Json::as_double() const {
  if (kind() != Kind::Double) wrong_kind("float", kind());
  return std::get<double>(v_);
}

double Json::to_double() const {
  switch (kind()) {
    case Kind::Int:
      // Beyond 2^53 in magnitude the nearest double may differ from the integer.
      return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::BigInt:
      return std::get<BigInt>(v_).to_double();
    case Kind::Number: {
      const std::string& t = std::get<JsonNumber>(v_).text;
      // parse_double trusts its input, so the grammar is checked before the stored text reaches
      // it.
      if (!json_internal::is_number_lexeme(t)) throw InvalidValue("invalid JSON numeric lexeme");
      return json_internal::parse_double(t);
    }
    case Kind::Double:
      return std::get<double>(v_);
    default:
      wrong_kind("number", kind());
  }
}

const std::string& Json::as_string() const {
  if (kind() != Kind::String) wrong_kind("string", kind());
  return std::get<std::string>(v_);
}

std::string& Json::as_string() {
  if (kind() != Kind::String) wrong_kind("string", kind());
  return std::get<std::string>(v_);
}

const JsonArray& Json::as_array() const {
  if (kind() != Kind::Array) wrong_kind("array", kind());
  return std::get<JsonArray>(v_);
}

JsonArray& Json::as_array() {
  if (kind() != Kind::Array) wrong_kind("array", kind());
  return std::get<JsonArray>(v_);
}

const JsonObject& Json::as_object() const {
  if (kind() != Kind::Object) wrong_kind("object", kind());
  return std::get<JsonObject>(v_);
}

JsonObject& Json::as_object() {
  if (kind() != Kind::Object) wrong_kind("object", kind());
  return std::get<JsonObject>(v_);
}

// These forwards throw WrongType on anything but an object; a missing key gives a null pointer
// from find and MissingKey from at.
const Json* Json::find(std::string_view key) const { return as_object().find(key); }
Json* Json::find(std::string_view key) { return as_object().find(key); }
const Json& Json::at(std::string_view key) const { return as_object().at(key); }
Json& Json::operator[](std::string_view key) { return as_object()[key]; }

const Json& Json::at(std::size_t index) const {
  const JsonArray& a = as_array();
  if (index >= a.size()) throw OutOfRange("array index out of range");
  return a[index];
}

// Counts elements or members only; a string reports 0, whatever its length.
std::size_t Json::size() const noexcept {
  if (kind() == Kind::Array) return std::get<JsonArray>(v_).size();
  if (kind() == Kind::Object) return std::get<JsonObject>(v_).size();
  return 0;
}

std::string_view Json::kind_name(Kind k) noexcept {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Int:
    case Kind::BigInt:
      return "integer";
    case Kind::Number:
      return "number";
    case Kind::Double:
      return "float";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "unknown";
}

// ---- equality ---------------------------------------------------------------

namespace {

// An integral double's exact decimal form compared with an integer's.
bool integer_equals_double(std::string_view decimal, double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // The largest finite double has 309 integer digits, so with a sign the buffer is ample.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
  std::string_view exact(buf, static_cast<std::size_t>(r.ptr - buf));
  if (exact == "-0") exact = "0";
  // Comparing exact digits avoids rounding the integer: the double 1e23 is really
  // 99999999999999991611392, so it does not equal the integer 10^23.
  return exact == decimal;
}

bool int_equals_double(std::int64_t i, double d) {
  // Every int64 is within [-2^63, 2^63); the comparison is exact there.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  if (d != std::trunc(d)) return false;
  // The range test makes this cast defined and has already turned away NaN. Converting `i` to
  // double instead would round, and 9007199254740993 would seem equal to 9007199254740992.0.
  return static_cast<std::int64_t>(d) == i;
}

std::string int_decimal(std::int64_t i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  return std::string(buf, r.ptr);
}

// Compares two trees with an explicit list of pairs still to check, so depth does not use the
// stack. It borrows pointers into both values, which must not change meanwhile. A mismatch returns
// early with pairs left over, so each instance serves one comparison.
class Comparer {
 public:
  explicit Comparer(bool ordered) : ordered_(ordered) {}

  bool equal(const Json& a, const Json& b) {
    if (!shallow(a, b)) return false;
    while (!work_.empty()) {
      // Copied before the pop, since shallow pushes onto the same list.
      const auto [x, y] = work_.back();
      work_.pop_back();
      if (!shallow(*x, *y)) return false;
    }
    return true;
  }

  bool equal_objects(const JsonObject& a, const JsonObject& b) {
    if (!push_members(a, b)) return false;
    while (!work_.empty()) {
      const auto [x, y] = work_.back();
      work_.pop_back();
      if (!shallow(*x, *y)) return false;
    }
    return true;
  }

 private:
  bool push_members(const JsonObject& a, const JsonObject& b) {
    // Keys are unique within an object, so with equal sizes it is enough to find each key of `a`
    // in `b`. In the ordered case the equal sizes also keep `it` from running past the end.
    if (a.size() != b.size()) return false;
    if (ordered_) {
      auto it = b.begin();
      for (const auto& [key, value] : a) {
        if (key != it->first) return false;
        work_.emplace_back(&value, &it->second);
        ++it;
      }
      return true;
    }
    for (const auto& [key, value] : a) {
      const Json* other = b.find(key);
      if (other == nullptr) return false;
      work_.emplace_back(&value, other);
    }
    return true;
  }

  // Compares the scalars, or the shapes of two containers, and queues the
  // children.
  bool shallow(const Json& a, const Json& b) {
    using K = Json::Kind;
    const K ka = a.kind();
    const K kb = b.kind();
    if (ka == kb) {
      switch (ka) {
        case K::Null:
          return true;
        case K::Bool:
          return a.as_bool() == b.as_bool();
        case K::Int:
          return a.as_int() == b.as_int();
        case K::BigInt:
          return a.as_bigint() == b.as_bigint();
        case K::Number:
          return a.as_json_number() == b.as_json_number();
        case K::Double:
          // Plain double equality: 0.0 equals -0.0, and a value that contains a NaN is not equal
          // even to itself.
          return a.as_double() == b.as_double();
        case K::String:
          return a.as_string() == b.as_string();
        case K::Array: {
          const JsonArray& x = a.as_array();
          const JsonArray& y = b.as_array();
          if (x.size() != y.size()) return false;
          for (std::size_t i = 0; i < x.size(); ++i) work_.emplace_back(&x[i], &y[i]);
          return true;
        }
        case K::Object:
          return push_members(a.as_object(), b.as_object());
      }
      return false;
    }
    // Integers and doubles compare by value; nothing else crosses kinds.
    auto numeric = [](K k) { return k == K::Int || k == K::BigInt || k == K::Double; };
    // So true does not equal 1, and a Number never equals an Int or a Double, even if its text
    // spells the same value.
    if (!numeric(ka) || !numeric(kb)) return false;
    if (ka == K::Double) return int_vs_double(b, a.as_double());
    if (kb == K::Double) return int_vs_double(a, b.as_double());
    // Int against BigInt: a BigInt never holds an int64 value, but compare
    // the digits anyway rather than rely on it.
    const std::string left = ka == K::Int ? int_decimal(a.as_int()) : a.as_bigint().decimal();
    const std::string right = kb == K::Int ? int_decimal(b.as_int()) : b.as_bigint().decimal();
    return left == right;
  }

  // The caller has made sure that `integer` is an Int or a BigInt.
  static bool int_vs_double(const Json& integer, double d) {
    if (integer.is_int64()) return int_equals_double(integer.as_int(), d);
    return integer_equals_double(integer.as_bigint().decimal(), d);
  }

  bool ordered_;
  std::vector<std::pair<const Json*, const Json*>> work_;
};

}  // namespace

// The order of object members is ignored at every depth, while that of array elements counts. 1
// equals 1.0.
bool operator==(const Json& a, const Json& b) { return Comparer(false).equal(a, b); }

// Also requires the same member order at every depth, but still takes 1 and 1.0 as equal.
bool Json::identical(const Json& other) const { return Comparer(true).equal(*this, other); }

bool operator==(const JsonObject& a, const JsonObject& b) { return Comparer(false).equal_objects(a, b); }

bool JsonObject::identical(const JsonObject& other) const { return Comparer(true).equal_objects(*this, other); }

// Each accessor is called only under its own kind, so none of them throws out of this noexcept
// function.
bool truthy(const Json& value) noexcept {
  switch (value.kind()) {
    case Json::Kind::Null:
      return false;
    case Json::Kind::Bool:
      return value.as_bool();
    case Json::Kind::Int:
      return value.as_int() != 0;
    case Json::Kind::Double:
      // Both zeros are false, and a NaN is true because it differs from 0.0.
      return value.as_double() != 0.0;
    case Json::Kind::BigInt:  // never zero: zero is an Int
    case Json::Kind::Number:
      // The text of a Number is not examined, so one that spells "0" also counts as true.
      return true;
    case Json::Kind::String:
      return !value.as_string().empty();
    case Json::Kind::Array:
      return !value.as_array().empty();
    case Json::Kind::Object:
      return !value.as_object().empty();
  }
  return true;
}

}  // namespace brindlecoast::core
