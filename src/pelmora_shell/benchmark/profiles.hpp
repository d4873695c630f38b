#pragma once
// What the savings replay compresses with: the engine settings the session
// supervisor would give the local optimizer on this machine, and per agent
// the switches and compaction limits a new `pelmora run` session would get.
// Everything is read afresh on each call; nothing is written but the
// throw-away folder of shipped_profiles(), and nothing is sent anywhere.

#include <filesystem>
#include <optional>
#include <string>

#include "brindlecoast/core/json.hpp"

namespace pelmora_shell::benchmark {

// Compactor keyword arguments from a launcher compaction value: the parts
// "soft=", "hard=", "pause=", "keep=" and "min=" followed by decimal digits
// (as soft, hard, pause, keep_recent, min_drop), a later part replacing an
// earlier one; every other part is ignored. A mapping comes back as a copy,
// its names untranslated; nothing or an empty text gives an empty mapping.
brindlecoast::core::JsonObject parse_limits(const brindlecoast::core::Json& value);

// What one agent's new run session would use. When `engine` is false so are
// `code` and `recovery`; `recovery` needs `code`.
struct Profile {
  std::optional<brindlecoast::core::JsonObject> compaction;  // nothing: compaction off
  bool engine = true;
  bool code = true;
  bool recovery = true;

  // {"compaction", "engine", "code", "recovery"}, compaction null when off.
  brindlecoast::core::Json to_json() const;
  friend bool operator==(const Profile& a, const Profile& b);
};

struct Profiles {
  Profile claude;
  Profile codex;

  // {"claude": ..., "codex": ...}.
  brindlecoast::core::Json to_json() const;
  friend bool operator==(const Profiles&, const Profiles&) = default;
};

// The profiles of this machine: the launcher's settings for each agent with
// the process environment and the switch markers of `home`.
Profiles default_profiles(const std::optional<std::filesystem::path>& home = std::nullopt);

// The profiles of a machine on which the user set no switch: the launcher's
// settings over a new empty folder and an empty environment; the folder is
// removed again, also when a step fails.
Profiles shipped_profiles();

inline constexpr std::string_view SIGNED_IN_LABEL = "this account's";
inline constexpr std::string_view SIGNED_OUT_LABEL = "the signed-out default";

struct EngineSettings {
  brindlecoast::core::JsonObject tuning;
  brindlecoast::core::JsonObject tables;
  bool code_on = false;
  std::string label;  // SIGNED_IN_LABEL or SIGNED_OUT_LABEL

  // [tuning, tables, code_on, label].
  brindlecoast::core::Json to_json() const;
};

// The tuning, pattern tables and code-elision switch the supervisor of
// `home` resolves for its optimizer, and which policy they come from. A
// policy the resolvers refuse fails with their validation error.
EngineSettings engine_settings(const std::optional<std::filesystem::path>& home = std::nullopt);

}  // namespace pelmora_shell::benchmark
