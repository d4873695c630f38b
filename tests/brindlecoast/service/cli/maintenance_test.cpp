// The maintenance commands of the operator command line, run as the built
// program on an SQLite file: key rotation, tenant erasure, the audit chain
// and the backup.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/drivers.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::cli {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test_support::ProcessResult;

// Two different keys, one for each config file, so that picking a config picks the key.
constexpr const char* kOldKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kNewKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    config("old.json", kOldKey);
    config("new.json", kNewKey);
  }

  void config(const std::string& name, const std::string& key) {
    // The database URL and the config names are relative. They meet in dir_ because run hands that
    // directory to run_process, and sql and the byte comparisons open store.sqlite there too.
    test_support::write_file(dir_ / name, core::dumps(Json::object({{"database_url", "sqlite:///store.sqlite"},
                                                                    {"durable_state_enabled", true},
                                                                    {"encryption_key", key}})));
  }

  // The program with `args` after --config `config`.
  ProcessResult run(const std::string& config, std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv = {test_support::built_executable("service/pelmora")};
    // An empty config name leaves --config out altogether. audit-verify is run this way, which
    // shows that checking an export needs neither the store nor its key.
    if (!config.empty()) {
      argv.push_back("--config");
      argv.push_back(config);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(argv, input, dir_.string());
  }

  // Writes straight into the file the configs name, for rows that these tests create through no
  // command. The schema must be there already, so init-db has to run first.
  void sql(const std::string& statement) {
    auto c = sql::open_sqlite((dir_ / "store.sqlite").string(), std::chrono::milliseconds(5000));
    c->execute(statement);
  }

  test_support::ScratchDir scratch_{"pelmora-maintenance-"};
  // Members are initialised in the order they are declared, so scratch_ must stay above dir_.
  // fs::canonical also fails on a path that does not exist yet.
  fs::path dir_ = fs::canonical(scratch_.path());
};

TEST_F(Maintenance, RotationOnAFreshDatabaseAndTheRestartWithTheOldKey) {
  ASSERT_EQ(run("old.json", {"init-db"}).status, 0);
  // The new key goes in on standard input, ended by a newline. Without --maintenance the command
  // must fail with nothing on standard output, and the rotation further down still starts from the
  // old key.
  const ProcessResult refused = run("old.json", {"rotate-key"}, std::string(kNewKey) + "\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "pelmora: Stop all gateway workers before key rotation\n");

  const ProcessResult rotated = run("old.json", {"rotate-key", "--maintenance"}, std::string(kNewKey) + "\n");
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  const Json result = core::strict_loads(rotated.out);
  // The result names nine tables, and on a store just made each count is 0. A table added to or
  // taken out of the rotation changes this number.
  EXPECT_EQ(result.at("rotated").as_object().size(), 9u);
  for (const auto& [table, rows] : result.at("rotated").as_object()) EXPECT_EQ(rows, Json(0)) << table;
  EXPECT_EQ(result.at("restart_required"), Json(true));
  // The key never travels on the command line, and nothing echoes it.
  EXPECT_EQ(rotated.out.find(kNewKey), std::string::npos);

  // Were it to serve, the time-out ends it and the test fails instead of
  // waiting.
  const ProcessResult serve = test_support::run_process(
      {"/usr/bin/timeout", "300", test_support::built_executable("service/pelmora"), "serve", "--config", "old.json",
       "--port", "0"},
      "", dir_.string());
  // timeout passes on the program's own exit status but returns 124 when it has to end it, so a 1
  // here means that serve refused by itself and did not hang.
  EXPECT_EQ(serve.status, 1);
  EXPECT_NE(serve.err.find("Storage key does not match the last key rotation"), std::string::npos) << serve.err;
  const ProcessResult stale = run("old.json", {"doctor"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.err, "pelmora: Storage key does not match the last key rotation\n");
  // The other half of the proof: the store opens under the new key, so the refusals above come
  // from the key and not from a damaged store.
  EXPECT_EQ(run("new.json", {"doctor"}).status, 0);
}

// A store that was never rotated refuses another key all the same: the
// service does not start, and doctor and init-db refuse, before anything is
// written.
TEST_F(Maintenance, AnotherKeyIsRefusedOnAStoreNeverRotated) {
  ASSERT_EQ(run("old.json", {"init-db"}).status, 0);
  ASSERT_EQ(run("old.json", {"tenant-create", "t1"}).status, 0);
  // The whole file is kept as bytes. The comparison after the three refused commands then catches
  // a write to any table or page of it, not just a changed tenant.
  const std::string before = core::read_file((dir_ / "store.sqlite").string());
  // This wording differs from the one after a rotation, so the two tests tell apart which check
  // refused the key.
  const std::string refusal = "Storage key does not match the key this store's rows are sealed under";
  for (const char* command : {"doctor", "init-db"}) {
    const ProcessResult refused = run("new.json", {command});
    EXPECT_EQ(refused.status, 1) << command;
    EXPECT_EQ(refused.out, "") << command;
    EXPECT_EQ(refused.err, "pelmora: " + refusal + "\n") << command;
  }
  const ProcessResult serve = test_support::run_process(
      {"/usr/bin/timeout", "300", test_support::built_executable("service/pelmora"), "serve", "--config", "new.json",
       "--port", "0"},
      "", dir_.string());
  EXPECT_EQ(serve.status, 1);
  EXPECT_NE(serve.err.find(refusal), std::string::npos) << serve.err;
  EXPECT_EQ(core::read_file((dir_ / "store.sqlite").string()), before);
  EXPECT_EQ(run("old.json", {"doctor"}).status, 0);
}

// The steps build on one another: the erasure needs the tenant and its user row, and the export
// then reads the audit events that the earlier commands left in the same store.
TEST_F(Maintenance, ErasureTheAuditChainAndTheBackup) {
  ASSERT_EQ(run("new.json", {"init-db"}).status, 0);
  ASSERT_EQ(run("new.json", {"tenant-create", "t1"}).status, 0);
  // A provisioned user, as the SCIM writer stores one (its sealed document
  // is never opened by the erasure).
  sql("INSERT INTO pelmora_scim_users (tenant, id, actor, username_hash, ciphertext, revision, created, updated) "
      "VALUES ('t1', 'u1', 'sub-1', 'h', x'00', 1, 1.0, 1.0)");
  const ProcessResult unquiesced = run("new.json", {"erase-tenant", "t1"});
  EXPECT_EQ(unquiesced.status, 1);
  EXPECT_EQ(unquiesced.err, "pelmora: Quiesce tenant traffic before erasure\n");
  const ProcessResult erased = run("new.json", {"erase-tenant", "t1", "--maintenance"});
  ASSERT_EQ(erased.status, 0) << erased.err;
  const Json receipt = core::strict_loads(erased.out);
  // Three facts are compared as one array, so a failure prints them together: the one user row
  // inserted above was deleted, no memories remain, and the tenant is disabled.
  EXPECT_EQ(Json::array({receipt.at("deleted").at("pelmora_scim_users"), receipt.at("remaining").at("memories"),
                         receipt.at("tenant_disabled")}),
            Json::array({1, 0, true}));

  // The export verifies through a pipe; one changed details does not.
  const ProcessResult exported = run("new.json", {"audit-export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  // With no file argument the export is read from standard input. The tampered copy below is
  // passed as a file name instead, so both ways in are covered.
  const ProcessResult verified = run("", {"audit-verify"}, exported.out);
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "true\n");
  Json changed = core::strict_loads(exported.out);
  // The next line takes front() of the events, which needs at least one.
  ASSERT_FALSE(changed.at("events").as_array().empty());
  // Only the details of the first event change. The rest of the export stays as it was, so the
  // failure must come from checking the event's content.
  changed.as_object().at("events").as_array().front().as_object().set("details", "{\"x\": 1}");
  test_support::write_file(dir_ / "changed.json", core::dumps(changed));
  const ProcessResult tampered = run("", {"audit-verify", "changed.json"});
  EXPECT_EQ(tampered.status, 1);
  EXPECT_EQ(tampered.err, "pelmora: audit event changed\n");
  const ProcessResult t1 = run("new.json", {"audit-export", "--tenant", "t1"});
  ASSERT_EQ(t1.status, 0);
  const Json mine = core::strict_loads(t1.out);
  for (const Json& event : mine.at("events").as_array()) {
    EXPECT_EQ(event.at("tenant"), Json("t1"));
  }

  // Nothing has made b/c before this, so the backup has to create the missing parent directories
  // itself. The path in its answer is the one given, not made absolute.
  const ProcessResult copied = run("new.json", {"backup", "b/c/x.db"});
  ASSERT_EQ(copied.status, 0) << copied.err;
  const Json backup = core::strict_loads(copied.out);
  EXPECT_EQ(backup.at("path"), Json("b/c/x.db"));
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "b/c/x.db").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string bytes = core::read_file((dir_ / "b/c/x.db").string());
  // Digest and size are worked out again from the file on disk, so the receipt must describe the
  // finished backup.
  EXPECT_EQ(backup.at("sha256"), Json(core::sha256_hex(bytes)));
  EXPECT_EQ(backup.at("bytes"), Json(static_cast<std::int64_t>(bytes.size())));
  // A second backup to the same path must fail and not overwrite the first.
  const ProcessResult again = run("new.json", {"backup", "b/c/x.db"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "pelmora: Backup destination exists\n");
}

}  // namespace
}  // namespace brindlecoast::service::cli
