/*
 * Builds the policy of the "local" tenant, writes it to the local database, and tells whether the
 * home folder or environment departs from the default setup. Marker files in the home folder act
 * as switches: for most of them presence alone counts, while "tuning.json" and "compaction.on" are
 * also read. local_policy computes without the database, apply_policy stores its result, and
 * apply_policy_quietly falls back to the computed policy when storing fails.
 */
#include <sys/stat.h>

#include <cstdlib>

#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::supervisor {
namespace {

namespace service = brindlecoast::service;

// lstat looks at the name itself, so a symbolic link counts as present even when its target is
// gone. Any lstat error counts as absent.
bool present(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// tuning.json's object; an unreadable, broken or non-object file is none.
core::JsonObject tuning(const std::filesystem::path& path) {
  try {
    const core::Json value = core::loads(core::read_file(path.string(), 16 << 20));
    if (value.is_object()) return value.as_object();
  } catch (...) {
  }
  return {};
}

bool blank(const char* value) { return value == nullptr || core::pychars::strip(value).empty(); }

}  // namespace

// Later steps win: defaults, then `base`, then the fixed local values, then the switches and
// tuning tables. Names in `base` that the default policy lacks are dropped.
core::JsonObject Supervisor::local_policy(const core::JsonObject& base) const {
  core::JsonObject merged = service::config::default_policy();
  for (const auto& [name, value] : base) {
    if (merged.contains(name)) merged.set(name, value);
  }
  merged.set("requests_per_minute", std::int64_t{100000});
  merged.set("tokens_per_minute", std::int64_t{2000000000});
  merged.set("max_inflight", std::int64_t{32});
  merged.set("compaction_enabled", true);
  merged.set("sessions_enabled", true);
  // When "code.off" exists, these two keep the value from `base` or the defaults; they are not
  // forced to false.
  if (!present(home_ / "code.off")) {
    merged.set("code_elision_enabled", true);
    merged.set("cache_mode_default", true);
  }
  if (present(home_ / "reads.on")) merged.set("read_lifecycle_enabled", true);
  if (!present(home_ / "shaping.off")) {
    merged.set("output_shaping_level", std::int64_t{2});
    merged.set("output_effort_clamp", true);
    merged.set("output_shaping_holdout", 0.1);
  }
  if (present(home_ / "tuning.json")) {
    const core::JsonObject overrides = tuning(home_ / "tuning.json");
    for (const char* name : {"optimizer_tuning", "optimizer_patterns"}) {
      // A table of another type is skipped, so the value merged so far stays.
      const core::Json* table = overrides.find(name);
      if (table != nullptr && table->is_object()) merged.set(name, *table);
    }
  }
  return merged;
}

core::JsonObject Supervisor::apply_policy(const core::JsonObject& base) const {
  core::JsonObject merged = local_policy(base);
  const std::filesystem::path database = home_ / "local.sqlite";
  // Opening SQLite on a missing file would create an empty one; before any
  // optimizer has run there is no schema to write into anyway.
  if (!present(database)) throw core::IoFailure("No such file or directory: '" + database.string() + "'");
  // The store closes on every path when it goes out of scope.
  service::storage::Store store("sqlite:///" + database.string(), "", false, "", service::storage_modules());
  const core::Json settings(merged);
  bool known = false;
  try {
    // Used as an existence test: a throw of any kind leads to create_tenant, whose own failure
    // then reaches the caller.
    store.tenant("local");
    known = true;
  } catch (...) {
  }
  if (known) {
    store.update_policy("local", settings);
  } else {
    store.create_tenant("local", settings);
  }
  return merged;
}

core::JsonObject Supervisor::apply_policy_quietly(const core::JsonObject& base) const {
  try {
    return apply_policy(base);
  } catch (...) {
    // Computed afresh from `base`, so the caller gets the same rules even though nothing may have
    // been stored.
    return local_policy(base);
  }
}

std::string Supervisor::optimization() const {
  for (const char* marker :
       {"compaction.off", "code.force", "code.off", "recovery.force", "recovery.off", "shaping.off", "reads.on"}) {
    if (present(home_ / marker)) return "custom";
  }
  if (present(home_ / "compaction.on")) {
    std::string text;
    try {
      text = core::read_file((home_ / "compaction.on").string(), 1 << 20);
    } catch (...) {
      // An unreadable file is read as empty: only its existence is known.
    }
    const std::string_view stripped = core::pychars::strip(text);
    // "1", with or without surrounding whitespace, and an empty file both count as the default
    // setup; other text means custom.
    if (!stripped.empty() && stripped != "1") return "custom";
  }
  if (!blank(std::getenv("PELMORA_COMPACTION")) || !blank(std::getenv("PELMORA_TOOL_RECOVERY"))) return "custom";
  return "default";
}

}  // namespace pelmora_shell::supervisor
