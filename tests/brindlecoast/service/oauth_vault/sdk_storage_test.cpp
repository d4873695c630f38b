// The token-storage adapter over the vault, and the client information
// record it keeps, on every backend.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"
#include "brindlecoast/service/oauth_vault.hpp"

namespace brindlecoast::service::oauth_vault {
namespace {

using core::Json;
using durable::testing::kNow;

const std::string kServer(64, 'b');

// Runs a coroutine to its end on its own event loop and returns its result, so tests can call the
// adapter like plain functions. An exception from the task must come out here too, which the
// EXPECT_THROW checks below rely on.
template <class T>
T run(net::Task<T> task) {
  // The optional lets T be a type without a default value, and it is filled inside the coroutine.
  std::optional<T> out;
  net::EventLoop loop(2);
  // The lambda captures task and out by reference. That holds because both, and the lambda itself,
  // live until loop.run() has returned.
  loop.run([&]() -> net::Task<void> { out.emplace(co_await std::move(task)); }());
  return std::move(*out);
}

void run(net::Task<void> task) {
  net::EventLoop loop(2);
  loop.run(std::move(task));
}

class SDKStorageTest : public durable::testing::DurableTest {
 protected:
  void SetUp() override {
    DurableTest::SetUp();
    if (store_) tenant("a");
  }
  OAuthVault& vault() { return oauth_vault::of(store()); }
  // A new adapter is made for each call, so a value that one call writes and the next reads has
  // been through the vault.
  SDKStorage adapter() { return vault().sdk_storage("a", kServer); }
  Json stored() { return vault().read("a", kServer)->value; }
  std::int64_t revision() { return vault().read("a", kServer)->revision; }
};

// The type is given in lower case so that the stored "Bearer" shows the normalising. A null
// expires_in leaves the member out.
Json tokens(const char* access, const Json& expires_in = nullptr) {
  Json t = Json::object({{"access_token", access}, {"token_type", "bearer"}, {"refresh_token", "r"}});
  if (!expires_in.is_null()) t["expires_in"] = expires_in;
  return t;
}

TEST_P(SDKStorageTest, WithoutARecordReadsNothingAndWritesCreateIt) {
  EXPECT_EQ(run(adapter().get_tokens()), std::nullopt);
  EXPECT_EQ(run(adapter().get_client_info()), std::nullopt);
  // A null secret is dropped, not stored. The first write creates the record at revision 1 with
  // the client alone, so the token read that follows still finds none.
  run(adapter().set_client_info(Json::object({{"client_id", "c"}, {"client_secret", nullptr}})));
  EXPECT_TRUE(stored().identical(Json::object({{"client", Json::object({{"client_id", "c"}})}})));
  EXPECT_EQ(revision(), 1);
  EXPECT_EQ(run(adapter().get_tokens()), std::nullopt);
  EXPECT_EQ(run(adapter().get_client_info()), Json::object({{"client_id", "c"}}));
  // An empty token object is none.
  vault().write("a", kServer, Json::object({{"tokens", Json::object()}}), 1);
  EXPECT_EQ(run(adapter().get_tokens()), std::nullopt);
}

TEST_P(SDKStorageTest, TokensReportTheLifetimeLeft) {
  run(adapter().set_tokens(tokens("a1", 3600)));
  // The adapter takes no issue time. It stamps the store's clock beside the tokens, and the
  // countdown below needs that stamp.
  EXPECT_EQ(stored().at("issued_at"), Json(kNow));
  EXPECT_EQ(stored().at("tokens").at("token_type"), Json("Bearer"));
  struct Case {
    double later;
    std::int64_t left;
  };
  // The time left is rounded down and held at zero: 3600 - 100.4 = 3499.6 gives 3499, 3600 -
  // 3599.9 gives 0, and 4000 s later gives 0 and not -400.
  for (const Case c : {Case{0, 3600}, Case{100.4, 3499}, Case{3599.9, 0}, Case{4000, 0}}) {
    clock_.set_wall(kNow + c.later);
    std::optional<Json> got = run(adapter().get_tokens());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->at("expires_in"), Json(c.left)) << c.later;
    // An expired token is still returned, with zero seconds left, instead of being reported as
    // absent.
    EXPECT_EQ(got->at("access_token"), Json("a1"));
  }
  // The stored lifetime is the one at issue.
  EXPECT_EQ(stored().at("tokens").at("expires_in"), Json(3600));
  run(adapter().set_tokens(tokens("a2")));
  // The tokens are replaced as a whole. An expires_in of 3600 left over from a1 would give a2 a
  // lifetime it was not issued with.
  EXPECT_EQ(run(adapter().get_tokens())->find("expires_in"), nullptr);
  // An expiry without an issue time cannot be counted down.
  vault().write("a", kServer, Json::object({{"tokens", tokens("a3", 10)}}), revision());
  // The record was written straight to the vault, past the adapter that would have added
  // issued_at. The read is refused rather than answered with a guessed lifetime.
  EXPECT_THROW(run(adapter().get_tokens()), core::InvalidValue);
}

TEST_P(SDKStorageTest, WritesKeepTheMembersTheyDoNotOwn) {
  const Json lease = Json::object({{"id", std::string(32, 'f')}, {"expires", kNow + 30}});
  // This record is in the middle of a refresh, with each of its members filled in, so a member
  // lost by an adapter write shows up below.
  vault().write("a", kServer,
                Json::object({{"tokens", tokens("a0", 60)},
                              {"client", Json::object({{"client_id", "c"}})},
                              {"issued_at", kNow - 10},
                              {"refresh_state", "pending"},
                              {"refresh_lease", lease}}),
                0);
  clock_.set_wall(kNow + 5);
  run(adapter().set_tokens(tokens("a1", 60)));
  Json record = stored();
  EXPECT_EQ(record.at("tokens").at("access_token"), Json("a1"));
  EXPECT_EQ(record.at("issued_at"), Json(kNow + 5));
  EXPECT_EQ(record.at("client"), Json::object({{"client_id", "c"}}));
  // Unlike finish_refresh, set_tokens does not end a refresh: the state and the lease belong to
  // the claim. Clearing them would let a second caller lease while the first is still at work.
  EXPECT_EQ(record.at("refresh_state"), Json("pending"));
  EXPECT_EQ(record.at("refresh_lease"), lease);
  clock_.set_wall(kNow + 9);
  run(adapter().set_client_info(Json::object({{"client_id", "d"}, {"token_endpoint_auth_method", "none"}})));
  record = stored();
  EXPECT_EQ(record.at("client"), Json::object({{"client_id", "d"}, {"token_endpoint_auth_method", "none"}}));
  // Only set_tokens moves the issue time. Had the client write at kNow + 9 stamped it too, the
  // tokens would seem four seconds younger than they are.
  EXPECT_EQ(record.at("issued_at"), Json(kNow + 5));
  EXPECT_EQ(record.at("tokens").at("access_token"), Json("a1"));
  // The direct write and the two adapter writes make three revisions, so each adapter call writes
  // once.
  EXPECT_EQ(revision(), 3);
  // A bad record is refused before anything is written.
  EXPECT_THROW(run(adapter().set_tokens(Json::object({{"access_token", "t"}, {"expires_in", 1.5}}))),
               core::InvalidValue);
  EXPECT_THROW(run(adapter().set_client_info(Json::object({{"client_secret", "s"}}))), core::InvalidValue);
  EXPECT_EQ(revision(), 3);
}

// Adapters on several stores writing at once, beside claims of the refresh
// lease: each write either lands on the revision it read or is refused, so
// no accepted write is lost and none undoes another's member.
TEST_P(SDKStorageTest, ConcurrentWritersLoseNoWrite) {
  if (memory()) GTEST_SKIP() << "one connection";
  // Issued 100 s ago for 1 s, so the token is expired at kNow and a claim that comes early enough
  // gets the lease.
  vault().write("a", kServer,
                Json::object({{"tokens", tokens("a0", 1)},
                              {"client", Json::object({{"client_id", "c"}})},
                              {"issued_at", kNow - 100}}),
                0);
  std::vector<std::unique_ptr<storage::Store>> stores;
  for (int i = 0; i < 4; ++i) stores.push_back(open_store());
  std::atomic<int> accepted = 0;
  std::atomic<int> refused = 0;
  std::atomic<int> leases = 0;
  std::mutex lock;
  std::set<std::string> clients;
  std::vector<std::thread> threads;
  // The remainder by three picks the work: 0 writes the client, 1 writes tokens, 2 claims. Of the
  // twelve threads four do each, which gives eight adapter writes.
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      OAuthVault& v = oauth_vault::of(*stores[i % stores.size()]);
      SDKStorage s = v.sdk_storage("a", kServer);
      if (i % 3 == 2) {
        // A claim writes a lease, which later adapter writes must keep.
        if (claim_refresh(v, "a", kServer, kNow).find("lease") != nullptr) ++leases;
        return;
      }
      try {
        const std::string id = "c" + std::to_string(i);
        if (i % 3 == 0) {
          run(s.set_client_info(Json::object({{"client_id", id}})));
          // The id is noted only after its write was accepted, so the set holds no refused client.
          // The mutex is needed because the set is shared by all the threads.
          std::lock_guard guard(lock);
          clients.insert(id);
        } else {
          run(s.set_tokens(tokens(id.c_str())));
        }
        ++accepted;
      } catch (const storage::Denied& denied) {
        // Losing the race for a revision is the one refusal allowed here. Any other denial fails
        // the test.
        EXPECT_EQ(denied.code(), "credential_revision_conflict");
        ++refused;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted + refused, 8);
  EXPECT_GE(accepted.load(), 1);
  // Every accepted write, and each granted lease, is one revision.
  EXPECT_EQ(revision(), 1 + accepted + leases);
  const Json record = stored();
  if (!clients.empty()) {
    ASSERT_NE(record.find("client"), nullptr);
    // Which client wrote last is open, but it must be one whose write was reported as accepted.
    EXPECT_EQ(clients.count(record.at("client").at("client_id").as_string()), 1u);
  }
  // There may be no lease at all: the racing token writes carry no expires_in, and a claim after
  // one of them finds a token that does not run out. If one was granted, nobody here finishes it,
  // so it must still be pending.
  if (leases > 0) {
    EXPECT_EQ(record.at("refresh_state"), Json("pending"));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SDKStorageTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

TEST(OAuthClientRecord, AcceptsTheClientInformationForm) {
  // The unknown member and the null scope are dropped, and the rest is kept with its value
  // unchanged.
  EXPECT_TRUE(client_record(Json::object({{"x", 1},
                                          {"token_endpoint_auth_method", "client_secret_basic"},
                                          {"client_secret", "s"},
                                          {"redirect_uris", Json::array({"https://h/cb"})},
                                          {"client_id_issued_at", 10},
                                          {"scope", nullptr},
                                          {"client_id", "c"}}))
                  .identical(Json::object({{"client_id", "c"},
                                           {"client_secret", "s"},
                                           {"client_id_issued_at", 10},
                                           {"redirect_uris", Json::array({"https://h/cb"})},
                                           {"token_endpoint_auth_method", "client_secret_basic"}})));
  // Nothing is filled in: without a method the vault reads "none".
  EXPECT_TRUE(client_record(Json::object({{"client_id", "c"}})).identical(Json::object({{"client_id", "c"}})));
  // The types are strict: times must be integers, so 1.0 and true fail, redirect_uris must be an
  // array even for a single address, and the entries of grant_types must be strings.
  for (const Json& bad : {Json::array(), Json::object(), Json::object({{"client_id", 1}}),
                          Json::object({{"client_id", "c"}, {"client_secret", 5}}),
                          Json::object({{"client_id", "c"}, {"client_id_issued_at", 1.0}}),
                          Json::object({{"client_id", "c"}, {"client_secret_expires_at", true}}),
                          Json::object({{"client_id", "c"}, {"redirect_uris", "https://h/cb"}}),
                          Json::object({{"client_id", "c"}, {"grant_types", Json::array({1})}}),
                          Json::object({{"client_id", "c"}, {"jwks", "k"}})}) {
    EXPECT_THROW(client_record(bad), core::InvalidValue) << core::dumps(bad);
  }
}

}  // namespace
}  // namespace brindlecoast::service::oauth_vault
