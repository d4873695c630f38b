// The SQL layer against real databases: the same statements on an in-memory
// SQLite database, an SQLite file and PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/sql/drivers.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/sql/sqlite_settings.hpp"
#include "support/database/test_database.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::sql {
namespace {

using test_support::Backend;
using test_support::TestDatabase;

class SqlLayer : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db_, GetParam());
    EngineOptions options;
    if (db_->backend() != Backend::Postgres) {
      options.on_connect = sqlite_setup;
      options.on_begin = sqlite_begin;
    }
    engine_.emplace(db_->url(), options);
  }

  void TearDown() override { engine_.reset(); }

  void make_table(Connection& c) {
    c.execute(
        "CREATE TABLE items (id VARCHAR(36) NOT NULL PRIMARY KEY, n BIGINT, d " +
        std::string(c.dialect() == Dialect::PostgreSQL ? "DOUBLE PRECISION" : "REAL") + ", b BOOLEAN, t TEXT, x " +
        std::string(c.dialect() == Dialect::PostgreSQL ? "BYTEA" : "BLOB") + ")");
  }

  std::optional<TestDatabase> db_;
  std::optional<Engine> engine_;
};

TEST_P(SqlLayer, ValuesTravelExactly) {
  Checkout c = engine_->connect();
  make_table(*c);
  const double seventeen = 0.1 + 0.2;  // 0.30000000000000004: 17 significant digits
  const std::vector<std::pair<std::string, std::vector<Value>>> rows = {
      {"a", {std::numeric_limits<long long>::max(), seventeen, true, "plain", Bytes{std::string("\0\xff\x01", 3)}}},
      {"b", {std::numeric_limits<long long>::min(), std::nextafter(seventeen, 1.0), false, "d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x98\x80", Bytes{}}},
      {"c", {0, 1e300, true, "", Bytes{std::string(1000, '\0')}}},
      {"d", {-1, 5e-324, false, "'quoted' \"and\" \\ ;", Bytes{"x"}}},
      {"e", {Value(), Value(), Value(), Value(), Value()}},
      {"f", {7, 1742563200.123456, true, std::string(10000, 'z'), Bytes{"\x80"}}},
  };
  for (const auto& [id, values] : rows) {
    c->execute("INSERT INTO items (id, n, d, b, t, x) VALUES (:id, :n, :d, :b, :t, :x)",
               {{"id", id}, {"n", values[0]}, {"d", values[1]}, {"b", values[2]}, {"t", values[3]}, {"x", values[4]}});
  }
  Result result = c->execute("SELECT id, n, d, b, t, x FROM items ORDER BY id");
  ASSERT_EQ(result.rows.size(), rows.size());
  EXPECT_EQ(result.columns, (std::vector<std::string>{"id", "n", "d", "b", "t", "x"}));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = result.rows[i];
    const auto& want = rows[i].second;
    EXPECT_EQ(row["id"].as_text(), rows[i].first);
    EXPECT_EQ(row["n"].opt_int(), want[0].opt_int()) << rows[i].first;
    EXPECT_EQ(row["d"].opt_double(), want[1].opt_double()) << rows[i].first;  // bit for bit
    EXPECT_EQ(row["b"].opt_bool(), want[2].opt_bool()) << rows[i].first;
    EXPECT_EQ(row["t"].opt_text(), want[3].opt_text()) << rows[i].first;
    if (want[4].is_null()) {
      EXPECT_TRUE(row["x"].is_null());
    } else {
      EXPECT_EQ(row["x"].as_bytes(), want[4].as_bytes()) << rows[i].first;
    }
  }
}

// PostgreSQL's texts cannot hold a NUL, and libpq would cut the parameter
// short at it, so that "a\0b" reached the rows of "a"; it is refused there
// before anything is sent, while SQLite keeps the whole text.
TEST_P(SqlLayer, ATextHoldingANulIsKeptWholeOrRefused) {
  Checkout c = engine_->connect();
  make_table(*c);
  c->execute("INSERT INTO items (id, t) VALUES ('a', 'first')");
  const std::string held("a\0b", 3);
  if (c->dialect() == Dialect::PostgreSQL) {
    EXPECT_THROW(c->execute("UPDATE items SET t = 'changed' WHERE id = :id", {{"id", held}}),
                 brindlecoast::core::InvalidValue);
    EXPECT_THROW(c->execute("INSERT INTO items (id, t) VALUES ('b', :t)", {{"t", held}}),
                 brindlecoast::core::InvalidValue);
    // The pooled connection is still good, and nothing changed.
    EXPECT_EQ(c->execute("SELECT t FROM items WHERE id = 'a'").rows.at(0)["t"].as_text(), "first");
    EXPECT_TRUE(c->execute("SELECT t FROM items WHERE id = 'b'").rows.empty());
  } else {
    EXPECT_EQ(c->execute("UPDATE items SET t = 'changed' WHERE id = :id", {{"id", held}}).affected, 0);
    c->execute("INSERT INTO items (id, t) VALUES ('b', :t)", {{"t", held}});
    EXPECT_EQ(c->execute("SELECT t FROM items WHERE id = 'b'").rows.at(0)["t"].as_text(), held);
  }
}

// A statement with parameters runs again and again, alone and after deferred
// statements; on PostgreSQL its later runs read results in the binary format
// where every column allows it. Every run reads the same values.
TEST_P(SqlLayer, RepeatedStatementsReadTheSameValues) {
  Checkout c = engine_->connect();
  make_table(*c);
  const std::vector<std::vector<Value>> rows = {
      {"a", std::numeric_limits<long long>::max(), 0.1 + 0.2, true, "d\xc3\xa9j\xc3\xa0", Bytes{std::string("\0\xff", 2)}},
      {"b", std::numeric_limits<long long>::min(), -5e-324, false, "", Bytes{std::string(100000, '\x80')}},
      {"c", Value(), Value(), Value(), Value(), Value()},
  };
  for (const auto& row : rows) {
    c->execute("INSERT INTO items (id, n, d, b, t, x) VALUES (?, ?, ?, ?, ?, ?)", Params::positional(row));
  }
  const auto check = [&](const Result& result) {
    ASSERT_EQ(result.rows.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = result.rows[i];
      const std::vector<Value>& want = rows[i];
      EXPECT_EQ(row.at(0), want[0]);
      EXPECT_EQ(row.at(1).opt_int(), want[1].opt_int()) << i;
      EXPECT_EQ(row.at(2).opt_double(), want[2].opt_double()) << i;  // bit for bit
      EXPECT_EQ(row.at(3).opt_bool(), want[3].opt_bool()) << i;    // SQLite keeps 0 and 1
      EXPECT_EQ(row.at(4), want[4]) << i;
      EXPECT_EQ(row.at(5), want[5]) << i;
    }
  };
  const std::string all = "SELECT id, n, d, b, t, x FROM items WHERE id <> :none ORDER BY id";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    check(c->execute(all, {{"none", "-"}}));
    c->defer("UPDATE items SET n = n WHERE id = :id", {{"id", "a"}});
    check(c->execute(all, {{"none", "-"}}));
    // Small integers, a count and a sum (NUMERIC on PostgreSQL: the whole
    // result stays text) beside bytes.
    const Result mixed = c->execute(
        "SELECT CAST(COUNT(*) AS INTEGER), CAST(1 AS SMALLINT), SUM(n) - SUM(n), x FROM items WHERE id = :id GROUP BY x",
        {{"id", "a"}});
    EXPECT_EQ(mixed.rows.at(0).values(), (std::vector<Value>{1, 1, 0, Bytes{std::string("\0\xff", 2)}}));
    const Result counts = c->execute(
        "SELECT CAST(COUNT(*) AS INTEGER), CAST(-2 AS SMALLINT), CAST(-70000 AS INTEGER) FROM items WHERE id <> :id",
        {{"id", "-"}});
    EXPECT_EQ(counts.rows.at(0).values(), (std::vector<Value>{3, -2, -70000}));
  }
}

TEST_P(SqlLayer, BindsByNameOrPosition) {
  Checkout c = engine_->connect();
  make_table(*c);
  c->execute("INSERT INTO items (id, n) VALUES (?, ?)", Params::positional({"p", 3}));
  c->execute("INSERT INTO items (id, n) VALUES (:id, :n + :n)", {{"id", "q"}, {"n", 4}});
  EXPECT_EQ(c->execute("SELECT n FROM items WHERE id = ?", Params::positional({"p"})).scalar().as_int(), 3);
  EXPECT_EQ(c->execute("SELECT n FROM items WHERE id = :id", {{"id", "q"}}).scalar().as_int(), 8);
  EXPECT_EQ(test_support::failure_message([&] { c->execute("SELECT n FROM items WHERE id = :id"); }),
            "missing SQL parameter :id");
  EXPECT_EQ(test_support::failure_message(
                [&] { c->execute("SELECT n FROM items WHERE id = ? AND n = ?", Params::positional({"p"})); }),
            "missing SQL parameter 2");
  // Extra parameters are ignored; a statement runs with the types each call
  // brings (a text where an integer went before).
  EXPECT_EQ(c->execute("SELECT COUNT(*) FROM items WHERE id = :id", {{"id", "p"}, {"unused", 1}}).scalar().as_int(), 1);
  EXPECT_EQ(c->execute("SELECT COUNT(*) FROM items WHERE n = :n", {{"n", Value()}}).scalar().as_int(), 0);
}

TEST_P(SqlLayer, AffectedRowsAndErrorKinds) {
  Checkout c = engine_->connect();
  make_table(*c);
  EXPECT_EQ(c->execute("INSERT INTO items (id, n) VALUES ('a', 1), ('b', 2), ('c', 3)").affected, 3);
  EXPECT_EQ(c->execute("UPDATE items SET n = n + 1 WHERE n >= :n", {{"n", 2}}).affected, 2);
  EXPECT_EQ(c->execute("DELETE FROM items WHERE id = 'zz'").affected, 0);
  EXPECT_EQ(c->execute("SELECT * FROM items").affected, 0);

  try {
    c->execute("INSERT INTO items (id) VALUES ('a')");
    ADD_FAILURE() << "duplicate key accepted";
  } catch (const IntegrityError& e) {
    if (c->dialect() == Dialect::PostgreSQL) {
      EXPECT_EQ(e.sqlstate(), "23505");
    } else {
      EXPECT_EQ(e.result_code() & 0xff, 19);  // SQLITE_CONSTRAINT, extended
    }
  }
  // Seen as a core::Error, each kind names itself.
  try {
    c->execute("INSERT INTO items (id) VALUES ('a')");
    ADD_FAILURE() << "duplicate key accepted";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.code(), "integrity_error");
  }
  try {
    c->execute("SELECT * FROM missing_table");
    ADD_FAILURE() << "missing table accepted";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.code(), "database_error");
  }
  try {
    c->execute("INSERT INTO items (n) VALUES (1)");
    ADD_FAILURE() << "null key accepted";
  } catch (const IntegrityError&) {
  }
  for (const char* broken : {"SELEC 1", "SELECT nope FROM items", "SELECT * FROM missing_table"}) {
    try {
      c->execute(broken);
      ADD_FAILURE() << broken;
    } catch (const IntegrityError&) {
      ADD_FAILURE() << broken << " reported as an integrity error";
    } catch (const DatabaseError&) {
    }
  }
}

TEST_P(SqlLayer, ADatabaseThatCannotWriteSaysSoAndNamesItsFile) {
  Checkout c = engine_->connect();
  make_table(*c);
  struct Way {
    const char* what;
    const char* stop;
    const char* resume;
    int code;              // SQLite's primary result code
    const char* sqlstate;  // PostgreSQL's
  };
  const std::vector<Way> ways =
      c->dialect() == Dialect::PostgreSQL
          ? std::vector<Way>{{"a read-only session", "SET default_transaction_read_only = on",
                              "SET default_transaction_read_only = off", 0, "25006"}}
          : std::vector<Way>{{"a full disk", "PRAGMA max_page_count = 1", "PRAGMA max_page_count = 1073741823", 13, ""},
                             {"a read-only file", "PRAGMA query_only = 1", "PRAGMA query_only = 0", 8, ""}};
  const std::string file = db_->backend() == Backend::SqliteFile ? parse_url(db_->url()).target : "";
  const std::string bulk(200000, 'x');
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    c->execute(way.stop);
    try {
      c->execute("INSERT INTO items (id, t) VALUES (:id, :t)", {{"id", std::to_string(++n)}, {"t", bulk}});
      ADD_FAILURE() << "written";
    } catch (const NotWritable& e) {
      EXPECT_EQ(e.code(), "not_writable");
      EXPECT_EQ(e.result_code() & 0xff, way.code);
      EXPECT_EQ(e.sqlstate(), way.sqlstate);
      if (c->dialect() == Dialect::SQLite && !file.empty()) {
        EXPECT_EQ(std::filesystem::path(e.file()), std::filesystem::canonical(file));
      } else {
        EXPECT_EQ(e.file(), "");
      }
    }
    // Nothing is left broken: once it can, the same write succeeds.
    c->execute(way.resume);
    EXPECT_EQ(c->execute("INSERT INTO items (id, t) VALUES (:id, :t)", {{"id", std::to_string(n)}, {"t", bulk}}).affected,
              1);
  }
  // Other failures stay what they were.
  try {
    c->execute("SELECT * FROM missing_table");
    ADD_FAILURE() << "missing table accepted";
  } catch (const NotWritable&) {
    ADD_FAILURE() << "a missing table reported as a database that cannot write";
  } catch (const DatabaseError&) {
  }
}

TEST_P(SqlLayer, TransactionsAndSavepoints) {
  Checkout c = engine_->connect();
  make_table(*c);
  {
    Transaction tx(*c);
    c->execute("INSERT INTO items (id) VALUES ('kept')");
    {
      Savepoint inner(*c);
      c->execute("INSERT INTO items (id) VALUES ('undone')");
      // Leaving without release() rolls back to the savepoint.
    }
    {
      Savepoint inner(*c);
      c->execute("INSERT INTO items (id) VALUES ('released')");
      inner.release();
    }
    // A failed statement inside a savepoint does not doom the transaction.
    {
      Savepoint inner(*c);
      EXPECT_THROW(c->execute("INSERT INTO items (id) VALUES ('kept')"), IntegrityError);
    }
    tx.commit();
  }
  {
    Transaction tx(*c);
    c->execute("INSERT INTO items (id) VALUES ('rolled back')");
  }
  EXPECT_FALSE(c->in_transaction());
  Result ids = c->execute("SELECT id FROM items ORDER BY id");
  ASSERT_EQ(ids.rows.size(), 2u);
  EXPECT_EQ(ids.rows[0]["id"].as_text(), "kept");
  EXPECT_EQ(ids.rows[1]["id"].as_text(), "released");
}

// Savepoints are named by depth, so a connection reuses a few statement
// texts; a nested one is still distinct from the one around it, and undoing
// the outer one undoes both.
TEST_P(SqlLayer, NestedSavepointsReuseTheirNamesByDepth) {
  Checkout c = engine_->connect();
  make_table(*c);
  Transaction tx(*c);
  const std::string outer = c->savepoint();
  c->execute("INSERT INTO items (id) VALUES ('outer')");
  const std::string inner = c->savepoint();
  EXPECT_NE(inner, outer);
  c->execute("INSERT INTO items (id) VALUES ('inner')");
  c->release_savepoint(inner);
  EXPECT_EQ(c->savepoint(), inner);  // the same depth again
  c->execute("INSERT INTO items (id) VALUES ('second inner')");
  c->rollback_to_savepoint(outer);
  EXPECT_EQ(c->execute("SELECT COUNT(*) FROM items").scalar().as_int(), 0);
  EXPECT_EQ(c->savepoint(), outer);
  c->execute("INSERT INTO items (id) VALUES ('kept')");
  c->release_savepoint(outer);
  tx.commit();
  EXPECT_EQ(c->execute("SELECT id FROM items").scalar().as_text(), "kept");
}

TEST_P(SqlLayer, DeferredStatementsRunWithTheNextAndFailWithIt) {
  Checkout c = engine_->connect();
  make_table(*c);
  {
    Transaction tx(*c);
    c->defer("INSERT INTO items (id, n) VALUES (:id, :n)", {{"id", "a"}, {"n", 1}});
    EXPECT_EQ(c->execute("SELECT n FROM items").scalar().as_int(), 1);
    c->defer("INSERT INTO items (id) VALUES ('b')");
    tx.commit();  // carries the second insert
  }
  EXPECT_EQ(c->execute("SELECT COUNT(*) FROM items").scalar().as_int(), 2);
  {
    Transaction tx(*c);
    c->defer("INSERT INTO items (id) VALUES ('c')");
    // Rolled back: never applied.
  }
  EXPECT_EQ(c->execute("SELECT COUNT(*) FROM items").scalar().as_int(), 2);
  // A failing deferred write fails the statement it travels with; on SQLite
  // it fails at once.
  c->begin();
  try {
    c->defer("INSERT INTO items (id) VALUES ('a')");
    c->execute("SELECT 1");
    ADD_FAILURE() << "duplicate key accepted";
  } catch (const IntegrityError&) {
  }
  c->rollback();
  EXPECT_EQ(c->execute("SELECT COUNT(*) FROM items").scalar().as_int(), 2);
}

TEST_P(SqlLayer, DeferredResultsArriveWithTheNextStatement) {
  Checkout c = engine_->connect();
  make_table(*c);
  Result inserted;
  Result counted;
  {
    Transaction tx(*c);
    c->defer("INSERT INTO items (id, n) VALUES (:id, :n)", {{"id", "a"}, {"n", 1}}, &inserted);
    c->defer("SELECT COUNT(*) FROM items WHERE n = :n", {{"n", 1}}, &counted);
    tx.commit();
  }
  EXPECT_EQ(inserted.affected, 1);
  EXPECT_EQ(counted.scalar().as_int(), 1);
  // A statement first prepared in a batch that fails before it is prepared
  // again when it next runs.
  const char* fresh = "SELECT n FROM items WHERE id = :id AND n > :least";
  Result skipped;
  c->begin();
  EXPECT_THROW(
      {
        c->defer("INSERT INTO items (id, n) VALUES (:id, :n)", {{"id", "a"}, {"n", 2}});
        c->defer(fresh, {{"id", "a"}, {"least", 0}}, &skipped);
        c->commit();
      },
      IntegrityError);
  if (c->in_transaction()) c->rollback();
  EXPECT_EQ(c->execute(fresh, {{"id", "a"}, {"least", 0}}).scalar().as_int(), 1);
}

TEST_P(SqlLayer, ConnectionsGivenBackInsideATransactionAreRolledBack) {
  {
    Checkout c = engine_->connect();
    make_table(*c);
  }
  {
    Checkout c = engine_->connect();
    c->begin();
    c->execute("INSERT INTO items (id) VALUES ('abandoned')");
  }
  Checkout c = engine_->connect();
  EXPECT_FALSE(c->in_transaction());
  EXPECT_EQ(c->execute("SELECT COUNT(*) FROM items").scalar().as_int(), 0);
}

TEST_P(SqlLayer, RegistryCreatesMissingTablesWithIndexes) {
  MetaData meta;
  meta.add(Table("parents",
                 {Column("id", Type::String, 100).primary_key(), Column("created", Type::Double).not_null().indexed(),
                  Column("flag", Type::Boolean).not_null(), Column("blob", Type::Bytes)}));
  meta.add(Table("children",
                 {Column("tenant", Type::String, 100).primary_key(), Column("id", Type::String, 36).primary_key(),
                  Column("actor", Type::String, 64).not_null(), Column("n", Type::BigInt).unique_value(),
                  Column("note", Type::Text)},
                 {Index{"children_tenant_note", {"tenant", "note"}}}, {{"tenant", "actor"}}));
  EXPECT_THROW(meta.add(Table("parents", {Column("id", Type::Integer)})), core::InvalidValue);

  Checkout c = engine_->connect();
  EXPECT_EQ(meta.create_missing(*c), (std::vector<std::string>{"parents", "children"}));
  EXPECT_EQ(meta.create_missing(*c), std::vector<std::string>{});
  std::vector<std::string> tables = c->table_names();
  EXPECT_NE(std::find(tables.begin(), tables.end(), "parents"), tables.end());

  // The constraints hold: composite key, UNIQUE column, composite UNIQUE,
  // NOT NULL.
  c->execute("INSERT INTO children (tenant, id, actor, n) VALUES ('t', '1', 'a', 1)");
  EXPECT_THROW(c->execute("INSERT INTO children (tenant, id, actor, n) VALUES ('t', '1', 'b', 2)"), IntegrityError);
  EXPECT_THROW(c->execute("INSERT INTO children (tenant, id, actor, n) VALUES ('t', '2', 'a', 3)"), IntegrityError);
  EXPECT_THROW(c->execute("INSERT INTO children (tenant, id, actor, n) VALUES ('u', '2', 'c', 1)"), IntegrityError);
  c->execute("INSERT INTO children (tenant, id, actor, n) VALUES ('u', '1', 'a', 4)");
  EXPECT_THROW(c->execute("INSERT INTO parents (id, created) VALUES ('p', 1.0)"), IntegrityError);

  std::string index_query = c->dialect() == Dialect::PostgreSQL
                                ? "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND "
                                  "indexname IN ('ix_parents_created', 'children_tenant_note')"
                                : "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                  "name IN ('ix_parents_created', 'children_tenant_note')";
  EXPECT_EQ(c->execute(index_query).rows.size(), 2u);
}

// A table kept without a rowid: made so on SQLite, as any other on
// PostgreSQL; a table an older code made with a rowid is made again with its
// rows and indexes, once.
TEST_P(SqlLayer, TablesWithoutARowidAreMadeAndRemadeWithTheirRows) {
  EXPECT_THROW(Table("loose", {Column("n", Type::BigInt)}).without_rowid(), core::InvalidValue);
  const std::vector<Column> columns = {Column("tenant", Type::String, 100).primary_key(),
                                       Column("start", Type::BigInt).primary_key(),
                                       Column("n", Type::BigInt).not_null().indexed(), Column("note", Type::Text)};
  const Table with_rowid("buckets", columns);
  const Table declared = with_rowid.without_rowid();
  EXPECT_TRUE(with_rowid.has_rowid());
  EXPECT_FALSE(declared.has_rowid());

  Checkout c = engine_->connect();
  const bool sqlite = c->dialect() == Dialect::SQLite;
  EXPECT_EQ(declared.create_statement(c->dialect()).ends_with(" WITHOUT ROWID"), sqlite);
  auto rowless = [&] {
    return c->execute("SELECT wr FROM pragma_table_list WHERE name = 'buckets'").rows.at(0).at(0).as_int() == 1;
  };
  // Missing: nothing to do.
  remake_without_rowid(*c, declared);
  const std::vector<std::string> tables = c->table_names();
  EXPECT_EQ(std::find(tables.begin(), tables.end(), "buckets"), tables.end());

  c->execute(with_rowid.create_statement(c->dialect()));
  for (const std::string& statement : with_rowid.index_statements()) c->execute(statement);
  for (int i = 0; i < 300; ++i) {
    c->execute("INSERT INTO buckets (tenant, start, n, note) VALUES (:tenant, :start, :n, :note)",
               {{"tenant", i % 3 ? "acme" : "bolt"},
                {"start", std::int64_t{1} << 40 | i},
                {"n", i * 7},
                {"note", i % 5 ? Value(std::string(static_cast<std::size_t>(i), 'x')) : Value()}});
  }
  const std::string everything = "SELECT tenant, start, n, note FROM buckets ORDER BY tenant, start";
  const Result before = c->execute(everything);
  for (int pass = 0; pass < 2; ++pass) {
    c->begin();
    remake_without_rowid(*c, declared);
    c->commit();
    if (sqlite) {
      EXPECT_TRUE(rowless());
    }
    const Result after = c->execute(everything);
    ASSERT_EQ(after.rows.size(), before.rows.size());
    for (std::size_t i = 0; i < before.rows.size(); ++i) {
      for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(after.rows[i].at(k), before.rows[i].at(k)) << i << " " << k;
    }
  }
  // The key and the index hold as declared, and nothing is left over.
  EXPECT_THROW(c->execute("INSERT INTO buckets (tenant, start, n) VALUES ('acme', :start, 1)",
                          {{"start", std::int64_t{1} << 40 | 1}}),
               IntegrityError);
  if (sqlite) {
    EXPECT_EQ(c->execute("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ix_buckets_n'").rows.at(0).at(0).as_int(),
              1);
    EXPECT_EQ(c->execute("SELECT COUNT(*) FROM sqlite_temp_master").rows.at(0).at(0).as_int(), 0);
  }
}

TEST_P(SqlLayer, ConcurrentCheckoutsWaitForTheBoundedPool) {
  if (engine_->memory()) {
    // One connection that every holder shares: nothing to wait for.
    Checkout a = engine_->connect();
    Checkout b = engine_->connect();
    EXPECT_EQ(a.get(), b.get());
    return;
  }
  EngineOptions options;
  options.pool_size = 1;
  options.max_overflow = 0;
  options.pool_timeout = std::chrono::milliseconds(200);
  Engine small(db_->url(), options);
  Connection* first = nullptr;
  {
    Checkout held = small.connect();
    first = held.get();
    auto started = std::chrono::steady_clock::now();
    try {
      small.connect();
      ADD_FAILURE() << "a second connection from a pool of one";
    } catch (const core::Error& e) {
      EXPECT_NE(dynamic_cast<const PoolTimeout*>(&e), nullptr);
      EXPECT_EQ(e.code(), "pool_timeout");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  }
  {
    Checkout again = small.connect();
    EXPECT_EQ(again.get(), first);  // reused
  }
  // A connection released by another thread ends the wait.
  Checkout held = small.connect();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Checkout gone = std::move(held);
  });
  options.pool_timeout = std::chrono::milliseconds(5000);
  EXPECT_NO_THROW(small.connect());
  releaser.join();
}

TEST(SqlPool, DeadPostgresConnectionsAreReplacedOnCheckout) {
  if (!test_support::postgres_url()) {
    if (test_support::postgres_required()) FAIL() << "PELMORA_TEST_POSTGRES_URL is not set";
    GTEST_SKIP() << "PELMORA_TEST_POSTGRES_URL is not set";
  }
  TestDatabase db(Backend::Postgres);
  Engine engine(db.url());
  std::int64_t pid = 0;
  {
    Checkout c = engine.connect();
    pid = c->execute("SELECT pg_backend_pid()").scalar().as_int();
  }
  auto admin = db.connect();
  admin->execute("SELECT pg_terminate_backend(CAST(:pid AS INTEGER))", {{"pid", pid}});
  // Wait until the server has closed it.
  for (int i = 0; i < 100; ++i) {
    if (admin->execute("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = :pid", {{"pid", pid}}).scalar().as_int() ==
        0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Checkout c = engine.connect();
  EXPECT_NE(c->execute("SELECT pg_backend_pid()").scalar().as_int(), pid);
  EXPECT_EQ(engine.open_connections(), 1u);
}

TEST(SqlPool, ConcurrentThreadsShareTheMemoryDatabase) {
  Engine engine("sqlite:///:memory:");
  {
    Checkout c = engine.connect();
    c->execute("CREATE TABLE t (n INTEGER)");
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&engine, i] {
      Checkout c = engine.connect();
      c->execute("INSERT INTO t (n) VALUES (:n)", {{"n", i}});
    });
  }
  for (auto& t : threads) t.join();
  Checkout c = engine.connect();
  EXPECT_EQ(c->execute("SELECT COUNT(*) FROM t").scalar().as_int(), 8);
}

// close_idle() keeps the connections given back last and closes the
// others; one checked out meanwhile comes back to the pool as usual, and
// the closed ones are opened again when wanted.
TEST(SqlPool, ClosingIdleConnectionsKeepsTheLastGivenBack) {
  TestDatabase db(Backend::SqliteFile);
  Engine engine(db.url());
  Checkout held = engine.connect();
  Connection* last = nullptr;
  {
    Checkout a = engine.connect();
    Checkout b = engine.connect();
    Checkout c = engine.connect();
    last = c.get();
    a = Checkout();
    b = Checkout();
  }
  ASSERT_EQ(engine.open_connections(), 4u);
  engine.close_idle(1);
  EXPECT_EQ(engine.open_connections(), 2u);
  {
    Checkout kept = engine.connect();
    EXPECT_EQ(kept.get(), last);
  }
  engine.close_idle(5);
  EXPECT_EQ(engine.open_connections(), 2u);
  held = Checkout();
  EXPECT_EQ(engine.open_connections(), 2u);
  engine.close_idle(0);
  EXPECT_EQ(engine.open_connections(), 0u);
  {
    Checkout again = engine.connect();
    EXPECT_EQ(again->execute("SELECT 1").scalar().as_int(), 1);
  }
  EXPECT_EQ(engine.open_connections(), 1u);
}

TEST(SqlUrl, ParsesBothDialects) {
  EXPECT_TRUE(parse_url("sqlite:///:memory:").memory);
  EXPECT_TRUE(parse_url("sqlite://").memory);
  EXPECT_EQ(parse_url("sqlite:///local.sqlite").target, "local.sqlite");
  EXPECT_EQ(parse_url("sqlite:////var/lib/p/local.sqlite").target, "/var/lib/p/local.sqlite");
  EXPECT_EQ(parse_url("sqlite+pysqlite:////x.db").target, "/x.db");
  EXPECT_THROW(parse_url("sqlite:///x.db?mode=ro"), core::InvalidValue);
  DatabaseUrl pg = parse_url("postgresql+psycopg://u:p@h:5/db");
  EXPECT_EQ(pg.dialect, Dialect::PostgreSQL);
  EXPECT_EQ(pg.target, "postgresql://u:p@h:5/db");
  EXPECT_EQ(parse_url("host=h dbname=d").target, "host=h dbname=d");
}

TEST(SqliteSettings, WalIsRetriedWhileLocked) {
  struct Case {
    int failures;
    const char* message;
    bool succeeds;
    int waits;
  };
  const Case cases[] = {
      {0, "", true, 0},
      {99, "database is locked", true, 99},
      {100, "database is locked", false, 99},
      {1, "disk I/O error", false, 0},
  };
  for (const Case& c : cases) {
    int calls = 0;
    int waits = 0;
    auto attempt = [&] {
      if (++calls <= c.failures) throw DatabaseError(c.message);
    };
    auto sleep = [&](std::chrono::milliseconds wait) {
      EXPECT_EQ(wait.count(), 50);
      ++waits;
    };
    if (c.succeeds) {
      EXPECT_NO_THROW(retry_while_locked(attempt, 100, std::chrono::milliseconds(50), sleep));
    } else {
      EXPECT_THROW(retry_while_locked(attempt, 100, std::chrono::milliseconds(50), sleep), DatabaseError);
    }
    EXPECT_EQ(waits, c.waits) << c.failures;
  }
}

TEST(SqliteSettings, ConnectionsRunInWalWithImmediateTransactions) {
  test_support::ScratchDir dir("pelmora-sql-");
  std::string url = "sqlite:///" + (dir.path() / "db.sqlite").string();
  EngineOptions options;
  options.on_connect = sqlite_setup;
  options.on_begin = sqlite_begin;
  options.sqlite_busy_timeout = std::chrono::milliseconds(100);
  Engine engine(url, options);
  Checkout a = engine.connect();
  EXPECT_EQ(a->execute("PRAGMA journal_mode").scalar().as_text(), "wal");
  EXPECT_EQ(a->execute("PRAGMA foreign_keys").scalar().as_int(), 1);
  a->execute("CREATE TABLE t (n INTEGER)");
  Transaction held(*a);
  // A second writer is refused at BEGIN, not at its first write.
  auto b = open_sqlite((dir.path() / "db.sqlite").string(), std::chrono::milliseconds(100));
  EXPECT_THROW(sqlite_begin(*b), DatabaseError);
  held.rollback();
  EXPECT_NO_THROW(sqlite_begin(*b));
  b->execute("ROLLBACK");
}

// An SQLite file whose engine checkpoints on its own thread, behind a gate
// that holds this process's writers back, as the store's transactions do.
struct CheckpointedFile {
  CheckpointedFile() : engine("sqlite:///" + file.string(), options()) {
    engine.connect()->execute("CREATE TABLE t (n INTEGER, x BLOB)");
  }

  EngineOptions options() {
    EngineOptions out;
    out.on_connect = sqlite_setup;
    out.on_begin = sqlite_begin;
    out.checkpoint_gate = [this](const std::function<void()>& pass) {
      std::lock_guard lock(writers);
      pass();
    };
    return out;
  }

  // `threads` writers, one at a time, of `commits` rows of a page of 4 KB
  // or more each.
  void write(int threads, int commits) {
    std::vector<std::thread> running;
    for (int w = 0; w < threads; ++w) {
      running.emplace_back([&, w] {
        for (int i = 0; i < commits; ++i) {
          std::lock_guard lock(writers);
          Checkout c = engine.connect();
          Transaction tx(*c);
          c->execute("INSERT INTO t (n, x) VALUES (:n, zeroblob(4000))", {{"n", w * commits + i}});
          tx.commit();
        }
      });
    }
    for (std::thread& thread : running) thread.join();
  }

  test_support::ScratchDir dir{"pelmora-sql-"};
  const std::filesystem::path file = dir.path() / "db.sqlite";
  std::mutex writers;
  Engine engine;
};

// Commits that fill the log hand its checkpoint to the engine's thread,
// whose last pass, between two writers, lets the next writer rewind the
// log: without it writers that never pause would leave every frame in the
// log, and with SQLite's own checkpoint each commit past the threshold
// would copy the log itself.
TEST(SqliteCheckpoints, ConcurrentWritersLeaveTheLogToTheEnginesThread) {
  CheckpointedFile db;
  Engine& engine = db.engine;
  const std::filesystem::path& file = db.file;
  ASSERT_NE(engine.checkpointer(), nullptr);
  constexpr int kThreads = 4;
  constexpr int kCommits = 5000;  // at least 80 MB of frames
  db.write(kThreads, kCommits);
  EXPECT_GT(engine.checkpointer()->runs(), 0);
  // Each time a writer rewinds the log SQLite counts one more checkpoint in
  // the log's header (big-endian, at byte 12).
  const std::filesystem::path wal = file.string() + "-wal";
  std::uint32_t rewinds = 0;
  {
    std::ifstream in(wal, std::ios::binary);
    unsigned char header[16] = {};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(header), sizeof header));
    for (int i = 12; i < 16; ++i) rewinds = rewinds << 8 | header[i];
  }
  EXPECT_GT(rewinds, 1u) << rewinds;
  // Rewound after each complete checkpoint, the log never held more than
  // the threshold and what the writers added during one checkpoint: less
  // than the frames written, however slow a checkpoint is on this machine.
  // Each commit writes at least two frames (the new leaf and the page above
  // it), each a page and its 24-byte header.
  const auto log = std::filesystem::file_size(wal);
  EXPECT_LT(log, std::uintmax_t{kThreads} * kCommits * 2 * (4096 + 24)) << log;
  EXPECT_EQ(engine.connect()->execute("SELECT COUNT(*) FROM t").scalar().as_int(), kThreads * kCommits);
}

// dispose() closes the checkpoint thread's connection while writers go on
// filling the log: never under a checkpoint that is using it, and the next
// checkpoint opens it again.
TEST(SqliteCheckpoints, ConcurrentDisposeLeavesCheckpointsAndRowsWhole) {
  CheckpointedFile db;
  Engine& engine = db.engine;
  ASSERT_NE(engine.checkpointer(), nullptr);
  // Open beside the engine's, so that closing those is never closing the
  // last connection, which would checkpoint and remove the log itself.
  const std::unique_ptr<Connection> beside = open_sqlite(db.file.string(), std::chrono::milliseconds(100));
  beside->execute("SELECT COUNT(*) FROM t");
  constexpr int kThreads = 2;
  constexpr int kCommits = 3000;
  std::atomic<bool> writing{true};
  std::thread disposer([&] {
    while (writing.load()) {
      engine.dispose();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  db.write(kThreads, kCommits);
  writing.store(false);
  disposer.join();
  EXPECT_GT(engine.checkpointer()->runs(), 1);
  EXPECT_EQ(engine.connect()->execute("SELECT COUNT(*) FROM t").scalar().as_int(), kThreads * kCommits);
}

INSTANTIATE_TEST_SUITE_P(Backends, SqlLayer, ::testing::ValuesIn(test_support::all_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::sql
