// The SCIM endpoint in the proxy application, driven over HTTP: the gate,
// discovery, the user routes with their headers and PATCH operations, the
// error documents, and that nothing under the prefix reaches the provider.
#include <gtest/gtest.h>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/scim_api.hpp"
#include "proxy_support.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::dumps;
using brindlecoast::core::loads;
namespace scim_api = brindlecoast::service::scim_api;

// Starts a proxy with SCIM configured and drives its routes over HTTP, comparing each answer's
// status, headers and document. The fixture applies this configuration first and then a store
// policy; the gate test applies only the configuration, which is how it gets the "not configured"
// answer. Requests in the fixture's tests go through one helper that adds the prefix and key, and
// refusals go through another that checks the shared error document and boils it down to a short
// string. Within a test the order of calls matters, because later steps rely on the user's version
// left by earlier ones.
void scim_on(config::Config& c) {
  c.durable_state_enabled = true;
  c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'e'), true);
  c.oidc_issuer = "https://idp.example";
  c.oidc_jwks_url = "https://idp.example/jwks";
  c.oidc_audience = "pelmora";
}

const std::string kUser = R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"Alice","externalId":"sub-1"})";

class ScimEndpoint : public ::testing::Test {
 protected:
  // With the configuration alone the routes answer 503 scim_not_configured, as the gate test
  // shows; this policy is the other half of switching them on.
  ScimEndpoint() : proxy(scim_on) {
    proxy.app->context().store().update_policy("local", policy({{"idp_provisioning_required", true}}));
  }
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& headers = "") {
    // The path is appended as it stands, so queries must arrive percent-encoded and an empty path
    // asks for the bare prefix. Extra headers follow the key line directly, so each must end in
    // its own CRLF.
    return proxy.call(method, "/scim/v2" + path, "x-pelmora-key: a\r\n" + headers, body);
  }
  // The detail of an error answer with `status`, checking its document.
  std::string error(const Reply& reply, int status) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.headers.get("content-type"), "application/scim+json");
    EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
    EXPECT_FALSE(reply.headers.contains("www-authenticate"));
    try {
      const Json doc = loads(reply.body);
      EXPECT_EQ(doc.at("schemas"), Json::array({"urn:ietf:params:scim:api:messages:2.0:Error"}));
      // The document carries the status as a string, "404" and not 404.
      EXPECT_EQ(doc.at("status"), Json(std::to_string(status)));
      // scimType is optional but must repeat the detail when present. The "+type" suffix lets one
      // comparison cover both: a duplicate user gives "uniqueness+type", an unknown path plain
      // "not_found".
      const Json* type = doc.find("scimType");
      if (type != nullptr) {
        EXPECT_EQ(*type, doc.at("detail"));
      }
      return doc.at("detail").as_string() + (type != nullptr ? "+type" : "");
    } catch (...) {
      // If reading the document throws, the raw body is returned, so the caller's comparison fails
      // and shows what was received.
      return reply.body;
    }
  }
  std::string create() {
    const Reply made = call("POST", "/Users", kUser);
    // A fatal ASSERT needs a function returning void, so this one can only be an EXPECT.
    EXPECT_EQ(made.status, 201) << made.body;
    return loads(made.body).at("id").as_string();
  }

  // GoogleTest builds a new fixture for each test, so users and versions never carry over from one
  // test to the next.
  Proxy proxy;
};

TEST_F(ScimEndpoint, DiscoveryAndUsersWithTheirHeaders) {
  // A trailing segment is accepted here, whereas one after a user's id is a 404.
  const Reply config = call("GET", "/ServiceProviderConfig/x");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.headers.get("content-type"), "application/scim+json");
  EXPECT_EQ(config.headers.get("cache-control"), "no-store");
  EXPECT_FALSE(config.headers.contains("etag"));
  EXPECT_EQ(loads(config.body).at("filter").at("maxResults"), Json(200));
  const Json types = loads(call("GET", "/ResourceTypes").body);
  EXPECT_EQ(dumps(Json::array({types.at("totalResults"), types.at("Resources").at(0).at("id")})), R"([1,"User"])");
  EXPECT_EQ(call("GET", "/ResourceTypes/User").status, 200);
  // The id is matched by case: "User" is found just above, "user" is not.
  EXPECT_EQ(error(call("GET", "/ResourceTypes/user"), 404), "not_found");
  EXPECT_EQ(loads(call("GET", "/Schemas/urn:ietf:params:scim:schemas:core:2.0:User").body).at("name"), Json("User"));
  EXPECT_EQ(error(call("POST", "/Schemas", "{}"), 404), "not_found");
  EXPECT_EQ(error(call("GET", "/Groups"), 404), "not_found");

  const Reply made = call("POST", "/Users", kUser);
  ASSERT_EQ(made.status, 201) << made.body;
  const Json user = loads(made.body);
  const std::string id = user.at("id").as_string();
  // rfind from position 0 is a prefix test. It pins the member order and the defaults for active
  // and roles, which kUser doesn't send, and stops before the generated id.
  EXPECT_EQ(made.body.rfind(R"({"userName":"Alice","externalId":"sub-1","active":true,"roles":[{"value":"developer"}],"schemas":[)", 0), 0u)
      << made.body;
  EXPECT_EQ(made.headers.get("etag"), "W/\"1\"");
  EXPECT_EQ(made.headers.get("location"), "/scim/v2/Users/" + id);
  const Reply read = call("GET", "/Users/" + id);
  EXPECT_EQ(read.body, made.body);
  EXPECT_EQ(read.headers.get("etag"), "W/\"1\"");
  // HEAD reads as GET, without the body.
  const Reply head = call("HEAD", "/Users/" + id);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("etag"), "W/\"1\"");
  EXPECT_TRUE(head.body.empty());

  // Decoded, the filter is USERNAME EQ "ALICE", and it finds "Alice": attribute, operator and
  // value all ignore case. A repeated count is accepted.
  const Reply listed = call("GET", "/Users?filter=USERNAME+EQ+%22ALICE%22&count=5&count=1");
  const Json page = loads(listed.body);
  EXPECT_EQ(dumps(Json::array({page.at("totalResults"), page.at("startIndex"), page.at("itemsPerPage")})), "[1,1,1]");
  EXPECT_FALSE(listed.headers.contains("etag"));
  EXPECT_FALSE(listed.headers.contains("location"));
  // Decoded, startIndex is " 1_0 ": outer spaces are dropped and a single underscore between
  // digits is allowed, giving 10. A count of "+0" is valid too.
  EXPECT_EQ(loads(call("GET", "/Users?startIndex=%201_0%20&count=%2B0").body).at("startIndex"), Json(10));
  // One above the advertised maxResults of 200. A number out of range has its own detail, unlike
  // one that can't be parsed.
  EXPECT_EQ(error(call("GET", "/Users?count=201"), 400), "invalid_pagination");
  EXPECT_EQ(error(call("GET", "/Users?startIndex=abc"), 400), "invalid_request");
  EXPECT_EQ(error(call("GET", "/Users?startIndex=1__0"), 400), "invalid_request");
  // The filter decodes to id eq "\x", a broken string escape, which is an invalid_request; the
  // next one is well formed but names an unsupported attribute, which is an invalidFilter.
  EXPECT_EQ(error(call("GET", "/Users?filter=id+eq+%22%5Cx%22"), 400), "invalid_request");
  EXPECT_EQ(error(call("GET", "/Users?filter=name+eq+%22a%22"), 400), "invalidFilter+type");

  // Versions: a stale PUT is refused, one without if-match replaces.
  const std::string replaced_body = R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"alice","externalId":"sub-1"})";
  EXPECT_EQ(call("PUT", "/Users/" + id, replaced_body).headers.get("etag"), "W/\"2\"");
  EXPECT_EQ(error(call("PUT", "/Users/" + id, replaced_body, "if-match: W/\"1\"\r\n"), 412), "version_conflict");
  // userName could change its case above, but externalId can't move from sub-1 to sub-2.
  EXPECT_EQ(error(call("PUT", "/Users/" + id, R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"alice","externalId":"sub-2"})"), 400),
            "mutability+type");
  // Valid JSON that isn't an object is still reported as invalid_json.
  EXPECT_EQ(error(call("POST", "/Users", "[]"), 400), "invalid_json");
  EXPECT_EQ(error(call("POST", "/Users", kUser), 409), "uniqueness+type");

  // Version 2 still matches only because the refused PUTs left the user untouched.
  const Reply deleted = call("DELETE", "/Users/" + id, "", "if-match: W/\"2\"\r\n");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_FALSE(deleted.headers.contains("cache-control"));
  EXPECT_EQ(error(call("GET", "/Users/" + id), 404), "not_found");
}

TEST_F(ScimEndpoint, PatchOperationsAndTheirRefusals) {
  const std::string id = create();
  const std::string path = "/Users/" + id;
  auto body = [](const std::string& operations, const std::string& schemas = R"(["urn:ietf:params:scim:api:messages:2.0:PatchOp"])") {
    return R"({"schemas":)" + schemas + R"(,"Operations":)" + operations + "}";
  };
  // Operation names ignore case, and without a path the value is an object of attributes to set.
  const Reply off = call("PATCH", path, body(R"([{"op":"Replace","value":{"active":false}}])"));
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.headers.get("etag"), "W/\"2\"");
  EXPECT_EQ(loads(off.body).at("active"), Json(false));
  // Adding roles replaces the default developer role instead of joining it. Both operations
  // together raise the version by one, to 3.
  const Reply roles = call("PATCH", path, body(R"([{"op":"add","path":"roles","value":[{"value":"owner"}]},{"op":"ADD","path":"displayName","value":"A"}])"));
  EXPECT_EQ(dumps(loads(roles.body).at("roles")), R"([{"value":"owner"}])") << roles.body;
  EXPECT_EQ(loads(roles.body).at("displayName"), Json("A"));

  auto operations = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"op":"replace","path":"active","value":true})";
    return out + "]";
  };
  const std::string thirty_two = operations(32);
  const std::string thirty_three = operations(33);
  // Thirty-two operations are the most one request may hold; together they also make a single
  // step, to version 4.
  const Reply accepted = call("PATCH", path, body(thirty_two));
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  // Faults in the envelope (too many operations, none, a foreign schema) give invalidSyntax. A
  // faulty operation gives invalidPath even when the path isn't at fault, as with a missing op or
  // a bare 7. Only a value of the wrong type gives invalidValue. Unlike operation names, paths are
  // matched by case, so "Active" is refused.
  const std::vector<Case> cases = {
      {body(thirty_three), 400, "invalidSyntax+type"},
      {body("[]"), 400, "invalidSyntax+type"},
      {body(R"([{"op":"add","path":"active","value":true}])", R"(["urn:ietf:params:scim:api:messages:2.0:PatchOp","urn:x"])"), 400,
       "invalidSyntax+type"},
      {body(R"([{"op":"remove","path":"displayName"}])"), 400, "invalidPath+type"},
      {body(R"([{"op":"add","path":"name.givenName","value":"x"}])"), 400, "invalidPath+type"},
      {body(R"([{"op":"add","path":"roles[value eq \"owner\"]","value":"x"}])"), 400, "invalidPath+type"},
      {body(R"([{"op":"add","path":"Active","value":true}])"), 400, "invalidPath+type"},
      {body(R"([{"op":"add","value":{"externalId":"x"}}])"), 400, "invalidPath+type"},
      {body(R"([{"path":"active","value":true}])"), 400, "invalidPath+type"},
      {body(R"([{"op":1,"path":"active","value":true}])"), 400, "invalidPath+type"},
      {body(R"([7])"), 400, "invalidPath+type"},
      {body(R"([{"op":"add","path":"active","value":"yes"}])"), 400, "invalidValue+type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    EXPECT_EQ(error(call("PATCH", path, c.body), c.status), c.detail);
  }
  // The body is checked before the user is looked up; a stale version
  // before the operations.
  EXPECT_EQ(error(call("PATCH", "/Users/nobody", body("[]")), 400), "invalidSyntax+type");
  EXPECT_EQ(error(call("PATCH", "/Users/nobody", body(R"([{"op":"add","path":"active","value":true}])")), 404),
            "not_found");
  // The operation has no path and would be refused by itself, so the 412 shows that the version is
  // compared first.
  EXPECT_EQ(error(call("PATCH", path, body(R"([{"op":"remove"}])"), "if-match: W/\"1\"\r\n"), 412), "version_conflict");
  // Creation gave 1 and the three accepted patches 2, 3 and 4; none of the refusals counted.
  EXPECT_EQ(loads(call("GET", path).body).at("meta").at("version"), Json("W/\"4\""));

  // Bodies: 65,536 bytes are read, one more is refused.
  const std::string head = R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"b","externalId":"s2","displayName":")";
  // The 2 taken off leaves room for the closing quote and brace, so the body lands exactly on the
  // limit.
  std::string big = head + std::string(scim_api::kBodyLimit - head.size() - 2, ' ') + "\"}";
  ASSERT_EQ(big.size(), scim_api::kBodyLimit);
  EXPECT_EQ(error(call("POST", "/Users", big), 400), "invalidValue+type");  // read, then too long a name
  // The extra space falls inside the displayName string, so the JSON stays valid and size alone
  // explains the different answer.
  big.insert(head.size(), " ");
  EXPECT_EQ(error(call("POST", "/Users", big), 413), "request_too_large");
}

TEST_F(ScimEndpoint, MethodsAndPathsNotServedAreNotFoundAndNeverForwarded) {
  // The user exists, so a 404 on its path comes from the method or the extra segment, not from an
  // unknown id.
  const std::string id = create();
  const std::vector<std::pair<std::string, std::string>> unserved = {
      {"POST", "/Users/" + id}, {"PUT", "/Users"},         {"PATCH", "/Users"},   {"DELETE", "/Users"},
      {"OPTIONS", "/Users"},    {"OPTIONS", "/Users/" + id}, {"GET", "/Users/" + id + "/x"},
      {"GET", ""},              {"POST", "/"},             {"DELETE", "/ServiceProviderConfig"},
  };
  for (const auto& [method, path] : unserved) {
    SCOPED_TRACE(method + " " + path);
    // The bearer key doesn't disturb the call, since the helper's x-pelmora-key takes precedence.
    EXPECT_EQ(error(call(method, path, "{}", "authorization: Bearer mg_x\r\n"), 404), "not_found");
  }
  EXPECT_TRUE(proxy.fake.requests().empty());
}

TEST(ScimEndpointGate, AuthenticationComesFirstThenTheConfiguration) {
  // Not configured for SCIM: the tenant does not require provisioning.
  Proxy proxy([](config::Config& c) {
    scim_on(c);
    c.proxy_token = "mg_" + std::string(29, 't');
  });
  // This proxy also lacks the provisioning policy, so a 401 instead of a 503 shows that the key is
  // checked first.
  const Reply anonymous = proxy.call("GET", "/scim/v2/ServiceProviderConfig");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body,
            R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":"401","detail":"proxy_authentication_error"})");
  EXPECT_FALSE(anonymous.headers.contains("www-authenticate"));
  // A key after "Bearer mg_" is the caller's key, unless one is sent as
  // x-pelmora-key.
  const std::string key = "mg_" + std::string(29, 't');
  // Reaching the 503 proves that the bearer key was accepted.
  const Reply keyed = proxy.call("GET", "/scim/v2/Users", "authorization: Bearer " + key + "\r\n");
  EXPECT_EQ(keyed.status, 503);
  EXPECT_EQ(loads(keyed.body).at("detail"), Json("scim_not_configured"));
  // The bearer key is the right one, yet the wrong x-pelmora-key decides; there is no falling back
  // to the other.
  const Reply both = proxy.call("GET", "/scim/v2/Users", "x-pelmora-key: other\r\nauthorization: Bearer " + key + "\r\n");
  EXPECT_EQ(loads(both.body).at("detail"), Json("proxy_authentication_error"));
  EXPECT_TRUE(proxy.fake.requests().empty());
}

}  // namespace
