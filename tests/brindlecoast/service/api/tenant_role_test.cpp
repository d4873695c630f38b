// The hosted service on PostgreSQL with a tenant role that is not installed
// yet: not ready, with the missing step named, and tenant calls refused in
// the service's JSON form; ready and serving once the role is installed.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/storage/rls_install.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/standalone/server/proxy_support.hpp"
#include "support/database/test_database.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::service::storage::Store;

TEST(HostedTenantRole, NotReadyAndRefusedInJsonUntilInstalled) {
  std::optional<test_support::TestDatabase> database;
  PELMORA_OPEN_TEST_DATABASE(database, test_support::Backend::Postgres);
  const std::string url = database->url();
  const std::string role = database->role();
  const std::string key = brindlecoast::core::base64url_encode(std::string(32, 'e'), true);
  Proxy proxy([&](config::Config& c) {
    hosted(c);
    c.database_url = url;
    c.encryption_key = key;
    c.postgres_tenant_role = role;
  });
  // The operator's tools run as the login role.
  Store operator_store(url, key, false, "", brindlecoast::service::storage_modules());
  operator_store.create_tenant("t1", Json::object({{"memory_enabled", true}}));
  const std::string tenant_key = operator_store.create_key("t1").key;
  const auto search = [&] { return proxy.call("GET", "/pelmora/memory?q=x", "x-pelmora-key: " + tenant_key + "\r\n"); };

  const Reply not_ready = proxy.call("GET", "/readyz");
  EXPECT_EQ(not_ready.status, 503);
  EXPECT_EQ(not_ready.body, R"({"ready":false,"missing_step":"rls-install"})");
  const Reply refused = search();
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.body, R"({"error":{"type":"tenant_role_not_installed"}})");
  EXPECT_EQ(refused.headers.get("content-type"), "application/json");

  brindlecoast::service::rls::install(operator_store, Json(role));
  const Reply ready = proxy.call("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"ready":true})");
  const Reply found = search();
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.body, R"({"memories":[]})");
}

}  // namespace
