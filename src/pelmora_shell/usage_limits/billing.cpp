#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/home.hpp"
#include "pelmora_shell/usage_limits.hpp"
#include "pelmora_shell/usage_limits/files.hpp"

extern char** environ;

namespace pelmora_shell::usage_limits {

namespace core = brindlecoast::core;
namespace fs = std::filesystem;

namespace {

const char* const OFF_WORDS[] = {"", "0", "false", "no", "off"};

bool off_word(std::string_view text) {
  const std::string folded = core::ascii::lower(core::pychars::strip(text));
  for (const char* word : OFF_WORDS) {
    if (folded == word) return true;
  }
  return false;
}

const std::string* lookup(const Env& env, std::string_view name) {
  const auto found = env.find(std::string(name));
  return found == env.end() ? nullptr : &found->second;
}

// A member counts when it is there with a value that is not empty, zero,
// false or null; only its presence enters the result.
bool non_empty(const JsonObject& object, std::string_view key) { return core::truthy(object.find(key)); }

fs::path home_or_default(const std::optional<fs::path>& home) { return home ? *home : pelmora_shell::home::user_home(); }

// A directory variable used unchanged when set, else `fallback`.
fs::path directory(const Env& env, std::string_view name, const fs::path& fallback) {
  if (_set(env, name)) return fs::path(*lookup(env, name));
  return fallback;
}

bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Env process_env() {
  Env env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

bool _set(const Env& env, std::string_view name) {
  const std::string* value = lookup(env, name);
  return value != nullptr && !core::pychars::strip(*value).empty();
}

bool _truthy(const Json* value) {
  if (!core::truthy(value)) return false;
  if (value->is_string()) return !off_word(value->as_string());
  // true, a number other than zero, a non-empty list or object: their texts
  // are none of the off words.
  return true;
}

bool _truthy(const std::optional<std::string>& value) { return value && !off_word(*value); }

std::optional<JsonObject> _json(const fs::path& path) {
  const std::optional<FileBytes> file = read_regular(path);
  if (!file || !file->complete) return std::nullopt;
  if (!core::text::decode_utf8(file->bytes)) return std::nullopt;
  try {
    Json document = core::loads(file->bytes);
    if (!document.is_object()) return std::nullopt;
    return std::move(document.as_object());
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

std::string _mode(const std::vector<std::string>& api, const std::vector<std::string>& subscription) {
  if (!api.empty() && !subscription.empty()) return "both";
  if (!api.empty()) return "api";
  if (!subscription.empty()) return "subscription";
  return "unknown";
}

AgentBilling claude_billing(const std::optional<Env>& env_given, const std::optional<fs::path>& home_given,
                            const Keychain& keychain) {
  const Env env = env_given ? *env_given : process_env();
  const fs::path home = home_or_default(home_given);
  const fs::path config = directory(env, "CLAUDE_CONFIG_DIR", home / ".claude");
  std::vector<std::string> api;
  std::vector<std::string> subscription;
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}) {
    if (_set(env, name)) api.push_back(std::string("env:") + name);
  }
  for (const char* name : {"CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX"}) {
    const std::string* value = lookup(env, name);
    if (_truthy(value ? std::optional<std::string>(*value) : std::nullopt)) api.push_back(std::string("env:") + name);
  }
  const JsonObject settings = _json(config / "settings.json").value_or(JsonObject());
  if (non_empty(settings, "apiKeyHelper")) api.push_back("settings:apiKeyHelper");
  const Json* env_member = settings.find("env");
  const JsonObject settings_env = env_member != nullptr && env_member->is_object() ? env_member->as_object() : JsonObject();
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}) {
    if (non_empty(settings_env, name)) api.push_back(std::string("settings:env.") + name);
  }
  for (const char* name : {"CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX"}) {
    if (_truthy(settings_env.find(name))) api.push_back(std::string("settings:env.") + name);
  }
  if (entry_exists(config / ".credentials.json")) {
    subscription.push_back("credentials-file");
  } else if (keychain ? keychain() : keychain_item_exists()) {
    subscription.push_back("keychain");
  }
  // The sign-in state lives in the home folder itself, wherever the
  // configuration folder was moved.
  const JsonObject state = _json(home / ".claude.json").value_or(JsonObject());
  if (non_empty(state, "oauthAccount")) subscription.push_back("oauth-account");
  AgentBilling out{_mode(api, subscription), std::move(api)};
  out.signals.insert(out.signals.end(), subscription.begin(), subscription.end());
  return out;
}

AgentBilling codex_billing(const std::optional<Env>& env_given, const std::optional<fs::path>& home_given) {
  const Env env = env_given ? *env_given : process_env();
  const fs::path home = home_or_default(home_given);
  const JsonObject auth = _json(directory(env, "CODEX_HOME", home / ".codex") / "auth.json").value_or(JsonObject());
  std::vector<std::string> api;
  std::vector<std::string> subscription;
  if (non_empty(auth, "OPENAI_API_KEY")) api.push_back("auth:OPENAI_API_KEY");
  if (non_empty(auth, "tokens")) subscription.push_back("auth:tokens");
  AgentBilling out{_mode(api, subscription), std::move(api)};
  out.signals.insert(out.signals.end(), subscription.begin(), subscription.end());
  return out;
}

Json billing_mode(const std::vector<std::string>& agents, const std::optional<Env>& env,
                  const std::optional<fs::path>& home, const Keychain& keychain) {
  const std::optional<Env> resolved = env ? env : std::optional<Env>(process_env());
  AgentBilling claude = claude_billing(resolved, home, keychain);
  AgentBilling codex = codex_billing(resolved, home);
  auto has = [&](std::string_view name) {
    for (const std::string& agent : agents) {
      if (agent == name) return true;
    }
    return false;
  };
  std::set<std::string> modes;
  if (has("claude")) modes.insert(claude.mode);
  if (has("codex")) modes.insert(codex.mode);
  if (!has("claude") && !has("codex")) modes.insert(claude.mode);
  auto list = [](const std::vector<std::string>& signals) {
    core::JsonArray out;
    for (const std::string& signal : signals) out.push_back(Json(signal));
    return Json(std::move(out));
  };
  JsonObject signals;
  signals.set("claude", list(claude.signals));
  signals.set("codex", list(codex.signals));
  JsonObject record;
  record.set("mode", Json(modes.size() == 1 ? *modes.begin() : std::string("unknown")));
  record.set("claude", Json(claude.mode));
  record.set("codex", Json(codex.mode));
  record.set("signals", Json(std::move(signals)));
  return Json(std::move(record));
}

KeychainTool system_keychain_tool() {
#if defined(__APPLE__)
  return KeychainTool{true, "/usr/bin/security"};
#else
  return KeychainTool{false, "/usr/bin/security"};
#endif
}

bool keychain_item_exists(std::string_view service, std::chrono::milliseconds timeout, const KeychainTool& tool) {
  if (!tool.macos) return false;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // The tool's output is discarded unread; it runs in a process group of its
  // own, so that a time-out ends whatever it started too.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string program = tool.program;
  std::string subcommand = "find-generic-password";
  std::string option = "-s";
  std::string name(service);
  char* argv[] = {program.data(), subcommand.data(), option.data(), name.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

double headroom(double saving) {
  if (saving < 1) return 1 / (1 - saving) - 1;
  return std::numeric_limits<double>::infinity();
}

}  // namespace pelmora_shell::usage_limits
