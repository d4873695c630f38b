// The route groups as the application mounts them: every row of the
// service's table reached, none mounted twice, and every guarded page
// deciding through the one authorization the groups receive rather than
// through the credentials a request carries.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brindlecoast/net/router.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/authorization/refusals.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/route_table.hpp"
#include "pelmora_shell/webauth.hpp"
#include "support/environment.hpp"

namespace {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace storage = brindlecoast::service::storage;
namespace issuer = pelmora_shell::issuer;
using test_support::ScopedEnv;

// The tenant is also the account named in the path "/admin/api/accounts/g-1". The address below is
// listed among the operators in Env, so a session for it is an operator's as well.
constexpr const char* kTenant = "g-1";
constexpr const char* kEmail = "op@x.com";

// The settings an application is made under. It has to exist before create_app runs and before a
// session is signed, so both tests and fixture declare it first.
struct Env {
  // Stands before secret_env because members are initialised in the order they are declared, and
  // that one reads it.
  std::string secret = std::string(40, 'k');
  ScopedEnv secret_env{"PELMORA_SESSION_SECRET", secret};
  ScopedEnv admin_token{"PELMORA_ADMIN_TOKEN", "operator-token"};
  ScopedEnv admins{"PELMORA_ADMIN_EMAILS", kEmail};
  ScopedEnv notices{"PELMORA_NOTICES", "off"};
  ScopedEnv reconcile{"PELMORA_RECONCILE", "off"};
  ScopedEnv origin{"PELMORA_SITE_ORIGIN", std::nullopt};
  ScopedEnv proxies{"PELMORA_TRUSTED_PROXIES", std::nullopt};
  ScopedEnv resend{"PELMORA_RESEND_API_KEY", std::nullopt};
};

std::shared_ptr<storage::Store> memory_store() {
  auto store = std::make_shared<storage::Store>("sqlite:///:memory:", "", true, "",
                                                brindlecoast::service::storage_modules());
  // Verdict::authenticate looks this tenant up, and the fixture's key is made for it, so it has to
  // exist from the start.
  store->create_tenant(kTenant);
  return store;
}

// An authorization that decides alone: the person and the operator it is
// told of, whatever the request carries.
class Verdict : public issuer::Authorization {
 public:
  // Keeps a reference to the store, not a share in it, so whoever makes a Verdict has to keep the
  // store alive. The fixture does so with its own pointer.
  Verdict(storage::Store& store, bool consent) : store_(store), consent_(consent) {}

  net::Task<std::optional<pelmora_shell::webauth::Claims>> session_of(const net::Request&) const override {
    if (!consent_) co_return std::nullopt;
    co_return pelmora_shell::webauth::Claims{kTenant, std::string(kEmail), 0};
  }
  net::Task<std::optional<issuer::Person>> resolve_tenant(const net::Request&) const override {
    if (!consent_) co_return std::nullopt;
    co_return issuer::Person{kTenant, std::string(kEmail)};
  }
  storage::TenantRecord authenticate(const net::Request&, std::string_view) const override {
    // Refuses by throwing, where the two methods above return an empty value. The caller turns
    // this into the same 401 "unauthorized" answer.
    if (!consent_) throw storage::Denied(pelmora_shell::authorization::refusals::unauthorized);
    return store_.tenant(kTenant);
  }
  // Says yes or no without looking at the operator's token. A no becomes 401 on the older "/admin"
  // pages and 403 "not_an_operator" under "/admin/api".
  bool operator_call(const net::Request&) const override { return consent_; }

 private:
  storage::Store& store_;
  bool consent_;
};

struct Call {
  const char* method;
  const char* target;
};

// Every row of the service's table, one request each (a path parameter
// filled in).
const std::vector<Call>& every_route() {
  static const std::vector<Call> calls = {
      {"GET", "/account"},
      {"GET", "/auth/config"},
      {"POST", "/device/start"},
      {"POST", "/device/approve"},
      {"POST", "/device/poll"},
      {"POST", "/device/lookup"},
      {"POST", "/auth/logout-everywhere"},
      {"GET", "/account/keys"},
      {"POST", "/account/keys/revoke"},
      {"POST", "/auth/google"},
      {"POST", "/auth/google/link"},
      {"POST", "/auth/logout"},
      {"GET", "/auth/session"},
      {"POST", "/checkout"},
      {"GET", "/checkout/preview"},
      {"POST", "/checkout/confirm"},
      {"POST", "/account/card"},
      {"GET", "/account/receipt"},
      {"POST", "/account/scheduled/cancel"},
      {"POST", "/account/key"},
      {"POST", "/account/cancel"},
      {"GET", "/account/refund"},
      {"POST", "/account/refund"},
      {"GET", "/orgs"},
      {"POST", "/orgs"},
      {"POST", "/orgs/invite/accept"},
      {"GET", "/orgs/o-1"},
      {"POST", "/orgs/o-1/invite"},
      {"POST", "/orgs/o-1/members/remove"},
      {"POST", "/orgs/o-1/members/role"},
      {"POST", "/orgs/o-1/service-accounts"},
      {"POST", "/orgs/o-1/service-accounts/revoke"},
      {"POST", "/auth/key/revoke"},
      {"POST", "/meter"},
      {"POST", "/billing/razorpay"},
      {"POST", "/admin/subscription"},
      {"POST", "/admin/grant"},
      {"GET", "/health"},
      {"GET", "/admin/api/me"},
      {"GET", "/admin/api/overview"},
      {"GET", "/admin/api/accounts"},
      {"GET", "/admin/api/accounts/g-1"},
      {"POST", "/admin/api/grant"},
      {"POST", "/admin/api/note"},
      {"POST", "/admin/api/allow-rebind"},
  };
  return calls;
}

// Target, raw path and path are the same text because none of the targets has a query or an
// escaped character.
net::Request request_of(const std::string& method, const std::string& target) {
  net::Request request;
  request.method = method;
  request.target = target;
  request.raw_path = target;
  request.path = target;
  request.client_host = "10.0.0.1";
  request.body = net::body_of("");
  return request;
}

TEST(RouteGroups, EveryRowOfTheTableIsMountedOnce) {
  Env env;
  auto app = issuer::create_app(memory_store(), pelmora_shell::billing::Config{});
  std::set<int> rows;
  for (const Call& call : every_route()) {
    // The index of the row that answers, or a negative number when none does. Two calls that reach
    // the same row are caught by the insert below, which reports a value already present.
    const int row = app->route_of(request_of(call.method, call.target));
    EXPECT_GE(row, 0) << call.method << " " << call.target;
    EXPECT_TRUE(rows.insert(row).second) << call.method << " " << call.target << " shares row " << row;
  }
  // They are the router's first rows, none skipped.
  EXPECT_EQ(*rows.rbegin(), static_cast<int>(every_route().size()) - 1);
}

TEST(RouteGroups, TheTableRefusesARowMountedTwice) {
  const net::Handler page = [](net::Request&) -> net::Task<net::Response> { co_return net::Response::json(200, {}); };
  issuer::RouteTable table;
  // The same path under two methods is not a duplicate: a row is identified by method and path
  // together.
  table.mount({{"GET", "/a", "a", page}, {"POST", "/a", "a_post", page}});
  // Twice by a later group, twice within one group, or without an endpoint:
  // the group is refused whole.
  EXPECT_THROW(table.mount({{"GET", "/b", "b", page}, {"GET", "/a", "again", page}}), std::logic_error);
  EXPECT_THROW(table.mount({{"GET", "/c", "c", page}, {"GET", "/c", "c_again", page}}), std::logic_error);
  EXPECT_THROW(table.mount({{"GET", "/d", "d", nullptr}}), std::logic_error);
  // Still only the first group. "/b" and the first "/c" were valid rows, but the groups they came
  // in were refused, so they must not be left behind.
  ASSERT_EQ(table.rows().size(), 2u);
  // Accepted now, which shows that the refused group did not reserve the path. It becomes row 2,
  // after the two rows for "/a".
  table.mount({{"GET", "/b", "b", page}});
  net::Router router;
  table.register_into(router);
  EXPECT_EQ(router.match(request_of("GET", "/b")), 2);
  EXPECT_EQ(router.match(request_of("GET", "/c")), -1);
}

// Sends the same fully equipped requests to applications that differ only in their authorization,
// so a different answer can come only from there.
class Consent : public ::testing::Test {
 protected:
  // The answer's status and error type to a request carrying every
  // credential the service knows: the session cookie, the desktop key and
  // the operator's token.
  std::pair<int, std::string> call(issuer::App& app, const Call& call) {
    net::Request request = request_of(call.method, call.target);
    request.headers.add("cookie", std::string("pelmora_session=") + cookie);
    request.headers.add("x-pelmora-key", key);
    request.headers.add("x-pelmora-admin", "operator-token");
    request.headers.add("content-type", "application/json");
    // An empty object rather than an empty body, so that a page that reads JSON has something to
    // parse.
    request.body = net::body_of("{}");
    net::Response response;
    net::EventLoop loop(2);
    auto handler = app.handler();
    // The lambda's captures stay valid because the lambda object lives to the end of this
    // statement and run returns only when the coroutine is done. The response is read after that.
    loop.run([&]() -> net::Task<void> { response = co_await handler(request); }());
    std::string type;
    // The type stays empty unless the body is a JSON object whose "error" is an object with a text
    // "type". A page that succeeds therefore gives an empty type, and a body that is no JSON does
    // not fail the helper.
    if (auto parsed = core::try_strict_loads(response.body); parsed && parsed->is_object()) {
      if (const core::Json* error = parsed->as_object().find("error"); error != nullptr && error->is_object()) {
        if (const core::Json* named = error->as_object().find("type"); named != nullptr && named->is_string()) {
          type = named->as_string();
        }
      }
    }
    return {response.status, type};
  }

  std::unique_ptr<issuer::App> app_with(bool consent) {
    issuer::AppOptions options;
    // Replaces the authorization the application would otherwise make for itself; the store and
    // the configuration are the same in both cases.
    options.authorization = std::make_shared<Verdict>(*store, consent);
    return issuer::create_app(store, pelmora_shell::billing::Config{}, options);
  }

  // The order of these members matters: the environment is set before the store exists, the cookie
  // is signed with the environment's secret, and the key is made in the store that the
  // applications share.
  Env env;
  std::shared_ptr<storage::Store> store = memory_store();
  std::string cookie = pelmora_shell::webauth::issue_session(kTenant, kEmail, env.secret, 3600);
  std::string key = store->create_key(kTenant, "desktop").key;
};

// The pages behind the person, the desktop key or the operator, and the
// refusal each answers when the authorization withholds its consent.
struct Guarded {
  Call call;
  int status;
  const char* type;
};

// Both tests go through this list from top to bottom. The first expects exactly this status and
// type; the second expects any type but this one.
const std::vector<Guarded>& guarded() {
  static const std::vector<Guarded> pages = {
      {{"GET", "/account"}, 401, "unauthorized"},
      {{"POST", "/device/approve"}, 401, "unauthorized"},
      {{"POST", "/device/lookup"}, 401, "unauthorized"},
      {{"GET", "/account/keys"}, 401, "unauthorized"},
      {{"POST", "/account/keys/revoke"}, 401, "unauthorized"},
      {{"POST", "/account/key"}, 401, "unauthorized"},
      {{"POST", "/meter"}, 401, "unauthorized"},
      {{"POST", "/checkout"}, 401, "unauthorized"},
      {{"GET", "/checkout/preview"}, 401, "unauthorized"},
      {{"POST", "/checkout/confirm"}, 401, "unauthorized"},
      {{"POST", "/account/card"}, 401, "unauthorized"},
      {{"GET", "/account/receipt"}, 401, "unauthorized"},
      {{"POST", "/account/scheduled/cancel"}, 401, "unauthorized"},
      {{"POST", "/account/cancel"}, 401, "unauthorized"},
      {{"GET", "/account/refund"}, 401, "unauthorized"},
      {{"POST", "/account/refund"}, 401, "unauthorized"},
      {{"GET", "/orgs"}, 401, "unauthorized"},
      {{"POST", "/orgs"}, 401, "unauthorized"},
      {{"POST", "/orgs/invite/accept"}, 401, "unauthorized"},
      {{"GET", "/orgs/o-1"}, 401, "unauthorized"},
      {{"POST", "/orgs/o-1/invite"}, 401, "unauthorized"},
      {{"POST", "/orgs/o-1/members/remove"}, 401, "unauthorized"},
      {{"POST", "/orgs/o-1/members/role"}, 401, "unauthorized"},
      {{"POST", "/orgs/o-1/service-accounts"}, 401, "unauthorized"},
      {{"POST", "/orgs/o-1/service-accounts/revoke"}, 401, "unauthorized"},
      {{"POST", "/admin/subscription"}, 401, "unauthorized"},
      {{"POST", "/admin/grant"}, 401, "unauthorized"},
      {{"GET", "/admin/api/me"}, 403, "not_an_operator"},
      {{"GET", "/admin/api/accounts"}, 403, "not_an_operator"},
      // Last, as they end the key and the session the pages above use.
      {{"POST", "/auth/key/revoke"}, 401, "unauthorized"},
      {{"POST", "/auth/logout-everywhere"}, 401, "unauthorized"},
  };
  return pages;
}

TEST_F(Consent, WithoutItEveryGuardedPageRefusesWhateverTheRequestCarries) {
  auto refusing = app_with(false);
  for (const Guarded& page : guarded()) {
    const auto [status, type] = call(*refusing, page.call);
    EXPECT_EQ(status, page.status) << page.call.method << " " << page.call.target;
    EXPECT_EQ(type, page.type) << page.call.method << " " << page.call.target;
  }
  // The session's own page answers that no one is signed in.
  EXPECT_EQ(call(*refusing, {"GET", "/auth/session"}), std::make_pair(200, std::string()));
}

TEST_F(Consent, WithItTheSamePagesPassTheirGuard) {
  // The same requests through the application's own authorization pass, so
  // the refusals above are the authorization's alone.
  auto own = issuer::create_app(store, pelmora_shell::billing::Config{});
  auto consenting = app_with(true);
  for (const Guarded& page : guarded()) {
    // The service's own authorization goes first, because it depends on the credentials. When the
    // last pages end the key and the session, the consenting application can still follow, as it
    // never reads them.
    for (issuer::App* app : {own.get(), consenting.get()}) {
      const auto [status, type] = call(*app, page.call);
      // Only the type is compared. Past the guard a page may still fail for other reasons, such as
      // the empty object as its body or the organisation "o-1", which the fixture never creates.
      EXPECT_NE(type, page.type) << page.call.method << " " << page.call.target << " answered " << status;
    }
  }
}

}  // namespace
