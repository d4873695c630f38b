// The operator's routes over HTTP on a hosted application, on SQLite and on
// PostgreSQL: the operator key before anything, tenants, keys, policies,
// reconciliation, request records, the audit trail and the purge, and every
// malformed input answered with its 4xx, never a server error.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "hosted_support.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::dumps;
using brindlecoast::core::loads;
using hosted_test::kAdminKey;
using test_support::Backend;

// The refusal's type, or the body when it is none.
std::string code_of(const Reply& reply) {
  // loads() throws on a body that is not JSON and at() on a missing member; both end in the raw
  // body, so a failed comparison prints what the server really answered.
  try {
    return loads(reply.body).at("error").at("type").as_string();
  } catch (...) {
    return reply.body;
  }
}

// Each TEST_P of this fixture runs once per backend. The requests go through proxy_, while store()
// and proxy_->rows() look at the stored state behind the routes.
class AdminRoutes : public hosted_test::HostedOnBackend {
 protected:
  Reply admin(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& key = kAdminKey) {
    // The path is appended as it stands: "" asks for /admin/ itself, and a path that begins with
    // "/" produces a double slash.
    return proxy_->call(method, "/admin/" + path, "x-pelmora-admin-key: " + key + "\r\n", body);
  }
  // The body of an answer with `status`; fails the test on any other.
  Json ok(const std::string& method, const std::string& path, const std::string& body = "", int status = 200) {
    const Reply reply = admin(method, path, body);
    // EXPECT lets the caller go on after a wrong status. The body is then not parsed, since it may
    // not be JSON, and the caller gets a default Json.
    EXPECT_EQ(reply.status, status) << method << " " << path << " " << reply.body;
    return reply.status == status ? loads(reply.body) : Json();
  }
};

TEST_P(AdminRoutes, TheOperatorKeyComesBeforeEveryPath) {
  // No key, two wrong ones of 31 and 32 characters, and the right key with one character too many,
  // which a comparison by prefix would let in.
  for (const std::string& key : {std::string(), std::string(31, 'a'), std::string(32, 'b'), kAdminKey + "a"}) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "nope"}, {"GET", "tenants"}, {"POST", "tenants"}, {"DELETE", "tenants/t/keys/d/x"}, {"GET", ""}}) {
      SCOPED_TRACE(method + " " + path + " key of " + std::to_string(key.size()));
      // The empty key stands for a request without the header at all, which admin() cannot send
      // because it always adds one. The paths "nope" and "" have no operation, yet must answer 401
      // like the real ones, so that a caller without the key learns nothing about which paths
      // exist.
      const Reply reply = key.empty() ? proxy_->call(method, "/admin/" + path, "", R"({"id":"t1"})")
                                      : admin(method, path, R"({"id":"t1"})", key);
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(code_of(reply), "admin_authentication_required");
      EXPECT_EQ(reply.headers.get("www-authenticate"),
                R"(Bearer resource_metadata="https://proxy.example/.well-known/oauth-protected-resource")");
      EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
    }
  }
  // Nothing was created by a refused call.
  EXPECT_EQ(dumps(ok("GET", "tenants")), "[]");
}

// One sequence on one database, where later steps read what earlier ones left. The order counts:
// the check for a single request record has to come before r-1 is admitted, and the audit check
// needs the purge to be the latest action.
TEST_P(AdminRoutes, TenantsKeysPoliciesReconciliationAndTheAuditTrail) {
  // Creation: POST, or PUT and DELETE on the same segment, a trailing "/"
  // changing nothing; without a subscription the state is "incomplete".
  const Json created = ok("POST", "tenants",
                          R"({"id":"t1","policy":{"recovery_enabled":true,"memory_enabled":true,"requests_per_minute":1000}})",
                          201);
  EXPECT_EQ(created.at("id"), Json("t1"));
  EXPECT_EQ(created.at("subscription"), Json("incomplete"));
  EXPECT_EQ(created.at("policy").at("recovery_enabled"), Json(true));
  // Not sent above: a policy member left out is filled with its default.
  EXPECT_EQ(created.at("policy").at("memory_max_items"), Json(1000));
  // The id alone decides the conflict; this body has no policy, unlike the first.
  const Reply again = admin("POST", "tenants", R"({"id":"t1"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(code_of(again), "conflict");
  EXPECT_EQ(again.headers.get("cache-control"), "no-store");
  EXPECT_EQ(ok("PUT", "tenants/", R"({"id":"t2","subscription":"active"})", 201).at("subscription"), Json("active"));
  // With the slash that admin() adds, the request goes to /admin//tenants//. A null policy counts
  // as none given, whereas a null subscription is refused in the next test.
  EXPECT_EQ(ok("DELETE", "/tenants//", R"({"id":"t3","policy":null})", 201).at("id"), Json("t3"));
  std::vector<std::string> ids;
  const Json tenants = ok("GET", "tenants");
  for (const Json& tenant : tenants.as_array()) {
    EXPECT_EQ(tenant.at("enabled"), Json(true));
    EXPECT_TRUE(tenant.at("policy").is_object());
    ids.push_back(tenant.at("id").as_string() + "|" + tenant.at("subscription").as_string());
  }
  // Sorted before comparing, so the test does not depend on the order in which a backend lists
  // tenants.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"t1|incomplete", "t2|active", "t3|incomplete"}));
  // HEAD is a GET without a body, never a creation.
  EXPECT_EQ(admin("HEAD", "tenants").status, 200);

  // Keys: shown once, named by their digest; the default scopes for none.
  const Json issued = ok("POST", "tenants/t1/keys", R"({"label":"ci","scopes":["usage"]})", 201);
  const std::string key = issued.at("key").as_string();
  // The prefix "mg_" and 43 characters after it.
  EXPECT_EQ(key.size(), 46u);
  EXPECT_EQ(key.substr(0, 3), "mg_");
  // The digest is taken over the whole key, prefix included, and it is the name by which the key
  // is revoked below.
  EXPECT_EQ(issued.at("digest"), Json(brindlecoast::core::sha256_hex(key)));
  EXPECT_EQ(dumps(issued.at("scopes")), R"(["usage"])");
  EXPECT_EQ(issued.at("tenant"), Json("t1"));
  EXPECT_EQ(dumps(ok("POST", "tenants/t1/keys", "{}", 201).at("scopes")),
            R"(["proxy","tools","memory","usage","feedback"])");
  // Proves that the new key works, and leaves the one request record that is counted further down.
  const Reply usage = proxy_->call("GET", "/pelmora/usage", "x-pelmora-key: " + key + "\r\n");
  EXPECT_EQ(usage.status, 200) << usage.body;
  const std::string digest = issued.at("digest").as_string();
  EXPECT_EQ(dumps(ok("DELETE", "tenants/t1/keys/" + digest)), R"({"revoked":true})");
  // Revoking again still answers true: the result says that the key belongs to the tenant, not
  // that this call changed it. Under t2, which does not own the key, the answer is false.
  EXPECT_EQ(dumps(ok("DELETE", "tenants/t1/keys/" + digest)), R"({"revoked":true})");
  EXPECT_EQ(dumps(ok("DELETE", "tenants/t2/keys/" + digest)), R"({"revoked":false})");
  // The same call that gave 200 before. It adds no request record, or the count of one below would
  // fail.
  EXPECT_EQ(proxy_->call("GET", "/pelmora/usage", "x-pelmora-key: " + key + "\r\n").status, 401);

  // A policy update replaces the whole policy; only a boolean moves the
  // flag, and null leaves it.
  const Json replaced = ok("PUT", "tenants/t1/policy", R"({"policy":{"memory_enabled":true},"enabled":false})");
  EXPECT_EQ(replaced.at("memory_enabled"), Json(true));
  // It was true at creation and is absent from the new policy, so it falls back to its default
  // instead of keeping the old value.
  EXPECT_EQ(replaced.at("recovery_enabled"), Json(false));
  EXPECT_FALSE(store().tenant("t1").enabled);
  ok("PUT", "tenants/t1/policy", R"({"policy":{"requests_per_minute":1000},"enabled":null})");
  // The flag was false before the call, so this tells "leave it alone" from "reset to enabled".
  EXPECT_FALSE(store().tenant("t1").enabled);
  ok("PUT", "tenants/t1/policy", R"({"policy":{"requests_per_minute":1000},"enabled":true})");
  EXPECT_TRUE(store().tenant("t1").enabled);

  // The request records: the usage call's own, settled.
  const Json records = ok("GET", "tenants/t1/usage");
  // ASSERT, because at(0) follows.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.at(0).at("model"), Json("usage"));
  EXPECT_EQ(records.at(0).at("provider"), Json("service"));
  EXPECT_EQ(records.at(0).at("status"), Json(200));
  // Reading the records of a tenant that does not exist gives an empty list, whereas issuing it a
  // key or changing its policy answers 401.
  EXPECT_EQ(dumps(ok("GET", "tenants/nobody/usage")), "[]");

  // Reconciliation: a pending record is refused; one whose usage never
  // came ("unknown") takes the statement's figures, once.
  store().admit("t1", "r-1", "openai", "gpt-4o", 0, 0);
  // The cached input is counted within the input, here 2 of 10. A statement with more cached than
  // input, such as 2 of 1, is refused as malformed in the next test.
  const std::string statement = R"({"request_id":"r-1","usage":{"input":10,"cached_input":2,"output":5},)"
                                R"("cost_microusd":42,"reference":"stmt-7"})";
  // r-1 has been admitted but not finished, so it is still pending.
  EXPECT_EQ(code_of(admin("POST", "tenants/t1/reconcile", statement)), "request_not_reconcilable");
  // Finishing without any usage is what turns the record into one that can be reconciled.
  store().finish("r-1", "t1", 200);
  EXPECT_EQ(dumps(ok("POST", "tenants/t1/reconcile", statement)), R"({"reconciled":true})");
  // The identical statement is refused too, so repeating a call cannot apply the figures twice.
  const Reply twice = admin("POST", "tenants/t1/reconcile", statement);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(code_of(twice), "request_not_reconcilable");
  // Read straight from the table, to show that the figures were stored and not merely
  // acknowledged. The indexes below follow the order of the SELECT list.
  const std::vector<sql::Row> row = proxy_->rows(
      "SELECT state, cost_microusd, input_tokens, cached_tokens, output_tokens FROM requests WHERE id = 'r-1'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].at(0).as_text(), "reconciled");
  EXPECT_EQ(row[0].at(1).as_int(), 42);
  EXPECT_EQ(row[0].at(2).as_int(), 10);
  EXPECT_EQ(row[0].at(3).as_int(), 2);
  EXPECT_EQ(row[0].at(4).as_int(), 5);

  // The purge keeps records younger than the retention; a second finds
  // nothing either.
  EXPECT_EQ(dumps(ok("POST", "purge")), R"({"purged":0})");
  EXPECT_EQ(dumps(ok("POST", "purge/")), R"({"purged":0})");

  // The audit trail, newest first, details as their stored text, the purge
  // belonging to no tenant.
  const Json audit = ok("GET", "audit");
  std::vector<std::string> actions;
  // Larger than any creation time, so the first entry passes; from then on each entry may be as
  // old as the one before it or older. Equal times are allowed.
  double previous = 1e300;
  for (const Json& entry : audit.as_array()) {
    EXPECT_EQ(entry.as_object().size(), 5u);
    EXPECT_EQ(entry.at("id").as_string().size(), 36u);
    EXPECT_TRUE(entry.at("details").is_string());
    EXPECT_LE(entry.at("created").to_double(), previous);
    previous = entry.at("created").to_double();
    actions.push_back(entry.at("action").as_string());
  }
  // ASSERT, because the first entries are read by index next.
  ASSERT_GE(actions.size(), 2u);
  // Has to be checked before the sort below, which loses the order of time. A purge that removed
  // nothing is recorded all the same.
  EXPECT_EQ(actions[0], "retention.purged");
  EXPECT_TRUE(audit.at(0).at("tenant").is_null());
  // The details arrive as a string that holds JSON, so they need a second loads().
  EXPECT_EQ(loads(audit.at(0).at("details").as_string()), Json::object({{"requests", 0}}));
  // binary_search needs a sorted range. Only the presence of these actions is checked, since some
  // of them occur several times.
  std::sort(actions.begin(), actions.end());
  for (const char* action : {"tenant.created", "key.created", "key.revoked", "policy.updated", "usage.reconciled"}) {
    EXPECT_TRUE(std::binary_search(actions.begin(), actions.end(), std::string(action))) << action;
  }
}

TEST_P(AdminRoutes, MalformedInputIsAClientErrorAndChangesNothing) {
  // t1 has to exist, so that the cases naming it are refused for their input and not for an
  // unknown tenant.
  ok("POST", "tenants", R"({"id":"t1"})", 201);
  // One request and the refusal it must get; code is compared with the error type in the answer.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  };
  // The brackets balance, so this is well-formed JSON of about 10,000 characters, far below the
  // size limit. What gets it refused is its depth of 5000.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // An unfinished object that ends in a comma: each case appends its request_id and the closing
  // brace. The rest is valid, so request_id alone decides the outcome.
  const std::string reconcile = R"({"usage":{"input":1,"cached_input":0,"output":1},"cost_microusd":1,"reference":"s",)";
  const std::vector<Case> cases = {
      // Paths and methods that no operation has.
      {"GET", "", "", 404, "not_found"},
      {"GET", "tenants/t1", "", 404, "not_found"},
      {"GET", "tenants/t1/keys", "", 404, "not_found"},
      {"POST", "tenants/t1/keys/d", "{}", 404, "not_found"},
      {"DELETE", "tenants/t1/keys/d/x", "", 404, "not_found"},
      {"DELETE", "tenants/t1//keys", "", 404, "not_found"},
      {"GET", "tenants/t1/billing-bind", "", 404, "not_found"},
      {"POST", "tenants/t1/billing-bind/x", R"({"customer":"cus_1"})", 404, "not_found"},
      {"PUT", "tenants/t1/checkout", R"({"idempotency_key":"12345678","price_id":"p"})", 404, "not_found"},
      {"GET", "purge", "", 404, "not_found"},
      {"POST", "audit", "{}", 404, "not_found"},
      // Bodies that are no JSON object.
      {"POST", "tenants", "", 400, "invalid_json"},
      {"POST", "tenants", "[]", 400, "invalid_json"},
      {"POST", "tenants", "\xff\xfe\xfd", 400, "invalid_json"},
      {"POST", "tenants", R"({"id":"t9","policy":)" + deep + "}", 400, "invalid_json"},
      {"POST", "tenants", R"({"id":")" + std::string(1'048'577, 'x') + "\"}", 413, "request_too_large"},
      // Creation.
      {"POST", "tenants", "{}", 400, "invalid_request"},
      {"POST", "tenants", R"({"id":5})", 400, "invalid_request"},
      {"POST", "tenants", R"({"id":"t 9"})", 400, "invalid_request"},
      {"POST", "tenants", R"({"id":"\ud800"})", 400, "invalid_request"},
      {"POST", "tenants", R"({"id":")" + std::string(101, 'x') + "\"}", 400, "invalid_request"},
      {"POST", "tenants", R"({"id":"t9","subscription":")" + std::string(51, 'x') + "\"}", 400, "invalid_request"},
      {"POST", "tenants", R"({"id":"t9","subscription":5})", 400, "invalid_request"},
      {"POST", "tenants", R"({"id":"t9","subscription":null})", 400, "invalid_request"},
      {"POST", "tenants", R"({"id":"t9","subscription":"\ud800"})", 400, "invalid_request"},
      {"POST", "tenants", R"({"id":"t9","subscription":"a\u0000b"})", 400, "invalid_request"},
      {"POST", "tenants", R"({"id":"t9","policy":5})", 400, "invalid_request"},
      {"POST", "tenants", R"({"id":"t9","policy":{"nope":1}})", 400, "invalid_request"},
      {"POST", "tenants", R"({"id":"t9","policy":{"requests_per_minute":123456789012345678901234567890}})", 400,
       "invalid_request"},
      {"POST", "tenants", R"({"id":"t9","policy":{"requests_per_minute":NaN}})", 400, "invalid_request"},
      // Keys.
      {"POST", "tenants/nobody/keys", "{}", 401, "unknown_tenant"},
      {"POST", "tenants/t1/keys", R"({"scopes":5})", 400, "invalid_request"},
      {"POST", "tenants/t1/keys", R"({"scopes":["root"]})", 400, "invalid_request"},
      {"POST", "tenants/t1/keys", R"({"scopes":[["usage"]]})", 400, "invalid_request"},
      {"POST", "tenants/t1/keys", R"({"label":5})", 400, "invalid_request"},
      {"POST", "tenants/t1/keys", R"({"label":")" + std::string(101, 'x') + "\"}", 400, "invalid_request"},
      {"POST", "tenants/t1/keys", R"({"label":"\udc00"})", 400, "invalid_request"},
      {"POST", "tenants/t1/keys", R"({"label":"a\u0000"})", 400, "invalid_request"},
      // A path segment the database cannot hold names no tenant and no key;
      // PostgreSQL would otherwise read it only up to the NUL.
      {"POST", "tenants/t1%00x/keys", "{}", 400, "invalid_request"},
      {"DELETE", "tenants/t1/keys/ab%00cd", "", 400, "invalid_request"},
      {"DELETE", "tenants/nobody/keys/ab", "", 401, "unknown_tenant"},
      // Policies.
      {"PUT", "tenants/nobody/policy", R"({"policy":{}})", 401, "unknown_tenant"},
      {"PUT", "tenants/t1/policy", R"({"enabled":false})", 400, "invalid_request"},
      {"PUT", "tenants/t1/policy", R"({"policy":{},"enabled":"false"})", 400, "invalid_request"},
      {"PUT", "tenants/t1/policy", R"({"policy":{},"enabled":0})", 400, "invalid_request"},
      {"PUT", "tenants/t1/policy", R"({"policy":{},"enabled":[]})", 400, "invalid_request"},
      {"PUT", "tenants/t1/policy", R"({"policy":{"memory_enabled":"yes"},"enabled":false})", 400, "invalid_request"},
      // Reconciliation.
      {"POST", "tenants/t1/reconcile", R"({"request_id":"r"})", 400, "invalid_request"},
      {"POST", "tenants/t1/reconcile", reconcile + R"("request_id":{}})", 400, "invalid_request"},
      {"POST", "tenants/t1/reconcile", reconcile + R"("request_id":"\ud800"})", 400, "invalid_request"},
      {"POST", "tenants/t1/reconcile", reconcile + R"("request_id":"r\u0000"})", 400, "invalid_request"},
      {"POST", "tenants/t1/reconcile",
       R"({"request_id":"r","usage":{"input":1,"cached_input":2,"output":1},"cost_microusd":1,"reference":"s"})", 400,
       "invalid_request"},
      {"POST", "tenants/t1/reconcile",
       R"({"request_id":"r","usage":{"input":1,"cached_input":0,"output":1,"x":0},"cost_microusd":1,"reference":"s"})",
       400, "invalid_request"},
      {"POST", "tenants/t1/reconcile",
       R"({"request_id":"r","usage":{"input":1,"cached_input":0,"output":1},"cost_microusd":100000000000000000000,"reference":"s"})",
       400, "invalid_request"},
      {"POST", "tenants/t1/reconcile",
       R"({"request_id":"r","usage":{"input":1,"cached_input":0,"output":1},"cost_microusd":-1,"reference":"s"})", 400,
       "invalid_request"},
      {"POST", "tenants/t1/reconcile",
       R"({"request_id":"r","usage":{"input":1,"cached_input":0,"output":1},"cost_microusd":1,"reference":""})", 400,
       "invalid_request"},
      {"POST", "tenants/t1/reconcile",
       R"({"request_id":"r","usage":{"input":1,"cached_input":0,"output":1},"cost_microusd":1,"reference":")" +
           std::string(201, 'x') + "\"}",
       400, "invalid_request"},
      {"POST", "tenants/t1/reconcile", reconcile + R"("request_id":"r"})", 409, "request_not_reconcilable"},
      {"POST", "tenants/nobody/reconcile", reconcile + R"("request_id":"r"})", 401, "unknown_tenant"},
  };
  // All cases run against the same database, and the checks after the loop look for traces of
  // them. One example is the policy update with an invalid memory_enabled and "enabled":false: t1
  // must still be enabled afterwards, so the flag may not be written before the policy has been
  // accepted.
  for (const Case& c : cases) {
    // Cut to 60 characters, because one of the bodies is over a megabyte long.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    const Reply reply = admin(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    // An empty code would limit a case to its status.
    if (!c.code.empty()) {
      EXPECT_EQ(code_of(reply), c.code);
      // Refusals must not be cached either, and their type must not be guessed by a browser.
      EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
      EXPECT_EQ(reply.headers.get("x-content-type-options"), "nosniff");
    }
  }
  // Only t1 exists, with no key, its policy and flag as created.
  EXPECT_EQ(dumps(ok("GET", "tenants")),
            dumps(Json::array({Json::object({{"id", "t1"},
                                             {"enabled", true},
                                             {"subscription", "incomplete"},
                                             {"policy", Json(brindlecoast::service::config::policy())}})})));
  // Asked of the table directly, since no route lists keys: a GET of tenants/t1/keys is one of the
  // 404 cases above.
  EXPECT_EQ(proxy_->rows("SELECT digest FROM api_keys").size(), 0u);
  // A GET of the records of a tenant the database cannot name is empty.
  EXPECT_EQ(dumps(ok("GET", "tenants/t1%00x/usage")), "[]");
  // The longest subscription the column holds is taken.
  EXPECT_EQ(ok("POST", "tenants", R"({"id":"t9","subscription":")" + std::string(50, 'x') + "\"}", 201)
                .at("subscription")
                .as_string()
                .size(),
            50u);
}

// A plain TEST with a Proxy of its own, so it runs once and not per backend.
TEST(AdminRoutesUnconfigured, NoOperatorKeyAcceptsNoOperator) {
  // Local operation, where the operator key may be left empty.
  Proxy proxy([](config::Config& c) { c.admin_token = ""; });
  // With an empty key configured, the empty header value equals it. A check by equality alone
  // would admit that caller, so an unset key has to refuse everybody.
  for (const std::string& key : {std::string(), std::string("x")}) {
    const Reply reply = proxy.call("GET", "/admin/tenants", "x-pelmora-admin-key: " + key + "\r\n");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(code_of(reply), "admin_authentication_required");
  }
}

// Without this line the TEST_P bodies would not run at all. The last argument supplies the
// backend's part of each test name.
INSTANTIATE_TEST_SUITE_P(Backends, AdminRoutes, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
