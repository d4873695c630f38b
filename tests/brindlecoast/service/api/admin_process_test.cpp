// The operator's routes as an operator reaches them: the service's command
// line makes the database, `serve` runs the application, and the routes
// answer over a socket, the secrets taken from the environment.
#include <gtest/gtest.h>

#include <string>

#include "serve_support.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::loads;

TEST(AdminServe, InitDbThenServeAnswersTheOperatorAndTheExport) {
  serve_test::ServedService service;
  // Nothing below means anything without a running service, so the test stops here.
  ASSERT_TRUE(service.up());
  const auto call = [&](const std::string& method, const std::string& target, const std::string& headers,
                        const std::string& body = "") { return service.call(method, target, headers, body); };
  // Passed as the headers argument of call(), so it is a header line and not the bare key.
  const std::string operator_key = serve_test::ServedService::operator_key();
  // An unknown path without a key gets 401 and not 404: the key is checked before the path is
  // looked up.
  const Reply nope = call("GET", "/admin/nope", "");
  EXPECT_EQ(nope.status, 401);
  EXPECT_EQ(nope.body, R"({"error":{"type":"admin_authentication_required"}})");
  EXPECT_EQ(nope.headers.get("www-authenticate"),
            R"(Bearer resource_metadata="https://svc.test/.well-known/oauth-protected-resource")");
  const std::string tenant =
      R"({"id":"t1","policy":{"recovery_enabled":true,"memory_enabled":true,"requests_per_minute":1000}})";
  const Reply created = call("POST", "/admin/tenants", operator_key, tenant);
  EXPECT_EQ(created.status, 201) << created.body;
  // The body names no subscription, so the tenant starts as "incomplete".
  EXPECT_EQ(loads(created.body).at("subscription"), Json("incomplete"));
  const Reply again = call("POST", "/admin/tenants", operator_key, tenant);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":{"type":"conflict"}})");
  EXPECT_EQ(call("POST", "/admin/tenants/t1/keys", operator_key, R"({"scopes":5})").status, 400);
  // The string "false" is not taken for the boolean.
  EXPECT_EQ(call("PUT", "/admin/tenants/t1/policy", operator_key, R"({"policy":{},"enabled":"false"})").status, 400);
  const Reply issued = call("POST", "/admin/tenants/t1/keys", operator_key, "{}");
  // The key is read from this body next, so a refusal has to end the test here.
  ASSERT_EQ(issued.status, 201) << issued.body;
  const std::string tenant_key = loads(issued.body).at("key").as_string();
  // Headers go in as raw text, so the line brings its own CRLF.
  const Reply csv = call("GET", "/pelmora/usage?format=csv", "x-pelmora-key: " + tenant_key + "\r\n");
  EXPECT_EQ(csv.status, 200);
  // Compares the heading line with its line end, whatever records follow. Without a newline, npos
  // + 1 wraps to 0 and the empty string fails the comparison.
  EXPECT_EQ(csv.body.substr(0, csv.body.find('\n') + 1),
            "id,started,provider,model,status,state,input_tokens,cached_tokens,output_tokens,cost_microusd,"
            "usage_complete\r\n");
}

}  // namespace
