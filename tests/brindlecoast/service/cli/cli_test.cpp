// Runs the built operator command as a child process: its exit statuses and
// the exact bytes on both streams are what operators and scripts see.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/cli.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "support/database/test_database.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::cli {
namespace {

namespace fs = std::filesystem;

using Result = test_support::ProcessResult;
using test_support::write_file;

// The tests built on the fixture start this program as a child process, so it has to be built
// before they run.
std::string executable() { return test_support::built_executable("service/pelmora"); }

// A scratch folder per test, removed afterwards.
class CommandLine : public ::testing::Test {
 protected:
  // Runs `program` with `args`, `input` on standard input, in `cwd`.
  Result spawn(const std::string& program, const std::vector<std::string>& args, const std::string& input,
               const fs::path& cwd) {
    // The program itself goes first, as argv[0], followed by the arguments in their given order.
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(argv, input, cwd.string());
  }

  // Inside fixture tests this member hides the library's own run(), which takes streams and a
  // start callback. The working directory is the scratch folder, so relative file names in the
  // arguments refer to files the test wrote there.
  Result run(const std::vector<std::string>& args, const std::string& input = "") {
    return spawn(executable(), args, input, dir_);
  }

  // Must stay declared before dir_, whose initializer reads scratch_.path(); members are
  // initialized in declaration order.
  test_support::ScratchDir scratch_{"pelmora-cli-"};
  // Made canonical because the command prints resolved paths; a symbolic link in the temporary
  // path would otherwise make the expected text differ.
  fs::path dir_ = fs::canonical(scratch_.path());
};

// The lines that follow base_url in the codex output, the same for each URL tested.
const std::string kCodexTail =
    "wire_api = \"responses\"\n"
    "requires_openai_auth = true\n"
    "env_http_headers = { \"x-pelmora-key\" = \"PELMORA_API_KEY\" }\n";

// Takes the URL already quoted and escaped as JSON and inserts it unchanged, so each case spells
// out the exact escaping it expects.
std::string codex(const std::string& base_url_json) {
  return "model_provider = \"pelmora\"\n\n[model_providers.pelmora]\nname = \"Pelmora\"\nbase_url = " +
         base_url_json + "\n" + kCodexTail;
}

// Builds the expected text by hand instead of through the JSON writer, so indentation and key
// order are checked too. Each extra argument brings its own leading comma, so an empty list closes
// right after the module name. The strings are not escaped here, so they must not contain quotes
// or backslashes.
std::string desktop(const std::string& command, const std::vector<std::string>& extra) {
  std::string args = "      \"args\": [\n        \"-m\",\n        \"brindlecoast.service.mcp\"";
  for (const std::string& arg : extra) args += ",\n        \"" + arg + "\"";
  return "{\n  \"mcpServers\": {\n    \"pelmora\": {\n      \"command\": \"" + command + "\",\n" + args +
         "\n      ]\n    }\n  }\n}\n";
}

TEST_F(CommandLine, Version) {
  // Unambiguous prefixes of a long option are accepted as the option itself.
  for (const char* spelled : {"--version", "--vers", "--v"}) {
    Result result = run({spelled});
    EXPECT_EQ(result.status, 0) << spelled;
    EXPECT_EQ(result.out, "0.6.2\n");
    EXPECT_EQ(result.err, "");
  }
}

// Calls the library's run() inside the test process, because counting the starts needs a callback
// that a child process could not report to.
TEST(CommandLineStart, OnlyACommandToCarryOutStartsTheRuntime) {
  // Help, the version and usage errors answer without the tokenizer; a
  // failed start fails the command like any other failure.
  struct Case {
    std::vector<std::string> args;
    bool starts;
  };
  // The unknown option of compress is a usage error, so it is found before the start, while a
  // valid compress on an empty input does start the runtime.
  const Case cases[] = {
      {{"--version"}, false},
      {{"-h"}, false},
      {{"compress", "--bogus"}, false},
      {{"compress", "-"}, true},
      {{"client-config", "codex"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"pelmora"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::istringstream in;
    std::ostringstream out, err;
    // A counter instead of a flag, so that starting twice would fail as well.
    int starts = 0;
    run(args, in, out, err, [&] { ++starts; });
    EXPECT_EQ(starts, c.starts ? 1 : 0) << c.args[0];
  }
  std::istringstream in;
  std::ostringstream out, err;
  // The callback throws in place of a real start. The exception must become status 1 and one
  // prefixed line on the error stream, and must not leave run().
  const int status = run({"pelmora", "compress", "-"}, in, out, err,
                         [] { throw core::RuntimeFailure("Bundled tokenizer integrity check failed"); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(), "pelmora: Bundled tokenizer integrity check failed\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(CommandLine, UsageErrorsEndWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An option is not taken as another option's value, so "--config --version" lacks its argument.
  // "serve" is refused here because it follows --config; as the first word it is accepted. In the
  // same way --config belongs before the command and is unrecognized after it.
  const std::vector<Case> cases = {
      {{}, "the following arguments are required: command"},
      {{"frobnicate"}, "invalid choice: 'frobnicate'"},
      {{"--config", "gateway.json", "serve"}, "invalid choice: 'serve'"},
      {{"--config"}, "argument --config: expected one argument"},
      {{"--config", "--version"}, "argument --config: expected one argument"},
      {{"--bogus", "client-config", "codex"}, "unrecognized arguments: --bogus"},
      {{"client-config"}, "the following arguments are required: client"},
      {{"client-config", "vim"}, "invalid choice: 'vim'"},
      {{"client-config", "codex", "--config", "x"}, "unrecognized arguments: --config x"},
      {{"client-config", "codex", "--url"}, "argument --url: expected one argument"},
      {{"key-revoke", "acme"}, "the following arguments are required: digest"},
      {{"key-create"}, "the following arguments are required: tenant"},
      {{"tenant-create", "acme", "--subscription", "free"}, "invalid choice: 'free'"},
      {{"tenant-create", "acme", "--subscription=canceled"}, "invalid choice: 'canceled'"},
      {{"compress", "a.txt", "b.txt"}, "unrecognized arguments: b.txt"},
      {{"doctor", "now"}, "unrecognized arguments: now"},
      {{"--help=yes"}, "ignored explicit argument 'yes'"},
  };
  for (const Case& c : cases) {
    Result result = run(c.args);
    // The joined arguments label each failure, since the cases share one loop.
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    EXPECT_EQ(result.status, 2) << shown;
    EXPECT_EQ(result.out, "") << shown;
    // rfind with position 0 can match only at the start, so this is a prefix test. The usage text
    // goes to the error stream and standard output stays empty.
    EXPECT_EQ(result.err.rfind("usage: pelmora", 0), 0u) << shown << result.err;
    EXPECT_NE(result.err.find(": error: "), std::string::npos) << shown << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << shown << result.err;
  }
}

TEST_F(CommandLine, Help) {
  Result top = run({"-h"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  EXPECT_NE(top.out.find("Pelmora service operations"), std::string::npos);
  for (const char* command : {"init-db", "doctor", "prune", "tenant-create", "key-create", "key-revoke", "rls-install",
                              "client-config", "compress"}) {
    EXPECT_NE(top.out.find(command), std::string::npos) << command;
  }
  // Both words work as the first argument but are not listed in the operator's help. The search is
  // for plain text, so a help sentence containing "serve" or "server" would also fail here.
  EXPECT_EQ(top.out.find("serve"), std::string::npos);
  EXPECT_EQ(top.out.find("eval-gate"), std::string::npos);

  // Prefixes work for a command's options too: "--he" prints the help of tenant-create, not the
  // top-level one.
  Result sub = run({"tenant-create", "--he"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_NE(sub.out.find("usage: pelmora tenant-create"), std::string::npos);
  EXPECT_NE(sub.out.find("JSON policy file"), std::string::npos);
}

// eval-gate is taken before the operator's own options are parsed, and only
// as the first word: its help is its own, and its usage errors name it.
TEST_F(CommandLine, EvalGateIsReachedOnlyAsTheFirstWord) {
  Result help = run({"eval-gate", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Evaluate a preregistered paired Pelmora comparison"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--observations"), std::string::npos) << help.out;

  // Only the options still missing are named, and --protocol is not among them. The file p.json
  // does not exist, yet the result is a usage error with status 2, not a read failure.
  Result partial = run({"eval-gate", "--protocol", "p.json"});
  EXPECT_EQ(partial.status, 2);
  EXPECT_EQ(partial.out, "");
  EXPECT_NE(partial.err.find("the following arguments are required: --manifest, --observations, --output"),
            std::string::npos)
      << partial.err;

  // After --config the word is parsed as an ordinary command and refused, so the gate's help must
  // not appear.
  Result late = run({"--config", "x.json", "eval-gate", "--help"});
  EXPECT_EQ(late.status, 2);
  EXPECT_EQ(late.out.find("Evaluate a preregistered"), std::string::npos);
}

// The claude-desktop entry's module words start the stdio evidence server,
// which refuses a root it cannot resolve before it serves anything.
TEST_F(CommandLine, TheMcpModuleRefusesAMissingRootBeforeServing) {
  // These are the argument words that desktop() expects in the client-config output, so this run
  // checks that the printed entry leads to the evidence server.
  Result missing = run({"-m", "brindlecoast.service.mcp", "--root", "/nonexistent/pelmora-root"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("pelmora-mcp: "), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("/nonexistent/pelmora-root"), std::string::npos) << missing.err;
}

TEST_F(CommandLine, ServeReadsTheProxyOptions) {
  // Both calls are refused with status 2, so the child ends by itself and the test does not wait
  // on a running server.
  Result port = run({"serve", "--port", "x"});
  EXPECT_EQ(port.status, 2);
  EXPECT_NE(port.err.find("usage: pelmora "), std::string::npos) << port.err;
  EXPECT_NE(port.err.find("argument --port: invalid int value: 'x'"), std::string::npos) << port.err;
  Result beyond = run({"serve", "--host", "0.0.0.0"});
  EXPECT_EQ(beyond.status, 2);
  EXPECT_NE(beyond.err.find("Configure hosted authentication or PELMORA_PROXY_TOKEN before binding beyond loopback"),
            std::string::npos)
      << beyond.err;
}

TEST_F(CommandLine, StoreCommandsCheckTheConfigurationFirst) {
  Result missing = run({"--config", "absent.json", "doctor"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("pelmora: ", 0), 0u) << missing.err;

  write_file(dir_ / "bad.json", R"({"colour": "blue", "hosted": false})");
  // The option is both shortened and joined to its value with "=". The message names only colour,
  // since hosted is a known field.
  Result unknown = run({"--conf=bad.json", "init-db"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("Unknown configuration fields: colour"), std::string::npos) << unknown.err;

  // A store that cannot be opened: a storage key of the wrong size.
  write_file(dir_ / "key.json", R"({"encryption_key": "AAAA"})");
  Result key = run({"--config", "key.json", "doctor"});
  // A bad key in a configuration file is a failure of the command, status 1, and not a usage
  // error, status 2.
  EXPECT_EQ(key.status, 1);
  EXPECT_EQ(key.err, "pelmora: Encryption key must encode 32 random bytes\n");
}

TEST_F(CommandLine, DoctorWithoutConfigurationUsesAnEphemeralStore) {
  Result doctor = run({"doctor"});
  // Stops here on failure, so the child's error text is shown instead of a long mismatch of the
  // report.
  ASSERT_EQ(doctor.status, 0) << doctor.err;
  // The whole report is compared as text, so a new field, another order or other spacing has to be
  // changed here as well.
  EXPECT_EQ(doctor.out,
            "{\n"
            "  \"version\": \"0.6.2\",\n"
            "  \"database_ready\": true,\n"
            "  \"hosted\": false,\n"
            "  \"database_ephemeral\": true,\n"
            "  \"durable_state_enabled\": false,\n"
            "  \"postgresql\": false,\n"
            "  \"memory_encryption_configured\": false,\n"
            "  \"oidc_configured\": false,\n"
            "  \"subscription_webhooks_configured\": false,\n"
            "  \"mcp_enabled\": false,\n"
            "  \"configured_price_models\": 0,\n"
            "  \"tallowby_installed\": false\n"
            "}\n");
}

TEST_F(CommandLine, StoreCommandsOnAnSqliteFile) {
  // The relative database URL puts local.sqlite in the scratch folder, where the end of this test
  // reads it. The single price entry and the key are what the doctor report later shows as one
  // priced model and configured memory encryption.
  write_file(dir_ / "store.json",
             R"({"database_url": "sqlite:///local.sqlite", "prices": {"m": {"input": 1}}, "timeout": 1200,
                 "encryption_key": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})");
  // Takes the arguments by value because it puts --config in front of them, where the parser
  // requires it.
  auto store = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", "store.json"});
    return run(args);
  };
  // Before init-db the file has no schema: the commands fail cleanly.
  Result early = store({"tenant-create", "acme"});
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(early.err.rfind("pelmora: ", 0), 0u) << early.err;

  // Must come before the remaining commands, which need the schema it creates.
  Result init = store({"init-db"});
  EXPECT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "{\n  \"schema_ready\": true\n}\n");

  // max_inflight appears twice on purpose. The later value wins, so the created tenant must report
  // 3 and not 2.
  write_file(dir_ / "policy.json", R"({"max_inflight": 2, "max_inflight": 3, "daily_budget_microusd": 5})");
  Result tenant = store({"tenant-create", "acme", "--policy", "policy.json", "--subscription", "trialing"});
  // The output is parsed next, so a failed command has to end the test here.
  ASSERT_EQ(tenant.status, 0) << tenant.err;
  core::Json created = core::strict_loads(tenant.out);
  EXPECT_EQ(created.at("id"), core::Json("acme"));
  EXPECT_EQ(created.at("subscription"), core::Json("trialing"));
  // The file sets two fields, but the tenant is reported with its complete policy of 38.
  EXPECT_EQ(created.at("policy").size(), 38u);
  EXPECT_EQ(created.at("policy").at("max_inflight"), core::Json(3));
  // Checks key order, which the parsed form does not show: the first 22 characters end with the
  // "p" that opens the second key.
  EXPECT_EQ(tenant.out.substr(0, 22), "{\n  \"id\": \"acme\",\n  \"p");

  // Creating a tenant that already exists is a failure, not a silent success.
  Result again = store({"tenant-create", "acme"});
  EXPECT_EQ(again.status, 1);
  write_file(dir_ / "bad_policy.json", R"({"bogus": 1})");
  Result bad = store({"tenant-create", "beta", "--policy", "bad_policy.json"});
  // The unknown field is refused by its own message, with no tenant created for beta in the
  // output.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "pelmora: Unknown tenant policy fields\n");
  EXPECT_EQ(store({"tenant-create", "a b"}).err, "pelmora: Invalid tenant id\n");

  Result key = store({"key-create", "acme", "--label", "ci"});
  ASSERT_EQ(key.status, 0) << key.err;
  // Kept for the rest of the test: its digest is used for the revocation, and both key and digest
  // are searched for in the database file.
  core::Json issued = core::strict_loads(key.out);
  EXPECT_EQ(issued.at("key").as_string().size(), 46u);
  EXPECT_EQ(issued.at("tenant"), core::Json("acme"));
  EXPECT_EQ(issued.at("scopes").size(), 5u);
  EXPECT_EQ(store({"key-create", "nobody"}).err, "pelmora: unknown_tenant\n");

  // Revocation takes the digest, so the key itself is not needed again after it has been issued.
  Result revoked = store({"key-revoke", "acme", issued.at("digest").as_string()});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "{\n  \"revoked\": true\n}\n");
  // A digest that matches nothing is not an error: the status stays 0 and the answer says false.
  Result none = store({"key-revoke", "acme", "0000"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "{\n  \"revoked\": false\n}\n");

  // No requests were metered in this store, so both counts are zero, but both fields are still
  // printed.
  Result prune = store({"prune"});
  EXPECT_EQ(prune.status, 0) << prune.err;
  EXPECT_EQ(prune.out, "{\n  \"usage_records_purged\": 0,\n  \"stale_reservations_released\": 0\n}\n");

  // Unlike the run without configuration, this store is a file, so the report says it is not
  // ephemeral.
  Result doctor = store({"doctor"});
  core::Json report = core::strict_loads(doctor.out);
  EXPECT_EQ(report.at("database_ready"), core::Json(true));
  EXPECT_EQ(report.at("database_ephemeral"), core::Json(false));
  EXPECT_EQ(report.at("memory_encryption_configured"), core::Json(true));
  EXPECT_EQ(report.at("configured_price_models"), core::Json(1));

  // The role name is well formed, so only the SQLite backend can cause this refusal.
  Result rls = store({"rls-install", "pelmora_tenant"});
  EXPECT_EQ(rls.status, 1);
  EXPECT_EQ(rls.err, "pelmora: PostgreSQL required\n");
  // The same store gives a different error for a bad name, which shows that the name is checked
  // before the backend.
  Result bad_role = store({"rls-install", "tenant"});
  EXPECT_EQ(bad_role.err, "pelmora: Tenant role must be a dedicated pelmora_* SQL identifier\n");

  // The key itself never reached the database file.
  std::string file = test_support::read_file(dir_ / "local.sqlite") + test_support::read_file(dir_ / "local.sqlite-wal");
  // The search covers the write-ahead log too, since SQLite may keep committed rows there before
  // copying them into the main file.
  EXPECT_EQ(file.find(issued.at("key").as_string()), std::string::npos);
  // Finding the digest proves that the issued row is in the bytes searched; without this, the
  // missing key above would prove little.
  EXPECT_NE(file.find(issued.at("digest").as_string()), std::string::npos);
}

TEST_F(CommandLine, StoreCommandsOnPostgres) {
  // Without a server the test is skipped, unless the environment declares PostgreSQL required;
  // then the missing URL is a failure, so such a run cannot pass by skipping.
  if (!test_support::postgres_url()) {
    if (test_support::postgres_required()) FAIL() << "PELMORA_TEST_POSTGRES_URL is not set";
    GTEST_SKIP() << "PELMORA_TEST_POSTGRES_URL is not set";
  }
  // Declared ahead of the commands, so it outlives each child process that connects to it.
  test_support::TestDatabase db(test_support::Backend::Postgres);
  const std::string role = db.role();
  // Written through the JSON writer, so characters in the URL that need escaping do not break the
  // file.
  write_file(dir_ / "pg.json", core::dumps(core::Json::object({{"database_url", db.url()}})));
  auto store = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", "pg.json"});
    return run(args);
  };
  Result init = store({"init-db"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "{\n  \"schema_ready\": true\n}\n");
  EXPECT_EQ(store({"tenant-create", "acme"}).status, 0);
  Result doctor = store({"doctor"});
  core::Json report = core::strict_loads(doctor.out);
  EXPECT_EQ(report.at("postgresql"), core::Json(true));
  EXPECT_EQ(report.at("database_ready"), core::Json(true));

  Result rls = store({"rls-install", role});
  // The installed tables are read from this output, and the second install below is compared with
  // it.
  ASSERT_EQ(rls.status, 0) << rls.err;
  core::Json installed = core::strict_loads(rls.out);
  EXPECT_EQ(installed.at("role"), core::Json(role));
  EXPECT_EQ(installed.at("tables").size(), 27u);
  EXPECT_EQ(installed.at("protection"), core::Json("tenant transactions only"));
  // Installing the same role again must succeed and print the identical text, so an operator can
  // repeat the step.
  EXPECT_EQ(store({"rls-install", role}).out, rls.out);
}

// With a configured tenant role that is not installed yet, init-db and
// doctor say the database is not ready and name the step; a key other than
// the one the store's rows are sealed under is refused by every command
// before it writes.
TEST_F(CommandLine, StoreCommandsOnPostgresNameAMissingTenantRoleAndRefuseAnotherKey) {
  if (!test_support::postgres_url()) {
    if (test_support::postgres_required()) FAIL() << "PELMORA_TEST_POSTGRES_URL is not set";
    GTEST_SKIP() << "PELMORA_TEST_POSTGRES_URL is not set";
  }
  test_support::TestDatabase db(test_support::Backend::Postgres);
  const std::string role = db.role();
  // Both files name the same database and tenant role and differ only in the key, so a refusal
  // under other.json can come only from the key.
  const auto config = [&](const std::string& name, const std::string& key) {
    write_file(dir_ / name, core::dumps(core::Json::object(
                                {{"database_url", db.url()}, {"postgres_tenant_role", role}, {"encryption_key", key}})));
  };
  config("pg.json", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  config("other.json", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=");
  auto store = [&](const std::string& file, std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", file});
    return run(args);
  };
  // Runs under the first key before other.json is tried, so that the store is already bound to
  // that key when the other one arrives.
  Result init = store("pg.json", {"init-db"});
  ASSERT_EQ(init.status, 0) << init.err;
  // A missing role is reported, not treated as a failure: the status is 0 and the output names the
  // step to run next.
  EXPECT_EQ(init.out, "{\n  \"schema_ready\": false,\n  \"missing_step\": \"rls-install\"\n}\n");
  Result doctor = store("pg.json", {"doctor"});
  ASSERT_EQ(doctor.status, 0) << doctor.err;
  core::Json report = core::strict_loads(doctor.out);
  EXPECT_EQ(report.at("database_ready"), core::Json(false));
  EXPECT_EQ(report.at("missing_step"), core::Json("rls-install"));

  // The list mixes commands that write with doctor, which reports, because the key check applies
  // to them alike. Empty output shows that no partial report was printed before the refusal.
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"init-db"}, {"doctor"}, {"tenant-create", "acme"}}) {
    Result refused = store("other.json", command);
    EXPECT_EQ(refused.status, 1) << command[0];
    EXPECT_EQ(refused.out, "") << command[0];
    EXPECT_EQ(refused.err, "pelmora: Storage key does not match the key this store's rows are sealed under\n")
        << command[0];
  }

  // Installing the role is the step named above; from here on the same init-db command reports the
  // schema as ready.
  ASSERT_EQ(store("pg.json", {"rls-install", role}).status, 0);
  EXPECT_EQ(store("pg.json", {"init-db"}).out, "{\n  \"schema_ready\": true\n}\n");
  report = core::strict_loads(store("pg.json", {"doctor"}).out);
  EXPECT_EQ(report.at("database_ready"), core::Json(true));
  // The field is left out once nothing is missing, so scripts can test for its presence.
  EXPECT_EQ(report.find("missing_step"), nullptr);
  // The same tenant id was refused under the other key. Its creation succeeding now shows that the
  // refused command left no tenant behind, since a duplicate would fail.
  EXPECT_EQ(store("pg.json", {"tenant-create", "acme"}).status, 0);
}

TEST_F(CommandLine, ClientConfigurations) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"client-config", "codex"}, codex("\"http://127.0.0.1:8825/v1\"")},
      {{"client-config", "codex", "--url", "http://127.0.0.1:8825//"}, codex("\"http://127.0.0.1:8825/v1\"")},
      {{"client-config", "--url=https://gw.example/a\"b\\c\u00e9\U0001F600/", "codex"},
       codex("\"https://gw.example/a\\\"b\\\\c\\u00e9\\ud83d\\ude00/v1\"")},
      {{"client-config", "claude-code"},
       "export ANTHROPIC_BASE_URL=http://127.0.0.1:8825\n"
       "export ANTHROPIC_CUSTOM_HEADERS=\"x-pelmora-key: ${PELMORA_API_KEY}\"\n"},
      {{"client-config", "claude-code", "--u", "https://h.example/p?a=1&b=it's/"},
       "export ANTHROPIC_BASE_URL='https://h.example/p?a=1&b=it'\"'\"'s'\n"
       "export ANTHROPIC_CUSTOM_HEADERS=\"x-pelmora-key: ${PELMORA_API_KEY}\"\n"},
      {{"client-config", "claude-code", "--url", "///"},
       "export ANTHROPIC_BASE_URL=''\n"
       "export ANTHROPIC_CUSTOM_HEADERS=\"x-pelmora-key: ${PELMORA_API_KEY}\"\n"},
      {{"client-config", "chatgpt", "--url", "https://gw.example/"},
       "{\n"
       "  \"remote_mcp_url\": \"https://gw.example/mcp/\",\n"
       "  \"authentication\": \"OAuth via configured external identity provider\",\n"
       "  \"scope\": \"Only invoked tools and connected resources; does not intercept ordinary ChatGPT "
       "conversations.\"\n"
       "}\n"},
  };
  for (const Case& c : cases) {
    Result result = run(c.args);
    EXPECT_EQ(result.status, 0) << c.args[1];
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.expected) << c.args[1];
  }
}

TEST_F(CommandLine, ClaudeDesktopNamesThisProgramAndTheResolvedRoot) {
  // The entry holds the program's resolved path, so the expected path must be made canonical too.
  const std::string program = fs::canonical(executable()).string();
  EXPECT_EQ(run({"client-config", "claude-desktop"}).out, desktop(program, {}));
  // An empty root counts as no root: no --root words are printed, and the working directory is not
  // substituted.
  EXPECT_EQ(run({"client-config", "claude-desktop", "--root", ""}).out, desktop(program, {}));

  fs::create_directories(dir_ / "real" / "inner");
  // The link points one level deeper than its own folder, so following it before or after ".."
  // gives different results: real in one order, the scratch folder in the other.
  fs::create_symlink(dir_ / "real" / "inner", dir_ / "link");
  const std::string here = dir_.string();
  struct Case {
    std::string root;
    std::string resolved;
  };
  // Relative roots are resolved against the child's working directory. Parts that do not exist are
  // no error; their ".." is removed by name, so missing/child/../leaf becomes missing/leaf.
  // Doubled slashes and a trailing slash disappear.
  const std::vector<Case> cases = {
      {".", here},
      {"real/./inner/", here + "/real/inner"},
      {"link", here + "/real/inner"},
      // The link is followed before ".." climbs: out of its target.
      {"link/..", here + "/real"},
      {"missing/child/../leaf", here + "/missing/leaf"},
      {here + "//real", here + "/real"},
  };
  for (const Case& c : cases) {
    Result result = run({"client-config", "claude-desktop", "--root", c.root});
    EXPECT_EQ(result.status, 0) << c.root;
    EXPECT_EQ(result.out, desktop(program, {"--root", c.resolved})) << c.root;
  }
}

// Calls the function directly, because on the command line the parser refuses "vim" with a usage
// error before the function is reached.
TEST(ClientConfig, RefusesUnknownClients) {
  try {
    client_config("vim", "http://x", std::nullopt);
    FAIL() << "no failure";
  } catch (const core::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Unknown client");
  }
}

TEST_F(CommandLine, CompressPrintsTheChosenEncoding) {
  // Too small to encode: comes back as it came; standard input keeps its
  // carriage returns.
  Result small = run({"compress"}, "hello\r\nworld");
  EXPECT_EQ(small.status, 0);
  EXPECT_EQ(small.out, "hello\r\nworld");
  EXPECT_EQ(small.err, "");

  // A file is read as text: its line ends become line feeds.
  write_file(dir_ / "notes.txt", "a\r\nb\rc\n");
  // A lone carriage return counts as a line end as well, so both "\r\n" and "\r" become one line
  // feed.
  Result file = run({"compress", "notes.txt"});
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.out, "a\nb\nc\n");

  std::string log;
  // Many identical lines make the text compressible enough for an encoding to be chosen over the
  // plain text.
  for (int i = 0; i < 400; ++i) log += "2024-06-01 12:00:00 INFO worker heartbeat ok queue=default\n";
  Result big = run({"compress", "-"}, log);
  EXPECT_EQ(big.status, 0);
  // Ends the test if the text came back unchanged, since the plain log is not JSON and could not
  // be parsed below.
  ASSERT_NE(big.out, log);
  EXPECT_LT(big.out.size(), log.size());
  // Decoding the printed envelope must restore the exact log, so the smaller output has lost
  // nothing.
  EXPECT_EQ(standalone::codec::decode(core::strict_loads(big.out)), core::Json(log));
}

TEST_F(CommandLine, CompressRefusesEvidenceOverOneMegabyte) {
  // The limit is inclusive: exactly 1,000,000 bytes pass, and the first case below has one more.
  EXPECT_EQ(run({"compress"}, std::string(1000000, 'a')).status, 0);

  struct Case {
    const char* name;
    std::string input;
  };
  std::string two_byte;
  // Each é takes two bytes in UTF-8, so 500,001 characters make 1,000,002 bytes. Counting
  // characters instead of bytes would let this input through.
  for (int i = 0; i < 500001; ++i) two_byte += "\u00e9";
  const std::vector<Case> cases = {
      {"one byte more", std::string(1000001, 'a')},
      {"fewer characters, more bytes", two_byte},
      {"far more", std::string(3000000, 'z')},
  };
  for (const Case& c : cases) {
    Result result = run({"compress"}, c.input);
    EXPECT_EQ(result.status, 2) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err.rfind("usage: pelmora", 0), 0u) << c.name;
    EXPECT_NE(result.err.find("error: Evidence exceeds 1 MB"), std::string::npos) << c.name << result.err;
  }
  write_file(dir_ / "big.txt", std::string(1000001, 'a'));
  // Files obey the same limit as standard input, with the same usage status.
  EXPECT_EQ(run({"compress", "big.txt"}).status, 2);
  // Line ends are translated before the check.
  write_file(dir_ / "crlf.txt", std::string(999999, 'a') + "\r\n");
  // The file has 1,000,001 bytes on disk, but its line end shrinks to one character, leaving
  // exactly 1,000,000.
  EXPECT_EQ(run({"compress", "crlf.txt"}).status, 0);
  // The largest file that can pass: a million carriage return-line feed pairs.
  std::string pairs;
  // This makes 2,000,000 bytes on disk and 1,000,000 after translation. A size check made while
  // reading must therefore allow twice the limit, or this valid file would be refused.
  for (int i = 0; i < 1000000; ++i) pairs += "\r\n";
  write_file(dir_ / "pairs.txt", pairs);
  EXPECT_EQ(run({"compress", "pairs.txt"}).status, 0);
  // Too long even if it were all line-end pairs. It must still end with the usage status 2, not
  // with the status 1 that an endless file gets below.
  write_file(dir_ / "huge.txt", std::string(5000000, 'a'));
  EXPECT_EQ(run({"compress", "huge.txt"}).status, 2);
}

// Inputs that are not files of text end at once with status 1 and a message,
// never with an empty result or a read that grows without end.
TEST_F(CommandLine, UnreadableInputsEndWithStatus1) {
  struct Case {
    const char* script;  // run by /bin/sh with the executable as $0
    const char* message;
  };
  // /dev/zero has no end, so reading has to stop at a bound, for evidence and configuration alike.
  // "< /" makes standard input a directory, which opens but cannot be read, and "<&-" closes it
  // altogether.
  const Case cases[] = {
      {"\"$0\" compress /dev/zero", "pelmora: File too large: '/dev/zero'"},
      {"\"$0\" --config /dev/zero doctor", "pelmora: File too large: '/dev/zero'"},
      {"\"$0\" compress < /", "pelmora: cannot read standard input"},
      {"\"$0\" compress <&-", "pelmora: cannot read standard input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The word after the script becomes $0, so the path needs no escaping inside the script text.
    // If the command hangs, timeout ends it with status 124, which fails the check for 1 instead
    // of blocking the test run.
    const Result result = spawn("/bin/sh", {"-c", std::string("timeout 60 ") + c.script, executable()}, "", dir_);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(c.message) + "\n");
  }
}

// yes writes without end and stops only when its reader has closed the pipe, so the pipeline
// finishes only if compress gives up early.
TEST_F(CommandLine, CompressStopsReadingEndlessInput) {
  // If the command read to the end of its input this would never finish.
  Result result = spawn("/bin/sh", {"-c", "yes | timeout 120 \"$0\" compress; echo \"status=$?\" >&2", executable()},
                        "", dir_);
  EXPECT_NE(result.err.find("Evidence exceeds 1 MB"), std::string::npos) << result.err;
  // The status is echoed because the shell's own exit status would be that of echo. $? holds the
  // status of the last command in the pipeline, and timeout passes on that of compress; a timeout
  // would show 124.
  EXPECT_NE(result.err.find("status=2"), std::string::npos) << result.err;
}

TEST_F(CommandLine, CompressFailuresEndWithStatus1) {
  Result missing = run({"compress", "absent.txt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err.rfind("pelmora: ", 0), 0u);
  // The message names the file, so the operator can see which argument was wrong.
  EXPECT_NE(missing.err.find("absent.txt"), std::string::npos);

  // The byte e9 alone is not valid UTF-8. Such input is refused instead of being passed through or
  // repaired, and the file case below follows the same rule.
  EXPECT_EQ(run({"compress"}, "caf\xe9").status, 1);
  write_file(dir_ / "latin1.txt", "caf\xe9");
  EXPECT_EQ(run({"compress", "latin1.txt"}).status, 1);
  // A directory exists but is not readable as text, so it fails like a missing file.
  EXPECT_EQ(run({"compress", "."}).status, 1);
}

}  // namespace
}  // namespace brindlecoast::service::cli
