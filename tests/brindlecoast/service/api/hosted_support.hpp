#pragma once
// A hosted application on the database of the test's parameter (an SQLite
// file or a schema of its own on PostgreSQL), with the operator key of
// proxy_support.hpp's hosted().

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "brindlecoast/standalone/server/proxy_support.hpp"
#include "support/database/test_database.hpp"

namespace hosted_test {

const std::string kAdminKey(32, 'a');

class HostedOnBackend : public ::testing::TestWithParam<test_support::Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(database_, GetParam());
    const std::string url = database_->url();
    proxy_.emplace([url](proxy_test::config::Config& c) {
      proxy_test::hosted(c);
      c.database_url = url;
    });
  }

  brindlecoast::service::storage::Store& store() { return proxy_->app->context().store(); }

  // Declared first, so that the database outlives the application on it.
  std::optional<test_support::TestDatabase> database_;
  std::optional<proxy_test::Proxy> proxy_;
};

}  // namespace hosted_test
