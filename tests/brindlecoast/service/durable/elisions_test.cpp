// Elided code bodies: storing and reading by handle.
#include <gtest/gtest.h>

#include "brindlecoast/core/errors.hpp"
#include "durable_testing.hpp"

namespace brindlecoast::service::durable {
namespace {

using core::Json;
using testing::kNow;
using Handles = std::vector<std::string>;

class ElisionsTest : public testing::DurableTest {
 protected:
  std::int64_t used(const std::string& tenant) {
    return rows("SELECT COALESCE(SUM(size), 0) FROM pelmora_elisions WHERE tenant = :t", {{"t", tenant}})
        .at(0)
        .at(0)
        .as_int();
  }
  double expiry(const std::string& handle) {
    return rows("SELECT expires FROM pelmora_elisions WHERE handle = :h", {{"h", handle}}).at(0).at(0).as_double();
  }
};

TEST_P(ElisionsTest, BodiesComeBackByteForByte) {
  tenant("a");
  // Non-ASCII text, a lone surrogate, and bytes that are no UTF-8 at all.
  const Elisions table = {{"h1", "int f() { return 1; }"},
                          {"h2", "caf\u00e9 \U0001F600"},
                          {"h3", "lone \xED\xA0\x80 surrogate"},
                          {"h4", std::string("\xff\x00\x01", 3)},
                          {"h5", ""}};
  EXPECT_EQ(durable().store_elisions("a", table), (Handles{"h1", "h2", "h3", "h4", "h5"}));
  EXPECT_EQ(durable().read_elisions("a", {"h1", "h2", "h3", "h4", "h5"}), table);
  // `size` counts the stored bytes; the expiry is the clock plus the lifetime.
  EXPECT_EQ(rows("SELECT size FROM pelmora_elisions WHERE handle = 'h2'").at(0).at(0).as_int(), 10);
  EXPECT_EQ(used("a"), 21 + 10 + 18 + 3);
  EXPECT_EQ(expiry("h1"), kNow + 3600);

  // Reading keeps the order of first occurrence, drops repeats and unknowns.
  EXPECT_EQ(durable().read_elisions("a", {"h2", "nope", "h1", "h2"}), (Elisions{table[1], table[0]}));
  EXPECT_EQ(durable().read_elisions("a", {}), Elisions{});
  // Another tenant sees none of them.
  tenant("b");
  EXPECT_EQ(durable().read_elisions("b", {"h1", "h2"}), Elisions{});
}

TEST_P(ElisionsTest, StoringAgainRefreshesWithoutCountingTwice) {
  tenant("a");
  const Elisions table = {{"a1", "alpha"}, {"b2", "beta"}};
  EXPECT_EQ(durable().store_elisions("a", table, 60), (Handles{"a1", "b2"}));
  clock_.set_wall(kNow + 30);
  EXPECT_EQ(durable().store_elisions("a", table, 60), (Handles{"a1", "b2"}));
  EXPECT_EQ(count("pelmora_elisions"), 2);
  EXPECT_EQ(used("a"), 9);
  EXPECT_EQ(expiry("a1"), kNow + 90);
  // A handle repeated in one table is written once, with its last body.
  EXPECT_EQ(durable().store_elisions("a", {{"c3", "first"}, {"c3", "second"}}), (Handles{"c3", "c3"}));
  EXPECT_EQ(durable().read_elisions("a", {"c3"}), (Elisions{{"c3", "second"}}));
}

TEST_P(ElisionsTest, LimitsStopAtTheFirstNewBodyThatDoesNotFit) {
  tenant("a");
  durable().tenant_object_limit = 100;
  EXPECT_EQ(durable().store_elisions("a", {{"x", std::string(60, 'x')}, {"y", std::string(40, 'y')}}),
            (Handles{"x", "y"}));  // exactly the limit
  EXPECT_EQ(used("a"), 100);
  clock_.set_wall(kNow + 1);
  // Existing handles before the first new one are refreshed; everything
  // after it, existing or not, is left alone.
  EXPECT_EQ(durable().store_elisions("a", {{"x", std::string(60, 'X')}, {"z", "1"}, {"y", "Y"}}), (Handles{"x"}));
  EXPECT_EQ(durable().read_elisions("a", {"x", "y", "z"}),
            (Elisions{{"x", std::string(60, 'X')}, {"y", std::string(40, 'y')}}));
  EXPECT_EQ(expiry("x"), kNow + 1 + 3600);
  EXPECT_EQ(expiry("y"), kNow + 3600);

  // Expired rows count for nothing: they are purged first.
  clock_.set_wall(kNow + 3601);
  EXPECT_EQ(durable().store_elisions("a", {{"z", std::string(100, 'z')}}), (Handles{"z"}));
  EXPECT_EQ(durable().read_elisions("a", {"x", "y", "z"}), (Elisions{{"z", std::string(100, 'z')}}));
  EXPECT_EQ(count("pelmora_elisions"), 1);
}

TEST_P(ElisionsTest, RowCapKeepsExistingHandlesBeforeTheFirstNewOne) {
  tenant("a");
  fill(ELISIONS, "handle", "a", "f", 20000, 1, kNow + 10);
  EXPECT_EQ(durable().store_elisions("a", {{"f1", "one"}, {"f2", "two"}, {"new", "n"}, {"f3", "three"}}),
            (Handles{"f1", "f2"}));
  EXPECT_EQ(count("pelmora_elisions", "tenant = 'a'"), 20000);
  EXPECT_EQ(durable().read_elisions("a", {"f1", "f2", "new"}), (Elisions{{"f1", "one"}, {"f2", "two"}}));
  EXPECT_EQ(expiry("f3"), kNow + 13);
}

TEST_P(ElisionsTest, ReadingLooksAtTheFirst512DistinctHandlesWhileTheyLive) {
  tenant("a");
  Elisions table;
  Handles handles;
  for (int i = 0; i < 600; ++i) {
    table.emplace_back("h" + std::to_string(i), "body " + std::to_string(i));
    handles.push_back(table.back().first);
    handles.push_back(table.back().first);
  }
  EXPECT_EQ(durable().store_elisions("a", table, 10).size(), 600u);
  Elisions read = durable().read_elisions("a", handles);
  ASSERT_EQ(read.size(), 512u);
  EXPECT_EQ(read.front(), table.front());
  EXPECT_EQ(read.back(), table[511]);
  clock_.set_wall(kNow + 9);
  EXPECT_EQ(durable().read_elisions("a", {"h0"}).size(), 1u);
  clock_.set_wall(kNow + 10);  // expiry equal to now: gone
  EXPECT_EQ(durable().read_elisions("a", {"h0"}), Elisions{});
}

TEST_P(ElisionsTest, RefusalsComeBeforeAnyWrite) {
  tenant("plain", Json::object());
  // An empty table never reaches the database, whatever the policy...
  EXPECT_EQ(durable().store_elisions("plain", {}), Handles{});
  EXPECT_EQ(durable().store_elisions("nobody", {}), Handles{});
  // ...but the lifetime is checked all the same.
  for (std::int64_t ttl : {0, 86401}) {
    EXPECT_DENIED(durable().store_elisions("plain", {}, ttl), "invalid_elision_ttl", 400);
  }
  EXPECT_DENIED(durable().store_elisions("plain", {{"h", "b"}}), "code_elision_disabled", 403);
  EXPECT_DENIED(durable().store_elisions("nobody", {{"h", "b"}}), "tenant_inactive", 403);
  EXPECT_THROW(durable().store_elisions("plain", {{std::string(25, 'h'), "b"}}), core::InvalidValue);
  EXPECT_EQ(count("pelmora_elisions"), 0);

  // Any one of the four features that keep bodies opens the store.
  for (const char* flag : {"code_elision_enabled", "read_lifecycle_enabled", "cold_history_enabled",
                           "compaction_enabled"}) {
    const std::string id = std::string("t-") + flag;
    tenant(id, Json::object({{flag, true}}));
    EXPECT_EQ(durable().store_elisions(id, {{std::string(24, 'h'), "b"}}, 86400), Handles{std::string(24, 'h')})
        << flag;
  }
  // Reading needs no feature.
  EXPECT_EQ(durable().read_elisions("plain", {"h"}), Elisions{});
}

INSTANTIATE_TEST_SUITE_P(Backends, ElisionsTest, ::testing::ValuesIn(testing::all_variants()),
                         testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::durable
