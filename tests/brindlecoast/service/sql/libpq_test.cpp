// libpq is loaded on demand: a library that cannot be loaded fails the
// connection with a message naming it, and the real one resolves.
#include <gtest/gtest.h>

#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/sql/libpq.hpp"

namespace brindlecoast::service::sql {
namespace {

TEST(Libpq, AMissingLibraryIsAConnectionError) {
  try {
    libpq::load("libpq-pelmora-missing.so.5");
    FAIL() << "a missing library loaded";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("cannot load libpq-pelmora-missing.so.5: ")) << e.what();
    EXPECT_NE(std::string_view(e.what()).find("libpq-pelmora-missing.so.5: cannot open"), std::string_view::npos)
        << e.what();
    EXPECT_EQ(e.sqlstate(), "08001");
  }
}

TEST(Libpq, ALibraryWithoutTheFunctionsIsAConnectionError) {
  // libc loads but has none of libpq's functions.
  try {
    libpq::load("libc.so.6");
    FAIL() << "libc passed for libpq";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string_view(e.what()).find("PQclear"), std::string_view::npos) << e.what();
    EXPECT_EQ(e.sqlstate(), "08001");
  }
}

// Without a server too: the installed libpq has every function the driver
// calls, and is loaded once.
TEST(Libpq, TheInstalledLibraryLoadsOnce) {
  const libpq::Api& api = libpq::api();
  EXPECT_EQ(&libpq::api(), &api);
}

}  // namespace
}  // namespace brindlecoast::service::sql
