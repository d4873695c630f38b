// Storage key rotation on every backend: all or nothing, every row once, the
// term index under the new key, and the store switched only after the
// commit.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/operations.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/service/operations/operations_testing.hpp"

namespace brindlecoast::service::operations::testing {
namespace {

using core::Json;

class Rotation : public OperationsTest {};

std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const core::InvalidValue& failure) {
    return failure.what();
  }
  return "no failure";
}

TEST_P(Rotation, RefusesBeforeReadingAnything) {
  content_tenant("t1");
  seal_all("t1");
  const auto before = ciphertexts();
  const std::int64_t audits = count("audit");
  struct Case {
    std::string key;
    bool maintenance;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kNewKey, false, "Stop all gateway workers before key rotation"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", true, "Invalid key rotation"},        // 31 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", true, "Invalid key rotation"},        // 33 bytes
      {"not base64 at all!", true, "New storage key is not valid URL-safe Base64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { rotate_key(store(), c.key, c.maintenance); }), c.message) << c.key;
  }
  // The default is a refusal too.
  EXPECT_EQ(message_of([&] { rotate_key(store(), kNewKey); }), "Stop all gateway workers before key rotation");
  // A store without a key has nothing to rotate.
  storage::Store keyless;
  EXPECT_EQ(message_of([&] { rotate_key(keyless, kNewKey, true); }), "Invalid key rotation");
  EXPECT_EQ(ciphertexts(), before);
  EXPECT_EQ(count("audit"), audits);
  EXPECT_EQ(*store().memory_key(), *core::base64url_decode(kKey));
}

TEST_P(Rotation, ReSealsEveryRowOnceAndSwitchesTheStoreAfterTheCommit) {
  content_tenant("t1");
  content_tenant("t2");
  seal_all("t1");
  seal_all("t2");
  // More rows than one batch reads, in a table keyed by two columns, and
  // expired rows, which are re-sealed like live ones.
  for (int n = 1; n < 150; ++n) seal_row("pelmora_sessions", "t1", n);
  clock_.advance(100000);
  const auto before = ciphertexts();
  const std::vector<std::string> terms_before = term_rows();

  const Json result = rotate_key(store(), kNewKey, true);

  const Json expected_rows = Json::object({{"pelmora_originals", 2},
                                           {"pelmora_sessions", 151},
                                           {"pelmora_compression_cache", 2},
                                           {"pelmora_elisions", 2},
                                           {"pelmora_recovered_state", 2},
                                           {"pelmora_oauth_credentials", 2},
                                           {"pelmora_scim_users", 2},
                                           {"pelmora_records", 2},
                                           {"memories", 2}});
  EXPECT_TRUE(result.identical(Json::object({{"rotated", expected_rows},
                                             {"restart_required", true},
                                             {"old_backups_require_old_key", true}})))
      << core::dumps(result);
  // Every ciphertext changed, and every row opens under the new key and no
  // longer under the old one.
  const auto after = ciphertexts();
  for (const auto& [table, list] : before) {
    ASSERT_EQ(after.at(table).size(), list.size()) << table;
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_NE(after.at(table)[i], list[i]) << table << " " << i;
    EXPECT_EQ(opening(store(), table), static_cast<std::int64_t>(list.size())) << table;
  }
  storage::kernel::Kernel old_key("sqlite:///:memory:", kKey);
  for (const auto& [table, list] : before) EXPECT_EQ(opening(old_key, table), 0) << table;
  EXPECT_EQ(*store().memory_key(), *core::base64url_decode(kNewKey));
  // The term index is under the new key: other digests, and the notes are
  // found by their words again.
  const std::vector<std::string> terms_after = term_rows();
  EXPECT_EQ(terms_after.size(), terms_before.size());
  EXPECT_NE(terms_after, terms_before);
  clock_.set_wall(clock_.wall() - 100000);
  const std::vector<core::JsonObject> found = store().memory_search("t1", "memories number");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("text"), Json(plain("memories", "t1", 0)));

  // The audit record names the key by its fingerprint and repeats the counts.
  const std::vector<sql::Row> audit =
      rows("SELECT tenant, details FROM audit WHERE action = 'encryption.rotated'");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_TRUE(audit[0].at(0).is_null());
  const Json details = core::loads(audit[0].at(1).as_text());
  const std::string fingerprint = details.at("key_fingerprint").as_string();
  EXPECT_EQ(fingerprint, core::sha256_hex(*core::base64url_decode(kNewKey)).substr(0, 16));
  EXPECT_TRUE(details.at("rows").identical(expected_rows));
  // The store's key check names the new key, from the same commit.
  EXPECT_EQ(rows("SELECT digest FROM storage_key_check").at(0).at(0).as_text(),
            storage::kernel::Kernel::key_check(*core::base64url_decode(kNewKey)));

  // A process that comes back with the old key is refused before it seals
  // anything; the new key opens the store.
  if (!memory()) {
    try {
      open_store(true);
      ADD_FAILURE() << "the old key was accepted";
    } catch (const core::InvalidValue& failure) {
      EXPECT_STREQ(failure.what(), "Storage key does not match the last key rotation");
    }
    storage::Store renewed(db_->url(), kNewKey, false, "", storage_modules());
    EXPECT_EQ(opening(renewed, "pelmora_records"), 2);
  }
}

TEST_P(Rotation, AnEmptyDatabaseCountsNineZerosAndIsStillAudited) {
  const Json result = rotate_key(store(), kNewKey, true);
  std::vector<std::string> names;
  for (const auto& [name, value] : result.at("rotated").as_object()) {
    names.push_back(name);
    EXPECT_EQ(value, Json(0)) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"pelmora_originals", "pelmora_sessions", "pelmora_compression_cache",
                                             "pelmora_elisions", "pelmora_recovered_state", "pelmora_oauth_credentials",
                                             "pelmora_scim_users", "pelmora_records", "memories"}));
  EXPECT_EQ(count("audit", "action = 'encryption.rotated'"), 1);
}

TEST_P(Rotation, ATamperedRowInTheLastTableChangesNothing) {
  content_tenant("t1");
  seal_all("t1");
  seal_row("memories", "t1", 1);
  // The second note's seal no longer matches its bytes.
  const std::vector<sql::Row> notes = rows("SELECT id, ciphertext FROM memories ORDER BY id");
  std::string altered = notes.back().at(1).as_bytes();
  altered.back() = static_cast<char>(altered.back() ^ 1);
  exec("UPDATE memories SET ciphertext = :c WHERE id = :id", {{"c", sql::Bytes{altered}}, {"id", notes.back().at(0)}});
  const auto before = ciphertexts();
  const std::vector<std::string> terms_before = term_rows();
  const std::int64_t audits = count("audit");

  EXPECT_DENIED(rotate_key(store(), kNewKey, true), "stored_content_unavailable", 503);

  EXPECT_EQ(ciphertexts(), before);
  EXPECT_EQ(term_rows(), terms_before);
  EXPECT_EQ(count("audit"), audits);
  EXPECT_EQ(*store().memory_key(), *core::base64url_decode(kKey));
  EXPECT_EQ(opening(store(), "pelmora_records"), 1);
  EXPECT_EQ(rows("SELECT digest FROM storage_key_check").at(0).at(0).as_text(),
            storage::kernel::Kernel::key_check(*core::base64url_decode(kKey)));
}

TEST_P(Rotation, TermsFollowTheWordsOfEachNote) {
  content_tenant("t1");
  const std::string none = store().memory_save("t1", Json("a b c")).at("id").as_string();
  const std::string once = store().memory_save("t1", Json("Word word WORD")).at("id").as_string();
  rotate_key(store(), kNewKey, true);
  EXPECT_EQ(count("memory_terms", "memory = :m", {{"m", none}}), 0);
  EXPECT_EQ(count("memory_terms", "memory = :m", {{"m", once}}), 1);
  ASSERT_EQ(store().memory_search("t1", "wOrD").size(), 1u);
}

TEST_P(Rotation, RotatingToTheSameKeyChangesEveryCiphertextButNoTerm) {
  content_tenant("t1");
  seal_all("t1");
  const auto before = ciphertexts();
  const std::vector<std::string> terms_before = term_rows();
  rotate_key(store(), kKey, true);
  const auto after = ciphertexts();
  for (const auto& [table, list] : before) {
    ASSERT_EQ(after.at(table).size(), 1u) << table;
    EXPECT_NE(after.at(table)[0], list[0]) << table;
  }
  EXPECT_EQ(term_rows(), terms_before);
}

INSTANTIATE_TEST_SUITE_P(Backends, Rotation, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

// A rotation killed before its commit leaves every row under the old key.
// The child process stops itself at a point the rotation always reaches:
// the audit record, written after every row was re-sealed and before the
// commit, reads the store's clock.
class KilledRotation : public OperationsTest {};

// A clock whose first reading kills the process.
class KillingClock final : public core::Clock {
 public:
  double wall() const noexcept override {
    ::raise(SIGKILL);
    return 0;
  }
  double monotonic() const noexcept override { return wall(); }
};

TEST_P(KilledRotation, LeavesEveryRowUnderTheOldKey) {
  if (memory()) GTEST_SKIP() << "another process cannot share an in-memory database";
  content_tenant("t1");
  seal_all("t1");
  for (int n = 1; n < 100; ++n) seal_row("pelmora_records", "t1", n);
  const auto before = ciphertexts();
  store_.reset();
  admin_.reset();
  ::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const KillingClock killing;
    storage::Store rotating(db_->url(), kKey, false, "", storage_modules());
    rotating.set_clock(killing);
    rotate_key(rotating, kNewKey, true);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  store_ = std::make_unique<storage::Store>(db_->url(), kKey, false, "", storage_modules());
  store_->set_clock(clock_);
  EXPECT_EQ(ciphertexts(), before);
  for (const auto& [table, list] : before) {
    EXPECT_EQ(opening(store(), table), static_cast<std::int64_t>(list.size())) << table;
  }
  EXPECT_EQ(store().memory_search("t1", "memories").size(), 1u);
  EXPECT_EQ(count("audit", "action = 'encryption.rotated'"), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, KilledRotation,
                         ::testing::Values(durable::testing::Variant{test_support::Backend::SqliteFile, false},
                                           durable::testing::Variant{test_support::Backend::Postgres, false}),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::operations::testing
