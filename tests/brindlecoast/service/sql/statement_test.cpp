/*
 * Runs SQL texts through compile and checks how named and question-mark markers are rewritten for
 * PostgreSQL and SQLite. One table gives the expected text per dialect, so both are held to the
 * same numbering. Texts that use both marker styles must throw.
 */
#include "brindlecoast/service/sql/statement.hpp"

#include <gtest/gtest.h>

#include "brindlecoast/core/errors.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::sql {
namespace {

TEST(CompileStatement, NumbersMarkersPerDialect) {
  struct Case {
    const char* sql;
    const char* postgres;
    const char* sqlite;
    std::vector<std::string> names;
  };
  // A repeated name reuses its first number: :a, :b, :a becomes $1, $2, $1, with names listed once
  // in order of first use.
  const Case cases[] = {
      {"SELECT 1", "SELECT 1", "SELECT 1", {}},
      {"WHERE a = :a AND b > :b OR a = :a", "WHERE a = $1 AND b > $2 OR a = $1", "WHERE a = ?1 AND b > ?2 OR a = ?1",
       {"a", "b"}},
      {"VALUES (?, ?, ?)", "VALUES ($1, $2, $3)", "VALUES (?1, ?2, ?3)", {}},
      // Casts, literals, quoted identifiers and comments hold no markers.
      {"SELECT x::text, ':no', \"a:b\", ':it''s :x' -- :c ?\n, :y /* :z ? */",
       "SELECT x::text, ':no', \"a:b\", ':it''s :x' -- :c ?\n, $1 /* :z ? */",
       "SELECT x::text, ':no', \"a:b\", ':it''s :x' -- :c ?\n, ?1 /* :z ? */",
       {"y"}},
      {"SET x = :tenant_2x", "SET x = $1", "SET x = ?1", {"tenant_2x"}},
      {"a :: b : c", "a :: b : c", "a :: b : c", {}},
  };
  for (const Case& c : cases) {
    CompiledStatement pg = compile(c.sql, Dialect::PostgreSQL);
    CompiledStatement lite = compile(c.sql, Dialect::SQLite);
    EXPECT_EQ(pg.text, c.postgres) << c.sql;
    EXPECT_EQ(lite.text, c.sqlite) << c.sql;
    EXPECT_EQ(pg.names, c.names) << c.sql;
  }
  EXPECT_EQ(compile("VALUES (?, ?)", Dialect::SQLite).parameters, 2u);
  EXPECT_TRUE(compile("VALUES (?, ?)", Dialect::SQLite).positional);
  // Three markers but two distinct names, so two values are to be bound.
  EXPECT_EQ(compile("VALUES (:a, :b, :a)", Dialect::SQLite).parameters, 2u);
}

TEST(CompileStatement, RefusesMixedMarkers) {
  // Both orders are tried, since either style may be the one seen first.
  for (const char* sql : {"SELECT :a, ?", "SELECT ?, :a"}) {
    EXPECT_EQ(test_support::failure_message([&] { compile(sql, Dialect::PostgreSQL); }),
              "named and positional SQL parameters cannot be mixed")
        << sql;
  }
}

}  // namespace
}  // namespace brindlecoast::service::sql
