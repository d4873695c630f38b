// The proxy's authorization service handed to a route group through a bare
// context, with no application around it: the status group mounted on a
// router of its own refuses and admits its callers as the application's
// routes do, and takes an access token only while the lifecycle holds an
// upstream client to validate it with.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brindlecoast/service/auth.hpp"
#include "brindlecoast/service/host.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "support/scratch.hpp"

namespace {

using brindlecoast::core::Json;
using namespace brindlecoast::net;
namespace config = brindlecoast::service::config;
namespace host = brindlecoast::service::host;
namespace server = brindlecoast::standalone::server;
namespace storage = brindlecoast::service::storage;

struct Outcome {
  int status = 0;
  std::string code;  // the refusal's, empty when answered
  std::string body;
};

TEST(ProxyAuthorizationSeam, ARouteGroupOverABareContextRefusesAndAdmitsAsTheApplicationDoes) {
  test_support::ScratchDir dir{"pelmora-authorization-"};
  config::Config c;
  c.database_url = "sqlite:///" + (dir / "s.db").string();
  c.hosted = true;
  c.admin_token = std::string(40, 'o');
  c.public_url = "https://gateway.test";
  host::Lifecycle lifecycle;
  host::Context context(c.settings(), nullptr, lifecycle);
  context.set_store(std::make_unique<storage::Store>(context.settings().database_url.reveal(), "", true, "",
                                                     brindlecoast::service::storage_modules()));
  context.set_token_validator(std::make_unique<brindlecoast::service::auth::OIDC>(context.settings()));
  context.set_authorization(std::make_unique<server::ProxyAuthorization>(context));
  context.store().create_tenant("acme", Json::object({{"requests_per_minute", 100000}}));
  const std::string key = context.store().create_key("acme").key;
  Router router;
  server::mount_status(router, context);

  auto call = [&](const std::string& path, Headers headers) {
    Outcome outcome;
    EventLoop loop(1);
    loop.run([&]() -> Task<void> {
      Request request;
      request.method = "GET";
      request.target = request.raw_path = request.path = path;
      request.headers = std::move(headers);
      try {
        Response reply = co_await router(request);
        outcome.status = reply.status;
        outcome.body = reply.body;
      } catch (const storage::Denied& refusal) {
        outcome.status = refusal.status();
        outcome.code = refusal.code();
      }
    }());
    return outcome;
  };

  struct Case {
    std::string path;
    Headers headers;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"/pelmora/status", {}, 401, "api_key_or_access_token_required"},
      {"/pelmora/status", {{"x-pelmora-key", "not-a-key"}}, 401, "invalid_api_key_or_scope"},
      // No upstream client in the lifecycle: no token can be validated.
      {"/pelmora/status", {{"x-pelmora-access-token", "a.b.c"}}, 401, "invalid_access_token"},
      {"/pelmora/status", {{"x-pelmora-key", key}}, 200, ""},
      {"/metrics", {{"x-pelmora-key", key}}, 401, "admin_authentication_required"},
      {"/metrics", {{"x-pelmora-admin-key", std::string(40, 'o')}}, 200, ""},
  };
  for (const Case& each : cases) {
    const Outcome outcome = call(each.path, each.headers);
    EXPECT_EQ(outcome.status, each.status) << each.path << " " << each.code;
    EXPECT_EQ(outcome.code, each.code) << each.path;
  }
  EXPECT_NE(call("/pelmora/status", {{"x-pelmora-key", key}}).body.find(R"("tenant":"acme")"), std::string::npos);
}

}  // namespace
