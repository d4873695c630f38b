// Recovered evidence: the handles a conversation has fetched.
#include <gtest/gtest.h>

#include <algorithm>

#include "durable_testing.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage_modules.hpp"

namespace brindlecoast::service::durable {
namespace {

using core::Json;
using testing::handle_of;
using testing::kNow;
using Handles = std::vector<std::string>;

class RecoveredTest : public testing::DurableTest {
 protected:
  // Bodies "<prefix>0".."<prefix>n-1" under their handles, and the handles.
  static Elisions bodies(const std::string& prefix, int n) {
    Elisions out;
    for (int i = 0; i < n; ++i) {
      std::string body = prefix + std::to_string(i);
      out.emplace_back(handle_of(body), body);
    }
    return out;
  }
  static Handles sorted_handles(const Elisions& table) {
    Handles out;
    for (const auto& [handle, body] : table) out.push_back(handle);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<sql::Row> audits() {
    return rows("SELECT tenant, details FROM audit WHERE action = 'session.representation_changed' ORDER BY created");
  }

  const std::string scope_ = testing::scope_of("conversation");
};

TEST_P(RecoveredTest, MarkingAddsVerifiedHandlesAndAuditsChanges) {
  tenant("a", Json::object());  // no feature flag gates recovered evidence
  const Elisions two = bodies("body ", 2);
  EXPECT_EQ(durable().recovered_handles("a", scope_), Handles{});
  EXPECT_EQ(durable().mark_recovered("a", scope_, two), sorted_handles(two));
  EXPECT_EQ(durable().recovered_handles("a", scope_), sorted_handles(two));
  ASSERT_EQ(audits().size(), 1u);
  EXPECT_EQ(audits()[0].at(0).as_text(), "a");
  EXPECT_EQ(audits()[0].at(1).as_text(),
            "{\"scope\": \"" + scope_ +
                "\", \"retained_handles\": 2, \"reason\": \"recovered_evidence\", "
                "\"provider_cache_rebuild_possible\": true, \"billed_cost_known\": false}");
  EXPECT_EQ(rows("SELECT size FROM pelmora_recovered_state").at(0).at(0).as_int(), 2 * 26 + 1 + 2);

  // The same handles again: the row is rewritten (later expiry, new nonce),
  // the list and the audit trail stay as they were.
  const std::string before = rows("SELECT ciphertext FROM pelmora_recovered_state").at(0).at(0).as_bytes();
  clock_.set_wall(kNow + 100);
  EXPECT_EQ(durable().mark_recovered("a", scope_, {two[1]}, 50), sorted_handles(two));
  EXPECT_NE(rows("SELECT ciphertext FROM pelmora_recovered_state").at(0).at(0).as_bytes(), before);
  EXPECT_EQ(rows("SELECT expires FROM pelmora_recovered_state").at(0).at(0).as_double(), kNow + 150);
  EXPECT_EQ(audits().size(), 1u);

  // Other scopes and tenants have lists of their own.
  tenant("b");
  EXPECT_EQ(durable().recovered_handles("a", testing::scope_of("other")), Handles{});
  EXPECT_EQ(durable().recovered_handles("b", scope_), Handles{});

  // After the expiry the list is gone; the next mark starts afresh.
  clock_.set_wall(kNow + 150);
  EXPECT_EQ(durable().recovered_handles("a", scope_), Handles{});
  const Elisions third = bodies("third ", 1);
  EXPECT_EQ(durable().mark_recovered("a", scope_, third), sorted_handles(third));
  EXPECT_EQ(audits().size(), 2u);
  EXPECT_EQ(count("pelmora_recovered_state"), 1);
}

TEST_P(RecoveredTest, OnlyHandlesOfTheirBodiesVerifyAndNothingElseIsChecked) {
  // No storage key and an unknown tenant: nothing verifies, so nothing is
  // locked or written, and no refusal comes.
  storage::Store keyless("sqlite:///:memory:", "", false, "", brindlecoast::service::storage_modules());
  const std::string body = "exact body";
  const std::string digest24 = handle_of(body);
  const Elisions unverified = {{digest24.substr(0, 12), body},
                               {handle_of("other"), body},
                               {digest24 + "0", body},
                               {std::string(24, '0'), ""}};
  EXPECT_EQ(durable::of(keyless).mark_recovered("nobody", scope_, unverified), Handles{});
  EXPECT_EQ(durable::of(keyless).mark_recovered("nobody", scope_, {}), Handles{});

  for (std::int64_t ttl : {0, 86401}) {
    EXPECT_DENIED(durable().mark_recovered("a", scope_, {}, ttl), "invalid_ttl", 400);
  }
  for (const std::string& scope : {std::string(63, 's'), std::string(65, 's'), std::string()}) {
    EXPECT_DENIED(durable().mark_recovered("a", scope, {}), "invalid_scope", 400);
  }
  // 64 characters, not bytes.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\u00e9";
  EXPECT_EQ(durable().mark_recovered("nobody", wide, unverified), Handles{});

  tenant("a");
  EXPECT_EQ(durable().recovered_handles("a", std::string(63, 's')), Handles{});
  EXPECT_EQ(durable().mark_recovered("a", scope_, {{digest24, body}}, 1), Handles{digest24});
  EXPECT_EQ(durable().mark_recovered("a", scope_, {{digest24, body}}, 86400), Handles{digest24});
  EXPECT_DENIED(durable().mark_recovered("nobody", scope_, {{digest24, body}}), "tenant_inactive", 403);
}

TEST_P(RecoveredTest, KeepsTheGreatest4096Handles) {
  tenant("a");
  const Elisions many = bodies("chunk ", 4100);
  Handles all = sorted_handles(many);
  const Handles kept(all.end() - 4096, all.end());
  EXPECT_EQ(durable().mark_recovered("a", scope_, many), kept);
  EXPECT_EQ(durable().recovered_handles("a", scope_), kept);
  // A handle that sorts below every retained one is dropped at once.
  Elisions low;
  for (int i = 0; low.empty(); ++i) {
    std::string body = "low " + std::to_string(i);
    if (handle_of(body) < kept.front()) low.emplace_back(handle_of(body), body);
  }
  EXPECT_EQ(durable().mark_recovered("a", scope_, low), kept);
  EXPECT_EQ(audits().size(), 1u);
}

TEST_P(RecoveredTest, QuotaCountsEveryScopeOfTheTenant) {
  tenant("a");
  const Elisions one = bodies("x", 1);   // 28 bytes of plaintext
  const Elisions two = bodies("y", 2);   // 55 bytes
  durable().mark_recovered("a", testing::scope_of("first"), one);
  // Expired rows count for nothing.
  fill(RECOVERED, "scope", "a", "expired-", 1, 1000, kNow - 1);
  durable().tenant_session_limit = 28 + 55;
  EXPECT_EQ(durable().mark_recovered("a", scope_, two), sorted_handles(two));  // exactly the limit
  EXPECT_EQ(count("pelmora_recovered_state"), 2);
  durable().tenant_session_limit = 28 + 55 - 1;
  // An expired row that the refused call purges, and keeps after all.
  fill(RECOVERED, "scope", "a", "expired-", 1, 1000, kNow);
  const auto before = snapshot();
  // Rewriting the same list would not grow, but a third handle would.
  EXPECT_DENIED(durable().mark_recovered("a", scope_, bodies("z", 1)), "recovery_state_quota", 413);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(durable().recovered_handles("a", scope_), sorted_handles(two));
}

INSTANTIATE_TEST_SUITE_P(Backends, RecoveredTest, ::testing::ValuesIn(testing::all_variants()),
                         testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::durable
