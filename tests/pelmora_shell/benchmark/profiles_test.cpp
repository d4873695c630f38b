/*
 * Pins down how the replay gets its settings: compaction limits parsed from text or a mapping,
 * per-agent profiles switched by marker files, and engine settings with an optional tuning file.
 * Expected values are written as JSON and both sides go through core::dumps, so key order counts
 * as well as content. Each profile case has a fresh home folder, while the engine test adds files
 * to a single one, so the order of its steps matters.
 */
#include "pelmora_shell/benchmark/profiles.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/json.hpp"
#include "support/scratch.hpp"

namespace {

namespace core = brindlecoast::core;
namespace bench = pelmora_shell::benchmark;
using core::Json;
using test_support::ScratchDir;

TEST(ReplayLimits, LauncherValuesAsCompactorArguments) {
  struct Case {
    const char* value;
    const char* limits;
  };
  // A bad entry is dropped alone and the others still count: "ttl=5,soft=7" loses ttl and keeps
  // soft at 7. A negative, fractional, empty or overflowing number drops its entry too. "keep" and
  // "min" come out under the compactor's names, keep_recent and min_drop.
  const Case cases[] = {
      {"soft=250000,hard=600000,pause=300", R"({"soft":250000,"hard":600000,"pause":300})"},
      {"keep=8000, min=2000", R"({"keep_recent":8000,"min_drop":2000})"},
      {"soft = 250000", "{}"},  // a blank before "=" makes the name unknown
      {"soft= 250000", R"({"soft":250000})"},
      {"soft=-5,hard=1.5,pause=,keep", "{}"},
      {"ttl=5,soft=7", R"({"soft":7})"},
      {"SOFT=7", "{}"},
      {"soft=100,soft=200", R"({"soft":200})"},
      {"hard=1,soft=100,hard=2", R"({"hard":2,"soft":100})"},  // a repeat keeps its place
      {"soft=1hard=2", "{}"},
      {"soft=99999999999999999999999", "{}"},
      {",,", "{}"},
      {"", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::dumps(Json(bench::parse_limits(Json(std::string(c.value))))), core::dumps(core::loads(c.limits)))
        << c.value;
  }
  // A null value gives no limits, the same as the empty string above.
  EXPECT_TRUE(bench::parse_limits(Json()).empty());
  // A mapping comes back as a new, equal mapping: names untranslated.
  const Json mapping = core::loads(R"({"keep":5,"soft":"x"})");
  EXPECT_EQ(core::dumps(Json(bench::parse_limits(mapping))), core::dumps(mapping));
}

TEST(ReplayProfiles, ShippedAndMarkerSwitches) {
  const Json shipped = bench::shipped_profiles().to_json();
  EXPECT_EQ(core::dumps(shipped),
            core::dumps(core::loads(
                R"({"claude":{"compaction":{"soft":250000,"hard":600000,"pause":300},"engine":false,"code":false,"recovery":false},)"
                R"("codex":{"compaction":{"soft":100000,"hard":200000,"pause":600},"engine":true,"code":true,"recovery":true}})")));

  struct Case {
    const char* marker;
    const char* agent;
    const char* profile;
  };
  // The switches are coupled. On codex, code.off takes recovery down with it, while recovery.off
  // leaves code on; on claude, compaction.off turns the other three on.
  const Case cases[] = {
      {nullptr, "claude", R"({"compaction":{"soft":250000,"hard":600000,"pause":300},"engine":false,"code":false,"recovery":false})"},
      {"compaction.off", "claude", R"({"compaction":null,"engine":true,"code":true,"recovery":true})"},
      {"code.force", "claude", R"({"compaction":{"soft":250000,"hard":600000,"pause":300},"engine":true,"code":true,"recovery":true})"},
      {"code.off", "codex", R"({"compaction":{"soft":100000,"hard":200000,"pause":600},"engine":true,"code":false,"recovery":false})"},
      {"recovery.off", "codex", R"({"compaction":{"soft":100000,"hard":200000,"pause":600},"engine":true,"code":true,"recovery":false})"},
  };
  for (const Case& c : cases) {
    ScratchDir home;
    // The file is empty because its presence alone is the switch.
    if (c.marker) test_support::write_file(home / c.marker, "");
    const bench::Profiles profiles = bench::default_profiles(home.path());
    const Json got = profiles.to_json().as_object().at(c.agent);
    EXPECT_EQ(core::dumps(got), core::dumps(core::loads(c.profile))) << (c.marker ? c.marker : "no marker");
    // Compares the profiles of both agents at once, so a marker has to change at least one of them
    // and an empty home none.
    EXPECT_EQ(profiles == bench::shipped_profiles(), c.marker == nullptr) << (c.marker ? c.marker : "no marker");
  }
}

TEST(ReplayEngineSettings, MachineSwitchesAndTuningFile) {
  ScratchDir home;
  bench::EngineSettings plain = bench::engine_settings(home.path());
  EXPECT_TRUE(plain.code_on);
  EXPECT_EQ(plain.label, "the signed-out default");
  EXPECT_FALSE(plain.tuning.empty());
  EXPECT_FALSE(plain.tables.empty());
  const Json* default_payload = plain.tuning.find("min_payload_bytes");
  ASSERT_NE(default_payload, nullptr);
  // Guards the override below: if the default were already 2000, the tuned check would pass
  // without the file being read.
  EXPECT_NE(core::dumps(*default_payload), "2000");

  test_support::write_file(home / "code.off", "");
  test_support::write_file(home / "tuning.json", R"({"optimizer_tuning":{"min_payload_bytes":2000}})");
  const bench::EngineSettings tuned = bench::engine_settings(home.path());
  EXPECT_FALSE(tuned.code_on);
  EXPECT_EQ(core::dumps(tuned.tuning.at("min_payload_bytes")), "2000");
  // The file replaces one key; every other default must survive the merge unchanged.
  for (const auto& [name, value] : plain.tuning) {
    if (name != "min_payload_bytes") EXPECT_EQ(core::dumps(tuned.tuning.at(name)), core::dumps(value)) << name;
  }

  // A tuning the resolver refuses reaches the caller.
  test_support::write_file(home / "tuning.json", R"({"optimizer_tuning":{"no_such_gate":1}})");
  EXPECT_ANY_THROW(bench::engine_settings(home.path()));
}

}  // namespace
