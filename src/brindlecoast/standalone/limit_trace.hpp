#pragma once
// The limit trace: an optional local file of one JSON object per line, one
// line per upstream Anthropic reply that carries the provider's unified
// usage-limit headers, with the reported utilization of the 5-hour and
// 7-day windows, the reset times and the request's billed token counts.
// It holds numbers and a few labels only, never content, and nothing in it is
// sent anywhere; the benchmark's limit fit reads it back.
//
// On when PELMORA_LIMIT_TRACE names a file; off when it is unset, empty or
// (in any case) "0", "off", "false" or "no". Several processes may trace to
// one file: every count, append and trim happens under an exclusive lock on
// "<path>.lock" as well as the process's own lock, so no line is lost or
// torn and the file keeps between max_rows and max_rows + max(1, max_rows/10)
// lines once full.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/dialect.hpp"

namespace brindlecoast::standalone::limit_trace {

inline constexpr std::string_view PREFIX = "anthropic-ratelimit-unified-";
inline constexpr std::int64_t MAX_ROWS = 20000;

// Reply headers as name and value pairs; names compare without regard to
// case, values are the header octets (read as Latin-1).
using Headers = std::vector<std::pair<std::string, std::string>>;

// `value` as a finite number (Python's float() reading), else nothing.
std::optional<double> number(std::optional<std::string_view> value);

// The six reading members u5h, u7d, claim, reset, reset_5h, reset_7d, or
// nothing when no header name begins with PREFIX or both utilizations are
// missing or unreadable. `claim` is the representative-claim header cut to
// 32 characters (null when absent); the others are numbers or null.
std::optional<core::Json> reading(const Headers& headers);

// The four token members input (uncached: input - cached_input -
// cache_write, never below 0), cache_read, cache_write and output from a
// normalized usage object; all null for no usage or an empty one. A missing
// key counts 0. Throws WrongType for a usage that is not an object or a count
// that is not an integer.
core::Json tokens(const core::Json* usage);

// One trace file.
class LimitTrace {
 public:
  // Touches no file.
  explicit LimitTrace(std::string path, std::int64_t max_rows = MAX_ROWS);

  const std::string& path() const noexcept { return path_; }

  // Writes one line when `headers` carry a reading and returns the row (also
  // when the write failed); nothing when they carry none, and then the file
  // is not touched. `now` replaces the wall clock for "t". File errors never
  // leave; a malformed usage throws (see tokens()).
  std::optional<core::Json> record(const Headers& headers, const core::Json* usage,
                                   const std::optional<std::string>& model = std::nullopt,
                                   std::optional<std::int64_t> status = std::nullopt,
                                   std::optional<double> now = std::nullopt);

 private:
  // Appends under both locks; false on any file error.
  bool append(const std::string& line);
  bool trim();

  std::string path_;
  std::int64_t max_rows_;
  std::mutex lock_;
  // What this process knows of the file, valid while `known_` is true: its
  // identity and size after the last operation, its line breaks, and
  // whether its last line lacks one (the file then holds one line more).
  bool known_ = false;
  std::uint64_t device_ = 0, inode_ = 0;
  std::int64_t size_ = 0;
  std::int64_t breaks_ = 0;
  bool open_line_ = false;
};

// The process's trace when PELMORA_LIMIT_TRACE names a file, else null. Read
// afresh at every call; a new path replaces the kept trace and its count.
std::shared_ptr<LimitTrace> trace();

// The proxy's hook, called when an upstream reply has been read to its end.
// Traces Provider::anthropic only (the environment is not read for others)
// and never fails: any error gives nothing.
std::optional<core::Json> record(service::dialect::Provider provider, const Headers& headers, const core::Json* usage,
                                 const std::optional<std::string>& model = std::nullopt,
                                 std::optional<std::int64_t> status = std::nullopt) noexcept;

}  // namespace brindlecoast::standalone::limit_trace
