// `devtool billing` against the fake-razorpay process: each operation end
// to end, through the programs the account service's operators and tests
// drive.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/environment.hpp"
#include "support/fake_razorpay/process.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

namespace core = brindlecoast::core;
using core::Json;
using test_support::FakeRazorpayProcess;
using test_support::ScopedEnv;

// The printed output of `devtool billing ARGS...`.
std::string billing(std::vector<std::string> args, int status = 0) {
  std::vector<std::string> argv{test_support::built_executable("tests/devtool"), "billing"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = test_support::run_process(argv);
  // A wrong exit status marks the test as failed and prints both streams, but the output is still
  // returned, so a caller that parses it works on whatever the command printed.
  EXPECT_EQ(result.status, status) << result.out << result.err;
  return result.out;
}

TEST(BillingDevtool, SignaturesAndTextsWithoutTheProvider) {
  // This value belongs to payment pay_1, subscription sub_1 and secret ks together. Changing one
  // of them means changing it in the fake's sign call below as well and computing the signature
  // again.
  const std::string signature = "65a31027d1643b22d24e195552aa944cfc51323efd1339bb89e3790f7db98e57";
  std::string upper = signature;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(billing({"verify-checkout", "ks", "pay_1", signature, "sub_1"}), "true\n");
  // Only the letters a to f differ in `upper`, so this pins a comparison that minds case. A false
  // answer is still a successful run: billing() expects status 0 here too.
  EXPECT_EQ(billing({"verify-checkout", "ks", "pay_1", upper, "sub_1"}), "false\n");
  // The bytes e2 80 94 are the UTF-8 em dash. The space after \x94 also ends the escape; without
  // it the digits of 30 would be read as part of it.
  EXPECT_EQ(billing({"description", "max"}), "Pelmora Max \xe2\x80\x94 30 days, 250M optimized tokens\n");
  EXPECT_EQ(billing({"event-state", "subscription.cancelled"}), "\"canceled\"\n");
  // fake-razorpay's own signer agrees with the checker.
  const auto signed_by_fake = test_support::run_process({test_support::built_executable("tests/fake-razorpay"),
                                                         "sign", "--secret", "ks", "--payment", "pay_1",
                                                         "--subscription", "sub_1"});
  EXPECT_EQ(signed_by_fake.out, signature + "\n");
}

TEST(BillingDevtool, EachOperationAgainstTheFake) {
  test_support::ScratchDir scratch;
  const std::string script = scratch.path().string() + "/script.json";
  // The second subscription's cancellation is answered with a redirect.
  std::ofstream(script) << R"({"/v1/subscriptions/sub_2/cancel":[{"status":302,"headers":[["location","https://x.test/"]]}]})";
  FakeRazorpayProcess fake(scratch.path().string(), {"--key", "rzp_k:rzp_s", "--script", script});
  ScopedEnv api("PELMORA_RAZORPAY_API", fake.api());
  ScopedEnv id("PELMORA_RAZORPAY_KEY_ID", "rzp_k");
  ScopedEnv secret("PELMORA_RAZORPAY_KEY_SECRET", "rzp_s");
  // The commands below run as separate processes and share only this database and the fake, so
  // anything remembered between two of them must be stored in one or the other.
  ScopedEnv db("PELMORA_DATABASE_URL", "sqlite:///" + scratch.path().string() + "/a.db");

  const Json first = core::loads(billing({"subscribe", "t-1", "pro", "INR"}));
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{"/v1/plans", "/v1/subscriptions"}));
  const Json second = core::loads(billing({"subscribe", "t-1", "pro", "INR"}));
  // The list grows over the whole test. The second subscribe adds one subscription request and no
  // plan request, so its plan id came from the database.
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{"/v1/plans", "/v1/subscriptions", "/v1/subscriptions"}));
  EXPECT_EQ(first.at("plan_id"), second.at("plan_id"));
  const auto cached = test_support::run_process({test_support::built_executable("tests/devtool"), "plans", "--db",
                                                 "sqlite:///" + scratch.path().string() + "/a.db", "razorpay-plan",
                                                 "pro:99900:INR"});
  EXPECT_EQ(core::loads(cached.out), first.at("plan_id"));
  // The key secret never reaches the log.
  EXPECT_EQ(fake.log().find("rzp_s"), std::string::npos);
  EXPECT_EQ(fake.log().find("authorization"), std::string::npos);

  EXPECT_EQ(billing({"order", "t-42", "payg", "usd"}), "null\n");
  // The count is still 3, so the lower-case currency was turned down before a request went out.
  EXPECT_EQ(fake.targets().size(), 3u);
  EXPECT_EQ(core::loads(billing({"order", "t-42", "payg", "USD"})).at("amount"), Json(500));

  // The script above is keyed to sub_2 and the calls below name both ids literally, so the test
  // stops here if the fake numbered them otherwise.
  ASSERT_EQ(first.at("id"), Json("sub_1"));
  ASSERT_EQ(second.at("id"), Json("sub_2"));
  EXPECT_EQ(billing({"cancel-now", "sub_1"}), "true\n");
  EXPECT_EQ(core::loads(billing({"fetch-subscription", "sub_1"})).at("status"), Json("cancelled"));
  // The scripted 302 must not count as a cancellation, and the fetch that follows shows sub_2
  // still in its first state.
  EXPECT_EQ(billing({"cancel-now", "sub_2"}), "false\n");
  EXPECT_EQ(core::loads(billing({"fetch-subscription", "sub_2"})).at("status"), Json("created"));
  billing({"cancel-now", "a/b?c"});
  // The slash and question mark arrive as %2F and %3F, so the odd id stays one path segment and
  // starts no query.
  EXPECT_EQ(fake.targets().back(), "/v1/subscriptions/a%2Fb%3Fc/cancel");

  EXPECT_EQ(billing({"refund", "pay_x", "100", "self_serve"}),
            "{\"refund\":null,\"maybe_made\":false}\n");
  EXPECT_EQ(billing({"refunds", "pay_x"}), "[]\n");
  EXPECT_EQ(fake.targets().back(), "/v1/payments/pay_x/refunds?count=100");
  EXPECT_EQ(billing({"invoices", "sub_1"}), "[]\n");
  EXPECT_EQ(billing({"invoice-url", "inv_x"}), "null\n");
  EXPECT_EQ(billing({"fetch-payment", ""}), "null\n");
}

}  // namespace
