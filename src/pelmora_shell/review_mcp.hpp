#pragma once
// The local review server (`pelmora mcp [folder]`): an MCP server on
// standard input and output over one git repository, with three tools.
// `review_context` returns what a review needs in one text (commits,
// diffstat, diff, the changed files with untouched function bodies
// shortened, the tests that mention the changed code, the project's rule
// files), `read_code` one file with the named functions in full, and
// `expand` the exact text behind a shortened body. Every shortened body
// stays in the process's handle table, so nothing the agent asks for is
// lost. Every call appends one line of counts to the tally file.
//
// Lengths are code points, never bytes. Files are read as UTF-8 with
// undecodable bytes replaced and line endings made line feeds, and only
// when they resolve to a regular file inside the root: a link that leads
// out of the root is refused by `read_code` and passed over by the review.
// git runs without a shell in a process group of its own, killed and
// reaped at its time-out, with non-ASCII paths left unquoted and its
// output decoded with replacement.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlecoast::service::mcp_core {
class Server;
}

namespace pelmora_shell::review_mcp {

// A source text with fewer line feeds than this is never shortened.
inline constexpr std::size_t SMALL_FILE_LINES = 120;
// The review context's size limits, in characters, and its window.
inline constexpr std::size_t OUTPUT_BUDGET = 36000;
inline constexpr std::size_t MAX_DIFF = 18000;
inline constexpr std::size_t FILE_BUDGET = 5000;
inline constexpr std::size_t FILE_VIEW = FILE_BUDGET;
inline constexpr std::size_t MAX_FILES = 25;
inline constexpr std::size_t MAX_RULES = 6000;
inline constexpr std::size_t WINDOW = 50;
// The most tokens read_code returns: a larger text shows its first lines
// and an outline of the rest, whose runs of lines are kept under handles.
inline constexpr std::size_t READ_CODE_TOKENS = 10000;

// Sent to the client when the session is initialised.
extern const std::string_view INSTRUCTIONS;

// mcp-tally.jsonl in PELMORA_HOME when that is set to a value, else in
// ~/.pelmora.
std::filesystem::path tally_path();

class Session {
 public:
  // `root` made absolute with every link and ".." resolved.
  explicit Session(const std::filesystem::path& root,
                   std::optional<std::filesystem::path> tally = std::nullopt);

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& tally() const noexcept { return tally_; }
  // Handle of a shortened body -> its exact text; only grows.
  const std::map<std::string, std::string>& tables() const noexcept { return tables_; }

  std::string review_context(const std::optional<std::string>& base = std::nullopt,
                             const std::optional<std::vector<std::string>>& files = std::nullopt);
  std::string read_code(std::string_view path, std::string_view functions = "");
  std::string expand(const std::optional<std::vector<std::string>>& handles);

  // `text` with every elidable body shortened except those of `wanted`
  // functions and those containing one of `touched`; whole when `rel` has
  // no elision language, the text is small or elision refuses it. Keeps
  // every body the result still shows shortened.
  std::string _shorten(std::string_view rel, const std::string& text, const std::set<std::string>& wanted = {},
                       const std::set<std::string>& touched = {});
  // `text` when it holds at most `budget` tokens; else its first whole
  // lines and, after them, an outline of the rest: runs of lines that begin
  // at top-level lines, each with its line numbers, its handle and the
  // definitions it opens. Every run is kept under its handle for expand, so
  // nothing is lost; a definition of one of `wanted` that stands in a run
  // is shown in full after the run's outline line, while half the budget
  // allows. The result holds at most `budget` tokens.
  std::string _fit(const std::string& text, std::size_t budget = READ_CODE_TOKENS,
                   const std::set<std::string>& wanted = {});
  // Appends one tally line; never fails.
  void _record(std::string_view tool, std::size_t returned, std::size_t baseline) noexcept;
  // The resolved path of a regular file inside the root, else
  // core::InvalidValue "<path>: not a file in this repository".
  std::filesystem::path _safe(std::string_view path) const;

 private:
  // The file's text (see above), read through the root without following
  // links; `resolved` comes from _safe.
  std::string read_text(const std::filesystem::path& resolved) const;
  // The text of `path` when _safe accepts it, else nothing.
  std::optional<std::string> read_if_safe(std::string_view path) const;

  std::filesystem::path root_;
  std::filesystem::path tally_;
  std::map<std::string, std::string> tables_;
};

// ---- git and the change's base ------------------------------------------------

inline constexpr std::chrono::seconds kGitTimeout{60};
inline constexpr std::chrono::seconds kFetchTimeout{120};

// git's standard output as text when it exits 0, else the empty text. Past
// its time-out, when git cannot start, or past 256 MiB of output it throws
// core::IoFailure.
std::string _git(const std::vector<std::string>& args, const std::filesystem::path& cwd);
// The pull request's base commit in a GitHub Actions pull-request job, when
// present (fetched once when missing), else nothing.
std::optional<std::string> _event_base(const std::filesystem::path& cwd);
// The commit to measure the change against, or "HEAD~1".
std::string base_ref(const std::filesystem::path& cwd, const std::optional<std::string>& base);

// ---- The review's pieces ------------------------------------------------------

// Changed file (as the diff's "+++ b/" header names it) -> its meaningful
// added and removed lines, in header order.
using Touched = std::vector<std::pair<std::string, std::set<std::string>>>;
Touched _added_lines(std::string_view diff);
// The rows of `view` within WINDOW rows of a row holding one of `touched`,
// each gap replaced by a line counting the rows left out.
std::string _windows(std::string_view view, const std::set<std::string>& touched);

// ---- The server -----------------------------------------------------------------

// The server "pelmora" with its three tools over one Session on `root`.
std::unique_ptr<brindlecoast::service::mcp_core::Server> build_server(const std::filesystem::path& root = ".");
// `argv` follows `mcp` on the command line: its first element, when
// non-empty, is the root, else the working folder. Serves standard input
// and output until its end; 0.
int main(const std::vector<std::string>& argv);

}  // namespace pelmora_shell::review_mcp
