#pragma once
// Bounded, revision-bound repository evidence bundles for explicit local MCP use.
// Selection is heuristic, not a claim of complete program understanding.
//
// `select` answers a query over the source files of one working tree with
// whole symbols ranked by their words against the query, and the imports,
// referenced symbols and tests tied to the best of them, packed until a
// token budget is reached. Every chunk carries its file's revision (the
// SHA-256 of the bytes read), which `read_ranges` checks before it serves
// an exact byte range again: a file that changed is refused, never served
// stale. `tracked_paths` lists the working tree through git when the
// caller names no paths.
//
// Everything here is synchronous and keeps nothing between calls, so any
// number of calls may run at once on different threads. Refusals are
// core::InvalidValue with the messages below; the operating system's and
// git's failures are core::IoFailure; bytes that are not UTF-8 a
// core::DecodeError.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::repository_evidence {

inline constexpr std::string_view kSchema = "pelmora.repository-evidence.v1";
inline constexpr std::string_view kSelection = "lexical query ranking + bounded symbol references/imports/tests";
inline constexpr std::string_view kRecovery =
    "read_repository_ranges with path, revision, start_byte and end_byte; source changes are rejected";

// The language handed to the outline for a file suffix (".py" -> "python"),
// or empty when the suffix is not a source suffix. Case-sensitive.
std::string_view language_of_suffix(std::string_view suffix) noexcept;
// The suffix of a path: its last component from the last "." on, when that
// dot is neither the component's first nor its last character; else empty.
std::string_view suffix_of(std::string_view path) noexcept;
// The path components that exclude a path wherever they stand in it
// ("build", "node_modules", ".git", ...).
bool skipped_component(std::string_view component) noexcept;
// The 13 suffixes and the 8 skipped components, for listings and tests.
const std::vector<std::pair<std::string_view, std::string_view>>& languages();
const std::vector<std::string_view>& skipped_components();

// The lower-case words of a text: camelCase split at a lower-to-upper step,
// "_" a separator, then every run of at least two ASCII letters and digits
// that begins with a letter (readYAMLFile_utf8 -> read, yamlfile, utf8).
std::unordered_set<std::string> terms(std::string_view text);

// ---- Listing -----------------------------------------------------------------

inline constexpr std::size_t kMaxListingBytes = 2'000'000;
inline constexpr std::chrono::seconds kGitTimeout{5};

// One finished run of git: its wait status, at most the cap of its
// standard output (all of it counted), and the start of its standard error.
struct GitRun {
  int status = 0;
  std::string out;
  std::size_t out_bytes = 0;
  std::string err;
};

// Runs git with `args` (the arguments after the program name), found
// through PATH, no shell, standard input empty, in a process group of its
// own that is killed and reaped past `timeout` (IoFailure "<what> timed out
// after ..."); also IoFailure when git cannot start.
GitRun run_git(const std::vector<std::string>& args, std::size_t out_cap, std::chrono::milliseconds timeout,
               std::string_view what);

// The source files git knows below `root` (tracked, deleted ones included,
// and untracked ones no standard exclusion hides), sorted by code point,
// filtered by suffix and skipped components, at most `max_files` of them.
// git runs without a shell in a process group of its own, with the
// repository's file-system monitor switched off (a repository's
// configuration never runs a command here); past `timeout` the group is
// killed and reaped. Failures: IoFailure (root missing, git not started,
// non-zero exit with its output, time-out); InvalidValue "repository
// listing too large; supply paths explicitly" past kMaxListingBytes; a
// DecodeError for a name that is not UTF-8.
std::vector<std::string> tracked_paths(const std::string& root, std::size_t max_files = 256,
                                       std::chrono::milliseconds timeout = kGitTimeout);
// Every source file of that listing, in the same order and with the same
// failures: the listing before the cut to a file budget.
std::vector<std::string> source_paths(const std::string& root, std::chrono::milliseconds timeout = kGitTimeout);

// ---- Selection -----------------------------------------------------------------

// The files of a listing that one query examines, at most `max_files`:
// first those whose path words hold words of the query (most such words
// first), then, file by file, the files they import (by module or package
// name) and the test files whose path holds their name, then the rest, each
// group in the listing's order. A listed entry with a symbolic link
// anywhere on its way below `root` is never followed: it is left out and
// named in `links`. `not_examined` counts the listed files neither chosen
// nor left out.
struct FileChoice {
  std::vector<std::string> chosen;
  std::vector<std::string> links;
  std::size_t not_examined = 0;
};
FileChoice choose_files(const std::string& root, const std::vector<std::string>& listed, std::string_view query,
                        std::size_t max_files);

inline constexpr std::size_t kMaxQueryChars = 4000;
inline constexpr std::size_t kMaxRepositoryBytes = 10'000'000;
inline constexpr std::size_t kMaxSymbols = 12'000;
inline constexpr std::size_t kMaxSeeds = 8;
inline constexpr std::size_t kReferencedPerName = 3;
// Listed entries left out as links are named in "left_out", the first
// eight of them, and all counted in "left_out_count".
inline constexpr std::size_t kMaxLeftOutNamed = 8;
inline constexpr std::string_view kLeftOutLink = "symbolic_link";

// The arguments as a caller's JSON gives them, checked here: `paths` null
// when absent (then the listing decides), `max_tokens` an integer from 512
// to 32,000, `max_files` one from 1 to 256 (booleans and floats refused).
struct SelectOptions {
  core::Json paths;
  core::Json max_tokens = 8000;
  core::Json max_files = 256;
};

// The bundle "pelmora.repository-evidence.v1" for `query` over `root`.
// Without `paths` the files read are those choose_files picks for the query
// from the whole listing; then "left_out" and "left_out_count" follow
// "recovery" when listed links were left out, and "files_not_examined" when
// listed files were past the file budget. A path the caller names is
// read as named, and a link on its way fails the call.
// Refusals: "bounded query required", "invalid token budget", "invalid file
// budget", "invalid paths", "path escapes root", "repository byte budget
// exceeded; narrow paths", "symbol budget exceeded; narrow paths", "output
// token budget exceeded"; the listing's and the file reads' failures pass
// through. A file whose outline fails is skipped and counted.
core::Json select(const std::string& root, const core::Json& query, const SelectOptions& options = {});

// ---- Range reads -----------------------------------------------------------------

inline constexpr std::size_t kMaxRangeRequests = 32;
inline constexpr std::int64_t kDefaultBatchBytes = 262'144;

// The exact byte ranges of `requests` (1 to 32 objects with exactly path,
// revision, start_byte and end_byte), each served only while its file's
// SHA-256 is still the revision: {"ranges": [...], "bytes": N}. Each entry
// repeats the request's members in its order, then "text" (valid UTF-8) or
// "data_base64", then "sha256". Refusals: "1-32 ranges required", "invalid
// range request", "invalid path", "batch byte budget exceeded", and those of
// the file read and of the range check ("source revision changed", "invalid
// byte range"); the first failing request decides, and nothing partial is
// returned.
core::Json read_ranges(const std::string& root, const core::Json& requests,
                       std::int64_t max_total_bytes = kDefaultBatchBytes);

}  // namespace brindlecoast::service::repository_evidence
