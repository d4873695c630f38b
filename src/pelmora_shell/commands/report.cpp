// `pelmora report`: a short plain-text report for support, saved in the
// state folder and printed. It holds counts and names only, never a prompt,
// a file's content, a path from the user's work or a key, and it makes no
// network request and changes no setting.

#include "pelmora_shell/commands/report.hpp"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <ostream>
#include <unordered_map>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/clients.hpp"
#include "pelmora_shell/commands.hpp"
#include "pelmora_shell/connect.hpp"
#include "pelmora_shell/home.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "pelmora_shell/supervisor/local_database.hpp"

namespace pelmora_shell::commands {

namespace core = brindlecoast::core;
namespace text = brindlecoast::core::text;

const std::string_view SUPPORT_EMAIL = PELMORA_SUPPORT_EMAIL;

namespace support {
namespace {

// Seven days of 86400 seconds, in step with the words "last 7 days" that status_line() prints.
constexpr double kWeek = 604800;
constexpr std::size_t kTransformsShown = 12;
constexpr std::size_t kErrorsShown = 10;
// A code point takes at most four bytes and every undecodable byte becomes
// at most one, so the newest LOG_CHARACTERS code points lie in this many
// final bytes; the three more cover a sequence cut at the start of the read,
// which decodes differently only up to the next byte that starts a sequence.
constexpr std::size_t kLogTailBytes = 4 * LOG_CHARACTERS + 4;

// Names in the order first counted, with their counts.
class Tally {
 public:
  // `index_` maps a name to its position in `counts_`, and counts_.size() is the position a new
  // name is about to take. Adding b, a, b gives (b, 2), (a, 1).
  void add(std::string_view name) {
    const auto [it, added] = index_.try_emplace(std::string(name), counts_.size());
    if (added) counts_.emplace_back(it->first, 0);
    ++counts_[it->second].second;
  }
  // Must be the last call on a tally: it moves the counts out but leaves `index_` filled, so a
  // later add() of a known name would index into entries that are gone.
  std::vector<std::pair<std::string, std::int64_t>> take() { return std::move(counts_); }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, std::int64_t>> counts_;
};

// A column as Python's str() shows what sqlite3 hands back for it.
std::string column_text(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
      return "None";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(statement, column);
      if (std::isnan(value)) return "nan";
      if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
      return core::format_double(value);
    }
    default: {
      // SQLite gives a null pointer for a zero-length blob, hence the replacement below before a
      // string_view is made. The pointer is fetched before the size, since fetching it may convert
      // the value and change its length.
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
      const int size = sqlite3_column_bytes(statement, column);
      return text::decode_utf8_replace(std::string_view(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(size)));
    }
  }
}

// A token sum, 0 when the group has none.
std::string sum_text(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    // sum() yields NULL, not 0, when the group holds no non-null value. An integer sum is
    // formatted exactly; one that met a floating-point value arrives as a double and takes the
    // default branch.
    case SQLITE_NULL:
      return "0";
    case SQLITE_INTEGER:
      return core::pyrepr::grouped(sqlite3_column_int64(statement, column));
    default:
      return grouped_double(sqlite3_column_double(statement, column));
  }
}

// True for a row and false at the end. Any other result, such as a busy database, throws, so a
// loop over step() cannot mistake a failure for the end of the rows.
bool step(sqlite3* db, sqlite3_stmt* statement) {
  const int result = sqlite3_step(statement);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  supervisor::raise_database_error(db);
}

void bind_cutoff(sqlite3* db, sqlite3_stmt* statement, double cutoff) {
  if (sqlite3_bind_double(statement, 1, cutoff) != SQLITE_OK) supervisor::raise_database_error(db);
}

std::string status_line(sqlite3* db, double cutoff) {
  // The one placeholder is the cutoff, and a request started exactly at it is left out. Each group
  // becomes one item in select-list order: status 200 with 3 rows, sums 120 and 900 reads "200: 3
  // requests, 120 saved of 900 new input".
  const supervisor::Statement statement = supervisor::prepare(
      db,
      "select status, count(*), sum(local_saved_tokens), sum(input_tokens - cached_tokens) from requests where "
      "started > ? group by status");
  bind_cutoff(db, statement.get(), cutoff);
  std::string groups;
  while (step(db, statement.get())) {
    if (!groups.empty()) groups += ", ";
    groups += column_text(statement.get(), 0) + ": " + column_text(statement.get(), 1) + " requests, " +
              sum_text(statement.get(), 2) + " saved of " + sum_text(statement.get(), 3) + " new input";
  }
  return "last 7 days by status: " + (groups.empty() ? std::string("no requests") : groups);
}

// One row's transforms: a JSON array of names. Anything else (not text,
// not JSON, not an array) counts nothing, and neither does an element that
// is not a name.
void count_transforms(sqlite3_stmt* statement, Tally& tally) {
  const int type = sqlite3_column_type(statement, 0);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return;
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
  const int size = sqlite3_column_bytes(statement, 0);
  if (bytes == nullptr || size <= 0) return;
  const std::optional<std::string> value = text::decode_utf8({bytes, static_cast<std::size_t>(size)});
  if (!value) return;
  core::Json names;
  try {
    names = core::loads(*value);
  } catch (const core::Error&) {
    return;
  }
  if (!names.is_array()) return;
  for (const core::Json& name : names.as_array()) {
    // Names are cut before they are counted, so two that agree up to TRANSFORM_NAME share one
    // count.
    if (name.is_string()) tally.add(text::slice(name.as_string(), 0, TRANSFORM_NAME));
  }
}

std::string transforms_line(sqlite3* db, double cutoff) {
  // Rows are fetched one by one and counted here, not grouped in SQL, because each row holds a
  // whole array of names.
  const supervisor::Statement statement = supervisor::prepare(db, "select transforms from requests where started > ?");
  bind_cutoff(db, statement.get(), cutoff);
  Tally tally;
  while (step(db, statement.get())) count_transforms(statement.get(), tally);
  return "transforms: " + most_frequent(tally.take(), kTransformsShown);
}

bool exists(const std::filesystem::path& path) {
  struct stat info {};
  // Any failure of stat counts as absent, a missing permission on the way included. Links are
  // followed, and a folder counts as existing, so callers must still cope with a path that cannot
  // be read.
  return ::stat(path.c_str(), &info) == 0;
}

// Only an ASCII letter or underscore starts a name; error_names() accepts any word character after
// that.
bool name_start(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Length of the error suffix that begins exactly at `at`, or 0. None of the suffixes is a prefix
// of another, so their order does not matter. `at` must not exceed the line's size, or compare()
// throws.
std::size_t suffix_at(std::string_view line, std::size_t at) {
  static constexpr std::string_view kSuffixes[] = {"Error", "Exception", "Disconnect", "Timeout"};
  for (const std::string_view suffix : kSuffixes) {
    if (line.compare(at, suffix.size(), suffix) == 0) return suffix.size();
  }
  return 0;
}

std::string clock_text(const char* format, bool utc) {
  const std::time_t now = static_cast<std::time_t>(brindlecoast::core::system_clock().wall());
  std::tm parts{};
  if (utc) {
    ::gmtime_r(&now, &parts);
  } else {
    ::localtime_r(&now, &parts);
  }
  char buffer[64];
  // strftime returns 0 when the text does not fit, which would give an empty string. The two
  // formats in use need 20 and 15 characters for a four-digit year, well within the buffer.
  const std::size_t size = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, size);
}

// Takes the error number as an argument so that it is captured before building the message can
// change errno.
[[noreturn]] void cannot_save(const std::filesystem::path& path, int error) {
  throw connect::CommandRefusal("Could not save the report to " + path.string() + ": " + std::strerror(error));
}

void save(const std::filesystem::path& path, std::string_view content) {
  // The file name is only exact to the second, so a second report within it replaces the first:
  // O_TRUNC empties the existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) cannot_save(path, errno);
  core::Descriptor file(fd);
  std::size_t written = 0;
  // write() may accept fewer bytes than asked, so the loop continues from where it stopped and
  // repeats a call that a signal interrupted.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) cannot_save(path, errno);
    written += static_cast<std::size_t>(n);
  }
  // Closed by hand because close() can report a write error that the destructor has no way to pass
  // on. release() gives up ownership first, so the descriptor is not closed twice.
  if (::close(file.release()) != 0) cannot_save(path, errno);
}

}  // namespace

std::string os_description() {
  struct utsname names {};
  if (::uname(&names) != 0) throw core::IoFailure(std::string("uname: ") + std::strerror(errno));
  std::string out = std::string(names.sysname) + " " + names.release + " " + names.machine;
  if (const char* libc = ::gnu_get_libc_version(); libc != nullptr && *libc != '\0') {
    out += " (glibc " + std::string(libc) + ")";
  }
  return text::decode_utf8_replace(out);
}

std::vector<std::string> database_lines(const std::filesystem::path& database, double now) {
  std::vector<std::string> lines;
  // Lines pushed before a failure stay. If the second query fails, the status line is still
  // reported, followed by the "unreadable" line.
  try {
    const supervisor::ReadOnlyDatabase db =
        supervisor::open_read_only(database, std::chrono::milliseconds(DATABASE_BUSY_MS));
    const double cutoff = now - kWeek;
    lines.push_back(status_line(db.get(), cutoff));
    lines.push_back(transforms_line(db.get(), cutoff));
  } catch (const supervisor::DatabaseError& error) {
    lines.push_back("local database unreadable: " + text::decode_utf8_replace(error.what()));
  }
  return lines;
}

// Works in three steps: read the end of the file as bytes, decode it and turn every line ending
// into \n, then cut to the newest LOG_CHARACTERS code points. The cut comes last because neither
// bytes nor \r\n pairs match the characters counted.
std::string kept_log_text(const std::filesystem::path& log) {
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw core::IoFailure(std::string(std::strerror(errno)) + ": " + log.filename().string());
  const core::Descriptor file(fd);
  struct stat info {};
  // Checks the opened descriptor, not the path, so the file examined is the one read. A folder can
  // be opened read-only and is turned away here.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    throw core::IoFailure("not a readable file: " + log.filename().string());
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // For instance, with a limit of 100 characters the tail is 404 bytes: a file of 1000 bytes is
  // read from offset 596 into a buffer of 808, and one of 300 bytes from its start.
  const std::size_t start = size > kLogTailBytes ? size - kLogTailBytes : 0;
  // A writer may append meanwhile: what lies past the size seen here is
  // read too, up to one more tail's worth.
  std::string bytes(kLogTailBytes * 2, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw core::IoFailure(std::string(std::strerror(errno)) + ": " + log.filename().string());
    // End of file. It can come before the size seen above if the file was shortened meanwhile, so
    // the buffer is trimmed to what arrived.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  const std::string decoded = text::decode_utf8_replace(bytes);
  std::string lines;
  lines.reserve(decoded.size());
  // "a\r\nb\rc" becomes "a\nb\nc": a \r\n pair counts as one line ending and a lone \r as one too.
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] != '\r') {
      lines += decoded[i];
    } else {
      lines += '\n';
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    }
  }
  std::size_t keep_from = lines.size();
  // Walks backwards and counts only bytes that are not UTF-8 continuation bytes, so the cut falls
  // on the start of a character. With a limit of 1, "aé" steps over the final byte of é, counts
  // its first byte and keeps "é" whole.
  for (std::size_t kept = 0; keep_from > 0 && kept < LOG_CHARACTERS;) {
    --keep_from;
    if ((static_cast<unsigned char>(lines[keep_from]) & 0xC0) != 0x80) ++kept;
  }
  return lines.substr(keep_from);
}

// Finds at most one name per line, and only at the very start of the line. The results are views
// into `text`, which must outlive them.
std::vector<std::string_view> error_names(std::string_view text) {
  std::vector<std::string_view> names;
  std::size_t line = 0;
  while (line < text.size()) {
    std::size_t end = 0;
    std::size_t at = line;
    if (name_start(static_cast<unsigned char>(text[at]))) {
      // The first character is stepped over before suffixes are looked for, so a suffix needs
      // something in front of it: "ValueError: x" gives "ValueError", but a line starting with
      // plain "Error:" gives nothing.
      ++at;
      while (at < text.size()) {
        const std::size_t here = at;
        const char32_t cp = text::next(text, at);
        if (cp != U'.' && !core::pychars::is_word(cp)) {
          // Steps back to the character that ended the name. It may be the line feed itself, and
          // the search below would then miss it and skip the whole next line.
          at = here;
          break;
        }
        // Later matches overwrite earlier ones, so the name runs to its last suffix:
        // "my.TimeoutError: x" first ends after "Timeout" and then after "Error". What follows the
        // last suffix is dropped, so "FooErrorBar" gives "FooError".
        if (const std::size_t suffix = suffix_at(text, here); suffix != 0) end = here + suffix;
      }
      if (end != 0) names.push_back(text.substr(line, end - line));
    }
    const std::size_t feed = text.find('\n', at);
    if (feed == std::string_view::npos) break;
    line = feed + 1;
  }
  return names;
}

std::string errors_line(std::string_view text) {
  Tally tally;
  for (const std::string_view name : error_names(text)) tally.add(name);
  return "recent errors: " + most_frequent(tally.take(), kErrorsShown);
}

std::string most_frequent(std::vector<std::pair<std::string, std::int64_t>> counts, std::size_t limit) {
  if (counts.empty()) return "none";
  // The stable sort keeps names with equal counts in the order they were first counted, and the
  // limit applies after it. (a, 1), (b, 3), (c, 1) with limit 2 gives "b 3, a 1".
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (counts.size() > limit) counts.resize(limit);
  std::string out;
  for (const auto& [name, count] : counts) {
    if (!out.empty()) out += ", ";
    out += name + " " + std::to_string(count);
  }
  return out;
}

std::string grouped_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const std::string shortest = core::format_double(value);
  const std::size_t sign = shortest.front() == '-' ? 1 : 0;
  // Only the digits before the point or exponent are grouped; sign and tail are copied as they
  // are. -1234567.5 splits into "-", "1234567" and ".5" and becomes "-1,234,567.5". Without a
  // point or exponent the position is npos, and substr() takes everything to the end.
  const std::size_t digits_end = shortest.find_first_of(".e", sign);
  const std::string digits = shortest.substr(sign, digits_end - sign);
  std::string out = shortest.substr(0, sign);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  if (digits_end != std::string::npos) out += shortest.substr(digits_end);
  return out;
}

}  // namespace support

void report(std::ostream& out) {
  const std::filesystem::path home = home::pelmora_home();
  // A folder made here is private from the start, before the supervisor
  // puts its sessions folder into it.
  supervisor::make_private_dirs(home);
  supervisor::Options options;
  options.home = home;
  const std::shared_ptr<supervisor::Supervisor> sup = supervisor::Supervisor::create(options);
  const supervisor::Summary summary = sup->summary();

  std::vector<std::string> lines;
  lines.push_back("Pelmora support report, " + support::clock_text("%Y-%m-%d %H:%M UTC", true));
  lines.push_back("app: " + clients::describe());
  lines.push_back("os: " + support::os_description());
  lines.push_back("account: " + (summary.tenant && !summary.tenant->empty() ? *summary.tenant : "not signed in"));
  lines.push_back(std::string("code compression: ") + (summary.code ? "on" : "off"));
  lines.push_back("running sessions: " + std::to_string(sup->sessions().size()));
  lines.push_back("today: " + std::to_string(summary.requests) + " requests, " +
                  core::pyrepr::grouped(summary.saved_tokens) + " tokens saved");
  const std::filesystem::path database = home / "local.sqlite";
  // A database that does not exist adds no lines at all, whereas one that exists but cannot be
  // read adds a line saying so.
  if (support::exists(database)) {
    const double now =
        brindlecoast::core::system_clock().wall();
    for (std::string& line : support::database_lines(database, now)) lines.push_back(std::move(line));
  }
  lines.push_back(prefix_summary(home / "prefix.log"));
  const std::filesystem::path log = home / "proxy.log";
  if (support::exists(log)) {
    try {
      lines.push_back(support::errors_line(support::kept_log_text(log)));
    } catch (const core::IoFailure&) {
      // A log that cannot be read (a folder by that name, no permission)
      // counts like no log.
    }
  }

  std::string report_text;
  for (const std::string& line : lines) report_text += line + "\n";
  // Names read from the database may hold lone surrogates; the file and the
  // terminal get plain UTF-8.
  report_text = text::to_utf8(report_text);
  // The file name uses local time, while the report's first line gives UTC.
  const std::filesystem::path path = home / ("report-" + support::clock_text("%Y%m%d-%H%M%S", false) + ".txt");
  // Saved before anything is printed, so when saving fails the exception leaves `out` untouched
  // and the user sees only the refusal's message.
  support::save(path, report_text);
  out << report_text << '\n'
      << "Saved to " << path.string() << '\n'
      << "Attach it to an email to " << SUPPORT_EMAIL << ". It contains no prompts, code or keys.\n"
      << std::flush;
}

}  // namespace pelmora_shell::commands
