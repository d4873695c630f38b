#pragma once
// Values that go into and come out of SQL statements: bind parameters, rows
// and results.
//
// A Value is null, a 64-bit integer, a double, a boolean, a text or bytes.
// Reading is lenient where the two databases differ: SQLite keeps booleans as
// the integers 0 and 1, so as_bool() accepts those, and as_double() accepts an
// integer. Everything else must match its kind (core::WrongType otherwise).

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brindlecoast::service::sql {

// Binary data, bound as BLOB on SQLite and as binary BYTEA on PostgreSQL.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Int, Double, Bool, Text, Bytes };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(int i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) noexcept : v_(d) {}
  Value(bool b) noexcept : v_(b) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(sql::Bytes b) noexcept : v_(std::move(b)) {}
  template <typename T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}
  // No other pointer may turn into a boolean by accident.
  template <typename T>
  Value(T*) = delete;

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  std::int64_t as_int() const;     // Int, or Bool as 0/1
  double as_double() const;        // Double, or Int
  bool as_bool() const;            // Bool, or Int 0/1
  const std::string& as_text() const;
  const std::string& as_bytes() const;  // Bytes (a BLOB)

  // Nothing for null, else as above.
  std::optional<std::int64_t> opt_int() const;
  std::optional<double> opt_double() const;
  std::optional<bool> opt_bool() const;
  std::optional<std::string> opt_text() const;

  friend bool operator==(const Value&, const Value&) = default;

  // For messages and tests: NULL, 12, 1.5, true, 'text', x'00ff'.
  std::string repr() const;

 private:
  std::variant<std::monostate, std::int64_t, double, bool, std::string, sql::Bytes> v_;
};

// One result row: its values in column order, found by position or by name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values);

  std::size_t size() const noexcept { return values_.size(); }
  const std::vector<std::string>& names() const noexcept { return *names_; }
  const std::vector<Value>& values() const noexcept { return values_; }
  const Value& at(std::size_t index) const;  // OutOfRange past the end
  // The value of the first column of that name; MissingKey when none.
  const Value& operator[](std::string_view name) const;
  const Value* find(std::string_view name) const noexcept;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

struct Result {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  // Rows that an INSERT, UPDATE or DELETE changed; 0 for other statements.
  std::int64_t affected = 0;

  bool empty() const noexcept { return rows.empty(); }
  // The first row, or nothing.
  const Row* first() const noexcept { return rows.empty() ? nullptr : &rows.front(); }
  // The first column of the first row; core::MissingKey when there is no row.
  const Value& scalar() const;
};

// Bind parameters of one statement: named (":name" in the statement) or
// positional ("?"), never both.
//   c.execute("SELECT 1 FROM t WHERE id = :id", {{"id", id}});
//   c.execute("SELECT 1 FROM t WHERE id = ?", Params::positional({id}));
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<std::pair<std::string_view, Value>> named);
  static Params positional(std::vector<Value> values);

  // Adds or replaces one named parameter.
  Params& set(std::string_view name, Value value);
  // Appends one positional parameter.
  Params& add(Value value);

  bool is_positional() const noexcept { return positional_; }
  const std::vector<std::pair<std::string, Value>>& named() const noexcept { return named_; }
  const std::vector<Value>& values() const noexcept { return values_; }
  // The named parameter's value; nothing when it was not given.
  const Value* find(std::string_view name) const noexcept;

 private:
  bool positional_ = false;
  std::vector<std::pair<std::string, Value>> named_;
  std::vector<Value> values_;
};

}  // namespace brindlecoast::service::sql
