/*
 * Serves optimization requests as a child process, one line of JSON in and one line out. main
 * parses the arguments, caps the address space and starts the runtime before it writes the ready
 * frame, so a failed start never announces itself. Then it loops: LineReader hands over a line,
 * respond turns it into one frame, and write_all sends that frame whole before the next line is
 * taken. reply_for reports a refusal by throwing, and respond makes the error frame of it. The
 * only state carried from one request to the next in this code is the reader's buffer of bytes not
 * yet handed over.
 */
#include "brindlecoast/service/optimizer/worker.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/router.hpp"
#include "brindlecoast/service/optimizer/runtime.hpp"
#include "brindlecoast/standalone/codec.hpp"

namespace brindlecoast::service::optimizer::worker {

using core::InvalidValue;
using core::IoFailure;
using core::Json;
using core::JsonObject;

namespace {

constexpr std::string_view kUsage =
    "usage: pelmora --optimizer-worker [--memory-mb N] [--native-library PATH --native-sha256 HEX]";

// The address and thread sanitizers map their shadow memory at start-up.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in its own nested #if because a preprocessor without __has_feature could
// not parse the call on the #elif line.
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
#else
constexpr bool kSanitizer = false;
#endif

// Address space mapped right now, in bytes (the first field of statm).
std::uint64_t mapped_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  // Zero means unknown: the budget then simply gets nothing added.
  if (!f) return 0;
  unsigned long pages = 0;
  const int got = std::fscanf(f, "%lu", &pages);
  std::fclose(f);
  if (got != 1) return 0;
  // statm counts pages, not bytes: 1,000 pages of 4,096 bytes give 4,096,000.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool allowed_option(std::string_view name) {
  return std::find(std::begin(OPTION_NAMES), std::end(OPTION_NAMES), name) != std::end(OPTION_NAMES);
}

// Checks everything about the request before the router runs, and leaves by exception on the first
// thing it refuses, so no partial reply exists at any point.
std::string reply_for(std::string_view line) {
  // The general reader over bytes: encodings detected as the reader does,
  // NaN and Infinity accepted, a repeated member keeps its last value.
  const Json request = core::loads_bytes(line);
  const Json& text = request.at("text");
  const Json& options = request.at("options");
  // The size is in bytes: 1,000,000 pass and 1,000,001 do not. A one-byte control character can
  // take six bytes as an escape, so the longest text needs about 6,000,000 bytes of a frame and
  // still leaves room for the options.
  if (!text.is_string() || text.as_string().size() > INPUT_LIMIT) throw InvalidValue("input limit");
  // A surrogate code point has no UTF-8 form: such a text cannot be encoded.
  if (!router::encodable(text.as_string())) throw InvalidValue("input limit");
  if (!options.is_object()) throw InvalidValue("invalid options");
  for (const auto& [name, value] : options.as_object()) {
    if (!allowed_option(name)) throw InvalidValue("invalid options");
  }
  router::Result result =
      router::optimize(std::string_view(text.as_string()), router::options_from_json(options.as_object()));
  JsonObject reply;
  reply.set("packed", Json(std::move(result.packed)));
  // A result without a kind is written as null, so a reply has the same three members either way.
  reply.set("kind", result.kind ? Json(std::move(*result.kind)) : Json());
  reply.set("decision", Json(std::move(result.decision)));
  return frame(Json(std::move(reply)));
}

// Loops because write may accept only part of the data: if it takes 4 bytes of a 10-byte frame,
// the next round sends the other 6.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call has written nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      throw IoFailure(std::string("write to standard output failed: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads standard input one line at a time; a line ends at the line feed
// byte, the last one may lack it.
class LineReader {
 public:
  enum class Status { line, end, oversized };

  // Hands over the next line with its line feed. One read may bring several lines, so the buffer
  // is searched before more input is asked for.
  Status next(std::string& line) {
    for (;;) {
      const std::size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        // The line feed counts towards the limit: at index 7,999,999 the line has exactly
        // 8,000,000 bytes and passes, one further on it does not.
        if (newline + 1 > MAX_FRAME) return Status::oversized;
        line.assign(buffer_, 0, newline + 1);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        return Status::line;
      }
      scanned_ = buffer_.size();
      // Stops a line that has no end in sight. Since this comes before each read, the buffer never
      // grows past MAX_FRAME plus one chunk.
      if (buffer_.size() > MAX_FRAME) return Status::oversized;
      if (ended_) {
        if (buffer_.empty()) return Status::end;
        line.swap(buffer_);
        // The swap has put the caller's previous line into the buffer; without the clear it would
        // come back as new input on the next call.
        buffer_.clear();
        scanned_ = 0;
        return Status::line;
      }
      fill();
    }
  }

 private:
  // Returns after one successful read, however short, so a small request is answered without
  // waiting for a full chunk.
  void fill() {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw IoFailure(std::string("read from standard input failed: ") + std::strerror(errno));
      }
      if (n == 0) {
        ended_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
      return;
    }
  }

  std::string buffer_;
  // Length of the front part of buffer_ known to hold no line feed. The search resumes here, so a
  // long line arriving in chunks is not scanned from its start each time.
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

// An option not given keeps its value from here; of one given twice, the last counts.
struct CommandLine {
  std::int64_t memory_mb = DEFAULT_MEMORY_MB;
  std::string native_library;
  std::string native_sha256;
};

// An optional sign and decimal digits; a value beyond int64 is still an
// integer, just out of every range.
std::optional<std::int64_t> parse_integer(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The digits are checked first because from_chars stops at the first other character and would
  // read "12x" as 12. A lone sign is refused too.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The nearest end of the range stands in for the value, so configure_memory_limit refuses it as
  // a bad budget rather than parse as a bad number.
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  (void)end;
  return negative ? -value : value;
}

std::optional<CommandLine> parse(const std::vector<std::string>& arguments, std::string& problem) {
  CommandLine parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string name = arguments[i];
    std::optional<std::string> value;
    // Splits at the first equals sign only, so "--native-library=/a=b" keeps "/a=b" as its value.
    if (const std::size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "--memory-mb" && name != "--native-library" && name != "--native-sha256") {
      problem = "unrecognized argument: " + arguments[i];
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= arguments.size()) {
        problem = "argument " + name + ": expected one argument";
        return std::nullopt;
      }
      // Advancing i here keeps the loop from reading the value as an option name.
      value = arguments[++i];
    }
    if (name == "--memory-mb") {
      const auto number = parse_integer(*value);
      if (!number) {
        problem = "argument --memory-mb: invalid int value: " + *value;
        return std::nullopt;
      }
      parsed.memory_mb = *number;
    } else if (name == "--native-library") {
      parsed.native_library = *value;
    } else {
      parsed.native_sha256 = *value;
    }
  }
  return parsed;
}

}  // namespace

std::string frame(const Json& value) {
  core::DumpOptions options;
  options.ensure_ascii = true;
  options.allow_nan = true;
  std::string out = core::dumps(value, options);
  out.push_back('\n');
  return out;
}

std::uint64_t address_space_limit(std::uint64_t budget_bytes, std::uint64_t hard_limit) {
  // Tested on its own, so the result does not depend on the number a platform uses for "no limit".
  if (hard_limit == static_cast<std::uint64_t>(RLIM_INFINITY)) return budget_bytes;
  return std::min(budget_bytes, hard_limit);
}

bool configure_memory_limit(const Json& memory_mb) {
  if (!memory_mb.is_int64() || memory_mb.as_int() < MIN_MEMORY_MB || memory_mb.as_int() > MAX_MEMORY_MB) {
    throw InvalidValue("invalid worker memory budget");
  }
  // The default of 1024 gives 1,073,741,824 bytes; the range check above rules out overflow.
  std::uint64_t budget = static_cast<std::uint64_t>(memory_mb.as_int()) * 1024 * 1024;
  if constexpr (kSanitizer) budget += mapped_bytes();
  rlimit current{};
  if (::getrlimit(RLIMIT_AS, &current) != 0) {
    throw IoFailure(std::string("cannot read the address-space limit: ") + std::strerror(errno));
  }
  // The result never exceeds the present hard limit, so setting it needs no privilege.
  const auto limit = static_cast<rlim_t>(address_space_limit(budget, current.rlim_max));
  const rlimit next{limit, limit};
  if (::setrlimit(RLIMIT_AS, &next) != 0) {
    throw IoFailure(std::string("cannot set the address-space limit: ") + std::strerror(errno));
  }
  return true;
}

std::string respond(std::string_view line) {
  try {
    return reply_for(line);
  } catch (const core::Rejected&) {
  } catch (const core::MissingKey&) {
  }
  return std::string(ERROR_FRAME);
}

int main(const std::vector<std::string>& arguments) {
  std::string problem;
  const std::optional<CommandLine> command = parse(arguments, problem);
  if (!command) {
    std::cerr << "pelmora: " << problem << "; " << kUsage << '\n' << std::flush;
    return 2;
  }
  try {
    // The cap comes before the runtime starts, so whatever memory the start takes counts against
    // it.
    configure_memory_limit(Json(command->memory_mb));
    runtime::Options options = runtime::Options::from_environment();
    // Both native settings are overwritten even when the options were absent; the empty string
    // then replaces what the environment gave.
    options.native_library = command->native_library;
    options.native_sha256 = command->native_sha256;
    runtime::Runtime::start(options);
  } catch (const core::Error& failure) {
    std::cerr << "pelmora: " << failure.what() << '\n' << std::flush;
    return 1;
  }
  write_all(STDOUT_FILENO, READY_FRAME);

  LineReader reader;
  std::string line;
  for (;;) {
    switch (reader.next(line)) {
      case LineReader::Status::end:
        return 0;
      case LineReader::Status::oversized:
        return 2;
      case LineReader::Status::line:
        write_all(STDOUT_FILENO, respond(line));
        break;
    }
  }
}

}  // namespace brindlecoast::service::optimizer::worker
