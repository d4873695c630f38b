#pragma once
// `pelmora benchmark`: picks the longest (or the newest) past Claude Code and
// Codex sessions on this machine, replays them one after another with no
// model call, and prints the brief report, the full report (--details) or
// the summary as JSON (--json); every run that replays also writes all
// three into one Markdown file in the data folder's "benchmarks" folder,
// through a temporary name and a rename. With --limits it prints the
// usage-limit fit instead and replays nothing.
//
// Ctrl-C or a termination request during the replay removes the replay's
// store and ends the process as the signal would, with nothing on standard
// output and no report file.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pelmora_shell/benchmark.hpp"

namespace pelmora_shell::benchmark {

inline constexpr std::int64_t LONGEST = 5;

// Where the command reads a chosen session's requests: by default the
// session readers; a test puts a reader of its own in their place.
struct Sources {
  std::function<std::vector<Recorded>(const std::string& agent, const std::string& path,
                                      std::optional<std::int64_t> max_requests)>
      requests;
};

// Runs the command over the arguments after "benchmark"; the exit status.
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err, const Sources& sources = {});

// The path with a leading home folder (followed by "/") written as "~".
std::string tilde(const std::string& path, const std::string& home);
// The absolute form of `path` against `cwd`, with ".", ".." and doubled or
// trailing separators folded away; links are not resolved.
std::string absolute_path(const std::string& path, const std::string& cwd);
// The name part of a report file for a repository (every character outside
// [A-Za-z0-9._-] replaced by "-"; "repo" for an empty last component), or
// "all-projects" without one.
std::string report_name(const std::string* repo);

}  // namespace pelmora_shell::benchmark
