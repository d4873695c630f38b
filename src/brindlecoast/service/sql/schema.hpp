#pragma once
// Table declarations and the registry that creates them.
//
// A Table lists its columns (type, width, NOT NULL, primary key, a plain index
// on the column, UNIQUE on the column), its named indexes over several
// columns and its multi-column unique constraints. A MetaData registry holds
// tables in the order they were added and creates, in either dialect, the
// tables a database lacks, each with its indexes. Nothing here declares
// foreign keys or column defaults.
//
// Column types in SQL: String(n) is VARCHAR(n) (SQLite ignores the width),
// Text TEXT, Integer INTEGER, BigInt BIGINT, Double DOUBLE PRECISION on
// PostgreSQL and REAL on SQLite (both 8-byte), Boolean BOOLEAN (0/1 on
// SQLite), Bytes BYTEA on PostgreSQL and BLOB on SQLite. A primary-key column
// is always NOT NULL.

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/sql/connection.hpp"

namespace brindlecoast::service::sql {

// Decimal: an exact number of any size (NUMERIC), for sums that may leave
// 64 bits before they are read.
enum class Type { String, Text, Integer, BigInt, Double, Boolean, Bytes, Decimal };

struct Column {
  Column(std::string column_name, Type column_type, int column_length = 0)
      : name(std::move(column_name)), type(column_type), length(column_length) {}

  // Chained flags: Column("id", Type::String, 100).primary_key()
  Column primary_key() const {
    Column c = *this;
    c.key = true;
    c.nullable = false;
    return c;
  }
  Column not_null() const {
    Column c = *this;
    c.nullable = false;
    return c;
  }
  Column indexed() const {
    Column c = *this;
    c.index = true;
    return c;
  }
  Column unique_value() const {
    Column c = *this;
    c.unique = true;
    return c;
  }
  // An integer key the database assigns on insert: an identity column on
  // PostgreSQL; on SQLite an INTEGER primary key of its own is the rowid,
  // which is assigned already.
  Column identity() const {
    Column c = primary_key();
    c.generated = true;
    return c;
  }

  std::string name;
  Type type;
  int length = 0;
  bool key = false;
  bool nullable = true;
  bool index = false;
  bool unique = false;
  bool generated = false;
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

class Table {
 public:
  Table(std::string name, std::vector<Column> columns, std::vector<Index> indexes = {},
        std::vector<std::vector<std::string>> unique_constraints = {});

  const std::string& name() const noexcept { return name_; }
  const std::vector<Column>& columns() const noexcept { return columns_; }
  const Column* column(std::string_view name) const noexcept;
  // The plain indexes of indexed columns ("ix_<table>_<column>"), then the
  // named ones, in declaration order.
  std::vector<Index> indexes() const;
  const std::vector<std::vector<std::string>>& unique_constraints() const noexcept { return unique_; }

  // The same table kept, on SQLite, in the order of its primary key and
  // without a rowid: a read of a range of keys finds each row's columns in
  // the key's own tree, where a table with a rowid takes a second lookup
  // per row, and a write changes one tree instead of two. PostgreSQL has no
  // such storage and makes the table as any other. InvalidValue when the
  // table has no primary key.
  Table without_rowid() const;
  bool has_rowid() const noexcept { return rowid_; }

  std::string create_statement(Dialect dialect) const;
  // "CREATE INDEX IF NOT EXISTS ..." for each index.
  std::vector<std::string> index_statements() const;

 private:
  std::string name_;
  std::vector<Column> columns_;
  std::vector<Index> named_indexes_;
  std::vector<std::vector<std::string>> unique_;
  bool rowid_ = true;
};

class MetaData {
 public:
  MetaData() = default;
  MetaData(const MetaData&) = delete;
  MetaData& operator=(const MetaData&) = delete;

  // Adds a table and returns the registry's copy, whose address stays valid
  // as long as the registry. InvalidValue when a table of that name exists.
  const Table& add(Table table);

  const std::deque<Table>& tables() const noexcept { return tables_; }
  const Table* find(std::string_view name) const noexcept;
  const Table& table(std::string_view name) const;  // MissingKey when absent

  // Creates, on `connection`, every table of the registry that its default
  // schema lacks, each with its indexes, in registry order; tables that
  // exist are left as they are. Returns the names of the tables created.
  std::vector<std::string> create_missing(Connection& connection) const;

 private:
  std::deque<Table> tables_;
};

// On SQLite, makes `table` again as declared when the database holds it
// with a rowid and the declaration keeps it without one (a table an older
// code made), keeping every row of the declared columns; its indexes are
// made again, and triggers on the table itself would go with it. Inside the
// caller's transaction, which must keep other writers out. Nothing when the
// table is as declared already or missing, or on PostgreSQL.
void remake_without_rowid(Connection& connection, const Table& table);

// The identifier written between double quotes, a quote inside doubled.
std::string quote_identifier(std::string_view name);

}  // namespace brindlecoast::service::sql
