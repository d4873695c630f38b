/*
 * Rewrites a statement in one left-to-right pass, copying the text to the result and replacing
 * each bind marker with a numbered one. Quoted runs and comments are copied whole, so a colon or
 * question mark inside them never reaches the marker branches. Named markers collect in a list
 * whose order gives the numbers, while positional ones count straight up. The order of the
 * branches matters, since the cast has to be tested before a name.
 */
#include "brindlecoast/service/sql/statement.hpp"

#include <algorithm>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::sql {

namespace {

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// Copies a quoted run that starts at `i` (the opening quote) and ends with the
// same quote; a doubled quote inside is part of the run.
std::size_t copy_quoted(std::string_view sql, std::size_t i, std::string& out) {
  char quote = sql[i];
  std::size_t j = i + 1;
  // With no closing quote the run extends to the end of the text, and the caller's loop then
  // stops.
  while (j < sql.size()) {
    if (sql[j] == quote) {
      if (j + 1 < sql.size() && sql[j + 1] == quote) {
        // Stepping over both quotes keeps 'it''s' one run; stopping at the first would expose the
        // rest to the marker search.
        j += 2;
        continue;
      }
      ++j;
      break;
    }
    ++j;
  }
  out.append(sql.substr(i, j - i));
  return j;
}

}  // namespace

CompiledStatement compile(std::string_view sql, Dialect dialect) {
  CompiledStatement result;
  result.text.reserve(sql.size() + 8);
  const char* marker = dialect == Dialect::PostgreSQL ? "$" : "?";
  bool named = false;
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      i = copy_quoted(sql, i, result.text);
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      std::size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size();
      result.text.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      std::size_t end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? sql.size() : end + 2;
      result.text.append(sql.substr(i, end - i));
      i = end;
    } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      // Both colons are consumed together; otherwise the second one in "x::int" would start a
      // marker named "int".
      result.text.append("::");
      i += 2;
    } else if (c == ':' && i + 1 < sql.size() && name_start(sql[i + 1])) {
      std::size_t end = i + 1;
      while (end < sql.size() && name_char(sql[end])) ++end;
      std::string name(sql.substr(i + 1, end - i - 1));
      if (result.positional) throw core::InvalidValue("named and positional SQL parameters cannot be mixed");
      named = true;
      auto found = std::find(result.names.begin(), result.names.end(), name);
      // A name not found yields the list's size plus one, the place it takes when appended next.
      // So ":a, :b, :a" gives numbers 1, 2, 1 and the names a, b.
      std::size_t number = static_cast<std::size_t>(found - result.names.begin()) + 1;
      if (found == result.names.end()) result.names.push_back(std::move(name));
      result.text.append(marker).append(std::to_string(number));
      i = end;
    } else if (c == '?') {
      if (named) throw core::InvalidValue("named and positional SQL parameters cannot be mixed");
      result.positional = true;
      result.text.append(marker).append(std::to_string(++result.parameters));
      ++i;
    } else {
      result.text.push_back(c);
      ++i;
    }
  }
  // Counted from the distinct names, so a repeated name needs one value; positional markers were
  // counted as they were met.
  if (named) result.parameters = result.names.size();
  return result;
}

}  // namespace brindlecoast::service::sql
