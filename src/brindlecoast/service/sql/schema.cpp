/*
 * Turns table declarations into quoted SQL text and runs it for the tables a database lacks. A
 * Table checks its indexes and unique constraints against its own columns when built, so the
 * statement builders can use those names without looking them up again. MetaData::create_missing
 * reads the existing table names once, then sends each absent table's CREATE TABLE followed by its
 * index statements through the connection.
 */
#include "brindlecoast/service/sql/schema.hpp"

#include <algorithm>
#include <set>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::sql {

namespace {

// Only Double and Bytes depend on the dialect, and only String uses the column's length. The
// return after the switch serves a value outside the enumerators.
std::string type_name(const Column& column, Dialect dialect) {
  switch (column.type) {
    case Type::String: return "VARCHAR(" + std::to_string(column.length) + ")";
    case Type::Text: return "TEXT";
    case Type::Integer: return "INTEGER";
    case Type::BigInt: return "BIGINT";
    case Type::Decimal: return "NUMERIC";
    case Type::Double: return dialect == Dialect::PostgreSQL ? "DOUBLE PRECISION" : "REAL";
    case Type::Boolean: return "BOOLEAN";
    case Type::Bytes: return dialect == Dialect::PostgreSQL ? "BYTEA" : "BLOB";
  }
  return "TEXT";
}

std::string column_list(const std::vector<std::string>& columns) {
  std::string out;
  for (const std::string& column : columns) {
    // Testing the output is enough to place commas, because a quoted name adds at least its two
    // quotes, even when the name is empty.
    if (!out.empty()) out += ", ";
    out += quote_identifier(column);
  }
  return out;
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote in the name is written twice so it doesn't end the identifier: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

Table::Table(std::string name, std::vector<Column> columns, std::vector<Index> indexes,
             std::vector<std::vector<std::string>> unique_constraints)
    : name_(std::move(name)),
      columns_(std::move(columns)),
      named_indexes_(std::move(indexes)),
      unique_(std::move(unique_constraints)) {
  // Looks in the members, since the constructor's parameters have already been moved from.
  auto known = [this](const std::string& column) { return this->column(column) != nullptr; };
  for (const Index& index : named_indexes_) {
    // The empty case needs its own test because all_of is true for an empty range.
    if (index.columns.empty() || !std::all_of(index.columns.begin(), index.columns.end(), known)) {
      throw core::InvalidValue("index " + index.name + " names an unknown column of " + name_);
    }
  }
  for (const auto& constraint : unique_) {
    if (constraint.empty() || !std::all_of(constraint.begin(), constraint.end(), known)) {
      throw core::InvalidValue("unique constraint names an unknown column of " + name_);
    }
  }
}

// The pointer refers into this table's own columns, so it must not outlive the table.
const Column* Table::column(std::string_view name) const noexcept {
  for (const Column& column : columns_) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

std::vector<Index> Table::indexes() const {
  std::vector<Index> out;
  for (const Column& column : columns_) {
    // An indexed column "state" of table "jobs" gives a non-unique index named ix_jobs_state.
    if (column.index) out.push_back(Index{"ix_" + name_ + "_" + column.name, {column.name}, false});
  }
  out.insert(out.end(), named_indexes_.begin(), named_indexes_.end());
  return out;
}

std::string Table::create_statement(Dialect dialect) const {
  std::string sql = "CREATE TABLE " + quote_identifier(name_) + " (";
  std::vector<std::string> keys;
  bool first = true;
  for (const Column& column : columns_) {
    if (!first) sql += ", ";
    first = false;
    sql += quote_identifier(column.name) + " " + type_name(column, dialect);
    if (!column.nullable || column.key) sql += " NOT NULL";
    if (column.unique) sql += " UNIQUE";
    if (column.key) keys.push_back(column.name);
  }
  // Key columns are gathered into one table-level clause, so a key over a and b becomes PRIMARY
  // KEY ("a", "b"), in column order.
  if (!keys.empty()) sql += ", PRIMARY KEY (" + column_list(keys) + ")";
  for (const auto& constraint : unique_) sql += ", UNIQUE (" + column_list(constraint) + ")";
  return sql + ")";
}

std::vector<std::string> Table::index_statements() const {
  std::vector<std::string> out;
  for (const Index& index : indexes()) {
    out.push_back(std::string(index.unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") + " IF NOT EXISTS " +
                  quote_identifier(index.name) + " ON " + quote_identifier(name_) + " (" +
                  column_list(index.columns) + ")");
  }
  return out;
}

const Table& MetaData::add(Table table) {
  if (find(table.name()) != nullptr) throw core::InvalidValue("table " + table.name() + " is declared twice");
  // A deque keeps references to its elements valid when it grows at the end, which the returned
  // reference relies on.
  tables_.push_back(std::move(table));
  return tables_.back();
}

const Table* MetaData::find(std::string_view name) const noexcept {
  for (const Table& table : tables_) {
    if (table.name() == name) return &table;
  }
  return nullptr;
}

const Table& MetaData::table(std::string_view name) const {
  if (const Table* table = find(name)) return *table;
  throw core::MissingKey(std::string(name));
}

std::vector<std::string> MetaData::create_missing(Connection& connection) const {
  std::vector<std::string> existing = connection.table_names();
  std::set<std::string> present(existing.begin(), existing.end());
  std::vector<std::string> created;
  for (const Table& table : tables_) {
    // Skipping a present table also skips its indexes, so an index newly declared on it is not
    // created here.
    if (present.count(table.name()) != 0) continue;
    connection.execute(table.create_statement(connection.dialect()));
    for (const std::string& statement : table.index_statements()) connection.execute(statement);
    created.push_back(table.name());
  }
  return created;
}

}  // namespace brindlecoast::service::sql
