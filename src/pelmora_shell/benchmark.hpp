#pragma once
// The benchmark's session reader: finds the past sessions Claude Code and
// Codex left on this machine and rebuilds every model request each of them
// sent, with the provider's usage figures for it. It only reads: it lists
// folders, reads file times and opens files read-only (non-blocking, and
// only regular files are read, so a FIFO or a device named like a session
// never blocks a walk); it writes nothing and sends nothing anywhere.
//
// Session files are JSON lines read the same way everywhere (lines.hpp):
// undecodable bytes read as U+FFFD, lines end at LF, CR LF or a lone CR, and
// a line that does not parse as a JSON object, or holds a member the readers
// use with another type than theirs, is skipped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace pelmora_shell::benchmark {

// Cache price weights relative to one uncached input token.
inline constexpr double READ = 0.1;
inline constexpr double WRITE_5M = 1.25;
inline constexpr double WRITE_1H = 2.0;

// One model request of a past session as the readers rebuild it. `items` are
// the conversation as sent: earlier entries are shared with the reader's
// history and with other records (no entry is ever changed once shared);
// the last one of a Claude Code request is a copy the history goes on with
// unless blocks merged into its own last message since.
struct Recorded {
  std::string agent;  // "claude" or "codex"
  std::string field;  // the body member that carries `items`: "messages" or "input"
  std::vector<std::shared_ptr<const brindlecoast::core::Json>> items;
  std::optional<std::string> model;
  std::optional<double> t;  // seconds since the epoch
  std::int64_t total = 0;   // all input tokens the provider counted
  std::int64_t read = 0;    // of them, read from its prompt cache
  double write = 1.0;       // price weight of a cache-written input token

  // {"agent", "field", "items", "model", "t", "total", "read", "write"}.
  brindlecoast::core::Json to_json() const;
};

// ---- Discovery -------------------------------------------------------------

// $CLAUDE_CONFIG_DIR/projects (set, even empty, counts), else ~/.claude/projects.
std::filesystem::path projects_dir();
// $CODEX_HOME/sessions, else ~/.codex/sessions.
std::filesystem::path codex_dir();

struct FindOptions {
  std::optional<std::string> repo;  // nothing: every project
  std::optional<std::string> root;  // nothing or empty: the agent's default root
  std::int64_t limit = 20;          // 0: no limit; negative: all but that many of the oldest
  std::optional<double> since_days; // nothing or 0: no cutoff
};

// Claude Code transcripts: main transcripts newest first (by modification
// time), then the subagent transcripts of the sessions kept.
std::vector<std::string> find_sessions(const FindOptions& options = {});
// Codex rollouts ("rollout-*.jsonl"), newest first.
std::vector<std::string> find_codex_sessions(const FindOptions& options = {});

// The repository's path made absolute and normalised as text, and the same
// with its links resolved (one text when both agree).
std::set<std::string> _names(const std::string& repo);
// `cwd` is one of `names` or lies below one of them.
bool _inside(const std::optional<std::string>& cwd, const std::set<std::string>& names);
// The first non-empty text `cwd` of a transcript's first 201 lines; nothing
// when there is none or the file cannot be read.
std::optional<std::string> _session_cwd(const std::string& path);
// The same from `payload.cwd` of a rollout's first 51 lines.
std::optional<std::string> _codex_cwd(const std::string& path);
// An ISO 8601 stamp as seconds since the epoch: YYYY-MM-DD, optionally "T"
// or a blank and HH:MM[:SS[.fraction]] (microseconds kept), optionally
// +HH:MM[:SS] or -HH:MM[:SS] ("Z" reads as +00:00); without an offset a time
// of the local zone. Nothing for anything else, a value that is no text
// included.
std::optional<double> _when(const brindlecoast::core::Json& stamp);

// True when a component of `path` is exactly "subagents".
bool is_subagent(const std::string& path);

// ---- Readers ---------------------------------------------------------------

// The requests of a Claude Code transcript's main conversation (a subagent's
// own transcript reads its side-chain records too). `max_requests` 0 or
// nothing: all; else reading stops once that many are recorded (a negative
// count stops at the first). IoFailure when the file cannot be opened or read.
std::vector<Recorded> requests_of(const std::string& path, std::optional<std::int64_t> max_requests = std::nullopt);
// The model calls of a Codex rollout, likewise.
std::vector<Recorded> codex_requests_of(const std::string& path,
                                        std::optional<std::int64_t> max_requests = std::nullopt);
// The same requests read one at a time, so that a caller holds only those it
// keeps: each call answers the next, nothing once there is none. The file is
// opened when the source is made (IoFailure then, or at a failed read).
using RequestSource = std::function<std::optional<Recorded>()>;
RequestSource claude_requests(const std::string& path, std::optional<std::int64_t> max_requests = std::nullopt);
RequestSource codex_requests(const std::string& path, std::optional<std::int64_t> max_requests = std::nullopt);

// ---- Sizing ----------------------------------------------------------------

struct SessionSize {
  std::int64_t largest_context = 0;  // the largest input of one request
  std::int64_t requests = 0;         // model answers
  friend bool operator==(const SessionSize&, const SessionSize&) = default;
};

// A session's size from the usage figures its file holds, without parsing
// Claude Code lines as JSON. `agent` "claude" reads a transcript; any other
// value a rollout. IoFailure when the file cannot be opened or read.
SessionSize session_size(const std::string& path, const std::string& agent);

struct Chosen {
  std::string path;
  std::int64_t largest_context = 0;
  friend bool operator==(const Chosen&, const Chosen&) = default;
};

// The `count` sessions of `paths` with the largest contexts, largest first
// (then more requests, then the greater path); sessions without usage
// figures, and files that cannot be read while they are sized, are left out.
std::vector<Chosen> longest(const std::vector<std::string>& paths, const std::string& agent, std::int64_t count);

struct Description {
  std::string project;  // the recorded folder's last component, or "unknown project"
  std::string date;     // the file's modification day, local time, %Y-%m-%d
  friend bool operator==(const Description&, const Description&) = default;
};

// IoFailure when the file's modification time cannot be read.
Description describe_session(const std::string& path, const std::string& agent);

}  // namespace pelmora_shell::benchmark
