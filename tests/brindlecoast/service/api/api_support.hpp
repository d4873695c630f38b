#pragma once
// The service API's route table served on loopback over a store of its own
// (a SQLite file in a scratch folder), with a caller check the test
// controls: the key "t1" is the tenant t1, any other key or none is refused.
// Refusals are rendered as the application renders them, and rejected input
// answers 400 "invalid_request".

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brindlecoast/service/api.hpp"
#include "brindlecoast/service/api/guard.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/standalone/server/proxy_support.hpp"
#include "brindlecoast/standalone/server/refusals.hpp"

namespace api_test {

using namespace proxy_test;
namespace api = brindlecoast::service::api;
namespace host = brindlecoast::service::host;
namespace storage = brindlecoast::service::storage;
namespace core = brindlecoast::core;

struct Options {
  int max_inflight = 4;
  // Folder of the public routes' package data; empty: the installed one.
  std::filesystem::path package_data;
  // Routes added ahead of the table (they may use the fixture's Host).
  std::function<void(net::Router&, const api::Host&)> extra;
  net::Duration graceful_timeout = std::chrono::seconds(5);
  // Settings of the test's own, applied before the services are made.
  std::function<void(config::Config&)> configure;
  // The payment provider's objects for the reconciling webhook.
  decltype(api::Host::provider_fetch) provider_fetch;
};

class ApiServer {
 public:
  explicit ApiServer(Options options = {}) {
    config::Config c;
    c.database_url = "sqlite:///" + (dir / "s.db").string();
    c.max_inflight = options.max_inflight;
    c.public_url = "https://svc.test";
    if (options.configure) options.configure(c);
    context = std::make_unique<host::Context>(c.settings(), nullptr, lifecycle);
    context->set_store(std::make_unique<storage::Store>(context->settings().database_url.reveal(), "", true, "",
                                                        brindlecoast::service::storage_modules()));
    context->store().ensure_tenant(
        "t1", Json::object({{"requests_per_minute", 100000}, {"max_inflight", 1000}}));
    context->set_authorization(std::make_unique<Authorization>(*this));
    host_.context = context.get();
    host_.package_data = options.package_data;
    host_.provider_fetch = options.provider_fetch;
    if (options.extra) options.extra(router_, host_);
    api::mount(router_, host_);
    net::ServerOptions server;
    server.graceful_timeout = options.graceful_timeout;
    running = std::make_unique<net_test::RunningServer>(
        [this](net::Request& request) -> net::Task<net::Response> {
          try {
            co_return co_await router_(request);
          } catch (const storage::Denied& refusal) {
            co_return brindlecoast::standalone::server::refusal_response(refusal, "https://svc.test");
          } catch (const core::Rejected&) {
            co_return net::Response::error(400, "invalid_request");
          }
        },
        server);
  }
  ~ApiServer() { stop(); }

  std::uint16_t port() const { return running->port(); }
  void stop() { running.reset(); }

  Reply call(const std::string& method, const std::string& target, const std::string& key = "t1",
             const std::string& body = "") {
    Client client(port());
    client.send(request_text(method, target, key.empty() ? "" : "x-pelmora-key: " + key + "\r\n", body));
    return client.read(method == "HEAD");
  }

  // "model|status" of every request record, sorted ("pending" for one not
  // settled).
  std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const sql::Row& row : rows("SELECT model, status, provider FROM requests ")) {
      EXPECT_EQ(row.at(2).as_text(), "service");
      out.push_back(row.at(0).as_text() + "|" + (row.at(1).is_null() ? "pending" : std::to_string(row.at(1).as_int())));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<sql::Row> rows(const std::string& query) {
    return context->store().tx([&](sql::Connection& c) { return c.execute(query).rows; });
  }
  // The scopes the caller check was asked for, in order.
  std::vector<std::string> scopes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return scopes_;
  }

  test_support::ScratchDir dir{"pelmora-api-"};
  host::Lifecycle lifecycle;
  std::unique_ptr<host::Context> context;

 private:
  // The caller check the test controls, recording the scopes it is asked
  // for; the operator check refuses everyone.
  class Authorization final : public host::Authorization {
   public:
    explicit Authorization(ApiServer& server) : server_(server) {}
    net::Task<host::Caller> authorize(const net::Headers& headers, std::string scope, bool,
                                      host::TenantCheck) const override {
      {
        std::lock_guard<std::mutex> lock(server_.mutex_);
        server_.scopes_.push_back(scope);
      }
      if (headers.get("x-pelmora-key") != "t1") {
        throw storage::Denied(brindlecoast::standalone::server::refusals::api_key_or_access_token_required);
      }
      storage::Store& store = server_.context->store();
      host::Caller caller;
      caller.tenant = co_await net::run_blocking([&store] { return store.tenant("t1"); });
      co_return caller;
    }
    void admin(const net::Headers&) const override {
      throw storage::Denied(brindlecoast::standalone::server::refusals::admin_authentication_required);
    }

   private:
    ApiServer& server_;
  };

  api::Host host_;
  net::Router router_;
  std::mutex mutex_;
  std::vector<std::string> scopes_;

 public:
  std::unique_ptr<net_test::RunningServer> running;
};

}  // namespace api_test
