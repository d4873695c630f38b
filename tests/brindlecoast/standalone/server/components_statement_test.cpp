// The component action "statement": a provider's statement reconciled with
// the caller's requests over HTTP.
#include <gtest/gtest.h>

#include "brindlecoast/core/digest.hpp"
#include "proxy_support.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::loads;

// Drives the statement action against one proxy whose database carries over from call to call. The
// first reconciliation itself leaves a request record, and the second call bills that record by
// its id, so the two cannot be swapped. The malformed and unmatched statements follow on the same
// proxy. Durable state has to be on, because the component endpoint answers 503 without it.
void durable_on(config::Config& c) {
  c.durable_state_enabled = true;
  c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'e'), true);
}

TEST(ComponentsStatement, ReconcilesTheWholeBodyAndRefusesMalformedOnes) {
  Proxy proxy(durable_on);
  auto call = [&](const std::string& body) {
    return proxy.call("POST", "/pelmora/v1/statement", "x-pelmora-key: a\r\n", body);
  };
  const Reply empty = call(R"({"schema":"pelmora.statement.v1","currency":"USD","rows":[]})");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Compared as text, not as parsed JSON, so the order of the members is pinned as well.
  EXPECT_EQ(empty.body,
            R"({"rows":[],"unknown_not_zero":true,"reservations_released":false,)"
            R"("statement_sha256":"ddf0d384bbfe682ab9e94cf11871e807dc40aefb05656bf849195e15a641bf35"})");

  // The request the first call left behind, settled: its cost as metered.
  const std::string id = proxy.rows("SELECT id FROM requests").at(0).at(0).as_text();
  // Only one record existed when the id was read, so the first row of the unordered query is the
  // right one.
  const Reply line = call(R"({"schema":"pelmora.statement.v1","currency":"USD","rows":[{"request_id":")" + id +
                          R"(","charged_microusd":7}]})");
  ASSERT_EQ(line.status, 200) << line.body;
  const Json row = loads(line.body).at("rows").at(0);
  EXPECT_EQ(row.at("request_id"), Json(id));
  EXPECT_EQ(row.at("statement_microusd"), Json(7));
  EXPECT_EQ(row.at("state"), Json("review_required"));

  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // The first three bodies each break one rule: the currency's case, a negative charge, a missing
  // charge. The last is well formed and fails only because no request has the id "x", hence 404
  // and not 400.
  const std::vector<Case> cases = {
      {R"({"schema":"pelmora.statement.v1","currency":"usd","rows":[]})", 400, "invalid_component_request"},
      {R"({"schema":"pelmora.statement.v1","currency":"USD","rows":[{"request_id":"x","charged_microusd":-1}]})", 400,
       "invalid_component_request"},
      {R"({"schema":"pelmora.statement.v1","currency":"USD","rows":[{"request_id":"x"}]})", 400,
       "invalid_component_request"},
      {R"({"schema":"pelmora.statement.v1","currency":"USD","rows":[{"request_id":"x","charged_microusd":1}]})", 404,
       "statement_request_not_found"},
  };
  for (const Case& c : cases) {
    const Reply reply = call(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    EXPECT_EQ(loads(reply.body).at("error").at("type"), Json(c.code)) << c.body;
  }
}

}  // namespace
