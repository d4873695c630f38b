#pragma once
// How each coding agent on this machine is billed, and how much each kind of
// token moves a subscription's 5-hour usage limit.
//
// Billing-mode detection rests on presence alone: whether an environment
// variable, a settings member, a credential file or a keychain item exists,
// never what a secret holds. Only the on/off switches and the two directory
// variables are read for their values; a record carries fixed signal names.
// The keychain probe never asks the keychain tool for a secret and discards
// whatever it prints.
//
// The usage-limit fit reads the readings the local proxy appends to
// limits.jsonl (one JSON object per line, numbers only), cuts them into
// ticks of the 5-hour utilization and fits per-category weights under
// non-negative bounds by an exhaustive subset search. Every floating-point
// sum of the fit runs over its terms in order with Neumaier's compensation,
// so its bits, which reach the JSON output, do not depend on how it is
// evaluated.
//
// Every file is opened read-only and non-blocking and read only when it is a
// regular file of at most MAX_FILE_BYTES: a FIFO or a device in its place
// never blocks a run.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace pelmora_shell::usage_limits {

using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;

// The four token categories, in the order of every per-category list.
inline constexpr std::array<std::string_view, 4> CATEGORIES{"input", "cache_read", "cache_write", "output"};
inline constexpr std::int64_t MIN_TICKS = 30;
inline constexpr std::size_t MAX_FILE_BYTES = 16u << 20;

// ---- Billing mode ----------------------------------------------------------

using Env = std::map<std::string, std::string>;
// A substitute for the keychain probe: answers whether the item exists.
using Keychain = std::function<bool()>;

// The process environment as a map.
Env process_env();

// The variable is present and not blank.
bool _set(const Env& env, std::string_view name);
// A switch is on: its text, trimmed and lower-cased, is neither empty nor
// one of "0", "false", "no", "off"; absent, null, false, zero and empty
// values are off.
bool _truthy(const Json* value);
bool _truthy(const std::optional<std::string>& value);
// The JSON object in the file; nothing for a missing, unreadable, oversized
// or non-regular file, bytes that are not UTF-8, text that is not JSON or a
// document that is not an object.
std::optional<JsonObject> _json(const std::filesystem::path& path);
// "both", "api", "subscription" or "unknown".
std::string _mode(const std::vector<std::string>& api, const std::vector<std::string>& subscription);

struct AgentBilling {
  std::string mode;
  std::vector<std::string> signals;  // per-token signals first, then subscription ones
};

AgentBilling claude_billing(const std::optional<Env>& env = std::nullopt,
                            const std::optional<std::filesystem::path>& home = std::nullopt,
                            const Keychain& keychain = {});
AgentBilling codex_billing(const std::optional<Env>& env = std::nullopt,
                           const std::optional<std::filesystem::path>& home = std::nullopt);

// {"mode", "claude", "codex", "signals": {"claude": [...], "codex": [...]}};
// "mode" combines the modes of the agents named in `agents` (Claude Code's
// when it names neither): their one shared mode, else "unknown".
Json billing_mode(const std::vector<std::string>& agents, const std::optional<Env>& env = std::nullopt,
                  const std::optional<std::filesystem::path>& home = std::nullopt, const Keychain& keychain = {});

// Where the keychain probe runs: only on macOS, with the system's tool. A
// test names another system answer and another tool.
struct KeychainTool {
  bool macos = false;
  std::string program = "/usr/bin/security";
};
// The system's answer for this build.
KeychainTool system_keychain_tool();

// Runs `security find-generic-password -s SERVICE` (never -w or -g, which
// would print the secret), output discarded; yes only when it exits 0
// within `timeout`; on a time-out it is killed and reaped. Any failure is
// no; off macOS nothing is run.
bool keychain_item_exists(std::string_view service = "Claude Code-credentials",
                          std::chrono::milliseconds timeout = std::chrono::seconds(3),
                          const KeychainTool& tool = system_keychain_tool());

// The extra usage that fits under the same limit when each unit of work
// costs (1 - saving) of what it did; infinity from a saving of 1 on.
double headroom(double saving);

// ---- Readings and ticks ----------------------------------------------------

// PELMORA_LIMIT_TRACE when it names a file (not empty, and none of "0",
// "off", "false", "no" in any case), else limits.jsonl in `home`.
std::filesystem::path trace_path(const std::filesystem::path& home, const std::optional<Env>& env = std::nullopt);

// The file's JSON-object lines in a stable order of "t" (a "t" that is not
// a finite number sorts as 0). Lines that do not parse, are not UTF-8 or are
// not objects are skipped; a file that cannot be read gives no rows, one
// whose reading fails the rows read before.
std::vector<Json> read_rows(const std::filesystem::path& path);
// The same over a file's bytes; `complete` false: the bytes stop short of
// the file's end, so a last line without its end is not taken.
std::vector<Json> rows_from(std::string_view bytes, bool complete = true);

struct Tick {
  double rise = 0;
  std::array<double, 4> tokens{};  // per category; halves of the crossing requests included
};

// One tick per rise of the 5-hour utilization within one reset window,
// charged with the requests since the previous tick and half of each of
// the two crossing requests; a window change, a fall or unknown token
// counts starts a new baseline.
std::vector<Tick> ticks(const std::vector<Json>& rows);

// ---- Non-negative least squares --------------------------------------------

using Matrix = std::vector<std::vector<double>>;

// a.z = b by Gauss-Jordan elimination with partial pivoting on a copy;
// nothing when a pivot's magnitude is below 1e-12.
std::optional<std::vector<double>> _solve(const Matrix& a, const std::vector<double>& b);
// Non-negative weights minimising the squared residuals, by trying every
// non-empty subset of columns (smaller and lexicographically earlier first)
// against the all-zero fit; a fit must improve by more than 1e-15 to win.
std::vector<double> nnls(const Matrix& x, const std::vector<double>& y);

// ---- The fit ----------------------------------------------------------------

// {"ticks", "requests", "min_ticks", "models", "enough"} and, with enough
// ticks, {"per_million", "standard_error", "relative", "relative_to"}.
JsonObject fit_limits(const std::vector<Json>& rows, std::int64_t min_ticks = MIN_TICKS);
// Ordinary least-squares standard errors of the free (positive) weights.
std::array<std::optional<double>, 4> _errors(const Matrix& x, const std::vector<double>& y,
                                             const std::vector<double>& weights);

// ---- Report and mode ------------------------------------------------------

// The plain-text report of a fit, lines joined by "\n", none at the end.
std::string render_fit(const JsonObject& fit, const std::string& path);
// The fit record with "path" last, as indented ASCII JSON.
std::string fit_json(JsonObject fit, const std::string& path);
// Reads the readings of `home` and writes the report (or the JSON) and a
// line feed to `out`; 0.
int limits_main(const std::filesystem::path& home, bool as_json, std::ostream& out,
                const std::optional<Env>& env = std::nullopt);

}  // namespace pelmora_shell::usage_limits
