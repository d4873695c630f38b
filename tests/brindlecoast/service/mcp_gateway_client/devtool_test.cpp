// devtool oauth-enroll and record-write end to end, on an SQLite file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/mcp_gateway_oauth.hpp"
#include "brindlecoast/service/oauth_vault.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

using brindlecoast::core::Json;
namespace service = brindlecoast::service;

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

class GatewayDevtool : public ::testing::Test {
 protected:
  std::string database() const { return "sqlite:///" + (dir / "s.db").string(); }
  // The command's status and its output line.
  std::pair<int, Json> run(const std::string& command, const Json& input) {
    const test_support::ProcessResult r = test_support::run_process(
        {test_support::built_executable("tests/devtool"), command, "--database", database(), "--key", kKey, "--tenant",
         "local"},
        brindlecoast::core::dumps(input));
    return {r.status, brindlecoast::core::strict_loads(r.out)};
  }
  test_support::ScratchDir dir{"pelmora-gateway-devtool-"};
};

TEST_F(GatewayDevtool, OAuthEnrollStoresACheckedCredentialAndPrintsNoToken) {
  const Json server = Json::object({{"name", "up"}, {"url", "http://127.0.0.1:9/mcp"}, {"tenants", Json::array({"local"})},
                                    {"tools", Json::array({"echo"})},
                                    {"oauth", Json::object({{"token_url", "http://127.0.0.1:9/token"}})}});
  Json request = Json::object({{"server", server},
                               {"tokens", Json::object({{"access_token", "enrolled-secret"}, {"token_type", "bearer"},
                                                        {"expires_in", 1}, {"refresh_token", "r0"}})},
                               {"client", Json::object({{"client_id", "c"}})}});
  const std::string scope = service::mcp_gateway::oauth::credential_scope(server);
  auto [status, out] = run("oauth-enroll", request);
  ASSERT_EQ(status, 0) << brindlecoast::core::dumps(out);
  EXPECT_EQ(out, Json::object({{"scope", scope}, {"revision", 1}}));
  EXPECT_EQ(run("oauth-enroll", request).second.at("revision"), Json(2));  // replaces what is stored

  request.as_object().at("tokens").as_object().set("expires_in", brindlecoast::core::loads("3600.0"));
  auto [bad_status, bad] = run("oauth-enroll", request);
  EXPECT_EQ(bad_status, 1);
  EXPECT_EQ(bad.at("error").at("message"), Json("invalid OAuth token record"));

  service::storage::Store store(database(), kKey, false, "", service::storage_modules());
  const std::optional<service::oauth_vault::StoredCredential> stored =
      service::oauth_vault::of(store).read("local", scope);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 2);
  EXPECT_EQ(stored->value.at("tokens").at("token_type"), Json("Bearer"));
  EXPECT_EQ(stored->value.at("refresh_state"), Json("ready"));
  EXPECT_EQ(stored->value.at("client"), Json::object({{"client_id", "c"}}));
}

TEST_F(GatewayDevtool, RecordWriteWritesUnderTheExpectedRevision) {
  const Json request = Json::object({{"kind", "resource"}, {"key", "doc"}, {"value", Json::object({{"owner", "o"}})}});
  auto [status, out] = run("record-write", request);
  ASSERT_EQ(status, 0) << brindlecoast::core::dumps(out);
  EXPECT_EQ(out.at("revision"), Json(1));
  EXPECT_EQ(out.at("value"), Json::object({{"owner", "o"}}));
  EXPECT_EQ(run("record-write", request).second.at("error").at("message"), Json("revision_conflict"));
}

}  // namespace
