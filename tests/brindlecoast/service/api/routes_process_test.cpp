// The originals, expand, compress and memory routes as a hosted tenant
// reaches them: the operator makes the tenant and its key through `serve`,
// and the tenant's calls carry the key.
#include <gtest/gtest.h>

#include <string>

#include "serve_support.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::dumps;
using brindlecoast::core::loads;
using proxy_test::Reply;

// Expects a refusal body shaped like {"error":{"type":"..."}} and returns the inner type, so it
// serves refused calls and not successful ones.
std::string code_of(const Reply& reply) { return loads(reply.body).at("error").at("type").as_string(); }

// One server process and one tenant serve the whole test, so the steps depend on their order: the
// usage count further down relies on exactly which compress calls came before it.
TEST(RoutesServe, ATenantKeyStoresReadsCompressesAndRemembers) {
  serve_test::ServedService service;
  ASSERT_TRUE(service.up());
  const std::string admin = serve_test::ServedService::operator_key();
  // The per-minute limit is set far above the calls made here, so that the 429 expected below
  // comes from the original's own read budget and not from rate limiting.
  ASSERT_EQ(service
                .call("POST", "/admin/tenants", admin,
                      R"({"id":"t1","policy":{"recovery_enabled":true,"memory_enabled":true,"requests_per_minute":1000}})")
                .status,
            201);
  const Reply issued = service.call("POST", "/admin/tenants/t1/keys", admin, "{}");
  ASSERT_EQ(issued.status, 201) << issued.body;
  const std::string key = "x-pelmora-key: " + loads(issued.body).at("key").as_string() + "\r\n";

  const Reply stored = service.call("POST", "/pelmora/originals", key,
                                    R"({"retrieval_capability":"pelmora.originals.v1","text":"hello"})");
  ASSERT_EQ(stored.status, 201) << stored.body;
  const Json record = loads(stored.body);
  // The SHA-256 of the five bytes "hello".
  EXPECT_EQ(record.at("sha256"), Json("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"));
  const std::string path = record.at("retrieval").as_string();
  // Each read spends one call of a budget of 64: the first answer reports 63 remaining, the 64th
  // reports 0.
  for (int read = 1; read <= 64; ++read) {
    const Reply part = service.call("GET", path, key);
    ASSERT_EQ(part.status, 200) << read << " " << part.body;
    const Json window = loads(part.body);
    EXPECT_EQ(window.at("remaining_calls"), Json(64 - read));
    if (read == 1) {
      // Base64 of "hello". The whole text fits in one window, so no next start is given.
      EXPECT_EQ(window.at("data_base64"), Json("aGVsbG8="));
      EXPECT_EQ(window.at("next_start"), Json());
    }
  }
  // The 65th read, one past the budget.
  const Reply spent = service.call("GET", path, key);
  EXPECT_EQ(spent.status, 429);
  EXPECT_EQ(spent.headers.get("retry-after"), "1");
  EXPECT_EQ(code_of(spent), "retrieval_budget_exceeded");
  // Another key of the tenant is another owner.
  const Reply second = service.call("POST", "/admin/tenants/t1/keys", admin, "{}");
  ASSERT_EQ(second.status, 201);
  const std::string other = "x-pelmora-key: " + loads(second.body).at("key").as_string() + "\r\n";
  // This has to come before the owner's delete, since afterwards a 404 would prove nothing about
  // ownership. The owner's success on the next line also shows that the refused delete left the
  // record in place and that a spent read budget does not block deletion.
  EXPECT_EQ(service.call("DELETE", path, other).status, 404);
  EXPECT_EQ(service.call("DELETE", path, key).body, R"({"deleted":true})");

  EXPECT_EQ(code_of(service.call("POST", "/pelmora/compress", key, R"({"text":"abc","fidelity":"lossy_code"})")),
            "invalid_request");
  // An unknown handle is left out of the answer; it does not fail the call.
  EXPECT_EQ(service.call("POST", "/pelmora/expand", key, R"({"handles":["x"]})").body, R"({"bodies":{}})");
  // One byte more than 1 MiB (1,048,576). The body is blanks and no JSON at all, yet the answer
  // names the size and not the syntax.
  const Reply large = service.call("POST", "/pelmora/compress", key, std::string(1'048'577, ' '));
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(code_of(large), "request_too_large");
  // Well-formed JSON, but not an object: it gets the same code as text that does not parse.
  const Reply array = service.call("POST", "/pelmora/compress", key, "[]");
  EXPECT_EQ(array.status, 400);
  EXPECT_EQ(code_of(array), "invalid_json");
  // The operator's view of the tenant: the two refused compress calls are
  // settled 500, the lossy one too.
  const Reply usage = service.call("GET", "/admin/tenants/t1/usage", admin);
  ASSERT_EQ(usage.status, 200) << usage.body;
  int refused = 0;
  const Json records = loads(usage.body);
  for (const Json& row : records.as_array()) {
    if (row.at("model") == Json("optimize")) {
      EXPECT_EQ(row.at("status"), Json(500));
      ++refused;
    }
  }
  // Lossy, oversized and array make three. The count also keeps the loop from passing when no row
  // matches. The compression that succeeds is sent after this point, so it cannot add a row here.
  EXPECT_EQ(refused, 3);
  // The optimizer runs hosted, in its isolated worker processes: a
  // compression and the optimizer's dry run both come back.
  const Reply compressed =
      service.call("POST", "/pelmora/compress", key, R"({"text":"{\"rows\":[{\"a\":1},{\"a\":2},{\"a\":3}]}"})");
  EXPECT_EQ(compressed.status, 200) << compressed.body;
  const Reply simulated = service.call("POST", "/pelmora/v1/simulate", key, R"({"text":"abc","fidelity":"verbatim"})");
  ASSERT_EQ(simulated.status, 200) << simulated.body;
  const Json simulation = loads(simulated.body);
  // Collects the member names in the order the answer gives them, so the comparison below fixes
  // their order as well as their presence.
  Json members = Json::array();
  for (const auto& [name, value] : simulation.as_object()) members.as_array().push_back(Json(name));
  EXPECT_EQ(dumps(Json::array({members, simulation.at("text"), simulation.at("encoding"),
                               simulation.at("decision").at("reason"), simulation.at("simulation"),
                               simulation.at("policy_mutated")})),
            R"([["text","encoding","decision","simulation","policy_mutated"],"abc",null,"verbatim_or_code",true,false])");

  ASSERT_EQ(service.call("POST", "/pelmora/memory", key, R"({"text":"deploy Staging_cluster"})").status, 201);
  // The query differs from the stored text in case and still finds it.
  const Json found = loads(service.call("GET", "/pelmora/memory?q=STAGING_cluster", key).body);
  ASSERT_EQ(found.at("memories").as_array().size(), 1u);
  EXPECT_EQ(found.at("memories").at(0).at("text"), Json("deploy Staging_cluster"));
  // A mere prefix of the stored word finds nothing: "stag" does not match "Staging_cluster".
  EXPECT_EQ(service.call("GET", "/pelmora/memory?q=stag", key).body, R"({"memories":[]})");
}

}  // namespace
