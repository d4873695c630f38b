/*
 * Drives the ledger through the command line tool and reads the JSON it prints. Each call is a
 * process of its own, so a step sees what earlier ones left in the database and nothing held in
 * memory. The steps build on each other and must stay in order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/database/test_database.hpp"
#include "support/process.hpp"

namespace {

using brindlecoast::core::Json;
using test_support::Backend;

class PlansDevtool : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { PELMORA_OPEN_TEST_DATABASE(db, GetParam()); }

  // The printed JSON of `devtool plans --db URL ARGS...`.
  Json plans(std::vector<std::string> args, int status = 0) {
    std::vector<std::string> argv{test_support::built_executable("tests/devtool"), "plans", "--db", db->url()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = test_support::run_process(argv);
    // The output is parsed whatever the status, so a refused command can be inspected through its
    // printed error.
    EXPECT_EQ(result.status, status) << result.out << result.err;
    return brindlecoast::core::loads(result.out);
  }

  std::optional<test_support::TestDatabase> db;
};

TEST_P(PlansDevtool, DrivesTheLedgerEndToEnd) {
  EXPECT_EQ(plans({"init"}).at("created").size(), 9u);
  EXPECT_EQ(plans({"init"}).at("created").size(), 0u);

  Json granted = plans({"grant", "acme", "plus", "comp-1", "--now", "1000"});
  // 1000 plus 30 days of 86400 seconds is 2593000.
  EXPECT_EQ(granted.at("paid_until"), Json(2593000.0));
  EXPECT_EQ(granted.at("allowance"), Json(25000000));
  EXPECT_TRUE(granted.at("replaced").is_null());
  // The payment id comp-1 is already claimed, so the repeat changes nothing and prints null.
  EXPECT_TRUE(plans({"grant", "acme", "plus", "comp-1", "--now", "1000"}).is_null());
  EXPECT_EQ(plans({"grant", "acme", "payg", "p2", "--now", "1000"}).at("credit"), Json(20000000));

  EXPECT_TRUE(plans({"consume", "acme", "1000000", "e1", "--now", "2000"}).as_bool());
  EXPECT_FALSE(plans({"consume", "acme", "5", "e1", "--now", "2000"}).as_bool());
  EXPECT_EQ(plans({"row", "acme"}).at("used"), Json(1000000));
  // 1e300 does not fit 64 bits. The refusal must leave no claim on e2, or a corrected resend would
  // be dropped as a duplicate.
  Json refused = plans({"consume", "acme", "1e300", "e2"}, 1);
  EXPECT_EQ(refused.at("error").at("kind"), Json("InvalidValue"));
  EXPECT_FALSE(plans({"claimed", "meter:e2"}).as_bool());

  plans({"remember-razorpay-plan", "plus:49900:INR", "plan_A"});
  EXPECT_EQ(plans({"plan-amount", "plan_A"}), Json::array({"plus", 49900, "INR"}));
  plans({"queue-task", "t1", "acme", "refund", "--now", "0"});
  EXPECT_TRUE(plans({"lease-task", "t1", "--now", "0"}).as_bool());
  // A lease lasts 300 seconds and still holds at its last moment; it can be taken over just after
  // that.
  EXPECT_FALSE(plans({"lease-task", "t1", "--now", "300"}).as_bool());
  EXPECT_TRUE(plans({"lease-task", "t1", "--now", "300.5"}).as_bool());
  EXPECT_EQ(plans({"finish-task", "t1", "failed", "--error", "boom"}).at("error"), Json("boom"));
}

INSTANTIATE_TEST_SUITE_P(Backends, PlansDevtool, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
