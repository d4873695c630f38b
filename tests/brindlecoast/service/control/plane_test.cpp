// The control plane's record primitives.
#include "brindlecoast/service/control/plane.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/durable/internal.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"

namespace brindlecoast::service::control {
namespace {

using core::Json;
using durable::testing::kNow;

// Runs the record primitives for tenant "a" without the public operations above them, so no owner
// or project rule applies unless a test calls _access itself.
class RecordsTest : public durable::testing::DurableTest {
 protected:
  void SetUp() override {
    DurableTest::SetUp();
    // The tenant row must exist before the first write, and can be added only if the variant has a
    // store.
    if (store_) tenant("a");
  }
  ControlPlane& plane() { return control::of(store()); }

  // The primitives inside a tenant transaction under the tenant lock.
  Json write(const Json& key, const Json& value, const Json& expected, const Json& ttl = Json(kDefaultRecordTtl),
             std::string_view kind = "resource") {
    // The lock comes before the write, because the primitive compares the revision and the quota
    // with what is stored and then changes it. A refusal leaves through the transaction and undoes
    // what was done in it.
    return store().tx("a", [&](sql::Connection& c) {
      durable()._lock(c, "a");
      return plane()._write(c, "a", kind, key, value, expected, ttl);
    });
  }
  Json get(const Json& key, std::string_view kind = "resource") {
    return store().tx("a", [&](sql::Connection& c) {
      durable()._lock(c, "a");
      return plane()._get(c, "a", kind, key);
    });
  }
  // Rows of one kind, as _rows returns them. Their contents are not opened, so rows made by fill
  // can be listed too.
  std::vector<RecordRow> list(std::string_view kind = "resource") {
    return store().tx("a", [&](sql::Connection& c) {
      durable()._lock(c, "a");
      return plane()._rows(c, "a", kind);
    });
  }
  // `n` rows of the tenant written directly: ids prefix + i, `size` bytes each.
  void fill(const std::string& kind, const std::string& prefix, int n, std::int64_t size, double expires) {
    // Goes around _write and its checks, so a test can pass the limits. The size is only claimed:
    // each row holds one byte of content that could not be opened.
    admin().tx([&](sql::Connection& c) {
      std::vector<sql::Value> values;
      for (int i = 0; i < n; ++i) {
        // Seven values per row in one flat list, in the order of the column names passed to
        // insert_rows below.
        values.insert(values.end(), {sql::Value("a"), sql::Value(kind), sql::Value(prefix + std::to_string(i)),
                                     sql::Value(1), sql::Value(sql::Bytes{"x"}), sql::Value(size),
                                     sql::Value(expires)});
      }
      durable::detail::insert_rows(c, RECORDS, {"tenant", "kind", "id", "revision", "ciphertext", "size", "expires"},
                                   std::move(values));
    });
  }
};

TEST_P(RecordsTest, WritesNameTheRevisionTheyReplace) {
  const Json value = Json::object({{"b", 1.5}, {"a", Json::array({1, "t\u00e9", nullptr})}});
  Json created = write("r1", value, 0, 60);
  EXPECT_TRUE(created.identical(Json::object({{"id", "r1"}, {"revision", 1}, {"expires", kNow + 60}, {"value", value}})))
      << core::dumps(created);
  // 0 asks for a new key, and 2 is ahead of the stored revision 1; a guess that is too high
  // conflicts just like a stale one.
  EXPECT_DENIED(write("r1", value, 0), "revision_conflict", 409);
  EXPECT_DENIED(write("r1", value, 2), "revision_conflict", 409);
  // Moves on within the 60 seconds of the first write, so the record is still live and later
  // expiries can be told apart from ones counted from its creation.
  clock_.set_wall(kNow + 10);
  EXPECT_EQ(write("r1", Json::array({2}), 1).at("revision"), Json(2));
  // Read back: members in sorted order, integers stay integers, a double
  // keeps its exact value; every write sets a new expiry (default 30 days).
  EXPECT_EQ(write("r1", value, 2).at("expires"), Json(kNow + 10 + 2592000));
  Json read = get("r1");
  // The object was written with "b" first and comes back with "a" first.
  EXPECT_TRUE(read.at("value").identical(Json::object({{"a", Json::array({1, "t\u00e9", nullptr})}, {"b", 1.5}})));
  EXPECT_EQ(read.at("revision"), Json(3));
  // Null is a value like any other.
  write("nothing", nullptr, 0);
  EXPECT_TRUE(get("nothing").at("value").is_null());

  // The last revision there is.
  exec("UPDATE pelmora_records SET revision = 2147483646 WHERE id = 'r1'");
  // The largest revision is 2^31 - 1. The row was edited behind the store's back and could no
  // longer be opened, but a replacement does not need the old content.
  EXPECT_EQ(write("r1", value, 2147483646).at("revision"), Json(2147483647));
  // The revision named is the stored one, but it has no successor, so it is refused as invalid and
  // not as a conflict.
  EXPECT_DENIED(write("r1", value, 2147483647), "invalid_revision", 400);
}

TEST_P(RecordsTest, ArgumentsAreCheckedInOrderBeforeAnyChange) {
  struct Case {
    Json key;
    std::string kind;
    Json expected;
    Json ttl;
    const char* refusal;  // nullptr: accepted
  };
  const std::string letters(128, 'k');
  // Rows with several faults fix the order of the checks: key, kind, revision, then lifetime.
  // "a/b" has all four wrong and reports the key; "k2" with kind "other" reports the kind. A
  // lifetime runs from 1 to 31,536,000 seconds, which is 365 days.
  const std::vector<Case> cases = {
      {Json(letters), "resource", 0, 1, nullptr},
      {Json("._:-"), "route", 0, 31536000, nullptr},
      {Json(letters + "k"), "resource", 0, 1, "invalid_identifier"},
      {Json(""), "resource", 0, 1, "invalid_identifier"},
      {Json("a/b"), "nope", -1, 0, "invalid_identifier"},
      {Json("a b"), "resource", 0, 1, "invalid_identifier"},
      {Json("\u00e9"), "resource", 0, 1, "invalid_identifier"},
      {Json("a\n"), "resource", 0, 1, "invalid_identifier"},
      {Json(5), "resource", 0, 1, "invalid_identifier"},
      {Json("k2"), "other", -1, 0, "invalid_record_kind"},
      {Json("k2"), "resource", -1, 0, "invalid_revision"},
      {Json("k2"), "resource", true, 1, "invalid_revision"},
      {Json("k2"), "resource", 3.0, 1, "invalid_revision"},
      {Json("k2"), "resource", "1", 1, "invalid_revision"},
      {Json("k2"), "resource", nullptr, 1, "invalid_revision"},
      {Json("k2"), "resource", 0, 0, "invalid_ttl"},
      {Json("k2"), "resource", 0, 31536001, "invalid_ttl"},
      {Json("k2"), "resource", 0, 1.5, "invalid_ttl"},
      {Json("k2"), "resource", 0, true, "invalid_ttl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::dumps(c.key) + " " + c.kind);
    if (c.refusal == nullptr) {
      // The two accepted cases use different keys, so both are creations at revision 1.
      EXPECT_EQ(write(c.key, 1, c.expected, c.ttl, c.kind).at("revision"), Json(1));
    } else {
      EXPECT_DENIED(write(c.key, 1, c.expected, c.ttl, c.kind), c.refusal, 400);
    }
  }
  // Reads take any kind and check the key.
  store().tx("a", [&](sql::Connection& c) {
    // An unknown kind simply has no rows when read; only the write refuses it.
    EXPECT_EQ(plane()._row(c, "a", "other", "k"), std::nullopt);
    EXPECT_TRUE(plane()._rows(c, "a", "other").empty());
    EXPECT_DENIED(plane()._row(c, "a", "resource", "a/b"), "invalid_identifier", 400);
  });
  // NaN has no canonical text, so the write fails with the serializer's exception and not with a
  // denial.
  EXPECT_THROW(write("nan", std::nan(""), 0), core::InvalidValue);
}

TEST_P(RecordsTest, SizeAndTenantQuota) {
  // Exactly 4,000,000 bytes of canonical text: a string of 3,999,998
  // characters in quotes; non-ASCII counts its UTF-8 bytes.
  EXPECT_EQ(write("big", std::string(3999998, 'x'), 0).at("revision"), Json(1));
  // 3,999,999 characters and two quotes make 4,000,001 bytes.
  EXPECT_DENIED(write("bigger", std::string(3999999, 'x'), 0), "record_size", 413);
  std::string wide;
  // 2,000,000 characters of two bytes each fill the limit, and the quotes exceed it. Counted in
  // characters the value would fit easily.
  for (int i = 0; i < 2000000; ++i) wide += "\u00e9";
  EXPECT_DENIED(write("wide", wide, 0), "record_size", 413);
  // The stored size is the length of the canonical text, which is what the quota adds up.
  EXPECT_EQ(rows("SELECT size FROM pelmora_records WHERE id = 'big'").at(0).at(0).as_int(), 4000000);

  // 64,000,000 bytes in all: 4,000,000 + 59,999,990 + 10 fits, 11 does not.
  fill("memory", "m", 5, 11999998, 1e12);
  // With its quotes, a string of nine characters takes 11 bytes and one of eight takes 10, which
  // fills the quota to the last byte.
  EXPECT_DENIED(write("eleven", std::string(9, 'x'), 0), "tenant_record_quota", 429);
  EXPECT_EQ(write("ten", std::string(8, 'x'), 0).at("revision"), Json(1));
  // A replacement counts only its growth.
  EXPECT_EQ(write("ten", std::string(8, 'y'), 1).at("revision"), Json(2));
  // One byte of growth is too much once the quota is full.
  EXPECT_DENIED(write("ten", std::string(9, 'y'), 2), "tenant_record_quota", 429);
}

TEST_P(RecordsTest, TenThousandRecordsAndExpiry) {
  // These rows are of another kind than the ones written next, so the limit is shown to count all
  // of a tenant's records together.
  fill("catalog", "c", 9999, 1, kNow + 5);
  EXPECT_EQ(write("last", 1, 0).at("revision"), Json(1));
  EXPECT_DENIED(write("one-more", 1, 0), "tenant_record_quota", 429);
  EXPECT_EQ(write("last", 2, 1).at("revision"), Json(2));  // a replacement needs no room
  EXPECT_EQ(list("catalog").size(), 9999u);
  // Brings the kind to 10,001 rows, which is possible only by direct insertion. The listing is
  // then refused and not cut short.
  fill("catalog", "d", 2, 1, kNow + 5);
  EXPECT_DENIED(list("catalog"), "record_limit", 429);

  // At its expiry a record is gone for every read, and its key starts over.
  clock_.set_wall(kNow + 5);
  EXPECT_TRUE(list("catalog").empty());
  // The expired row of "c1" is still in the table, but its key counts as unused, so naming its old
  // revision conflicts.
  EXPECT_DENIED(write("c1", 1, 1, Json(kDefaultRecordTtl), "catalog"), "revision_conflict", 409);
  // The refused write's purge was rolled back with it.
  EXPECT_EQ(count("pelmora_records", "kind = 'catalog'"), 10001);
  EXPECT_EQ(write("c1", 1, 0, Json(kDefaultRecordTtl), "catalog").at("revision"), Json(1));
  // The successful write removed the expired rows for good, leaving only the new "c1".
  EXPECT_EQ(count("pelmora_records", "kind = 'catalog'"), 1);
  // The same write that failed above now fits, because the purge made room.
  EXPECT_EQ(write("one-more", 1, 0).at("revision"), Json(1));
  std::vector<RecordRow> ordered = list();
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].id, "last");
  EXPECT_EQ(ordered[1].id, "one-more");
}

TEST_P(RecordsTest, RecordsOpenOnlyInTheirOwnRow) {
  // A row moved to "b" is read in that tenant's own transaction, so "b" must exist as well.
  tenant("b");
  // Each change alters one column and leaves the rest of the row as it was. Stored content must
  // therefore be tied to its tenant, kind, id, revision and expiry, and must not open after being
  // copied from another row.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"tenant", "UPDATE pelmora_records SET tenant = 'b' WHERE id = 'x'"},
      {"kind", "UPDATE pelmora_records SET kind = 'memory' WHERE id = 'x'"},
      {"id", "UPDATE pelmora_records SET id = 'z' WHERE id = 'x'"},
      {"revision", "UPDATE pelmora_records SET revision = 2 WHERE id = 'x'"},
      {"expires", "UPDATE pelmora_records SET expires = expires + 0.5 WHERE id = 'x'"},
      {"ciphertext", "UPDATE pelmora_records SET ciphertext = (SELECT ciphertext FROM pelmora_records WHERE "
                     "id = 'y') WHERE id = 'x'"},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    exec("DELETE FROM pelmora_records");
    write("x", "x's value", 0);
    write("y", "y's value", 0);
    exec(change);
    // The read follows the row to where the change put it. With the old address it would find
    // nothing, and the refusal would not show that the content failed to open.
    const std::string tenant = name == "tenant" ? "b" : "a";
    const std::string kind = name == "kind" ? "memory" : "resource";
    const std::string key = name == "id" ? "z" : "x";
    EXPECT_DENIED(store().tx(tenant, [&](sql::Connection& c) { return plane()._get(c, tenant, kind, key); }),
                  "stored_content_unavailable", 503);
  }
}

TEST_P(RecordsTest, AccessFollowsTheOwnerOrTheProjectsRoles) {
  // Member ids in the 64-character form.
  const std::string alice(64, 'a');
  const std::string bob(64, 'b');
  const std::string carol(64, 'c');
  // Access needs only the member list of the project record, so nothing else is written.
  write("team", Json::object({{"members", Json::object({{alice, "owner"}, {bob, "editor"}, {carol, "viewer"}})}}), 0,
        Json(kDefaultRecordTtl), "project");
  // Returns quietly when access is granted and throws when it is not, so a bare call is itself a
  // check.
  const auto access = [&](const Json& value, const std::string& actor, bool for_write) {
    store().tx("a", [&](sql::Connection& c) {
      durable()._lock(c, "a");
      plane()._access(c, "a", value, actor, for_write);
    });
  };
  // "someone" owns the record but has no role in "team", and is refused below: within a project
  // the roles count and the owner does not.
  const Json scoped = Json::object({{"project", "team"}, {"owner", "someone"}});
  for (bool for_write : {false, true}) {
    access(scoped, alice, for_write);
    access(scoped, bob, for_write);
    // An empty project means none, so the owner alone decides.
    access(Json::object({{"project", ""}, {"owner", "dave"}}), "dave", for_write);
    EXPECT_DENIED(access(scoped, "someone", for_write), "record_not_found", 404);
    EXPECT_DENIED(access(Json::object({{"owner", "dave"}}), alice, for_write), "record_not_found", 404);
    // A project that does not exist grants nobody access, while one that is no string is refused
    // as an invalid key.
    EXPECT_DENIED(access(Json::object({{"project", "gone"}}), alice, for_write), "record_not_found", 404);
    EXPECT_DENIED(access(Json::object({{"project", 5}}), alice, for_write), "invalid_identifier", 400);
  }
  // A viewer may read but not write, and the refused write looks like a missing record.
  access(scoped, carol, false);
  EXPECT_DENIED(access(scoped, carol, true), "record_not_found", 404);
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordsTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::control
