#pragma once
// The component action endpoint of a proxy application with durable state,
// driven over HTTP: a call, its answer when it succeeded, the refusal code
// of one that was refused, and the request records the calls left.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "proxy_support.hpp"

namespace components_test {

using namespace proxy_test;

// Durable state on, with a storage key.
inline void durable_on(config::Config& c) {
  c.durable_state_enabled = true;
  c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'e'), true);
}

class Components {
 public:
  // The local tenant takes any key; the actor is the key's fingerprint.
  explicit Components(const Proxy::Adjust& adjust = durable_on) : proxy(adjust) {}

  // POST /pelmora/v1/<action> with the key `key`.
  Reply call(const std::string& action, const std::string& body, const std::string& key = "a") {
    return proxy.call("POST", "/pelmora/v1/" + action, "x-pelmora-key: " + key + "\r\n", body);
  }
  // The body of a 200 answer; fails the test on any other status.
  Json ok(const std::string& action, const std::string& body, const std::string& key = "a") {
    const Reply reply = call(action, body, key);
    EXPECT_EQ(reply.status, 200) << action << " " << reply.body.substr(0, 400);
    return reply.status == 200 ? brindlecoast::core::loads(reply.body) : Json();
  }
  // The refusal code of an answer with `status`.
  std::string refused(const std::string& action, const std::string& body, int status, const std::string& key = "a") {
    const Reply reply = call(action, body, key);
    EXPECT_EQ(reply.status, status) << action << " " << reply.body.substr(0, 400);
    try {
      return brindlecoast::core::loads(reply.body).at("error").at("type").as_string();
    } catch (...) {
      return reply.body;
    }
  }
  // "model|status" of every request record, oldest first.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const sql::Row& row : proxy.rows("SELECT model, status FROM requests ORDER BY started")) {
      out.push_back(row.at(0).as_text() + "|" + (row.at(1).is_null() ? "pending" : std::to_string(row.at(1).as_int())));
    }
    return out;
  }
  std::string actor(const std::string& key) { return ok("identity", "{}", key).at("actor").as_string(); }

  Proxy proxy;
};

}  // namespace components_test
