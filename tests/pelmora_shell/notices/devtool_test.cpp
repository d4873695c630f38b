// `devtool notices` end to end: the rules and texts as a shell sees them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"

namespace {

namespace core = brindlecoast::core;

core::Json devtool(std::vector<std::string> args, int status = 0) {
  std::vector<std::string> argv{test_support::built_executable("tests/devtool"), "notices"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = test_support::run_process(argv);
  EXPECT_EQ(result.status, status) << result.out << result.err;
  return core::loads(result.out);
}

TEST(NoticesDevtool, RendersAndListsDueNotices) {
  test_support::ScopedEnv site("PELMORA_SITE_ORIGIN", "https://site.example");
  const core::Json mail = devtool({"render", "allowance_80", R"({"plan":"Pro","until":1804291199,"left":4250000})"});
  EXPECT_EQ(mail.at("subject").as_string(), "You've used 80% of this month's Pro tokens");
  const std::string& text = mail.at("text").as_string();
  const std::string opening =
      "You have about 4.2 million optimized tokens left on Pro until March 5, 2027. When they run out";
  const std::string closing = "https://site.example\nQuestions? Just reply to this email.";
  EXPECT_EQ(text.substr(0, opening.size()), opening);
  ASSERT_GE(text.size(), closing.size());
  EXPECT_EQ(text.substr(text.size() - closing.size()), closing);

  EXPECT_EQ(devtool({"render", "digest", "{}"}, 1).at("error").at("message").as_string(), "unknown notice 'digest'");

  const core::Json due =
      devtool({"due", R"({"plan":"pro","paid_until":1000864000.0,"allowance":75000000,"used":60000000})", "--now",
               "1000000000"});
  EXPECT_EQ(core::dumps(due),
            R"([["allowance_80:1000864000","allowance_80",{"plan":"Pro","until":1000777600,"left":15000000}]])");
}

}  // namespace
