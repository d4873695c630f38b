/*
 * Runs the built price sync executable as a child process and checks its exit status, its output,
 * the rows it leaves in pelmora_prices and the mails it sends. Settings reach the child through
 * environment variables, which point it at fake price pages, a fake mail service and a scratch
 * database. Steps inside a test share that database, so the expected IDs depend on the order of
 * the runs. One test uses Postgres to kill a run in mid-transaction, and the last calls _notify
 * directly in this process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "pelmora_shell/price_sync.hpp"
#include "pelmora_shell/price_sync/pages.hpp"
#include "support/database/test_database.hpp"
#include "support/environment.hpp"
#include "support/fake_mail/fake_mail.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::price_sync {
namespace {

namespace core = brindlecoast::core;
using test_support::FakeProvider;
using test_support::FakeReply;
using test_support::ProcessResult;
using test_support::RecordedRequest;
using test_support::ScopedEnv;


// The command against pages served on loopback and a database of its own.
class PriceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler looks at the two page members on each request, so a test can replace or reset a
    // page between runs. An empty page falls through to the 404, which is how a test makes a
    // source fail; /litellm gets the 404 throughout.
    server.respond([this](const RecordedRequest& request) -> std::optional<FakeReply> {
      if (request.target == "/anthropic" && anthropic) return testing::served(*anthropic);
      if (request.target == "/openai" && openai) return testing::served(*openai);
      return testing::served("not here", 404);
    });
    env.emplace_back("PELMORA_DATABASE_URL", "sqlite:///" + (scratch / "a.db").string());
    env.emplace_back("PELMORA_PRICE_ANTHROPIC_URL", server.url() + "/anthropic");
    env.emplace_back("PELMORA_PRICE_OPENAI_URL", server.url() + "/openai");
    env.emplace_back("PELMORA_PRICE_LITELLM_URL", server.url() + "/litellm");
    // Both mail settings are cleared so that values from the surrounding environment can't make a
    // run send mail; a test that wants mail adds its own.
    env.emplace_back("PELMORA_RESEND_API_KEY", std::nullopt);
    env.emplace_back("PELMORA_ADMIN_EMAILS", std::nullopt);
  }

  ProcessResult run(std::vector<std::string> words) {
    // The executable's path goes in front as the program name, so callers pass just the arguments.
    words.insert(words.begin(), test_support::built_executable("service/pelmora-price-sync"));
    return test_support::run_process(words);
  }

  // id model status note, one line per row.
  std::string rows() {
    // A fresh engine on the same file reads what the child process has committed, independent of
    // any state in this process.
    brindlecoast::service::sql::Engine engine("sqlite:///" + (scratch / "a.db").string());
    auto c = engine.connect();
    std::string out;
    for (const auto& row : c->execute("SELECT id, model, status, note FROM pelmora_prices ORDER BY id").rows)
      out += std::to_string(row.at(0).as_int()) + " " + row.at(1).as_text() + " " + row.at(2).as_text() + " " +
             row.at(3).as_text() + "\n";
    return out;
  }

  test_support::ScratchDir scratch;
  FakeProvider server;
  // The numbers are input prices in dollars per million. Haiku 4.5, Sonnet 4.6 and Opus 4.6 match
  // the built-in prices, Fable 5 differs from its own by an accepted amount, Opus 5 goes from 5 to
  // 8, a 60% rise that is held, and Test 1 has no built-in price.
  std::optional<std::string> anthropic = testing::anthropic_page({{"Claude Haiku 4.5", 1}, {"Claude Sonnet 4.6", 3},
                                                                  {"Claude Opus 4.6", 5}, {"Claude Opus 5", 8},
                                                                  {"Claude Fable 5", 12}, {"Claude Test 1", 2}});
  // Empty by default, so a run reports an openai error unless the test supplies a page.
  std::optional<std::string> openai;
  // A deque grows at the back without relocating its elements, so each ScopedEnv stays where it
  // was built while tests append more.
  std::deque<ScopedEnv> env;
};

// Each step builds on the one before: the dry run has to leave the table empty for the applying
// run to number its rows from 1, and the approval then relies on the held price having ID 4.
TEST_F(PriceCommand, DryRunThenApplyMailsTheOperatorsThenDecide) {
  ProcessResult dry = run({});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const core::Json report = core::loads(dry.out);
  std::string applied, pending;
  for (const core::Json& e : report.at("applied").as_array())
    applied += e.at("model").as_string() + "," + e.at("note").as_string() + ";";
  // The old price is dumped as JSON, so the expected text shows the number as 5.0.
  for (const core::Json& e : report.at("pending").as_array())
    pending += e.at("model").as_string() + "," + core::dumps(e.at("was")) + "," + e.at("note").as_string() + ";";
  EXPECT_EQ(applied, "claude-fable-5,price changed;claude-test-1,new model;");
  EXPECT_EQ(pending, "claude-opus-5,5.0,change over 50%;");
  EXPECT_EQ(report.at("unchanged").as_int(), 3);
  EXPECT_TRUE(dry.out.starts_with("{\n  \"at\": ")) << dry.out;
  EXPECT_EQ(rows(), "") << "a dry run writes nothing";

  test_support::FakeMail mail;
  // Mail is set up after the dry run. These entries come later than the cleared ones from SetUp
  // and take their place for the next child.
  env.emplace_back("PELMORA_RESEND_API_KEY", "k");
  env.emplace_back("PELMORA_RESEND_API_BASE", mail.url());
  // The list has a leading blank and an empty entry on purpose: two mails are expected below, to
  // trimmed addresses.
  env.emplace_back("PELMORA_ADMIN_EMAILS", " a@x, ,b@x");
  // The unknown word in front shows that --apply counts even when it isn't the first argument.
  ProcessResult applying = run({"x", "--apply"});
  ASSERT_EQ(applying.status, 0) << applying.err;
  // IDs follow the model names in sorted order, not the page order: Haiku comes first on the page
  // but gets 2. Prices equal to the built-in ones are stored as well.
  EXPECT_EQ(rows(),
            "1 claude-fable-5 active price changed\n"
            "2 claude-haiku-4-5 active recorded (same as built-in)\n"
            "3 claude-opus-4-6 active recorded (same as built-in)\n"
            "4 claude-opus-5 pending change over 50%\n"
            "5 claude-sonnet-4-6 active recorded (same as built-in)\n"
            "6 claude-test-1 active new model\n");
  // One mail per operator, in the order written.
  const auto mails = mail.mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(core::dumps(mails[0].at("to")), R"(["a@x"])");
  EXPECT_EQ(core::dumps(mails[1].at("to")), R"(["b@x"])");
  for (const auto& sent : mails) {
    EXPECT_EQ(sent.at("subject").as_string(), "Pelmora price sync needs a look");
    // A prefix is compared because the rest of the openai line is error detail. Held prices come
    // before errors, and the applied changes don't appear ahead of them.
    EXPECT_TRUE(sent.at("text").as_string().starts_with(
        "Pelmora price sync\n\n- waiting for approval: claude-opus-5 input $8.0/M (was 5.0): change over 50%\n"
        "- could not read: openai: "))
        << sent.at("text").as_string();
  }

  // The first word selects the form, so --apply after it doesn't start a sync; a sync would print
  // a JSON report here instead of tab-separated rows.
  ProcessResult listing = run({"pending", "--apply"});
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(listing.out, "4\tclaude-opus-5\t$8.0/M\tchange over 50%\n");
  // The ID is read as a number, so 0004 finds row 4.
  ProcessResult approve = run({"approve", "0004", "--apply"});
  EXPECT_EQ(approve.status, 0) << approve.err;
  EXPECT_EQ(approve.out, "approved claude-opus-5 $8.0/M\n");
  // Approval takes the row out of the pending state, so a repeat fails with its message on the
  // error stream and nothing on standard output.
  ProcessResult again = run({"approve", "4"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "no pending price 4\n");
  EXPECT_EQ(run({"pending"}).out, "");
}

TEST_F(PriceCommand, FormsAndExitStatus) {
  // A form word in another case is a dry run; a decision without an ID
  // fails before anything is opened.
  EXPECT_EQ(run({"Pending"}).status, 0);
  EXPECT_EQ(rows(), "") << "the dry run made the table only";
  const ProcessResult no_id = run({"approve"});
  EXPECT_EQ(no_id.status, 1);
  EXPECT_FALSE(no_id.err.empty());
  // An ID that isn't a number fails with the same status as a missing one.
  EXPECT_EQ(run({"reject", "x1"}).status, 1);

  // Both pages unreadable: errors, nothing applied or unchanged: status 1.
  anthropic.reset();
  ProcessResult failing = run({"--apply"});
  EXPECT_EQ(failing.status, 1);
  // The JSON report is still written to standard output when the status is 1, so the errors can be
  // read from it.
  const core::Json report = core::loads(failing.out);
  ASSERT_EQ(report.at("errors").size(), 2u);
  EXPECT_TRUE(report.at("errors").at(0).as_string().starts_with("anthropic: HTTPStatusError: ")) << failing.out;

  // One page failing, every model of the other held for an operator: 1.
  openai = testing::openai_page({{"gpt-5", 9}, {"gpt-5-mini", 9}, {"gpt-5-nano", 9}, {"gpt-5.1", 9}, {"gpt-5.2", 9}});
  // The anthropic page is still gone. Held prices count as neither applied nor unchanged, so the
  // status is 1 even though five rows are written.
  EXPECT_EQ(run({"--apply"}).status, 1);
  // Numbering from 1 also shows that the failed run before this one stored no rows.
  EXPECT_EQ(rows(),
            "1 gpt-5 pending change over 50%\n2 gpt-5-mini pending change over 50%\n"
            "3 gpt-5-nano pending change over 50%\n4 gpt-5.1 pending change over 50%\n"
            "5 gpt-5.2 pending change over 50%\n");

  {
    // The inner scope puts the database setting back when the block ends.
    ScopedEnv unset("PELMORA_DATABASE_URL", std::nullopt);
    const ProcessResult no_db = run({"pending"});
    EXPECT_EQ(no_db.status, 1);
    EXPECT_NE(no_db.err.find("PELMORA_DATABASE_URL"), std::string::npos);
  }
}

}  // namespace
}  // namespace pelmora_shell::price_sync

namespace pelmora_shell::price_sync {
namespace {

// An applying run killed inside its transaction leaves the table as it was:
// the older reading it would supersede still pending, none of its rows.
TEST(PriceCommandKill, AKilledApplyingRunWritesNothing) {
  // Postgres is needed here for the trigger, pg_sleep and the pg_stat_activity view used below.
  std::optional<test_support::TestDatabase> db;
  PELMORA_OPEN_TEST_DATABASE(db, test_support::Backend::Postgres);
  brindlecoast::service::storage::kernel::Kernel kernel(db->url());
  brindlecoast::service::sql::Engine& engine = kernel.engine();
  {
    // Built ahead of the INSERT, which needs pelmora_prices to exist; the object isn't used again.
    PriceSync sync(kernel);
    auto c = engine.connect();
    // This becomes row 1. The page below quotes 90 for the same model against 30 here, so the run
    // has a newer reading to put in its place.
    c->execute(
        "INSERT INTO pelmora_prices (model, input, source, fetched, effective, status, note) "
        "VALUES ('claude-kill-1', 30, 'seed', 1, 1, 'pending', 'change over 50%')");
    // The insert of one model sleeps, holding the run inside its transaction.
    c->execute_script(
        "CREATE FUNCTION stall_insert() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(600); RETURN NEW; END $$ "
        "LANGUAGE plpgsql;"
        "CREATE TRIGGER stall BEFORE INSERT ON pelmora_prices FOR EACH ROW WHEN (NEW.model = 'claude-kill-3') "
        "EXECUTE FUNCTION stall_insert()");
  }
  FakeProvider server;
  // Rows are inserted in name order, so models 1 and 2 are handled before the insert of model 3
  // stalls. The kill therefore lands with work done but not committed.
  const std::string page = testing::anthropic_page(
      {{"Claude Kill 1", 90}, {"Claude Kill 2", 1}, {"Claude Kill 3", 1}, {"Claude Kill 4", 1}, {"Claude Kill 5", 1}});
  server.respond([&](const RecordedRequest& request) -> std::optional<FakeReply> {
    return request.target == "/anthropic" ? testing::served(page) : testing::served("no", 404);
  });
  test_support::ScratchDir scratch;
  // The child runs in the background, since the test has to act while it is stalled. Its output
  // goes to a log that is printed if the stall never shows up.
  const pid_t child = test_support::start_process(
      {test_support::built_executable("service/pelmora-price-sync"), "--apply"}, (scratch / "log").string(),
      {"PELMORA_DATABASE_URL=" + db->url(), "PELMORA_PRICE_ANTHROPIC_URL=" + server.url() + "/anthropic",
       "PELMORA_PRICE_OPENAI_URL=" + server.url() + "/openai", "PELMORA_PRICE_LITELLM_URL=" + server.url() + "/x",
       "PELMORA_RESEND_API_KEY="});
  ASSERT_GT(child, 0);
  auto watcher = engine.connect();
  // True while exactly one session sleeps inside an insert into the price table. The watcher's own
  // query starts with SELECT, so it can't match itself.
  const auto sleeping = [&] {
    return watcher
               ->execute("SELECT pid FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND query LIKE "
                         "'INSERT INTO pelmora_prices%'")
               .rows.size() == 1;
  };
  // Without this wait the kill could land before the transaction had begun, and the final check
  // would pass without proving anything. The 600 second sleep far outlasts the 60 second limit.
  ASSERT_TRUE(test_support::wait_until(sleeping, std::chrono::seconds(60))) << test_support::read_file(scratch / "log");
  ::kill(child, SIGKILL);
  // Waiting for the child reaps it, so the process is gone before its database session is ended.
  int status = 0;
  ::waitpid(child, &status, 0);
  // The server notices the lost client only when the sleep ends; end its
  // session now, as a restart would.
  watcher->execute(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND query LIKE "
      "'INSERT INTO pelmora_prices%'");
  // pg_terminate_backend only signals the session, so the table is read once that session has
  // stopped sleeping.
  ASSERT_TRUE(test_support::wait_until([&] { return !sleeping(); }, std::chrono::seconds(60)));
  std::string rows;
  for (const auto& row : watcher->execute("SELECT id, model, status FROM pelmora_prices ORDER BY id").rows)
    rows += std::to_string(row.at(0).as_int()) + " " + row.at(1).as_text() + " " + row.at(2).as_text() + "\n";
  // Just the seeded row, still pending: neither the new rows nor the change to the old one
  // survived.
  EXPECT_EQ(rows, "1 claude-kill-1 pending\n");
}

}  // namespace
}  // namespace pelmora_shell::price_sync

namespace pelmora_shell::price_sync {
namespace {

// _notify runs in this process, so the scoped variables here are the ones it reads.
TEST(PriceNotify, MailsEachOperatorWhenSomethingWaits) {
  test_support::FakeMail mail;
  ScopedEnv key("PELMORA_RESEND_API_KEY", "k");
  ScopedEnv base("PELMORA_RESEND_API_BASE", mail.url());
  ScopedEnv admins("PELMORA_ADMIN_EMAILS", "a@x, b@x");
  Report applied_only;
  applied_only.applied.push_back(Change{"gpt-x", 1.0, std::nullopt, std::nullopt, std::nullopt, "new model"});
  applied_only.unchanged = 4;
  _notify(applied_only);
  EXPECT_TRUE(mail.requests().empty()) << "applied and confirmed prices need nobody";

  // The first operator's mail is refused; the second still gets its own.
  mail.script(test_support::MailAnswer{test_support::MailAnswer::refuse(500).reply, false, "a@x"});
  Report errors_only;
  errors_only.errors.push_back("openai: Timeout: slow");
  _notify(errors_only);
  // Requests include the refused attempt while mails holds the accepted one, so two against one
  // shows that a failure for a@x doesn't stop the loop.
  ASSERT_EQ(mail.requests().size(), 2u);
  const auto mails = mail.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(core::dumps(mails[0].at("to")), R"(["b@x"])");
  EXPECT_EQ(mails[0].at("text").as_string(), notice_text(errors_only));

  // No key, or no operator: nothing is sent.
  {
    // Blank entries are dropped, so this list names no operator.
    ScopedEnv none("PELMORA_ADMIN_EMAILS", " , ");
    _notify(errors_only);
  }
  {
    // The two operators are back in force once the block above ends, so the missing key alone has
    // to stop the mail.
    ScopedEnv none("PELMORA_RESEND_API_KEY", std::nullopt);
    _notify(errors_only);
  }
  // The count is still the two attempts from the earlier call, so neither of the last two calls
  // reached the mail service.
  EXPECT_EQ(mail.requests().size(), 2u);
}

}  // namespace
}  // namespace pelmora_shell::price_sync
