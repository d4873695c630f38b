// A sweeping process killed after it claimed a notice and before the mail
// went out: the notice is never sent afterwards (at most once).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/notices/sweep.hpp"
#include "pelmora_shell/plans.hpp"
#include "support/database/test_database.hpp"
#include "support/fake_mail/fake_mail.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
using test_support::Backend;

constexpr const char* kKey = "re_test_crash";

// A loopback listener that never accepts: a mail sent to it is never read.
struct Silent {
  Silent() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Silent() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

class NoticeCrash : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { PELMORA_OPEN_TEST_DATABASE(db, GetParam()); }

  std::int64_t claims(brindlecoast::service::storage::Store& store) {
    auto c = store.engine().connect();
    return c->execute("SELECT COUNT(*) FROM pelmora_notices").scalar().as_int();
  }

  std::optional<test_support::TestDatabase> db;
  test_support::ScratchDir dir{"pelmora-notice-crash-"};
};

TEST_P(NoticeCrash, AClaimWhoseSendWasCutOffIsNeverMailed) {
  brindlecoast::service::storage::Store store(db->url(), "", true, "", brindlecoast::service::storage_modules());
  pelmora_shell::plans::Plans ledger(store);
  const pelmora_shell::notices::Notices tables(store, ledger);  // makes the claim table
  store.create_tenant("t1");
  store.tx([&](sql::Connection& c) { store.audit(c, "t1", "account.signup", {{"email", "a@x"}}); });
  {
    auto c = store.engine().connect();
    c->execute(
        "INSERT INTO pelmora_plans (tenant, plan, paid_until, allowance, used, credit, updated) "
        "VALUES ('t1', 'pro', 1800864000.0, 100, 100, 0, 0)");
  }
  const std::string devtool = test_support::built_executable("tests/devtool");
  Silent silent;
  const pid_t sweeping = test_support::start_process(
      {devtool, "notices", "sweep", "--db", db->url(), "--now", "1800000000"}, (dir / "first.log").string(),
      {"PELMORA_RESEND_API_KEY=" + std::string(kKey),
       "PELMORA_RESEND_API_BASE=http://127.0.0.1:" + std::to_string(silent.port)});
  ASSERT_GT(sweeping, 0);
  // The claim is committed before the mail is sent; the process is then
  // waiting on a provider that never reads.
  EXPECT_TRUE(test_support::wait_until([&] { return claims(store) == 1; }, std::chrono::seconds(60)));
  ::kill(sweeping, SIGKILL);
  int status = 0;
  ::waitpid(sweeping, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  test_support::FakeMail mail{{"", "", "", kKey, 0}};
  const auto again = test_support::run_process(
      {"/usr/bin/env", "PELMORA_RESEND_API_KEY=" + std::string(kKey), "PELMORA_RESEND_API_BASE=" + mail.url(), devtool,
       "notices", "sweep", "--db", db->url(), "--now", "1800000060"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(core::dumps(core::loads(again.out)), R"({"sent":0,"pending":0,"failed":0})");
  EXPECT_TRUE(mail.requests().empty());
  EXPECT_EQ(claims(store), 1);
}

INSTANTIATE_TEST_SUITE_P(Databases, NoticeCrash, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
