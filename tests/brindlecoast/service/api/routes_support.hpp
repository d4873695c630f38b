#pragma once
// The proxy application with durable state on, its store on the test's own
// database (an SQLite file or a PostgreSQL schema), the local tenant allowed
// recovery, memory and code elision, its clock moved by hand; and calls on
// the tenant routes under "/pelmora/" with a chosen key.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/server/proxy_support.hpp"
#include "support/database/test_database.hpp"

namespace routes_test {

using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;
using proxy_test::Reply;
using test_support::Backend;

// An answer's refusal code, or its body when it has none.
inline std::string code_of(const Reply& reply) {
  try {
    return brindlecoast::core::loads(reply.body).at("error").at("type").as_string();
  } catch (...) {
    return reply.body;
  }
}

class RoutesTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(database_, GetParam());
    const std::string url = database_->url();
    const bool durable = durable_state();
    proxy_ = std::make_unique<proxy_test::Proxy>(
        [url, durable](proxy_test::config::Config& c) {
          c.database_url = url;
          c.durable_state_enabled = durable;
          c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'e'), true);
          // Every call of a burst holds a permit at once.
          c.max_inflight = 128;
          // The router's whole budget: on a machine loaded by the whole
          // test run, the default 100 ms can run out before any encoding.
          c.optimizer_budget_ms = 5000;
        },
        nullptr, clock_);
    set_policy({});
  }

  virtual bool durable_state() const { return true; }

  // The local tenant's policy: recovery, memory and code elision on, limits
  // no test reaches unless `extra` sets them.
  void set_policy(JsonObject extra) {
    JsonObject settings{{"recovery_enabled", true},
                        {"memory_enabled", true},
                        {"code_elision_enabled", true},
                        {"max_inflight", 1000}};
    for (auto& [name, value] : extra) settings.set(name, value);
    store().update_policy("local", proxy_test::policy(std::move(settings)));
  }

  brindlecoast::service::storage::Store& store() { return proxy_->app->context().store(); }

  // One exchange with the key `key` (the local tenant takes any key; the
  // owner of an original is the key's principal) and extra header lines.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& key = "a", const std::string& headers = "") {
    return proxy_->call(method, target, "x-pelmora-key: " + key + "\r\n" + headers, body);
  }
  // The body of an answer with `status`; fails the test on another status.
  Json expect(int status, const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& key = "a") {
    const Reply reply = call(method, target, body, key);
    EXPECT_EQ(reply.status, status) << method << " " << target << " " << reply.body;
    if (reply.status != status) return Json();
    return brindlecoast::core::loads(reply.body);
  }
  // The refusal code of an answer with `status`.
  std::string refused(int status, const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& key = "a") {
    const Reply reply = call(method, target, body, key);
    EXPECT_EQ(reply.status, status) << method << " " << target << " " << body.substr(0, 200) << " " << reply.body;
    return code_of(reply);
  }

  std::shared_ptr<brindlecoast::core::ManualClock> clock_ = std::make_shared<brindlecoast::core::ManualClock>();
  std::optional<test_support::TestDatabase> database_;
  std::unique_ptr<proxy_test::Proxy> proxy_;
};

// The request text of one JSON body member holding `text` (escaped).
inline std::string json_text(const std::string& text) { return brindlecoast::core::dumps(Json(text)); }

}  // namespace routes_test
