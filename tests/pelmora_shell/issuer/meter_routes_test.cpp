// Desktop meters through build/service/pelmora-accounts as it runs: the
// batch check, the stored form of an event, refusals at an event's turn and
// hostile bodies, on SQLite and on the test PostgreSQL server.

#include <thread>

#include "brindlecoast/service/sql/engine.hpp"
#include "pelmora_shell/issuer/accounts_fixture.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
using namespace accounts_testing;

class MeterRoutes : public AccountService {
 protected:
  // The base fixture's set-up comes first. A failed ASSERT here ends SetUp, and GoogleTest then
  // skips the test body, so the tests can count on a running service and two keys.
  void SetUp() override {
    AccountService::SetUp();
    ASSERT_TRUE(start()) << err();
    k = issue_key();
    k2 = issue_key();
  }
  Reply meter(const std::string& body, const std::string& with) {
    return http(port, "POST", "/meter", {"x-pelmora-key: " + with, "content-type: application/json"}, body);
  }
  // Goes to the database directly, past the service, with an engine and connection of its own for
  // the call. Both are gone when the caller reads the result. The text is executed as it stands,
  // so values must be quoted by the caller.
  sql::Result query(const std::string& text) {
    sql::Engine engine(url);
    auto c = engine.connect();
    return c->execute(text);
  }
  std::int64_t rows() { return query("SELECT count(*) FROM pelmora_billing_outbox").scalar().as_int(); }
  std::string stored(const std::string& id) {
    return query("SELECT payload FROM pelmora_billing_outbox WHERE id = '" + id + "'").scalar().as_text();
  }
  static std::string event(const std::string& id, const std::string& payload) { return meter_event(id, payload); }
  static std::string batch(const std::vector<std::string>& events) { return meter_batch(events); }
  static std::string id(int n) { return std::string(kTenant) + ".600." + std::to_string(n); }
  // Repeats how a posting key is named in a stored payload: the first 16 hex digits of the SHA-256
  // of the key.
  std::string sender(const std::string& of) const { return core::sha256_hex(of).substr(0, 16); }

  // A re-post answers the same and stores nothing new; the stored payload is
  // the canonical text with the posting key's identifier.
  void stored_once() {
    // The poster sends a _key of its own, "x"; the stored text below must carry the sender worked
    // out from the key in the header instead.
    const std::string body = batch({event(id(1), R"({"window_start":600,"input_tokens":1000,"cached_tokens":400,)"
                                                 R"("requests":3,"_key":"x"})")});
    for (int round = 0; round < 2; ++round) {
      const Reply reply = meter(body, k2);
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(reply.body, R"({"accepted":[{"id":"g-000000000001.600.1","state":"pending"}]})");
      EXPECT_EQ(reply.header("cache-control"), "no-store");
    }
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(stored(id(1)), R"({"_key":")" + sender(k2) +
                                 R"(","cached_tokens":400,"input_tokens":1000,"requests":3,"window_start":600})");
    // The same event from another of the account's keys is another payload.
    EXPECT_EQ(meter(body, k).body, R"({"error":{"type":"meter_id_collision"}})");
  }

  // Events before a refused one stay; the refused one and those after it
  // are not written.
  void refused_at_turn() {
    struct Case {
      const char* name;
      std::string bad;
    };
    // The "9.600.1" case begins with the tenant's id but lacks the dot after it, so a plain prefix
    // comparison would let it through. The number and surrogate cases have a proper id and fail on
    // their payload.
    const std::vector<Case> cases = {
        {"foreign id", event("g-other.600.1", "{}")},
        {"bare tenant id", event(kTenant, "{}")},
        {"tenant id without the dot", event(std::string(kTenant) + "9.600.1", "{}")},
        {"NaN", event(id(2), R"({"input_tokens":NaN})")},
        {"lone surrogate", event(id(2), R"({"a":"\ud800"})")},
        {"nested Infinity", event(id(2), R"({"models":{"m":{"requests":[-Infinity]}}})")},
        {"blank in id", event(std::string(kTenant) + ".600 2", "{}")},
    };
    // Starting at 100 keeps the good events' ids clear of id(2), which several bad events use.
    int n = 100;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::int64_t before = rows();
      // Braced lists are evaluated left to right, so the first case posts 101, the bad event, then
      // 102. After that n is 102, the id of the event behind the refused one, which the last query
      // expects to be absent.
      const Reply reply = meter(batch({event(id(++n), "{}"), c.bad, event(id(++n), "{}")}), k);
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, R"({"error":{"type":"invalid_meter_event"}})");
      EXPECT_EQ(reply.header("cache-control"), "no-store");
      EXPECT_EQ(rows(), before + 1);
      EXPECT_EQ(query("SELECT count(*) FROM pelmora_billing_outbox WHERE id = '" + id(n) + "'").scalar().as_int(), 0);
    }
  }

  std::string k;
  std::string k2;
};

TEST_F(MeterRoutes, AnEventIsStoredOnceUnderTheSenderOfItsKey) { stored_once(); }
TEST_F(MeterRoutes, AnEventOutsideTheAccountOrWithoutCanonicalTextIsRefusedAtItsTurn) { refused_at_turn(); }

TEST_F(MeterRoutes, BatchesThatAreNotMeterBatchesAreRefusedWithoutCacheHeader) {
  std::vector<std::string> many;
  for (int i = 0; i < 49; ++i) many.push_back(event(id(i), "{}"));
  // The padding alone is 16384 characters, so the JSON round it takes the body beyond that size.
  std::string padded = batch({event(id(1), R"({"pad":")" + std::string(16384, 'a') + R"("})")});
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"49 events", batch(many)},
      {"no events", batch({})},
      {"null events", R"({"events":null})"},
      {"numeric id", batch({R"({"id":7,"payload":{}})"})},
      {"payload a list", batch({R"({"id":"g-000000000001.1.1","payload":[]})"})},
      {"not JSON", "{"},
      {"a JSON list", "[]"},
      {"over the limit", padded},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    const Reply reply = meter(body, k);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":{"type":"invalid_meter_batch"}})");
    // The missing header tells a body refused as a whole from an event refused at its turn, whose
    // 400 does carry no-store.
    EXPECT_FALSE(reply.header("cache-control").has_value());
  }
  many.pop_back();
  EXPECT_EQ(meter(batch(many), k).status, 200);
  // These are the 48 ids of the batch just accepted, so no refused body left a further row.
  EXPECT_EQ(rows(), 48);
}

TEST_F(MeterRoutes, KeysAreReadFromTheHeadersInTheirOrder) {
  const std::string body = batch({event(id(1), "{}")});
  Reply none = http(port, "POST", "/meter", {}, body);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, R"({"error":{"type":"invalid_api_key"}})");
  EXPECT_EQ(none.header("cache-control"), "no-store");
  // A present but empty key is the key, the legacy header unread.
  EXPECT_EQ(http(port, "POST", "/meter", {"x-pelmora-key: ", "x-morrowgather-key: " + k}, body).status, 401);
  EXPECT_EQ(http(port, "POST", "/meter", {"x-morrowgather-key: " + k}, body).status, 200);
  // The sender depends on the key and not on the header that brought it.
  EXPECT_EQ(stored(id(1)), R"({"_key":")" + sender(k) + R"("})");
  EXPECT_EQ(rows(), 1);
}

TEST_F(MeterRoutes, PayloadsAreStoredInTheirCanonicalFormAndAnEarlierFormIsTheSameEvent) {
  // Numbers keep the reader's kind: an exponent reads as a double.
  ASSERT_EQ(meter(batch({event(id(1), R"({"b":1e5,"a":"\u00e9","c":{"z":1,"y":2.50}})")}), k).status, 200);
  EXPECT_EQ(stored(id(1)), R"({"_key":")" + sender(k) + R"(","a":"é","b":100000.0,"c":{"y":2.5,"z":1}})");
  EXPECT_EQ(meter(batch({event(id(1), R"({"c":{"y":2.5,"z":1},"a":"é","b":100000.0})")}), k).status, 200);
  // A row stored before the sender was recorded.
  query("INSERT INTO pelmora_billing_outbox (id, tenant, payload, state, attempts, created) VALUES ('" + id(2) +
        "', '" + kTenant + R"(', '{"requests":1}', 'delivered', 1, 0))");
  // The old row has no _key, yet the re-post counts as the same event and not as a collision. The
  // answer gives the row's own state, delivered, rather than pending.
  EXPECT_EQ(meter(batch({event(id(2), R"({"requests":1})")}), k).body,
            R"({"accepted":[{"id":"g-000000000001.600.2","state":"delivered"}]})");
  EXPECT_EQ(rows(), 2);
}

// Whatever a body holds, the answer is a refusal or a success, never the
// server's failure.
TEST_F(MeterRoutes, HostileBodiesNeverFailTheService) {
  // The events that parse have ids of their own, so no body is answered with a collision caused by
  // an earlier one.
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"NaN", batch({event(id(1), R"({"requests":NaN})")})},
      {"1e308", batch({event(id(2), R"({"requests":1e308})")})},
      {"1e400", batch({event(id(3), R"({"requests":1e400})")})},
      {"4,000 digits", batch({event(id(4), R"({"requests":)" + std::string(4000, '9') + "}")})},
      {"wrong member types", batch({event(id(5), R"({"requests":"3","models":[1],"use_cases":7,"window_start":{}})")})},
      {"invalid UTF-8", batch({event(id(6), "{\"a\":\"\xff\xfe\"}")})},
      {"lone surrogate", batch({event(id(7), R"({"a":"\ud800"})")})},
      {"invalid UTF-8 in the id", batch({event(std::string(kTenant) + ".\xc3", "{}")})},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    const Reply reply = meter(body, k);
    // The test leaves open which of these bodies are accepted; it asks for a status from 200 to
    // 499 and an answer that is itself strict JSON.
    EXPECT_GE(reply.status, 200);
    EXPECT_LT(reply.status, 500) << reply.body;
    EXPECT_NO_THROW(core::strict_loads(reply.body));
  }
}

class MeterRoutesOnPostgres : public MeterRoutes {
 protected:
  // GoogleTest runs the constructor before SetUp, so the choice of database is made by the time
  // SetUp needs it.
  MeterRoutesOnPostgres() { postgres = true; }
};

TEST_F(MeterRoutesOnPostgres, AnEventIsStoredOnceUnderTheSenderOfItsKey) { stored_once(); }
TEST_F(MeterRoutesOnPostgres, AnEventOutsideTheAccountOrWithoutCanonicalTextIsRefusedAtItsTurn) { refused_at_turn(); }

// Twenty posts of one full batch at once: each event is stored once and
// every post is answered alike.
TEST_F(MeterRoutesOnPostgres, ParallelPostsOfOneBatchStoreEachEventOnce) {
  std::vector<std::string> events;
  for (int i = 0; i < 48; ++i) events.push_back(event(id(i), R"({"requests":)" + std::to_string(i) + "}"));
  const std::string body = batch(events);
  // Sized before the first thread starts and not resized after, because each thread holds a
  // reference to its own element.
  std::vector<Reply> replies(20);
  std::vector<std::thread> posts;
  for (auto& reply : replies) {
    posts.emplace_back([&body, &reply, this] { reply = meter(body, k); });
  }
  // The replies may be read only once their writers have finished, and a thread still joinable
  // when destroyed would end the program.
  for (auto& t : posts) t.join();
  for (const Reply& reply : replies) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, replies.front().body);
  }
  // 20 posts of 48 events carry 960 in all; one row per id must remain.
  EXPECT_EQ(rows(), 48);
}

}  // namespace
