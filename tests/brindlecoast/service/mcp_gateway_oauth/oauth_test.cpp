// Managed OAuth refresh against a scripted token endpoint on loopback, with
// the credentials in the vault on every backend.
#include "brindlecoast/service/mcp_gateway_oauth.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/net/net_support.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"

namespace brindlecoast::service::mcp_gateway::oauth {
namespace {

using core::Json;
using durable::testing::kNow;

// The token endpoint: answers with the scripted status and body, after
// `delay`, and keeps every form and authorization header it was sent.
struct FakeToken {
  FakeToken()
      : server([this](net::Request& request) -> net::Task<net::Response> {
          std::string body;
          while (std::optional<std::string> chunk = co_await request.body->next()) body += *chunk;
          std::chrono::milliseconds wait;
          net::Response response;
          {
            std::lock_guard guard(lock);
            forms.push_back(body);
            authorizations.push_back(request.headers.get("authorization"));
            response = net::Response::text(status, answer, "application/json");
            wait = delay;
          }
          if (wait.count() > 0) co_await net::sleep_for(wait);
          co_return response;
        }) {}
  std::mutex lock;
  int status = 200;
  std::string answer = R"({"access_token":"a1","token_type":"bearer","expires_in":3600})";
  std::chrono::milliseconds delay{0};
  std::vector<std::string> forms;
  std::vector<std::string> authorizations;
  net_test::RunningServer server;
};

class OAuthRefreshTest : public durable::testing::DurableTest {
 protected:
  void SetUp() override {
    DurableTest::SetUp();
    if (!store_) return;
    tenant("a");
    token_url = "http://127.0.0.1:" + std::to_string(fake.server.port()) + "/token";
    entry = Json::object({{"name", "up"},
                          {"url", "http://127.0.0.1:9/mcp"},
                          {"tenants", Json::array({"a"})},
                          {"oauth", Json::object({{"token_url", token_url}})}});
  }
  oauth_vault::OAuthVault& vault() { return oauth_vault::of(store()); }

  void enrol(const Json& client = Json::object({{"client_id", "c"}}), const Json& expires_in = 1) {
    const std::string scope = credential_scope(entry);
    const std::optional<oauth_vault::StoredCredential> old = vault().read("a", scope);
    vault().write("a", scope,
                  Json::object({{"tokens", Json::object({{"access_token", "a0"}, {"token_type", "Bearer"},
                                                         {"expires_in", expires_in}, {"refresh_token", "r0"}})},
                                {"client", client},
                                {"issued_at", kNow},
                                {"refresh_state", "ready"}}),
                  old ? old->revision : 0);
  }
  Json stored() { return vault().read("a", credential_scope(entry))->value; }

  // access_token on a loop of its own; the refusal code, or "" and the token.
  std::pair<std::string, std::string> call(std::chrono::milliseconds cancel_after = std::chrono::milliseconds(0)) {
    std::pair<std::string, std::string> out;
    net::EventLoop loop(2);
    loop.run([&]() -> net::Task<void> {
      RefreshOptions options;
      options.clock = &clock_;
      try {
        if (cancel_after.count() > 0) {
          const bool done = co_await net::within(cancel_after, [&]() -> net::Task<void> {
            out.second = co_await access_token(vault(), "a", entry, options);
          }());
          if (!done) out.first = "cancelled";
        } else {
          out.second = co_await access_token(vault(), "a", entry, options);
        }
      } catch (const storage::Denied& denied) {
        out.first = denied.code();
      }
    }());
    return out;
  }
  std::size_t posts() {
    std::lock_guard guard(fake.lock);
    return fake.forms.size();
  }

  FakeToken fake;
  std::string token_url;
  Json entry;
};

TEST_P(OAuthRefreshTest, RefreshesOnceWithThePinnedFormAndKeepsTheRefreshToken) {
  enrol();
  clock_.set_wall(kNow + 2);
  EXPECT_EQ(call(), std::make_pair(std::string(), std::string("a1")));
  ASSERT_EQ(posts(), 1u);
  EXPECT_EQ(fake.forms[0],
            "grant_type=refresh_token&refresh_token=r0&resource=http%3A%2F%2F127.0.0.1%3A9%2Fmcp&client_id=c");
  EXPECT_EQ(fake.authorizations[0], "");
  const Json record = stored();
  EXPECT_EQ(record.at("refresh_state"), Json("ready"));
  EXPECT_EQ(record.at("tokens").at("refresh_token"), Json("r0"));
  EXPECT_EQ(record.at("issued_at"), Json(kNow + 2));
  // Valid now: no second request.
  EXPECT_EQ(call().second, "a1");
  EXPECT_EQ(posts(), 1u);
}

TEST_P(OAuthRefreshTest, ClientsAuthenticateAsTheirMethodSays) {
  enrol(Json::object({{"client_id", "c:x"}, {"client_secret", "s s"}, {"token_endpoint_auth_method", "client_secret_basic"}}));
  clock_.set_wall(kNow + 2);
  EXPECT_EQ(call().second, "a1");
  EXPECT_EQ(fake.forms.back(), "grant_type=refresh_token&refresh_token=r0&resource=http%3A%2F%2F127.0.0.1%3A9%2Fmcp");
  EXPECT_EQ(fake.authorizations.back(), "Basic " + core::base64_encode("c%3Ax:s+s"));

  enrol(Json::object({{"client_id", "c"}, {"client_secret", "s&t"}, {"token_endpoint_auth_method", "client_secret_post"}}));
  EXPECT_EQ(call().second, "a1");
  EXPECT_EQ(fake.forms.back(), "grant_type=refresh_token&refresh_token=r0&resource=http%3A%2F%2F127.0.0.1%3A9%2Fmcp"
                               "&client_id=c&client_secret=s%26t");
  EXPECT_EQ(fake.authorizations.back(), "");
}

// What each answer of the endpoint does to the call and to the credential:
// only a refresh that may have spent the grant forces a new enrolment.
TEST_P(OAuthRefreshTest, FailedRefreshesSpendTheGrantOnlyWhenTheEndpointMayHaveUsedIt) {
  struct Case {
    int status;
    std::string answer;
    const char* code;
    const char* next;  // the refusal of the next call to an endpoint that now answers, "" when it refreshes
  };
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant"})", "upstream_oauth_refresh_rejected", "upstream_oauth_reauthentication_required"},
      {503, "", "upstream_oauth_refresh_rejected", ""},
      {429, "", "upstream_oauth_refresh_rejected", ""},
      {200, R"({"access_token":"a1","token_type":"bearer","expires_in":3600.0})", "upstream_oauth_expiry_invalid",
       "upstream_oauth_reauthentication_required"},
      {200, R"({"access_token":"a1","token_type":"bearer","expires_in":0})", "upstream_oauth_expiry_invalid",
       "upstream_oauth_reauthentication_required"},
      {200, R"({"access_token":"a1","token_type":"mac"})", "upstream_oauth_token_type_invalid",
       "upstream_oauth_reauthentication_required"},
      {200, R"({"access_token":"","token_type":"bearer"})", "upstream_oauth_response_invalid",
       "upstream_oauth_reauthentication_required"},
      {200, R"({"access_token":"a1","token_type":"bearer","scope":7})", "upstream_oauth_response_invalid",
       "upstream_oauth_reauthentication_required"},
      {200, R"({"access_token":"a1","token_type":"bearer","x":")" + std::string(70'000, 'x') + "\"}",
       "upstream_oauth_refresh_rejected", "upstream_oauth_reauthentication_required"},
  };
  clock_.set_wall(kNow + 2);
  for (const Case& c : cases) {
    enrol();
    {
      std::lock_guard guard(fake.lock);
      fake.status = c.status;
      fake.answer = c.answer;
    }
    const std::size_t before = posts();
    EXPECT_EQ(call().first, c.code) << c.status << " " << c.answer.substr(0, 80);
    EXPECT_EQ(posts(), before + 1);
    EXPECT_EQ(stored().find("refresh_lease"), nullptr);
    EXPECT_EQ(stored().at("tokens").at("access_token"), Json("a0"));
    {
      std::lock_guard guard(fake.lock);
      fake.status = 200;
      fake.answer = R"({"access_token":"a1","token_type":"bearer"})";
    }
    EXPECT_EQ(call().first, c.next) << c.status;
    EXPECT_EQ(posts(), before + (*c.next == 0 ? 2 : 1)) << c.status;
  }
}

TEST_P(OAuthRefreshTest, AnUnreachableEndpointOrABusyLeaseCostsNoCredential) {
  clock_.set_wall(kNow + 2);
  entry["oauth"]["token_url"] = "http://127.0.0.1:1/token";
  enrol();
  EXPECT_EQ(call().first, "upstream_oauth_refresh_rejected");
  EXPECT_EQ(stored().at("refresh_state"), Json("ready"));
  EXPECT_EQ(stored().at("tokens").at("refresh_token"), Json("r0"));

  // Another worker's live lease: wait at most the server's timeout.
  oauth_vault::claim_refresh(vault(), "a", credential_scope(entry), clock_.wall());
  entry["timeout"] = 0.2;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call().first, "upstream_oauth_refresh_busy");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_P(OAuthRefreshTest, ACancelledCallerStillStoresTheRefreshedToken) {
  enrol();
  clock_.set_wall(kNow + 2);
  fake.delay = std::chrono::milliseconds(300);
  EXPECT_EQ(call(std::chrono::milliseconds(50)).first, "cancelled");
  EXPECT_EQ(posts(), 1u);
  const Json record = stored();
  EXPECT_EQ(record.at("refresh_state"), Json("ready"));
  EXPECT_EQ(record.at("tokens").at("access_token"), Json("a1"));
}

// Cancelled while its claim is still being written: the lease it takes is
// not left standing, the refresh still runs and is stored.
TEST_P(OAuthRefreshTest, ACallerCancelledDuringItsClaimLeavesNoLeaseBehind) {
  enrol();
  clock_.set_wall(kNow + 2);
  EXPECT_EQ(call(std::chrono::milliseconds(1)).first, "cancelled");
  const Json record = stored();
  EXPECT_EQ(record.find("refresh_lease"), nullptr);
  EXPECT_EQ(record.at("refresh_state"), Json("ready"));
  EXPECT_EQ(record.at("tokens").at("access_token"), Json("a1"));
  EXPECT_EQ(posts(), 1u);
}

TEST(CredentialScope, NamesTheServerByNameUrlAndTokenEndpoint) {
  const Json base = Json::object({{"name", "up"}, {"url", "https://h/mcp"}, {"oauth", Json::object({{"token_url", "https://h/t"}})}});
  const std::string scope = credential_scope(base);
  EXPECT_EQ(scope, core::sha256_hex(R"(["mcp-oauth.v1","up","https://h/mcp","https://h/t"])"));
  Json renamed = base;
  renamed["name"] = "up2";
  Json moved = base;
  moved["oauth"]["token_url"] = "https://h/t2";
  EXPECT_NE(credential_scope(renamed), scope);
  EXPECT_NE(credential_scope(moved), scope);
  EXPECT_EQ(form_encode("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
}

INSTANTIATE_TEST_SUITE_P(Backends, OAuthRefreshTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::mcp_gateway::oauth
