/*
 * Gathers the settings a replay runs with. Per agent, translate turns the launcher's settings into
 * a Profile, with parse_limits reading the compaction value; default_profiles and shipped_profiles
 * differ only in the home folder and environment they hand to the launcher. The engine's side
 * comes from engine_settings, which asks a supervisor for its local policy and resolves the tuning
 * and pattern tables from it.
 */
#include "pelmora_shell/benchmark/profiles.hpp"

#include <stdlib.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/service/config/policy_fields.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "pelmora_shell/launch.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::benchmark {

namespace core = brindlecoast::core;
using core::Json;
using core::JsonObject;

namespace {

using core::pychars::strip;

// The name in the text, then the member it sets. launcher_value in replay.cpp maps the members
// back with a table of its own and throws for one it does not know, so the two tables must change
// together.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> LIMIT_NAMES = {{
    {"soft", "soft"},
    {"hard", "hard"},
    {"pause", "pause"},
    {"keep", "keep_recent"},
    {"min", "min_drop"},
}};

// A non-empty run of decimal digits as a whole number; nothing for anything
// else. A run too long for 64 bits is no limit anyone meant: ignored too.
std::optional<std::int64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::optional<std::int64_t> value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each step must be checked before the next one dereferences the value; "42" goes 0, 4, 42.
    value = core::arith::append_digit(*value, c - '0');
    if (!value) return std::nullopt;
  }
  return value;
}

Profile translate(const launch::SessionSettings& settings) {
  Profile profile;
  // An absent or empty value leaves compaction unset. A text with no usable part, such as
  // "soft=x", gives a set but empty object instead; the replay compacts in neither case, yet the
  // two compare as different profiles.
  if (settings.compaction && !settings.compaction->empty()) profile.compaction = parse_limits(Json(*settings.compaction));
  profile.engine = settings.engine;
  profile.code = settings.code;
  profile.recovery = settings.recovery;
  return profile;
}

// A new private folder under TMPDIR, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::filesystem::path pattern = std::filesystem::temp_directory_path() / "pelmora-profiles-XXXXXX";
    std::string text = pattern.string();
    // mkdtemp writes the real name over the X's in place, so it needs a writable string, and path_
    // is taken from that string afterwards. When it fails the destructor does not run, and there
    // is no folder to remove.
    if (::mkdtemp(text.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder in " +
                                                                  pattern.parent_path().string());
    }
    path_ = text;
  }
  // A copy would remove the same folder a second time, perhaps while the other owner still uses
  // it.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    // The error_code form reports a failed removal without throwing, which matters in a destructor
    // that may run while another exception unwinds.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

JsonObject parse_limits(const Json& value) {
  // An object skips the parsing below: neither its names nor its values are checked here.
  if (value.is_object()) return value.as_object();
  JsonObject out;
  if (!value.is_string()) return out;  // nothing (or any other value) reads as the empty text
  std::string_view rest = value.as_string();
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = strip(rest.substr(0, comma));
    const std::size_t equals = part.find('=');
    const std::string_view name = part.substr(0, equals);
    // Only the number is stripped after the split: "soft= 10" sets soft, while "soft =10" leaves
    // the name "soft " and matches nothing. A part without "=" gets an empty number, which digits
    // refuses.
    const std::string_view number = equals == std::string_view::npos ? std::string_view() : strip(part.substr(equals + 1));
    for (const auto& [given, member] : LIMIT_NAMES) {
      if (name != given) continue;
      // A refused number leaves an earlier one standing, so "soft=10,soft=x" keeps 10.
      if (const auto parsed = digits(number)) out.set(std::string(member), Json(*parsed));
      break;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Json Profile::to_json() const {
  return Json::object({{"compaction", compaction ? Json(*compaction) : Json()},
                       {"engine", Json(engine)},
                       {"code", Json(code)},
                       {"recovery", Json(recovery)}});
}

bool operator==(const Profile& a, const Profile& b) {
  // Whole mappings compare member by member, as the report's comparison does.
  if (a.compaction.has_value() != b.compaction.has_value()) return false;
  // Both are set or both unset by now, so testing one side is enough before reading the two.
  if (a.compaction && !(*a.compaction == *b.compaction)) return false;
  return a.engine == b.engine && a.code == b.code && a.recovery == b.recovery;
}

Json Profiles::to_json() const { return Json::object({{"claude", claude.to_json()}, {"codex", codex.to_json()}}); }

Profiles default_profiles(const std::optional<std::filesystem::path>& home) {
  Profiles out;
  out.claude = translate(launch::agent_settings("claude", home));
  out.codex = translate(launch::agent_settings("codex", home));
  return out;
}

Profiles shipped_profiles() {
  // Declared first, so that the folder outlives both launcher calls and is removed on return or
  // when one of them throws.
  const TemporaryFolder folder;
  const launch::Environ none;
  Profiles out;
  out.claude = translate(launch::agent_settings("claude", folder.path(), none));
  out.codex = translate(launch::agent_settings("codex", folder.path(), none));
  return out;
}

Json EngineSettings::to_json() const {
  return Json::array({Json(tuning), Json(tables), Json(code_on), Json(std::string(label))});
}

EngineSettings engine_settings(const std::optional<std::filesystem::path>& home) {
  supervisor::Options options;
  // Without a home the supervisor's own default stays in place.
  if (home) options.home = *home;
  const std::shared_ptr<supervisor::Supervisor> held = supervisor::Supervisor::create(options);
  // The supervisor keeps no account policy of its own between runs (a
  // session's optimizer receives the account's policy itself), so the
  // machine's merged policy starts from the service's defaults.
  const brindlecoast::service::config::Policy merged =
      brindlecoast::service::config::read_policy(held->local_policy(JsonObject()));
  EngineSettings out;
  out.tuning = brindlecoast::service::tuning::resolve(merged.optimizer_tuning);
  out.tables = brindlecoast::service::patterns::resolve(merged.optimizer_patterns);
  out.code_on = merged.code_elision_enabled.on;
  // Asked of the same supervisor that gave the policy, so that the label describes the settings it
  // stands beside.
  out.label = std::string(held->current_tenant() ? SIGNED_IN_LABEL : SIGNED_OUT_LABEL);
  return out;
}

}  // namespace pelmora_shell::benchmark
