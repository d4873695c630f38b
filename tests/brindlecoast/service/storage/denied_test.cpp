#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/kernel/refusals.hpp"
#include "brindlecoast/service/storage/refusals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brindlecoast::service::storage {
namespace {

TEST(Denied, ReportsItsOwnCodeAndStatusThroughCoreError) {
  const struct {
    const core::RefusalCode& refusal;
    std::string_view code;
    int status;
  } cases[] = {
      {brindlecoast::service::storage::refusals::request_rate_limit, "request_rate_limit", 429},
      {core::Refusals::unknown_tenant, "unknown_tenant", 401},
      {brindlecoast::service::storage::kernel::refusals::tenant_inactive, "tenant_inactive", 403},
      {brindlecoast::service::storage::kernel::refusals::stored_content_unavailable, "stored_content_unavailable", 503},
  };
  for (const auto& c : cases) {
    // Callers tell refusals apart from malformed input by kind; through the
    // base every refusal still names itself, never the base's "error".
    try {
      throw Denied(c.refusal);
    } catch (const core::InvalidValue&) {
      ADD_FAILURE() << "Denied caught as InvalidValue";
    } catch (const core::Rejected&) {
      ADD_FAILURE() << "Denied caught as Rejected";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_STREQ(e.what(), std::string(c.code).c_str());
      const auto* refusal = dynamic_cast<const core::Refusal*>(&e);
      ASSERT_NE(refusal, nullptr) << c.code;
      EXPECT_EQ(refusal->status(), c.status) << c.code;
    }
  }
}

TEST(KeyDigest, IsTheLowerCaseSha256OfTheUtf8Bytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& [key, digest] : cases) EXPECT_EQ(key_digest(key), digest);

  const std::string key = "mg_" + std::string(43, 'A');
  const std::string digest = key_digest(key);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key_digest(key), digest);
  EXPECT_NE(key_digest("mg_" + std::string(43, 'a')), digest);  // letter case matters
  // Non-ASCII keys hash as their UTF-8 bytes.
  EXPECT_EQ(key_digest("\xc3\xa9"), "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
}

}  // namespace
}  // namespace brindlecoast::service::storage
