#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/durable/refusals.hpp"
#include "brindlecoast/service/storage/refusals.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <type_traits>

namespace brindlecoast::core {
namespace {

// A refusal comes from a table entry only: neither a refusal nor an entry can
// be made from a text, so an unlisted or computed code does not compile.
static_assert(!std::is_constructible_v<Refusal, std::string>);
static_assert(!std::is_constructible_v<Refusal, const char*>);
static_assert(!std::is_constructible_v<Refusal, std::string, int>);
static_assert(!std::is_constructible_v<RefusalCode, const char*, int>);
static_assert(std::is_constructible_v<Refusal, const RefusalCode&>);

TEST(RefusalTable, EveryCodeIsSnakeCaseAndEveryStatusAClientOrServerError) {
  std::set<std::string_view> codes;
  for (const RefusalCode& entry : Refusals::all) {
    const std::string_view code = entry.code();
    EXPECT_TRUE(codes.insert(code).second) << code;
    ASSERT_FALSE(code.empty());
    EXPECT_NE(code.front(), '_') << code;
    EXPECT_NE(code.back(), '_') << code;
    const bool scim_type = code == "invalidFilter" || code == "invalidPath" || code == "invalidSyntax" ||
                           code == "invalidValue";
    if (!scim_type) {
      EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos) << code;
    }
    EXPECT_GE(entry.status(), 400) << code;
    EXPECT_LE(entry.status(), 599) << code;
  }
}

TEST(Refusal, IsAnErrorWithTheEntrysCodeAndStatus) {
  for (const RefusalCode& entry : Refusals::all) {
    const Refusal refusal(entry);
    const Error& error = refusal;
    EXPECT_EQ(error.code(), entry.code());
    EXPECT_STREQ(error.what(), entry.code());
    EXPECT_EQ(refusal.status(), entry.status()) << entry.code();
  }
  EXPECT_EQ(brindlecoast::service::storage::refusals::request_rate_limit.status(), 429);
  EXPECT_EQ(brindlecoast::service::durable::refusals::shared_cache_disabled.status(), 403);
}

}  // namespace
}  // namespace brindlecoast::core
