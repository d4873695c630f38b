#pragma once
// The service store and the plans ledger on one test database, the owed-task
// runner over them, and the fake provider on loopback, for the tests of the
// payment paths in process; tasks run to their end on a loop of the test's.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/issuer/payments.hpp"
#include "support/database/test_database.hpp"
#include "support/environment.hpp"
#include "support/fake_razorpay/fake_razorpay.hpp"

namespace billing_testing {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace storage = brindlecoast::service::storage;
namespace issuer = pelmora_shell::issuer;
namespace plans = pelmora_shell::plans;

struct BillingWorld {
  // Opens the database (a test without PostgreSQL configured is skipped by
  // the macro) with the tenant "acme" and builds the runner with keys set.
  void open(test_support::Backend backend, issuer::BillingLog log = {}) {
    PELMORA_OPEN_TEST_DATABASE(db, backend);
    store = std::make_shared<storage::Store>(db->url(), "", true, "", brindlecoast::service::storage_modules());
    store->create_tenant("acme");
    ledger.emplace(*store);
    config.key_id = "rzp_k";
    config.key_secret = "ks";
    billing.emplace(*store, *ledger, config, std::move(log));
  }
  void close() {
    billing.reset();
    ledger.reset();
    store.reset();
  }

  template <typename T>
  T run(std::function<net::Task<T>()> make) {
    std::optional<T> out;
    loop.run([](std::function<net::Task<T>()> m, std::optional<T>* o) -> net::Task<void> {
      o->emplace(co_await m());
    }(std::move(make), &out));
    return std::move(*out);
  }

  // The details of the audit rows of `action`, oldest first.
  std::vector<core::Json> notes(const std::string& action) {
    auto c = store->engine().connect();
    auto result = c->execute("SELECT details FROM audit WHERE action = :a ORDER BY created", {{"a", action}});
    std::vector<core::Json> out;
    for (const auto& row : result.rows) out.push_back(core::loads(row.at(0).as_text()));
    return out;
  }

  std::optional<test_support::TestDatabase> db;
  std::shared_ptr<storage::Store> store;
  std::optional<plans::Plans> ledger;
  test_support::FakeRazorpay fake;
  test_support::ScopedEnv api{"PELMORA_RAZORPAY_API", fake.api()};
  pelmora_shell::billing::Config config;
  std::optional<issuer::Billing> billing;
  net::EventLoop loop;
};

}  // namespace billing_testing
