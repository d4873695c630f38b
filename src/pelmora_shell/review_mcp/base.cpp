// git for text output, and the base a change is measured against.

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/repository_evidence.hpp"
#include "pelmora_shell/review_mcp.hpp"
#include "pelmora_shell/review_mcp/text.hpp"

namespace pelmora_shell::review_mcp {

namespace {

namespace core = brindlecoast::core;
namespace evidence = brindlecoast::service::repository_evidence;

// Past this much output the call fails rather than review a diff it only
// saw part of.
constexpr std::size_t kMaxGitOutput = 256u << 20;

// Paths stay as they are (a quoted "b/caf\303\251.py" header would name no
// file), and the repository's file-system monitor never runs a command.
std::vector<std::string> git_argv(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::vector<std::string> argv = {"-c", "core.quotePath=false", "-c", "core.fsmonitor=false", "-C", cwd.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

evidence::GitRun run(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     std::chrono::seconds timeout) {
  const std::string what = "git" + (args.empty() ? std::string() : " " + args.front());
  evidence::GitRun done = evidence::run_git(git_argv(args, cwd), kMaxGitOutput + 1, timeout, what);
  if (done.out_bytes > kMaxGitOutput) throw core::IoFailure(what + " printed more than 256 MiB");
  return done;
}

bool exited_zero(const evidence::GitRun& done) { return WIFEXITED(done.status) && WEXITSTATUS(done.status) == 0; }

std::string trimmed(std::string_view text) { return std::string(core::pychars::strip(text)); }

// A name that git would read as an option never reaches it.
bool option_like(std::string_view word) { return !word.empty() && word.front() == '-'; }

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool present(const std::filesystem::path& cwd, const std::string& commit) {
  return exited_zero(run({"cat-file", "-e", commit + "^{commit}"}, cwd, kGitTimeout));
}

// The member `key` of `value` when it is a non-empty object; a member that
// is missing, null or false counts as an empty object.
const core::Json* member_object(const core::Json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const core::Json* found = value->find(key);
  return found != nullptr && found->is_object() ? found : nullptr;
}

}  // namespace

std::string _git(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  const evidence::GitRun done = run(args, cwd, kGitTimeout);
  if (!exited_zero(done)) return {};
  return text_of(done.out);
}

std::optional<std::string> _event_base(const std::filesystem::path& cwd) {
  const std::string path = env("GITHUB_EVENT_PATH");
  if (path.empty()) return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  core::Json event;
  try {
    event = core::loads(core::text::decode_utf8_strict(bytes.str()));
  } catch (const core::Error&) {
    return std::nullopt;
  }
  // A member that is not an object, or a sha that is not a text, gives no
  // event base.
  const core::Json* base = member_object(member_object(&event, "pull_request"), "base");
  if (base == nullptr) return std::nullopt;
  const core::Json* sha = base->find("sha");
  if (sha == nullptr || !sha->is_string() || sha->as_string().empty()) return std::nullopt;
  const std::string commit = sha->as_string();
  if (option_like(commit)) return std::nullopt;
  if (!present(cwd, commit)) run({"fetch", "-q", "--depth=1", "origin", commit}, cwd, kFetchTimeout);
  if (present(cwd, commit)) return commit;
  return std::nullopt;
}

std::string base_ref(const std::filesystem::path& cwd, const std::optional<std::string>& base) {
  const bool given = base && !base->empty();
  if (!given) {
    if (std::optional<std::string> commit = _event_base(cwd)) return *commit;
  }
  std::vector<std::string> candidates;
  if (given) candidates.push_back(*base);
  if (const std::string branch = env("GITHUB_BASE_REF"); !branch.empty()) candidates.push_back("origin/" + branch);
  for (const char* name : {"origin/main", "origin/master", "main", "master"}) candidates.emplace_back(name);
  for (const std::string& candidate : candidates) {
    if (candidate.empty() || option_like(candidate)) continue;
    if (trimmed(_git({"rev-parse", "--verify", "--quiet", candidate}, cwd)).empty()) continue;
    const std::string merge = trimmed(_git({"merge-base", candidate, "HEAD"}, cwd));
    if (merge.empty()) continue;
    if (merge != trimmed(_git({"rev-parse", "HEAD"}, cwd))) return merge;
  }
  return "HEAD~1";
}

}  // namespace pelmora_shell::review_mcp
