// Pilot contracts and the assignment of sessions to their arms, on every
// backend.
#include "brindlecoast/service/pilots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brindlecoast/service/durable/durable_testing.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::pilots {
namespace {

using core::Json;
using durable::testing::kNow;

// At 27 characters this sits inside the accepted length, whose edges are probed below with 19, 20
// and 4001. The expected JSON embeds it as is, so it must hold nothing that JSON would escape.
const std::string kCriteria = "cuts review time by a fifth";

class PilotsTest : public durable::testing::DurableTest {
 protected:
  void SetUp() override {
    DurableTest::SetUp();
    // The tenant is created only when the base SetUp left a store behind. The calls below all act
    // as t1, so a test that names another tenant has to create it first.
    if (store_) tenant("t1");
  }
  // Consent, ttl and criteria arrive as raw Json so that a test can pass a wrong type as easily as
  // a wrong value. Each call builds a new Pilots, so what one registration leaves for the next is
  // carried by the store.
  Json register_p1(const Json& consent = Json(true), const Json& ttl = Json(DEFAULT_TTL),
                   const Json& criteria = Json(kCriteria)) {
    return Pilots(store()).register_pilot("t1", "alice", Json("p1"), Json("coding"), criteria, Json("base"),
                                          Json("cand"), consent, ttl);
  }
  Json assign(const Json& session, const std::string& actor = "alice", const Json& key = Json("p1")) {
    return Pilots(store()).assign("t1", actor, key, session);
  }
};

TEST_P(PilotsTest, RegisteredContractsAssignSessionsStably) {
  const Json record = register_p1();
  // The expiry is the registration time plus the default ttl: 2419200 seconds, or 28 days of
  // 86400.
  EXPECT_EQ(core::dumps(record),
            R"({"id":"p1","revision":1,"expires":)" + core::format_double(kNow + 2419200) +
                R"(,"value":{"owner":"alice","project":null,"workload":"coding","success_criteria":")" + kCriteria +
                R"(","baseline":"base","candidate":"cand","consented":true,"assignment":"session_hmac_v1","paid_commitment_verified":false,"external_customer":false,"state":"registered"}})");
  // Registering again is refused while the record is live, even with identical content; it is not
  // treated as a harmless repeat.
  EXPECT_DENIED(register_p1(), "revision_conflict", 409);

  // The keyed hash over canonical(["t1","p1",session]) under the store key;
  // an odd fourth byte is the candidate.
  const Json first = assign(Json("s1"));
  // The hash begins b2 31 6d ca; the fourth byte, ca, is even, so this session gets the baseline
  // arm.
  EXPECT_EQ(core::dumps(first),
            R"({"pilot":"p1","arm":"base","session_hash":"b2316dcaf8c715bd80ba954e27167f96609e0d2317951113d4767cb7fdfc94d4","carryover_control":"keep all turns of a session on this arm; isolate caches and learning by arm","paid_commitment_verified":false})");
  EXPECT_EQ(assign(Json("s1")), first);
  EXPECT_EQ(assign(Json("s4")).at("arm"), Json("cand"));
  // Here the hash begins 03 c2 7c 25, and 0x25 is 37, an odd number, which gives the candidate.
  EXPECT_EQ(assign(Json("s4")).at("session_hash"),
            Json("03c27c25663b8cda96340a4c61b86441018dbf861ce399538542991a98ce79e4"));

  // Someone else's pilot reads as missing; so does an expired one, whose
  // key can then be registered afresh.
  EXPECT_DENIED(assign(Json("s1"), "bob"), "record_not_found", 404);
  // The clock stands exactly on the expiry, not past it, so this fixes the boundary: a record is
  // already gone at its expires time.
  clock_.set_wall(kNow + 2419200);
  EXPECT_DENIED(assign(Json("s1")), "record_not_found", 404);
  // The revision starts again at 1 rather than moving on to 2.
  EXPECT_EQ(register_p1().at("revision"), Json(1));
}

TEST_P(PilotsTest, ContractsAndSessionsAreCheckedBeforeTheStore) {
  // Consent has to be the JSON value true; a string, the number 1 and false are each refused.
  EXPECT_DENIED(register_p1(Json("yes")), "invalid_pilot_contract", 400);
  EXPECT_DENIED(register_p1(Json("no")), "invalid_pilot_contract", 400);
  EXPECT_DENIED(register_p1(Json(1)), "invalid_pilot_contract", 400);
  EXPECT_DENIED(register_p1(Json(false)), "invalid_pilot_contract", 400);
  EXPECT_DENIED(register_p1(Json(true), Json(DEFAULT_TTL), Json(std::string(19, 'c'))), "invalid_pilot_contract", 400);
  EXPECT_DENIED(register_p1(Json(true), Json(DEFAULT_TTL), Json(std::string(4001, 'c'))), "invalid_pilot_contract", 400);
  std::string accented;
  for (int i = 0; i < 20; ++i) accented += "\xC3\xA9";  // 20 characters, 40 bytes
  // Length is counted in characters, so 20 pass. Success here also shows that the refused attempts
  // above stored no p1, and it leaves the pilot that the last assertion needs.
  EXPECT_EQ(register_p1(Json(true), Json(DEFAULT_TTL), Json(accented)).at("revision"), Json(1));
  Pilots pilots(store());
  const auto contract = [&](const Json& workload, const Json& baseline, const Json& candidate) {
    return pilots.register_pilot("t1", "alice", Json("p2"), workload, Json(kCriteria), baseline, candidate, Json(true));
  };
  EXPECT_DENIED(contract(Json("Coding"), Json("a"), Json("b")), "invalid_pilot_contract", 400);
  // The two arms must differ.
  EXPECT_DENIED(contract(Json("coding"), Json("a"), Json("a")), "invalid_pilot_contract", 400);
  EXPECT_DENIED(contract(Json("coding"), Json(""), Json("b")), "invalid_pilot_contract", 400);
  EXPECT_DENIED(contract(Json("coding"), Json(1), Json("b")), "invalid_pilot_contract", 400);
  // Zero, one second over 365 days (31536000), and a number written as a float, though 60 would be
  // a sensible length.
  for (const Json& ttl : {Json(0), Json(31536001), core::strict_loads("60.0")}) {
    EXPECT_DENIED(pilots.register_pilot("t1", "alice", Json("p3"), Json("research"), Json(kCriteria), Json("a"),
                                        Json("b"), Json(true), ttl),
                  "invalid_ttl", 400);
  }
  EXPECT_DENIED(pilots.register_pilot("t1", "alice", Json("bad key"), Json("research"), Json(kCriteria), Json("a"),
                                      Json("b"), Json(true)),
                "invalid_identifier", 400);
  // Sessions: refused even for an unknown pilot.
  for (const Json& session : {Json(""), Json(std::string(257, 's')), Json(7), Json("a\xED\xA0\x80")}) {
    // Empty, one character too long, not a string, and bytes that encode a lone surrogate, which
    // is not valid UTF-8. Since "nobody" was never registered, a lookup made first would answer
    // record_not_found instead.
    EXPECT_DENIED(assign(session, "alice", Json("nobody")), "invalid_pilot_session", 400);
  }
  EXPECT_EQ(assign(Json(std::string(256, 's'))).at("pilot"), Json("p1"));
}

TEST_P(PilotsTest, ConcurrentRegistrationsOfOneKeyLetOneWin) {
  if (memory()) GTEST_SKIP() << "one connection only";
  // Each thread gets a store of its own, so the race is settled in the shared backend and not by a
  // lock inside one Store object.
  std::vector<std::unique_ptr<storage::Store>> stores;
  for (int i = 0; i < 8; ++i) stores.push_back(open_store());
  std::atomic<int> won{0};
  std::atomic<int> conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest is by
    // reference and has to outlive the joins.
    threads.emplace_back([&, i] {
      try {
        Pilots(*stores[static_cast<std::size_t>(i)])
            .register_pilot("t1", "alice", Json("p1"), Json("coding"), Json(kCriteria), Json("a"), Json("b"), Json(true));
        ++won;
      } catch (const storage::Denied& denied) {
        // Another denial code raises neither counter, so the total of 7 below would then fail.
        if (std::string_view(denied.code()) == "revision_conflict") ++conflicts;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicts.load(), 7);
}

INSTANTIATE_TEST_SUITE_P(Backends, PilotsTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::pilots
