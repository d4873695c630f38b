#pragma once
// The prefix trace: an optional local diagnostic that tells, per
// conversation, which side changed a prompt prefix that was already sent:
// the client (an agent that edits or clears its own history) or the
// optimizer (a message sent differently than last time). The planner
// fingerprints each request as it arrived and as it leaves; the trace keeps
// the latest pair per conversation and appends one JSON line per request
// with the first changed message on each side and a prediction of whether
// the provider's prompt cache should be cold, and why. It writes short
// hashes and counts only, never content.
//
// On while PELMORA_PREFIX_TRACE names a file. Lines are the spaced JSON form
// (", " and ": ", non-ASCII escaped) with members in a fixed order. Each line
// goes out in one append; several processes may share one file: the size
// check, the rotation to "<path>.1" and the append happen under an exclusive
// lock on the open file, so at most one older generation exists and lines
// never interleave. File errors are swallowed: a trace never affects the
// request it describes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::standalone::prefix_trace {

// Body members that may hold the message list, in the order tried.
inline constexpr std::array<std::string_view, 3> _FIELDS = {"messages", "input", "contents"};
// Body members that make up the fixed head of a prompt (instructions and
// tools), in order.
inline constexpr std::array<std::string_view, 7> _PREFIX = {
    "system", "systemInstruction", "system_instruction", "instructions", "tools", "toolConfig", "tool_config"};
// Size past which the file is rotated to "<path>.1".
inline constexpr std::int64_t MAX_BYTES = 8'000'000;
// Conversations kept after each record; the earliest inserted goes first.
inline constexpr std::size_t MAX_SCOPES = 512;

// The first 12 lower-case hexadecimal digits of the SHA-256 of the wire JSON
// of `value` without any "cache_control" member.
std::string short_hash(const core::Json& value);

// The head (short hash of the seven _PREFIX values, null for an absent one)
// and the short hash of every message of the first _FIELDS member that holds
// an array (none: no messages). Moving a cache breakpoint changes no hash.
struct Fingerprint {
  std::string head;
  std::vector<std::string> messages;
};
Fingerprint fingerprint(const core::Json& body);

// The prompt-cache lifetime the client asked for: 3600 when a "cache_control"
// object inside the prefix or message members has "ttl" "1h", 300 when there
// is any other such object, nothing when there is none.
std::optional<std::int64_t> cache_ttl(const core::Json& body);

// The first position at which the two lists differ; the shorter length when
// one is a prefix of the other.
std::size_t _first_change(const std::vector<std::string>& before, const std::vector<std::string>& after);

class PrefixTrace {
 public:
  // Touches no file.
  explicit PrefixTrace(std::string path, std::int64_t max_bytes = MAX_BYTES);
  PrefixTrace(const PrefixTrace&) = delete;
  PrefixTrace& operator=(const PrefixTrace&) = delete;

  const std::string& path() const noexcept { return path_; }
  std::int64_t max_bytes() const noexcept { return max_bytes_; }

  // Records one request of `scope` and appends its line, which it also
  // returns (built even when the write failed). `ttl` is what cache_ttl()
  // gave for the final body; `now` (seconds since the epoch) replaces the
  // wall clock. Safe from several threads at once.
  core::Json record(std::string_view scope, const Fingerprint& inbound, const Fingerprint& outbound,
                    const std::optional<std::string>& model = std::nullopt,
                    std::optional<std::int64_t> ttl = std::nullopt, std::optional<double> now = std::nullopt);

  // Conversations currently remembered.
  std::size_t scopes() const;

 private:
  // One scope's latest request; never changed once stored, so a pointer read
  // under the lock stays valid after it is released.
  struct Entry {
    Fingerprint inbound;
    Fingerprint outbound;
    double then = 0;
    // Model (null: none) -> time of the scope's latest request with it.
    std::map<std::optional<std::string>, double> models;
  };
  struct Slot {
    std::shared_ptr<const Entry> entry;
    std::list<std::string>::iterator order;
  };

  // Rotates when due and appends `line`; false on any file error.
  bool append(const std::string& line) const;

  const std::string path_;
  const std::int64_t max_bytes_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Slot> last_;
  // Scopes in order of first insertion.
  std::list<std::string> order_;
};

// The process's trace while PELMORA_PREFIX_TRACE names a file (unset or
// empty: null). Read at every call; a new path starts a new trace with an
// empty scope table.
std::shared_ptr<PrefixTrace> trace();

}  // namespace brindlecoast::standalone::prefix_trace
