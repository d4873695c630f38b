#pragma once
// Statement texts with bind markers, rewritten for one database.
//
// Statements are written once for both databases with ":name" (named) or "?"
// (positional) markers. compile() finds the markers outside string literals,
// quoted identifiers and comments (a PostgreSQL cast "::" is not a marker) and
// numbers them: "$1", "$2" for PostgreSQL, "?1", "?2" for SQLite. A name used
// twice gets one number.

#include <string>
#include <string_view>
#include <vector>

namespace brindlecoast::service::sql {

enum class Dialect { SQLite, PostgreSQL };

struct CompiledStatement {
  std::string text;
  // Named markers: the name behind each number, in number order. Empty for
  // positional markers.
  std::vector<std::string> names;
  std::size_t parameters = 0;
  bool positional = false;
};

// Throws InvalidValue when a statement mixes named and positional markers.
CompiledStatement compile(std::string_view sql, Dialect dialect);

}  // namespace brindlecoast::service::sql
