/*
 * Turns the usage-limit headers of an upstream reply into one JSON line and keeps a bounded file
 * of such lines. The free record() picks the process's trace and hands over to
 * LimitTrace::record(), which builds the row from reading() and tokens() before it takes any lock,
 * then calls append(). There the count of line breaks is brought up to date, the line is written,
 * and trim() rewrites the file once the count passes its margin. The cached identity, size and
 * count spare a full read per call; they hold only while known_ is true, and a failed append
 * clears it.
 */
#include "brindlecoast/standalone/limit_trace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/trace_line.hpp"

namespace brindlecoast::standalone::limit_trace {

using core::Json;

namespace {

// Folds ASCII letters only, independent of the locale, so other octets in a header name stay as
// they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first matching header wins when a name is repeated. The pointer leads into `headers`, so it
// must not outlive them.
const std::string* header(const Headers& headers, std::string_view suffix) {
  const std::string name = std::string(PREFIX) + std::string(suffix);
  for (const auto& [key, value] : headers) {
    if (lower(key) == name) return &value;
  }
  return nullptr;
}

// Header octets as text: each byte is the code point of the same value.
std::string latin1(std::string_view octets) {
  std::string out;
  for (const unsigned char c : octets) core::text::append(out, c);
  return out;
}

Json number_or_null(const std::string* value) {
  const std::optional<double> n = number(value ? std::optional<std::string_view>(*value) : std::nullopt);
  return n ? Json(*n) : Json(nullptr);
}

// Only an absent key counts as 0; a key that is present with null or a fraction throws.
std::int64_t integer_member(const core::JsonObject& usage, std::string_view key) {
  const Json* v = usage.find(key);
  if (!v) return 0;
  if (!v->is_int64()) throw core::WrongType("usage count is not an integer");
  return v->as_int();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads [from, end of file) of `fd`; false on a read error.
bool read_from(int fd, std::int64_t from, std::string& out) {
  out.clear();
  char buf[65536];
  // pread takes its own offset and leaves the descriptor's position alone. Reading goes on until a
  // read gives 0 bytes, so the size need not be known beforehand.
  for (off_t at = from;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

std::int64_t line_breaks(std::string_view bytes) {
  std::int64_t n = 0;
  for (const char c : bytes) n += c == '\n';
  return n;
}

double wall_clock() {
  return core::system_clock().wall();
}

}  // namespace

std::optional<double> number(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::optional<double> n = core::pychars::to_float(*value);
  // Python's float() also accepts "nan" and "inf", for which JSON has no number, so they count as
  // unreadable.
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

std::optional<Json> reading(const Headers& headers) {
  bool any = false;
  for (const auto& [key, value] : headers) {
    if (lower(key).rfind(PREFIX, 0) == 0) any = true;
  }
  if (!any) return std::nullopt;
  Json u5h = number_or_null(header(headers, "5h-utilization"));
  Json u7d = number_or_null(header(headers, "7d-utilization"));
  // One readable utilization is enough; the other then stays null in the row.
  if (u5h.is_null() && u7d.is_null()) return std::nullopt;
  const std::string* claim = header(headers, "representative-claim");
  core::JsonObject out;
  out.set("u5h", std::move(u5h));
  out.set("u7d", std::move(u7d));
  // The cut is made on the octets, before the conversion. As each octet becomes one code point, 32
  // octets give 32 characters and no character is split.
  out.set("claim", claim ? Json(latin1(std::string_view(*claim).substr(0, 32))) : Json(nullptr));
  out.set("reset", number_or_null(header(headers, "reset")));
  out.set("reset_5h", number_or_null(header(headers, "5h-reset")));
  out.set("reset_7d", number_or_null(header(headers, "7d-reset")));
  return Json(std::move(out));
}

Json tokens(const Json* usage) {
  core::JsonObject out;
  if (!usage || usage->is_null() || (usage->is_object() && usage->size() == 0)) {
    for (const char* key : {"input", "cache_read", "cache_write", "output"}) out.set(key, nullptr);
    return Json(std::move(out));
  }
  if (!usage->is_object()) throw core::WrongType("usage is not an object");
  const core::JsonObject& u = usage->as_object();
  const std::int64_t read = integer_member(u, "cached_input");
  const std::int64_t write = integer_member(u, "cache_write");
  // Both subtractions are checked, so extreme counts throw instead of overflowing. With input
  // 1000, cached_input 700 and cache_write 200, 100 remain uncached.
  std::optional<std::int64_t> left = core::arith::sub(integer_member(u, "input"), read);
  if (left) left = core::arith::sub(*left, write);
  if (!left) throw core::OutOfRange("usage counts out of range");
  const std::int64_t uncached = *left;
  // With input 100 and cached_input 150 the difference is -50, which is written as 0; cache_read
  // still shows 150.
  out.set("input", std::max<std::int64_t>(uncached, 0));
  out.set("cache_read", read);
  out.set("cache_write", write);
  out.set("output", integer_member(u, "output"));
  return Json(std::move(out));
}

LimitTrace::LimitTrace(std::string path, std::int64_t max_rows) : path_(std::move(path)), max_rows_(max_rows) {}

std::optional<Json> LimitTrace::record(const Headers& headers, const Json* usage, const std::optional<std::string>& model,
                                       std::optional<std::int64_t> status, std::optional<double> now) {
  std::optional<Json> read = reading(headers);
  if (!read) return std::nullopt;
  core::JsonObject row;
  // Rounded to milliseconds: 12.34567 becomes 12.346.
  row.set("t", std::round(now.value_or(wall_clock()) * 1000.0) / 1000.0);
  row.set("model", model ? Json(*model) : Json(nullptr));
  row.set("status", status ? Json(*status) : Json(nullptr));
  for (auto& [key, value] : read->as_object()) row.set(key, std::move(value));
  // This may throw on a malformed usage. It runs before the lock and before any file is opened, so
  // such a call leaves both the file and the cached count unchanged.
  Json counts = tokens(usage);
  for (auto& [key, value] : counts.as_object()) row.set(key, std::move(value));
  Json result(std::move(row));
  const std::string line = trace_line(result);
  std::lock_guard<std::mutex> guard(lock_);
  // After an error it is unknown how much reached the file, so the next append counts the whole
  // file again. The row is returned all the same.
  if (!append(line)) known_ = false;
  return result;
}

// Expects the caller to hold lock_, since it reads and changes the cached state. The file lock is
// taken after it and spans the trim as well, so no other process can append between the trim's
// read and its rename.
bool LimitTrace::append(const std::string& line) {
  // Other processes that trace to the same file take the same lock. It lives
  // beside the file rather than on it, because a trim replaces the file.
  const core::Descriptor lock(::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (lock.get() < 0) return false;
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  const core::Descriptor file(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (file.get() < 0) return false;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return false;

  // Bring the count up to date: lines another process appended since our
  // last write are counted from where we stopped; a replaced or shortened
  // file is counted whole.
  const bool same_file = known_ && st.st_dev == device_ && st.st_ino == inode_ && st.st_size >= size_;
  // With size_ 500 and a file that now has 620 bytes, only the 120 new bytes are read; for an
  // unknown file reading starts at 0.
  std::string bytes;
  if (!read_from(file.get(), same_file ? size_ : 0, bytes)) return false;
  if (!same_file) breaks_ = 0;
  breaks_ += line_breaks(bytes);
  // When nothing was added since the last operation, the earlier open_line_ still describes the
  // end of the file and is kept.
  if (!same_file || !bytes.empty()) open_line_ = !bytes.empty() && bytes.back() != '\n';
  // A torn last line (a writer that died mid-line) is closed first, so the
  // new line stays a line of its own.
  const std::string out = (open_line_ ? "\n" : "") + line + "\n";
  if (!write_all(file.get(), out)) return false;
  // Closing a torn line adds a break of its own, so two are counted then.
  breaks_ += open_line_ ? 2 : 1;
  open_line_ = false;
  // The size is taken again after the write, so that the next call starts reading right behind
  // this line.
  if (::fstat(file.get(), &st) != 0) return false;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  size_ = st.st_size;
  known_ = true;
  // The margin of a tenth keeps the rewrite rare: with 20000 rows the trim runs at 22001 lines and
  // leaves 20000. For max_rows 5 the tenth is 0, so the margin is 1 and the trim runs at 7 lines.
  if (breaks_ > max_rows_ + std::max<std::int64_t>(1, max_rows_ / 10)) return trim();
  return true;
}

// Must run under both locks of append(). It copies the newest lines to a temporary file and
// renames that over the path, so a reader finds either the old file or the complete new one.
bool LimitTrace::trim() {
  std::string bytes;
  {
    const core::Descriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0 || !read_from(file.get(), 0, bytes)) return false;
  }
  // The newest max_rows lines, each with its line break.
  std::size_t start = bytes.size();
  std::int64_t kept = 0;
  if (!bytes.empty() && bytes.back() != '\n') {
    ++kept;  // a last line without a break counts as a line
    start = bytes.rfind('\n');
    start = start == std::string::npos ? 0 : start + 1;
  }
  // Steps back one line per round. start - 1 is the break that ends the previous line, so the
  // search begins at start - 2. For "a\nb\nc\n" and max_rows 2, start goes from 6 to 4 to 2, which
  // keeps "b\nc\n".
  while (start > 0 && kept < max_rows_) {
    const std::size_t prev = start >= 2 ? bytes.rfind('\n', start - 2) : std::string::npos;
    start = prev == std::string::npos ? 0 : prev + 1;
    ++kept;
  }
  const std::string tmp = path_ + ".tmp";
  {
    const core::Descriptor out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0 || !write_all(out.get(), std::string_view(bytes).substr(start))) return false;
  }
  struct stat st {};
  // The temporary file is examined before the rename; a rename keeps device and inode, so the
  // values also hold for the file at its final path.
  if (::stat(tmp.c_str(), &st) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) return false;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  size_ = st.st_size;
  open_line_ = !bytes.empty() && bytes.back() != '\n';
  // breaks_ counts line breaks, not lines, so a kept last line without a break is taken off.
  breaks_ = kept - (open_line_ ? 1 : 0);
  return true;
}

std::shared_ptr<LimitTrace> trace() {
  static std::mutex current_lock;
  static std::shared_ptr<LimitTrace> current;
  const char* env = std::getenv("PELMORA_LIMIT_TRACE");
  const std::string value = env ? env : "";
  // The folded copy serves only the comparison with the off words; the path itself keeps its case.
  const std::string word = lower(value);
  if (word.empty() || word == "0" || word == "off" || word == "false" || word == "no") return nullptr;
  std::lock_guard<std::mutex> guard(current_lock);
  // A caller that still holds the replaced trace keeps it alive through its shared pointer. While
  // the variable is off, `current` stays, so switching back to the same path continues with its
  // count.
  if (!current || current->path() != value) current = std::make_shared<LimitTrace>(value);
  return current;
}

std::optional<Json> record(service::dialect::Provider provider, const Headers& headers, const Json* usage,
                           const std::optional<std::string>& model, std::optional<std::int64_t> status) noexcept {
  // Checked first, so replies of other providers cost neither an environment read nor a lock.
  if (provider != service::dialect::Provider::anthropic) return std::nullopt;
  try {
    const std::shared_ptr<LimitTrace> t = trace();
    if (!t) return std::nullopt;
    return t->record(headers, usage, model, status);
  } catch (...) {
    // The trace never affects the request it describes.
    return std::nullopt;
  }
}

}  // namespace brindlecoast::standalone::limit_trace
