/*
 * Checks how a supervisor puts together its policy from a base policy, marker files and a tuning
 * file, how it sums that up as "default" or "custom", and how it stores the policy for the tenant
 * `local`. The tests work on scratch folders and steer the supervisor with files such as
 * `shaping.off` or with environment variables. Two of them keep one supervisor while the files
 * change, so they rely on the folder being read again at each call. The last test needs its steps
 * in order: no database, tables without a tenant, an update, then a refused update.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::supervisor {
namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using test_support::write_file;
namespace service = brindlecoast::service;

// The fields in which `policy` differs from the defaults.
JsonObject changed(const JsonObject& policy) {
  JsonObject out;
  for (const auto& [name, value] : policy) {
    if (!(service::config::default_policy().at(name) == value)) out.set(name, value);
  }
  return out;
}

TEST(LocalPolicyTest, DefaultsMarkersAndTuning) {
  const ScratchDir dir;
  auto supervisor = Supervisor::create({.home = dir.path()});
  const JsonObject plain = supervisor->local_policy();
  // changed() walks the fields of its argument and so can't show one that is missing; the equal
  // size covers that.
  EXPECT_EQ(plain.size(), service::config::default_policy().size());
  EXPECT_EQ(Json(changed(plain)), brindlecoast::core::loads(R"({"requests_per_minute": 100000,
      "tokens_per_minute": 2000000000, "max_inflight": 32, "code_elision_enabled": true, "cache_mode_default": true,
      "compaction_enabled": true, "sessions_enabled": true, "output_shaping_level": 2, "output_effort_clamp": true,
      "output_shaping_holdout": 0.1})"));

  // Base fields are taken over; unknown ones dropped; the limits always lifted.
  const JsonObject base = brindlecoast::core::loads(R"({"requests_per_minute": 10, "nope": 1,
      "code_elision_enabled": true, "output_shaping_level": 1, "optimizer_tuning": {"a": 1}})").as_object();
  // The base names an output_shaping_level of 1, which holds although `shaping.off` is there. In
  // the last test of this file the same marker takes the stored level from 2 to 0.
  write_file(dir / "code.off", "");
  write_file(dir / "shaping.off", "");
  write_file(dir / "reads.on", "");
  JsonObject marked = supervisor->local_policy(base);
  EXPECT_FALSE(marked.contains("nope"));
  EXPECT_EQ(marked.at("requests_per_minute").as_int(), 100000);
  EXPECT_TRUE(marked.at("code_elision_enabled").as_bool());    // the base's, not forced off
  EXPECT_FALSE(marked.at("cache_mode_default").as_bool());
  EXPECT_EQ(marked.at("output_shaping_level").as_int(), 1);
  EXPECT_FALSE(marked.at("output_effort_clamp").as_bool());
  EXPECT_TRUE(marked.at("read_lifecycle_enabled").as_bool());
  EXPECT_EQ(marked.at("optimizer_tuning"), brindlecoast::core::loads(R"({"a": 1})"));

  // Four texts aren't a JSON object at all; the fifth is one, but with an array as its tuning
  // table. All five leave the base's table in place.
  for (const char* broken : {"[]", "\"x\"", "{", "", "{\"optimizer_tuning\": [1]}"}) {
    write_file(dir / "tuning.json", broken);
    EXPECT_EQ(supervisor->local_policy(base).at("optimizer_tuning"), brindlecoast::core::loads(R"({"a": 1})")) << broken;
  }
  // The table from the file replaces the base's as a whole: {"b": 2} comes out without "a". Fields
  // are judged one by one, so the array given for optimizer_patterns yields an empty object and
  // doesn't spoil the tuning beside it.
  write_file(dir / "tuning.json", R"({"optimizer_tuning": {"b": 2}, "optimizer_patterns": [1], "other": 1})");
  marked = supervisor->local_policy(base);
  EXPECT_EQ(marked.at("optimizer_tuning"), brindlecoast::core::loads(R"({"b": 2})"));
  EXPECT_EQ(marked.at("optimizer_patterns"), Json(JsonObject{}));
}

TEST(OptimizationTest, DefaultOrCustom) {
  // The content of `compaction.on` counts, not just its presence: "1" or nothing is still the
  // default, while "200000" makes the result custom. A compaction variable of three blanks changes
  // nothing.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> compaction;
    std::optional<std::string> recovery;
    const char* want;
  } cases[] = {
      {"nothing", {}, std::nullopt, std::nullopt, "default"},
      {"old opt-in marker", {{"code.on", ""}}, std::nullopt, std::nullopt, "default"},
      {"compaction.off", {{"compaction.off", ""}}, std::nullopt, std::nullopt, "custom"},
      {"reads.on", {{"reads.on", ""}}, std::nullopt, std::nullopt, "custom"},
      {"compaction.on 1", {{"compaction.on", "1\n"}}, std::nullopt, std::nullopt, "default"},
      {"compaction.on empty", {{"compaction.on", ""}}, std::nullopt, std::nullopt, "default"},
      {"compaction.on limits", {{"compaction.on", "200000"}}, std::nullopt, std::nullopt, "custom"},
      {"recovery 0", {}, std::nullopt, "0", "custom"},
      {"compaction blank", {}, "   ", std::nullopt, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that no marker carries over to the next one.
    const ScratchDir dir;
    for (const auto& [name, text] : c.files) write_file(dir / name, text);
    const ScopedEnv compaction("PELMORA_COMPACTION", c.compaction);
    const ScopedEnv recovery("PELMORA_TOOL_RECOVERY", c.recovery);
    EXPECT_EQ(Supervisor::create({.home = dir.path()})->optimization(), c.want);
  }
}

TEST(ApplyPolicyTest, WritesTheLocalTenantOrFailsQuietly) {
  const ScratchDir dir;
  auto supervisor = Supervisor::create({.home = dir.path()});
  // Before any optimizer ran: no database, nothing made, the policy returned.
  EXPECT_THROW(supervisor->apply_policy(), brindlecoast::core::IoFailure);
  EXPECT_EQ(supervisor->apply_policy_quietly(), supervisor->local_policy());
  EXPECT_FALSE(std::filesystem::exists(dir / "local.sqlite"));

  // The store in the next block closes at its end, leaving a database with tables but no tenant
  // record.
  const std::string url = "sqlite:///" + (dir / "local.sqlite").string();
  { service::storage::Store made(url, "", true, "", service::storage_modules()); }
  // Tables without the tenant: the tenant is made, enabled.
  supervisor->apply_policy();
  {
    service::storage::Store store(url, "", false, "", service::storage_modules());
    const auto record = store.tenant("local");
    EXPECT_TRUE(record.enabled);
    EXPECT_EQ(record.policy.at("output_shaping_level").as_int(), 2);
  }
  // Then updated; a refused tuning table leaves the stored policy as it was.
  write_file(dir / "shaping.off", "");
  supervisor->apply_policy();
  // The table is well-formed, so local_policy() takes it over; the refusal comes on applying it.
  // The quiet call therefore still returns the unknown gate although nothing was stored.
  write_file(dir / "tuning.json", R"({"optimizer_tuning": {"no_such_gate": 1}})");
  EXPECT_THROW(supervisor->apply_policy(), brindlecoast::core::InvalidValue);
  const JsonObject quiet = supervisor->apply_policy_quietly();
  EXPECT_EQ(quiet.at("optimizer_tuning"), brindlecoast::core::loads(R"({"no_such_gate": 1})"));
  service::storage::Store store(url, "", false, "", service::storage_modules());
  const JsonObject stored = store.tenant("local").policy;
  EXPECT_EQ(stored.at("output_shaping_level").as_int(), 0);
  // The empty table shows that neither refused call wrote anything; the level of 0 comes from the
  // update before them.
  EXPECT_EQ(stored.at("optimizer_tuning"), Json(JsonObject{}));
  EXPECT_EQ(stored.at("max_inflight").as_int(), 32);
}

}  // namespace
}  // namespace pelmora_shell::supervisor
