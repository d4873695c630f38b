/*
 * Implements checked reading of SQL values, lookup in rows and the building of bind parameters.
 * Each accessor tries the variant alternatives it accepts and otherwise ends in one shared throw
 * that names both kinds. The kind is the variant's index cast to the enumeration, so the
 * alternatives and the enumerators must stay in the same order. Parameters become named or
 * positional with their first entry, and the setters refuse the other style from then on.
 */
#include "brindlecoast/service/sql/value.hpp"

#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::sql {

namespace {

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Int: return "integer";
    case Value::Kind::Double: return "double";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Text: return "text";
    case Value::Kind::Bytes: return "bytes";
  }
  return "value";
}

// Being noreturn, it lets the accessors end in this call without a return statement.
[[noreturn]] void wrong(std::string_view wanted, Value::Kind got) {
  throw core::WrongType("SQL value is " + std::string(kind_name(got)) + ", not " + std::string(wanted));
}

}  // namespace

std::int64_t Value::as_int() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  wrong("integer", kind());
}

double Value::as_double() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  wrong("double", kind());
}

bool Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  if (auto* i = std::get_if<std::int64_t>(&v_)) {
    // Any other integer, such as 2, falls through to the throw instead of counting as true.
    if (*i == 0 || *i == 1) return *i == 1;
  }
  wrong("boolean", kind());
}

// The reference points into this value, so it must not outlive the value or be used after an
// assignment to it.
const std::string& Value::as_text() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong("text", kind());
}

const std::string& Value::as_bytes() const {
  if (auto* b = std::get_if<sql::Bytes>(&v_)) return b->data;
  wrong("bytes", kind());
}

std::optional<std::int64_t> Value::opt_int() const {
  // Null has to be caught first, because as_int() throws for it.
  if (is_null()) return std::nullopt;
  return as_int();
}

std::optional<double> Value::opt_double() const {
  if (is_null()) return std::nullopt;
  return as_double();
}

std::optional<bool> Value::opt_bool() const {
  if (is_null()) return std::nullopt;
  return as_bool();
}

std::optional<std::string> Value::opt_text() const {
  if (is_null()) return std::nullopt;
  return as_text();
}

std::string Value::repr() const {
  switch (kind()) {
    case Kind::Null: return "NULL";
    case Kind::Int: return std::to_string(std::get<std::int64_t>(v_));
    case Kind::Double: {
      double d = std::get<double>(v_);
      // Only NaN differs from itself. The next two tests compare with the largest finite double,
      // which only an infinity exceeds, so format_double() gets finite numbers only.
      if (d != d) return "NaN";
      if (d > 1.7976931348623157e308) return "Infinity";
      if (d < -1.7976931348623157e308) return "-Infinity";
      return core::format_double(d);
    }
    case Kind::Bool: return std::get<bool>(v_) ? "true" : "false";
    case Kind::Text: {
      std::string out = "'";
      for (char c : std::get<std::string>(v_)) {
        // An inner quote is doubled as in SQL, so it's becomes 'it''s'.
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
      }
      return out + "'";
    }
    case Kind::Bytes: return "x'" + core::hex_lower(std::get<sql::Bytes>(v_).data) + "'";
  }
  return "?";
}

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {}

const Value& Row::at(std::size_t index) const {
  if (index >= values_.size()) throw core::OutOfRange("row has no column " + std::to_string(index));
  return values_[index];
}

// Scans in column order, so the first of several equal names wins. The second bound keeps the
// index inside the values when there are fewer of them than names. The pointer refers into this
// row.
const Value* Row::find(std::string_view name) const noexcept {
  const auto& names = *names_;
  for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i) {
    if (names[i] == name) return &values_[i];
  }
  return nullptr;
}

const Value& Row::operator[](std::string_view name) const {
  if (const Value* v = find(name)) return *v;
  throw core::MissingKey(std::string(name));
}

const Value& Result::scalar() const {
  // A first row without columns is treated like no row, so at(0) below cannot go out of range.
  if (rows.empty() || rows.front().size() == 0) throw core::MissingKey("no row");
  return rows.front().at(0);
}

Params::Params(std::initializer_list<std::pair<std::string_view, Value>> named) {
  // Going through set() means a repeated name keeps its last value: id given as 1 and then 2
  // leaves one entry holding 2.
  for (const auto& [name, value] : named) set(name, value);
}

Params Params::positional(std::vector<Value> values) {
  Params p;
  // Set even for an empty list, so a later set() throws here too.
  p.positional_ = true;
  p.values_ = std::move(values);
  return p;
}

Params& Params::set(std::string_view name, Value value) {
  if (positional_) throw core::InvalidValue("named and positional SQL parameters cannot be mixed");
  for (auto& [n, v] : named_) {
    if (n == name) {
      // Replacing in place keeps the entry's position and the names unique, which find() relies on
      // to return the current value.
      v = std::move(value);
      return *this;
    }
  }
  named_.emplace_back(std::string(name), std::move(value));
  return *this;
}

Params& Params::add(Value value) {
  // Tests the names rather than the flag, because a fresh object is not yet marked positional and
  // may still take either style.
  if (!named_.empty()) throw core::InvalidValue("named and positional SQL parameters cannot be mixed");
  positional_ = true;
  values_.push_back(std::move(value));
  return *this;
}

// The pointer refers into the list, so a later set() that adds a name may invalidate it.
// Positional parameters have no names and give nullptr.
const Value* Params::find(std::string_view name) const noexcept {
  for (const auto& [n, v] : named_) {
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace brindlecoast::service::sql
