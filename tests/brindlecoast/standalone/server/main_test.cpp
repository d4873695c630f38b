// The start-up line's account of the store and the address: the store's
// kind and place, never a credential a URL may carry.

#include <gtest/gtest.h>

#include "brindlecoast/standalone/server/main.hpp"

namespace {

namespace server = brindlecoast::standalone::server;

TEST(StartupLine, DescribesTheStoreWithoutItsCredentials) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sqlite:///:memory:", "sqlite in memory"},
      {"sqlite://", "sqlite in memory"},
      {"sqlite:////home/dev/build/run/local.sqlite", "sqlite /home/dev/build/run/local.sqlite"},
      {"sqlite:///relative.db", "sqlite relative.db"},
      {"postgresql://pelmora:s3cret@db.internal:5432/pelmora", "postgresql db.internal:5432/pelmora"},
      {"postgresql+psycopg://u:p@h/d?sslmode=require&password=other", "postgresql h/d"},
      // An "@" inside the password: only what follows the last one is the host.
      {"postgresql://u:p@ss@h:1/d", "postgresql h:1/d"},
      {"postgresql:///d?host=/run/postgresql&password=x", "postgresql /d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string described = server::describe_store(c.url);
    EXPECT_EQ(described, c.expected);
    for (const std::string_view secret : {"s3cret", "p@ss", ":p@", "password", "other"}) {
      EXPECT_EQ(described.find(secret), std::string::npos);
    }
  }
}

TEST(StartupLine, NamesTheAddressModeAndDurableState) {
  EXPECT_EQ(server::listening_line("127.0.0.1", 8825, "sqlite in memory", true, false),
            "pelmora: listening on http://127.0.0.1:8825 (store sqlite in memory, optimizing, durable state off)");
  EXPECT_EQ(server::listening_line("::1", 9000, "postgresql h/d", false, true),
            "pelmora: listening on http://[::1]:9000 (store postgresql h/d, passthrough, durable state on)");
}

}  // namespace
