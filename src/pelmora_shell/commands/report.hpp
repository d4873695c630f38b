#pragma once
// The pieces of `pelmora report` that read this machine's files, apart so
// that each can be checked on its own input.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora_shell::commands::support {

// Characters of proxy.log scanned for errors: the newest ones.
inline constexpr std::size_t LOG_CHARACTERS = 400000;
// How long a query waits for a database that an optimizer holds locked.
inline constexpr int DATABASE_BUSY_MS = 5000;
// Longest transform name counted, in code points; longer ones are cut.
inline constexpr std::size_t TRANSFORM_NAME = 40;

// "<system> <release> <machine>" from uname(2), with the C library's version
// where it has one; never the machine's network name.
std::string os_description();

// The database lines of the report for the SQLite file `database` at
// wall-clock time `now`: the status groups and the transforms of the last
// 7 days, or in place of what is missing "local database unreadable: " and
// SQLite's message.
std::vector<std::string> database_lines(const std::filesystem::path& database, double now);

// The text the error scan reads: proxy.log's bytes as UTF-8 with every
// undecodable sequence one U+FFFD, "\r\n" and "\r" read as "\n", its last
// LOG_CHARACTERS code points. Only the file's tail is read, enough bytes for
// that many code points. IoFailure when it cannot be read.
std::string kept_log_text(const std::filesystem::path& log);

// The error names at the starts of the lines of `text` (its start and after
// each "\n"): an ASCII letter or "_", then letters, digits, "_" and "." (any
// script's), up to the last "Error", "Exception", "Disconnect" or "Timeout"
// of that run. The message after the name is never looked at. Linear in the
// text; views into it, in order.
std::vector<std::string_view> error_names(std::string_view text);

// "recent errors: " and the 10 most frequent names of `text`, or "none".
std::string errors_line(std::string_view text);

// The `limit` most frequent of `counts` (in first-counted order) as "name n"
// joined by ", ", equal counts in that order; "none" when empty.
std::string most_frequent(std::vector<std::pair<std::string, std::int64_t>> counts, std::size_t limit);

// Python's format(value, ","): an integer grouped by thousands; a double in
// its shortest form with its integer digits grouped.
std::string grouped_double(double value);

}  // namespace pelmora_shell::commands::support
