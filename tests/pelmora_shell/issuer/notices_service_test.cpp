// The account service's notice loop as its program runs it: the first sweep
// at start-up mails what is due through the fake mail provider, a restart
// mails nothing twice, and a refused mail leaves no claim and a log line.

#include <gtest/gtest.h>

#include "accounts_fixture.hpp"
#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "support/fake_mail/fake_mail.hpp"

namespace {

using namespace accounts_testing;
namespace sql = brindlecoast::service::sql;
using test_support::MailAnswer;

constexpr const char* kKey = "re_test_service";

class AccountNotices : public AccountService {
 protected:
  // A tenant whose Pro month has 80 % used, with its signup address.
  void warned(const std::string& tenant, const std::string& email) {
    brindlecoast::service::storage::Store store(url, "", false, "", brindlecoast::service::storage_modules());
    store.create_tenant(tenant);
    store.tx([&](sql::Connection& c) {
      store.audit(c, tenant, "account.signup", core::JsonObject{{"email", email}, {"via", "google"}});
    });
    auto c = store.engine().connect();
    c->execute(
        "INSERT INTO pelmora_plans (tenant, plan, paid_until, allowance, used, credit, updated) "
        "VALUES (:tenant, 'pro', :until, 75000000, 60000000, 0, 0)",
        {{"tenant", tenant}, {"until", paid_until}});
  }
  std::vector<std::string> keys() {
    brindlecoast::service::storage::Store store(url, "", false, "", brindlecoast::service::storage_modules());
    auto c = store.engine().connect();
    std::vector<std::string> out;
    for (const auto& row : c->execute("SELECT key FROM pelmora_notices ORDER BY key").rows) {
      out.push_back(row.at(0).as_text());
    }
    return out;
  }
  bool started_with_mail() {
    return start({"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret,
                  "PELMORA_RESEND_API_KEY=" + std::string(kKey), "PELMORA_RESEND_API_BASE=" + mail.url()});
  }
  bool logged(const std::string& line) {
    return test_support::wait_until([&] { return err().find(line) != std::string::npos; }, std::chrono::seconds(60));
  }

  double paid_until = brindlecoast::core::system_clock().wall() + 10 * 86400;
  test_support::FakeMail mail{{"", "", "", kKey, 0}};
};

TEST_F(AccountNotices, StartUpSweepMailsOnceAndARefusalLeavesNoClaim) {
  ASSERT_TRUE(start());  // makes the service's tables
  stop();
  warned("t1", "a@x");
  const std::string key = "t1:allowance_80:" + std::to_string(static_cast<std::int64_t>(paid_until));

  ASSERT_TRUE(started_with_mail());
  ASSERT_TRUE(logged("INFO:pelmora.notices:notices: {'sent': 1, 'pending': 0, 'failed': 0}")) << err();
  ASSERT_EQ(mail.mails().size(), 1u);
  EXPECT_EQ(core::dumps(mail.mails()[0].at("to")), R"(["a@x"])");
  EXPECT_EQ(mail.mails()[0].at("subject").as_string(), "You've used 80% of this month's Pro tokens");
  EXPECT_EQ(keys(), std::vector<std::string>{key});
  stop();

  // After a restart t1 is not mailed again; t2, refused by the provider,
  // keeps no claim and is named in the log.
  warned("t2", "b@x");
  mail.answer(MailAnswer::refuse(422));
  ASSERT_TRUE(started_with_mail());
  ASSERT_TRUE(logged("INFO:pelmora.notices:notices: {'sent': 0, 'pending': 0, 'failed': 1}")) << err();
  EXPECT_NE(err().find("WARNING:pelmora.notices:notice allowance_80 to t2 failed:"), std::string::npos) << err();
  EXPECT_EQ(mail.mails().size(), 1u);
  EXPECT_EQ(keys(), std::vector<std::string>{key});
}

}  // namespace
