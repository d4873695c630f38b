/*
 * Runs the registry against each storage backend, writing through seen() and checking the result
 * both in the raw table and through of() and active(). Each test starts with an empty database, a
 * kernel opened on it and a registry on that kernel, built in that order. The tests fix what a
 * report may change, how accounts are counted, and that simultaneous first reports do not collide.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "brindlecoast/service/storage/kernel.hpp"
#include "pelmora_shell/clients.hpp"
#include "support/database/test_database.hpp"

namespace pelmora_shell::clients {
namespace {

using test_support::Backend;

class ClientRegistry : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    kernel.emplace(db->url());
    clients.emplace(*kernel);
  }
  // Reads through the kernel's own engine instead of opening the URL again, so it looks at the
  // same database the registry writes to, in memory too.
  std::string rows() {
    std::string out;
    auto c = kernel->engine().connect();
    for (const auto& row :
         c->execute("SELECT tenant, client, first_seen, last_seen FROM pelmora_clients ORDER BY tenant, client").rows) {
      out += row.at(0).as_text() + "|" + row.at(1).as_text() + "|" + std::to_string(row.at(2).as_double()) + "|" +
             std::to_string(row.at(3).as_double()) + "\n";
    }
    return out;
  }

  // Members are destroyed in reverse order, so the registry goes first, then the kernel, then the
  // database; reordering them would break that.
  std::optional<test_support::TestDatabase> db;
  std::optional<brindlecoast::service::storage::kernel::Kernel> kernel;
  std::optional<Clients> clients;
};

TEST_P(ClientRegistry, OnlyWellFormedStringsAreRecorded) {
  const std::string longest(120, 'a');
  // Refused strings are dropped silently: a throw from seen() would fail the test before the table
  // is read.
  for (const std::string& dropped : {std::string(), std::string(121, 'a'), std::string("a,b"), std::string("a\tb"),
                                     std::string("a\n"), std::string("caf\xc3\xa9")}) {
    clients->seen("t1", dropped, 10);
  }
  EXPECT_EQ(rows(), "");
  clients->seen("t1", longest, 10);
  EXPECT_EQ(rows(), "t1|" + longest + "|10.000000|10.000000\n");
}

TEST_P(ClientRegistry, ALaterReportMovesOnlyLastSeenEvenBackwards) {
  clients->seen("t1", "pelmora-desktop/0.3.4 (linux x86_64; core 0.6.2)", 100);
  clients->seen("t1", "pelmora-desktop/0.3.4 (linux x86_64; core 0.6.2)", 250);
  EXPECT_EQ(rows(), "t1|pelmora-desktop/0.3.4 (linux x86_64; core 0.6.2)|100.000000|250.000000\n");
  // The time is taken as reported, not as a maximum: 50 replaces 250 although it is even earlier
  // than first_seen, which stays 100.
  clients->seen("t1", "pelmora-desktop/0.3.4 (linux x86_64; core 0.6.2)", 50);
  EXPECT_EQ(rows(), "t1|pelmora-desktop/0.3.4 (linux x86_64; core 0.6.2)|100.000000|50.000000\n");
}

TEST_P(ClientRegistry, OfListsNewestFirstAndActiveCountsEachAccountAtItsNewestBuild) {
  EXPECT_TRUE(clients->of("t1").empty());
  EXPECT_TRUE(clients->active(0).empty());
  clients->seen("t1", "old", 100);
  clients->seen("t1", "new", 300);
  clients->seen("t2", "new", 200);
  clients->seen("t3", "old", 150);
  clients->seen("t4", "gone", 10);
  const auto listed = clients->of("t1");
  ASSERT_EQ(listed.size(), 2u);
  // Compares the serialized text, which also fixes the order of the keys and that whole times are
  // written as 300.0, not 300.
  EXPECT_EQ(brindlecoast::core::dumps(brindlecoast::core::Json(listed[0])),
            R"({"tenant":"t1","client":"new","first_seen":300.0,"last_seen":300.0})");
  EXPECT_EQ(listed[1].find("client")->as_string(), "old");
  // The bound is inclusive. t1 and t2 are at 'new' (300 and 200), t3 is at 'old' at exactly 150
  // and still counts, and t4 at 10 falls out. The 'old' row of t1 is not counted, since that
  // account has a newer one.
  EXPECT_EQ(clients->active(150), (std::map<std::string, std::int64_t>{{"new", 2}, {"old", 1}}));
  EXPECT_EQ(clients->active(0), (std::map<std::string, std::int64_t>{{"gone", 1}, {"new", 2}, {"old", 1}}));
  EXPECT_TRUE(clients->active(301).empty());
  // A second instance on the same database keeps the table as it is.
  Clients again(*kernel);
  EXPECT_EQ(again.of("t1").size(), 2u);
}

TEST_P(ClientRegistry, ConcurrentFirstReportsOfOnePairLeaveOneRow) {
  if (GetParam() == Backend::SqliteMemory) GTEST_SKIP() << "one connection";
  std::atomic<int> failed{0};
  {
    // The jthreads join when this block ends, so the count and the table are read only after every
    // report has finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        // An exception leaving a thread would end the whole test program, so it is counted here
        // and reported afterwards.
        try {
          clients->seen("t1", "same", 100 + i);
        } catch (const std::exception&) {
          ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  // Only the number of rows is fixed; which of the times 100 to 115 ends up stored depends on the
  // order the threads ran in.
  EXPECT_EQ(clients->of("t1").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ClientRegistry,
                         ::testing::Values(Backend::SqliteMemory, Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
}  // namespace pelmora_shell::clients
