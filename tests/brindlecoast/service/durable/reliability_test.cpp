// Isolation, tampering, refusals, plaintext at rest and quotas under
// concurrency, on every backend.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "durable_testing.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::durable {
namespace {

using core::Json;
using testing::handle_of;
using testing::kNow;
using testing::scope_of;
using Handles = std::vector<std::string>;

// Checks on each backend variant that the durable store keeps tenants apart, rejects sealed
// records that were moved or altered, undoes refused calls, leaves no plaintext on disk and holds
// its quotas under parallel writers. Tests write through durable(), change rows behind its back
// with exec() or fill(), then compare row counts, sums or whole snapshots. The concurrency tests
// offer more than a quota admits and expect the total to land exactly on the limit: more would
// mean a race, less a lost write. They use threads on one store first, then separate processes on
// one database.
class DurableReliabilityTest : public testing::DurableTest {
 protected:
  Json computed(const std::string& text) {
    return Json::array({text, "kind"});
  }
  // The second member of the result tells whether the stored entry answered. The callback supplies
  // the value on a miss, so a hit is recognizable by returning an earlier text instead of the one
  // passed here.
  std::pair<Json, bool> cache(const std::string& tenant, const std::string& key, const std::string& text = "v") {
    return durable().compression(tenant, key, [&] { return computed(text); });
  }
  // Runs `body(i)` on `threads` threads at once.
  template <typename Body>
  void in_parallel(int threads, Body body) {
    std::vector<std::thread> pool;
    // The index is captured by value because the loop goes on changing it; body may be captured by
    // reference, as the threads are joined before this function returns. An exception that escapes
    // body would end the whole program.
    for (int i = 0; i < threads; ++i) pool.emplace_back([&, i] { body(i); });
    for (std::thread& t : pool) t.join();
  }
  std::int64_t sum(const std::string& table, const std::string& tenant) {
    // SUM over no rows is NULL, which COALESCE turns into 0 for a tenant that has stored nothing.
    return rows("SELECT COALESCE(SUM(size), 0) FROM " + table + " WHERE tenant = :t", {{"t", tenant}})
        .at(0)
        .at(0)
        .as_int();
  }
};

TEST_P(DurableReliabilityTest, TenantsReachOnlyTheirOwnRows) {
  tenant("a");
  tenant("b");
  const std::string scope = scope_of("s");
  durable().store_elisions("a", {{"h", "a's body"}});
  cache("a", "k", "a's value");
  const Elisions fetched = {{handle_of("a's body"), "a's body"}};
  durable().mark_recovered("a", scope, fetched);
  durable().observe_cache("a", scope, 5, 10);

  EXPECT_EQ(durable().read_elisions("b", {"h"}), Elisions{});
  // This miss also stores b's own value under the key "k", which the later read by a must not see.
  EXPECT_FALSE(cache("b", "k", "b's value").second);
  EXPECT_EQ(durable().recovered_handles("b", scope), Handles{});
  EXPECT_EQ(durable().cache_stats("b", scope), std::nullopt);
  // b's writes under the same keys are b's own rows.
  durable().store_elisions("b", {{"h", "b's body"}});
  EXPECT_EQ(durable().read_elisions("a", {"h"}), (Elisions{{"h", "a's body"}}));
  // The callback would yield "v" here, so getting "a's value" proves that a's entry survived b's
  // write under the same key.
  EXPECT_TRUE(cache("a", "k").first.identical(computed("a's value")));

  if (GetParam().rls) {
    // Under the tenant role the database itself fences b in.
    store().tx("b", [&](sql::Connection& c) {
      for (std::string_view table : {OBJECTS, SESSIONS, CACHE, ELISIONS, RECOVERED, CACHE_STATS}) {
        // Asks outright for rows of other tenants. Row-level security hides them instead of
        // raising an error, so the count is 0 and the DELETE below affects nothing.
        EXPECT_EQ(c.execute("SELECT COUNT(*) FROM " + std::string(table) + " WHERE tenant <> 'b'").scalar().as_int(),
                  0)
            << table;
        EXPECT_EQ(c.execute("DELETE FROM " + std::string(table) + " WHERE tenant = 'a'").affected, 0) << table;
      }
    });
    // Writing a row for another tenant, unlike reading or deleting one, is an error that the
    // database raises.
    EXPECT_THROW(store().tx("b", [&](sql::Connection& c) {
      c.execute("INSERT INTO pelmora_elisions (tenant, handle, ciphertext, size, expires) VALUES "
                "('a', 'x', :c, 1, 1e12)",
                {{"c", sql::Bytes{"x"}}});
    }),
                 sql::DatabaseError);
  }
  // Still one row each: b's DELETE statements removed nothing, and the refused INSERT added no
  // second elision.
  EXPECT_EQ(count("pelmora_elisions", "tenant = 'a'"), 1);
  EXPECT_EQ(count("pelmora_compression_cache", "tenant = 'a'"), 1);
  EXPECT_EQ(count("pelmora_recovered_state", "tenant = 'a'"), 1);
}

TEST_P(DurableReliabilityTest, MovedOrAlteredRecordsNeverOpen) {
  tenant("a");
  tenant("b");
  struct Case {
    std::string name;
    std::string change;  // SQL run on the rows of tenant a
    // The call that has to come across the changed row, under the tenant and key where the row now
    // stands.
    std::function<void()> read;
  };
  const std::string scope = scope_of("s");
  const std::string other_scope = scope_of("t");
  // Apart from the flipped byte, the ciphertexts here are intact and merely sit in the wrong row.
  // They must still fail to open, so a sealed record is tied to its tenant and to its handle, key
  // or scope. The case that marks as tenant b takes the write path, which has to open the old list
  // before adding to it.
  const std::vector<Case> cases = {
      {"elision moved to another handle",
       "UPDATE pelmora_elisions SET ciphertext = (SELECT ciphertext FROM pelmora_elisions WHERE handle = 'h1') "
       "WHERE handle = 'h2'",
       [&] { durable().read_elisions("a", {"h2"}); }},
      {"elision under another handle", "UPDATE pelmora_elisions SET handle = 'h9' WHERE handle = 'h1'",
       [&] { durable().read_elisions("a", {"h9"}); }},
      {"elision under another tenant", "UPDATE pelmora_elisions SET tenant = 'b' WHERE handle = 'h1'",
       [&] { durable().read_elisions("b", {"h1"}); }},
      {"cache entry under another key", "UPDATE pelmora_compression_cache SET \"key\" = 'k9' WHERE \"key\" = 'k1'",
       [&] { cache("a", "k9"); }},
      {"cache entry moved to another key",
       "UPDATE pelmora_compression_cache SET ciphertext = (SELECT ciphertext FROM pelmora_compression_cache WHERE "
       "\"key\" = 'k1') WHERE \"key\" = 'k2'",
       [&] { cache("a", "k2"); }},
      {"cache entry under another tenant", "UPDATE pelmora_compression_cache SET tenant = 'b' WHERE \"key\" = 'k1'",
       [&] { cache("b", "k1"); }},
      {"recovered list under another scope",
       "UPDATE pelmora_recovered_state SET scope = '" + other_scope + "' WHERE scope = '" + scope + "'",
       [&] { durable().recovered_handles("a", other_scope); }},
      {"recovered list under another tenant",
       "UPDATE pelmora_recovered_state SET tenant = 'b' WHERE scope = '" + scope + "'",
       [&] { durable().mark_recovered("b", scope, {{handle_of("new"), "new"}}); }},
      {"recovered list with a flipped byte",
       "UPDATE pelmora_recovered_state SET ciphertext = :flipped WHERE scope = '" + scope + "'",
       [&] { durable().recovered_handles("a", scope); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case renamed or moved to tenant b, so that each change meets the
    // same fresh rows.
    for (std::string_view table : {CACHE, ELISIONS, RECOVERED}) exec("DELETE FROM " + std::string(table));
    durable().store_elisions("a", {{"h1", "one"}, {"h2", "two"}});
    cache("a", "k1", "one");
    cache("a", "k2", "two");
    durable().mark_recovered("a", scope, {{handle_of("body"), "body"}});
    std::string sealed = rows("SELECT ciphertext FROM pelmora_recovered_state").at(0).at(0).as_bytes();
    // Flips one bit inside the sealed list and leaves its length as it was.
    sealed[20] = static_cast<char>(sealed[20] ^ 0x80);
    sql::Params params;
    // Bound just for the statement that names :flipped; the other eight changes take no
    // parameters.
    if (c.change.find(":flipped") != std::string::npos) params.set("flipped", sql::Bytes{sealed});
    exec(c.change, params);
    // Taken after the change, so the comparison covers the read alone. A cache entry that does not
    // open must not pass for a miss, which would compute a new value and store it over the old
    // row.
    const auto before = snapshot();
    EXPECT_DENIED(c.read(), "stored_content_unavailable", 503);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_P(DurableReliabilityTest, RefusalsLeaveNoTrace) {
  tenant("a");
  // "plain" is active but has no feature flags, while "off" has them all and is then deactivated,
  // so the two are refused for different reasons.
  tenant("plain", Json::object());
  tenant("off");
  admin().update_policy("off", testing::all_flags(), false);
  const std::string scope = scope_of("s");
  durable().mark_recovered("a", scope, {{handle_of("b"), "b"}});
  std::string sealed = rows("SELECT ciphertext FROM pelmora_recovered_state").at(0).at(0).as_bytes();
  // One changed bit makes a's list unreadable, which is why both marking and listing under this
  // scope are refused below.
  sealed.back() = static_cast<char>(sealed.back() ^ 1);
  exec("UPDATE pelmora_recovered_state SET ciphertext = :c", {{"c", sql::Bytes{sealed}}});
  cache("a", "k");
  // Without a WHERE clause this renames every cache row, so it has to run while "k" is the sole
  // entry, before the fills below. The entry was sealed under "k" and no longer opens as "moved".
  exec("UPDATE pelmora_compression_cache SET tenant = 'a', \"key\" = 'moved'");
  // Expired rows of every table, which the refused calls purge first.
  for (const char* id : {"a", "plain", "off"}) {
    // An expiry equal to the current time already counts as expired.
    fill(CACHE, "key", id, "old", 2, 1, kNow);
    fill(ELISIONS, "handle", id, "old", 2, 1, kNow);
    fill(RECOVERED, "scope", id, "old", 2, 1, kNow);
  }
  const Elisions body = {{handle_of("x"), "x"}};
  // The grounds differ: a missing flag, an inactive tenant, a record that does not open, a
  // lifetime of 0 or 86401 seconds, and a scope of the wrong length.
  const std::vector<std::function<void()>> refused = {
      [&] { cache("plain", "k"); },
      [&] { cache("off", "k"); },
      [&] { cache("a", "moved"); },
      [&] { durable().compression("a", "k", [] { return Json::array(); }, 0); },
      [&] { durable().store_elisions("plain", body); },
      [&] { durable().store_elisions("off", body); },
      [&] { durable().store_elisions("a", body, 86401); },
      [&] { durable().read_elisions("off", {"old0"}); },
      [&] { durable().mark_recovered("a", scope, body); },
      [&] { durable().mark_recovered("off", scope, body); },
      [&] { durable().mark_recovered("a", "short", body); },
      [&] { durable().recovered_handles("a", scope); },
      [&] { durable().observe_cache("off", scope, 1, 1); },
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // A fresh snapshot for each call pins a trace on the call that left it. Equality also means
    // that a purge of expired rows is rolled back along with the refusal.
    const auto before = snapshot();
    EXPECT_THROW(refused[i](), storage::Denied) << i;
    EXPECT_EQ(snapshot(), before) << i;
  }
}

TEST_P(DurableReliabilityTest, NoPlaintextAtRest) {
  if (memory()) GTEST_SKIP() << "nothing at rest";
  tenant("a");
  const std::string marker = "plaintext-marker-5b1e0c";
  const std::string body = "int secret() { return " + marker + "; }";
  const std::string scope = scope_of("s");
  durable().store_elisions("a", {{"h", body}});
  cache("a", "k", marker + " packed");
  // The recovered list holds handles alone: one whose body is stored
  // nowhere else must not show either.
  const std::string recovered = handle_of(marker);
  durable().mark_recovered("a", scope, {{recovered, marker}});
  // Reading the body back proves that it was stored; otherwise finding no marker below would mean
  // little.
  ASSERT_EQ(durable().read_elisions("a", {"h"}).at(0).second, body);

  std::string at_rest;
  if (postgres()) {
    std::string pg_dump;
    // Looks through the installed server versions for one that ships pg_dump, without relying on
    // PATH.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql")) {
      if (std::filesystem::exists(entry.path() / "bin/pg_dump")) pg_dump = (entry.path() / "bin/pg_dump").string();
    }
    ASSERT_FALSE(pg_dump.empty());
    test_support::ProcessResult dump =
        test_support::run_process({pg_dump, "--data-only", "--schema=" + db_->schema(), db_->url()});
    ASSERT_EQ(dump.status, 0) << dump.err;
    at_rest = dump.out;
    // Byte strings are dumped as hexadecimal: look for that form too.
    EXPECT_NE(at_rest.find("pelmora_elisions"), std::string::npos);
    EXPECT_EQ(at_rest.find(core::hex_lower(marker)), std::string::npos);
    EXPECT_EQ(at_rest.find(core::hex_lower(recovered)), std::string::npos);
  } else {
    // In WAL mode recent writes may still sit in the "-wal" file, so the database file alone could
    // miss them.
    at_rest = test_support::read_file(sqlite_path()) + test_support::read_file(sqlite_path() + "-wal");
    // Finding the table name shows that the search runs over real database content and not over
    // empty text.
    ASSERT_NE(at_rest.find("pelmora_elisions"), std::string::npos);
  }
  EXPECT_EQ(at_rest.find(marker), std::string::npos);
  EXPECT_EQ(at_rest.find(recovered), std::string::npos);
}

TEST_P(DurableReliabilityTest, QuotasHoldUnderConcurrentWriters) {
  constexpr int kThreads = 8;
  tenant("bytes");
  tenant("rows");
  tenant("cache");
  tenant("recovered");
  tenant("cache-bytes");
  // 160 writes of 1000 bytes compete for room for 50. The same limit leaves "rows" alone, whose
  // 20000 one-byte rows come to 20000 bytes, so there the row count is what binds.
  durable().tenant_object_limit = 50 * 1000;
  // A list of one handle takes 28 bytes: 24 characters, two quotes and two brackets. Each name is
  // a scope of its own, so 5 of the 160 marks fit.
  durable().tenant_session_limit = 5 * 28;
  // Leaves 40 free places for 160 new rows, here and in the cache below.
  fill(ELISIONS, "handle", "rows", "pre", 20000 - 40, 1, kNow + 1000);
  fill(CACHE, "key", "cache", "pre", 10000 - 40, 1, kNow + 1000);
  in_parallel(kThreads, [&](int t) {
    for (int i = 0; i < 20; ++i) {
      const std::string name = std::to_string(t) + "-" + std::to_string(i);
      durable().store_elisions("bytes", {{name, std::string(1000, 'b')}});
      durable().store_elisions("rows", {{name, "r"}});
      durable().compression("cache", name, [] { return Json::array({std::string(96, 'c')}); });
      // Marks beyond the quota are refused, and the exception must be caught within the thread.
      // The calls above need no such guard, as reaching their limits does not raise a refusal.
      try {
        durable().mark_recovered("recovered", scope_of(name), {{handle_of(name), name}});
      } catch (const storage::Denied& denied) {
        EXPECT_EQ(denied.code(), "recovery_state_quota");
      }
    }
  });
  EXPECT_EQ(sum("pelmora_elisions", "bytes"), 50 * 1000);
  EXPECT_EQ(count("pelmora_elisions", "tenant = 'rows'"), 20000);
  EXPECT_EQ(count("pelmora_compression_cache", "tenant = 'cache'"), 10000);
  EXPECT_EQ(sum("pelmora_recovered_state", "recovered"), 5 * 28);

  // The cache's byte budget: every miss stores, evicting the oldest.
  durable().cache_limit = 1000;
  in_parallel(kThreads, [&](int t) {
    for (int i = 0; i < 20; ++i) {
      durable().compression("cache-bytes", std::to_string(t) + "-" + std::to_string(i),
                            [] { return Json::array({std::string(96, 'c')}); });  // 100 bytes
    }
  });
  EXPECT_EQ(sum("pelmora_compression_cache", "cache-bytes"), 1000);
}

TEST_P(DurableReliabilityTest, ParallelMarksAndObservationsLoseNothingConcurrent) {
  constexpr int kThreads = 8;
  tenant("a");
  const std::string scope = scope_of("s");
  Handles expected;
  std::mutex mutex;
  in_parallel(kThreads, [&](int t) {
    for (int i = 0; i < 15; ++i) {
      // Thread and index make 120 distinct bodies, all merged into one row. Two marks working from
      // the same old list would lose a handle.
      const std::string body = std::to_string(t) + "/" + std::to_string(i);
      durable().mark_recovered("a", scope, {{handle_of(body), body}});
      durable().observe_cache("a", scope, 1, 2);
      // Locks the expected list alone; the store calls above stay outside so that they really
      // overlap.
      std::lock_guard lock(mutex);
      expected.push_back(handle_of(body));
    }
  });
  // The store returns its handles sorted, while the threads append theirs in any order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(durable().recovered_handles("a", scope), expected);
  EXPECT_EQ(durable().cache_stats("a", scope)->at("samples"), Json(kThreads * 15));
}

TEST_P(DurableReliabilityTest, QuotasHoldAcrossProcesses) {
  if (memory()) GTEST_SKIP() << "one process per in-memory database";
  constexpr int kProcesses = 4;
  tenant("bytes");
  tenant("rows");
  tenant("cache");
  tenant("marks");
  tenant("seen");
  // The workers are separate programs that the test's own clock does not reach, so the prefilled
  // rows expire at a time far beyond any real one.
  fill(ELISIONS, "handle", "rows", "pre", 20000 - 20, 1, 1e12);
  fill(CACHE, "key", "cache", "pre", 10000 - 20, 1, 1e12);
  test_support::ScratchDir dir("pelmora-durable-");
  // Every worker is given this path, but the file is created only after all the launching threads
  // have been started.
  const std::string go = (dir / "go").string();
  const std::string worker = test_support::built_executable("tests/pelmora_durable_worker");
  const std::string url = db_->url();
  const std::string scope = scope_of("s");
  std::vector<std::vector<std::string>> commands;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string prefix = "p" + std::to_string(p) + "-";
    // Limits travel as arguments, since fields set on this process's durable() would not reach a
    // worker. Four workers offer 120 bodies of 1000 bytes where 50 fit.
    commands.push_back({worker, "elide", url, "bytes", prefix, "30", "1000", "50000", go});
    // 40 new rows for 20 free places; the cache command below offers the same surplus.
    commands.push_back({worker, "elide", url, "rows", prefix, "10", "1", "32000000", go});
    commands.push_back({worker, "cache", url, "cache", prefix, "10", "50", go});
    commands.push_back({worker, "mark", url, "marks", scope, prefix, "20", "256000000", go});
    commands.push_back({worker, "observe", url, "seen", scope, "25", go});
  }
  // Sized in advance so that each thread writes to its own element and the vector never
  // reallocates under them.
  std::vector<test_support::ProcessResult> results(commands.size());
  std::vector<std::thread> running;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    running.emplace_back([&, i] { results[i] = test_support::run_process(commands[i]); });
  }
  test_support::write_file(go, "");
  for (std::thread& t : running) t.join();
  for (const auto& result : results) EXPECT_EQ(result.status, 0) << result.err;

  EXPECT_EQ(sum("pelmora_elisions", "bytes"), 50000);
  EXPECT_EQ(count("pelmora_elisions", "tenant = 'rows'"), 20000);
  EXPECT_EQ(count("pelmora_compression_cache", "tenant = 'cache'"), 10000);
  // Prefixes keep the workers' bodies distinct, so all 4 * 20 = 80 handles must be there; a
  // smaller number would be a lost update between processes.
  EXPECT_EQ(durable().recovered_handles("marks", scope).size(), static_cast<std::size_t>(kProcesses * 20));
  EXPECT_EQ(durable().cache_stats("seen", scope)->at("samples"), Json(kProcesses * 25));
}

// Runs each test above once per backend variant; the tests themselves skip or branch through
// memory(), postgres() and the rls flag.
INSTANTIATE_TEST_SUITE_P(Backends, DurableReliabilityTest, ::testing::ValuesIn(testing::all_variants()),
                         testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::durable
