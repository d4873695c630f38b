// The hosted service's SCIM endpoint end to end: `pelmora serve` over a
// store on each database, with the test identity provider (fake-idp) as
// its sign-in issuer behind TLS, driven by curl as an identity provider
// would drive it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/identity.hpp"
#include "brindlecoast/service/storage/rls_install.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "support/database/test_database.hpp"
#include "support/process.hpp"
#include "support/proxy_command.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using brindlecoast::core::dumps;
using brindlecoast::core::Json;
using brindlecoast::core::loads;
using test_support::Backend;
using namespace std::chrono_literals;

// The fixture's store and the service's config both use this key, so the service can work on what
// the fixture stored.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// Without PELMORA_SOURCE_DIR the path is relative, so the script test then finds its script only
// when run from the source root.
std::string source_root() {
  const char* root = std::getenv("PELMORA_SOURCE_DIR");
  return root != nullptr ? root : ".";
}

const std::string kUserSchema = "urn:ietf:params:scim:schemas:core:2.0:User";

// A background process, killed and reaped when the object goes.
class Child {
 public:
  // The log path is kept because log() and port() learn about the process from that file alone.
  Child(const std::vector<std::string>& argv, const std::string& log) : log_(log) {
    pid_ = test_support::start_process(argv, log);
  }
  ~Child() {
    // pid_ starts at -1, and kill with -1 signals every process the caller may signal, so the
    // guard has to stay. The wait after SIGKILL leaves no zombie behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string log() const { return test_support::read_file(log_); }
  // The port it named once it listens (started with --port 0); 0 when it
  // did not come up.
  std::uint16_t port() const { return test_support::listening_port(log_, pid_).value_or(0); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// A status of 0 means curl failed or its output was not an HTTP reply, so a check against a real
// status fails instead of throwing.
struct Answer {
  int status = 0;
  std::string headers;  // lower-cased names
  std::string body;
  // The name must be given in lower case. The leading newline ties the match to the start of a
  // line, so "tag" does not find "etag". For "\netag: W/\"1\"\r\n" the key is 7 characters long
  // and the value runs from there up to the '\r'. A missing header and an empty one both give "".
  std::string header(const std::string& name) const {
    const std::string key = "\n" + name + ": ";
    const std::size_t at = headers.find(key);
    if (at == std::string::npos) return "";
    const std::size_t end = headers.find('\r', at + key.size());
    return headers.substr(at + key.size(), end - at - key.size());
  }
  std::string detail() const {
    try {
      return loads(body).at("detail").as_string();
    } catch (...) {
      // A body that is not JSON, or has no "detail" string, comes back whole, so a failed
      // comparison prints what the service really sent.
      return body;
    }
  }
};

// Each test gets its own database, identity provider, model provider and service process. SetUp
// starts them in order of need: the identity provider's port becomes part of the issuer, and the
// issuer, the provider's URL and the stored role all go into the config the service reads at its
// start.
class ScimService : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(database_, GetParam());
    const fs::path idp_dir = dir_.path() / "idp";
    idp_ = std::make_unique<Child>(std::vector<std::string>{test_support::built_executable("tests/fake-idp"), "serve",
                                                            "--dir", idp_dir.string()},
                                   (dir_.path() / "idp.log").string());
    std::string idp_port;
    // The port counts only once its line has ended, so a half-written number is never taken. "port
    // 412" keeps waiting, while "port 41234\n" gives "41234", the 5 skipping "port ".
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          const std::string log = idp_->log();
          const std::size_t at = log.find("port ");
          const std::size_t end = at == std::string::npos ? at : log.find('\n', at);
          if (end == std::string::npos) return false;
          idp_port = log.substr(at + 5, end - at - 5);
          return true;
        },
        60s))
        << idp_->log();
    // token() puts this same string into "iss", and the config names it as oidc_issuer, so the two
    // must stay identical.
    issuer_ = "https://127.0.0.1:" + idp_port;
    mint_dir_ = idp_dir.string();

    // The store, its tenants and keys, made before the service starts.
    {
      // The inner block ends this store's life before the service process opens the same database.
      brindlecoast::service::storage::Store store(database_->url(), kKey, true, "",
                                                   brindlecoast::service::storage_modules());
      // With this set, the round below expects a token whose subject has no user to be refused as
      // identity_not_provisioned.
      store.create_tenant("t1", Json::object({{"idp_provisioning_required", true}}));
      store.create_tenant("t2", Json::object({{"idp_provisioning_required", true}}));
      // The three keys differ in one thing each: the second lacks "manage", and the third has it
      // but belongs to t2.
      manage_key_ = store.create_key("t1", "scim", Json::array({"manage"})).key;
      plain_key_ = store.create_key("t1", "client").key;
      other_key_ = store.create_key("t2", "scim", Json::array({"manage"})).key;
      // role_ stays empty for the other two databases, and that emptiness decides below whether
      // the config gets postgres_tenant_role.
      if (GetParam() == Backend::PostgresTenantRole) {
        role_ = database_->role();
        brindlecoast::service::rls::install(store, Json(role_));
      }
    }
    // This one provider stands behind both model URLs, so an empty bodies() proves that nothing
    // was sent on to a model.
    provider_ = std::make_unique<test_support::ProviderCommand>(dir_, Json::array());
    Json config = Json::object({{"hosted", true},
                                {"durable_state_enabled", true},
                                {"database_url", database_->url()},
                                {"encryption_key", kKey},
                                {"admin_token", std::string(32, 'a')},
                                {"public_url", "https://proxy.example"},
                                {"anthropic_url", provider_->url()},
                                {"openai_url", provider_->url()},
                                {"oidc_issuer", issuer_},
                                {"oidc_jwks_url", issuer_ + "/jwks"},
                                {"oidc_audience", "pelmora"},
                                {"tls_ca_file", (idp_dir / "tls" / "ca.pem").string()},
                                {"optimize", false},
                                {"optimizer_workers", 0},
                                {"optimizer_warmup_ms", 0},
                                {"timeout", 60}});
    if (!role_.empty()) config.as_object().set("postgres_tenant_role", Json(role_));
    // Validating here reports a bad config as its own failure, rather than as a service that never
    // comes up.
    ASSERT_NO_THROW(brindlecoast::service::config::Config::from_object(config.as_object()).validate());
    const std::string config_file = (dir_.path() / "service.json").string();
    test_support::write_file(config_file, dumps(config));
    // On a port it picks and names once it listens.
    service_ = std::make_unique<Child>(
        std::vector<std::string>{test_support::built_executable("service/pelmora"), "serve", "--config", config_file,
                                 "--port", "0"},
        (dir_.path() / "service.log").string());
    port_ = service_->port();
    ASSERT_NE(port_, 0) << service_->log();
    bool up = false;
    // Listening is not yet answering, so /health is polled as well. "Exiting" in the log ends the
    // wait early, so a service that gave up does not cost the full 60 seconds. Since the wait ends
    // well in both cases, up records which one it was.
    test_support::wait_until(
        [&] { return (up = call("GET", "/health").status == 200) || service_->log().find("Exiting") != std::string::npos; },
        60s);
    ASSERT_TRUE(up) << service_->log();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Answer call(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
              const std::string& body = "") const {
    // -i puts the headers on stdout ahead of the body, where the parsing below needs them. The
    // empty "expect:" stops curl from sending Expect, which could bring a "100 Continue" block
    // that would be parsed as the reply.
    std::vector<std::string> argv = {"/usr/bin/env", "curl", "-sS", "-i", "-X", method, "-H", "expect:"};
    // With -X HEAD curl would wait for a body that never comes, so -I is used. This replaces the
    // whole list and must come before any header is added.
    if (method == "HEAD") argv = {"/usr/bin/env", "curl", "-sS", "-I"};
    for (const std::string& header : headers) {
      argv.push_back("-H");
      argv.push_back(header);
    }
    // curl reads a value that starts with '@' as a file name, so a body must not begin with one.
    // An empty body sends no data at all.
    if (!body.empty()) {
      argv.push_back("--data-binary");
      argv.push_back(body);
    }
    argv.push_back(base() + path);
    const test_support::ProcessResult result = test_support::run_process(argv);
    Answer answer;
    const std::size_t split = result.out.find("\r\n\r\n");
    // Twelve characters are the least that holds a status: in "HTTP/1.1 200" the code sits at
    // positions 9 to 11, which the next line reads.
    if (result.status != 0 || split == std::string::npos || result.out.size() < 12) return answer;
    answer.status = std::stoi(result.out.substr(9, 3));
    // The 2 keeps the line end of the last header, so header() finds a '\r' after that value too.
    answer.headers = result.out.substr(0, split + 2);
    // Header names in lower case, values as sent.
    std::string lowered;
    // The flag drops at a line's first colon and rises again only at the next newline, so colons
    // inside a value change nothing. "ETag: W/\"1\"" becomes "etag: W/\"1\"".
    bool in_name = true;
    for (char c : answer.headers) {
      if (c == '\n') in_name = true;
      if (c == ':') in_name = false;
      lowered += in_name ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
    }
    // The added newline gives the first line the same start that header() looks for on the others.
    answer.headers = "\n" + lowered;
    answer.body = result.out.substr(split + 4);
    return answer;
  }
  // Headers are taken by value so that the manage key of t1 can be appended to the caller's own,
  // such as if-match.
  Answer scim(const std::string& method, const std::string& path, const std::string& body = "",
              std::vector<std::string> headers = {}) const {
    headers.push_back("authorization: Bearer " + manage_key_);
    return call(method, "/scim/v2" + path, headers, body);
  }
  // The token is minted from the directory the running fake-idp serves, and "aud" must equal the
  // config's oidc_audience. If minting prints nothing the result is empty, which a caller should
  // check before using it.
  std::string token(const std::string& subject, const std::string& tenant, const std::string& scope) const {
    const Json claims = Json::object(
        {{"iss", issuer_}, {"aud", "pelmora"}, {"sub", subject}, {"tenant_id", tenant}, {"scope", scope}});
    const test_support::ProcessResult minted = test_support::run_process(
        {test_support::built_executable("tests/fake-idp"), "mint", "--dir", mint_dir_, "--claims", dumps(claims)});
    // The trailing newline has to go because the token is placed inside a header line.
    std::string out = minted.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A compression, which needs "tools", with an access token.
  Answer as_token(const std::string& token_text) const {
    return call("POST", "/pelmora/compress", {"x-pelmora-access-token: " + token_text}, R"({"text":"hello"})");
  }

  // Members are destroyed in reverse order: the service is killed first, then the providers it
  // talks to, then the directory with its config and logs, and the database last. Keep that in
  // mind when moving a field.
  std::optional<test_support::TestDatabase> database_;
  test_support::ScratchDir dir_{"pelmora-scim-"};
  std::unique_ptr<Child> idp_;
  std::unique_ptr<test_support::ProviderCommand> provider_;
  std::unique_ptr<Child> service_;
  std::string issuer_, mint_dir_, role_;
  std::string manage_key_, plain_key_, other_key_;
  std::uint16_t port_ = 0;
};

// The steps build on one user and cannot be reordered: creating it gives version 1, the patch
// makes it version 2 and inactive, the stale PUT changes nothing, and the DELETE removes it.
TEST_P(ScimService, AProvisioningRoundHoldsAccessTokensToTheUsersRoles) {
  // No credential: 401 before anything else, without a challenge.
  const Answer anonymous = call("GET", "/scim/v2/ServiceProviderConfig");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.header("content-type"), "application/scim+json");
  EXPECT_EQ(anonymous.header("www-authenticate"), "");
  EXPECT_EQ(anonymous.body,
            R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":"401","detail":"api_key_or_access_token_required"})");
  // A key without "manage" is refused like an unknown one.
  EXPECT_EQ(call("GET", "/scim/v2/Users", {"authorization: Bearer " + plain_key_}).status, 401);

  const Answer created = scim("POST", "/Users",
                              R"({"schemas":[")" + kUserSchema + R"("],"userName":"Alice","externalId":"sub-1"})");
  ASSERT_EQ(created.status, 201) << created.body << service_->log();
  const std::string id = loads(created.body).at("id").as_string();
  EXPECT_EQ(created.header("etag"), "W/\"1\"");
  EXPECT_EQ(created.header("location"), "/scim/v2/Users/" + id);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. No role or active flag was sent, so "developer" and true are the service's defaults.
  EXPECT_EQ(created.body.rfind(R"({"userName":"Alice","externalId":"sub-1","active":true,"roles":[{"value":"developer"}],"schemas":[)", 0),
            0u)
      << created.body;
  // The filter decodes to USERNAME EQ "ALICE", so attribute, operator and value must all match the
  // stored "Alice" whatever their case.
  const Json page = loads(scim("GET", "/Users?filter=USERNAME%20EQ%20%22ALICE%22").body);
  EXPECT_EQ(dumps(Json::array({page.at("totalResults"), page.at("startIndex"), page.at("itemsPerPage")})), "[1,1,1]");
  EXPECT_EQ(scim("GET", "/Users?count=201").detail(), "invalid_pagination");
  const Answer posted = scim("POST", "/Users/" + id, "{}");
  EXPECT_EQ(posted.status, 404);
  EXPECT_EQ(posted.detail(), "not_found");
  EXPECT_EQ(scim("OPTIONS", "/Users").status, 404);
  const Answer head = scim("HEAD", "/Users/" + id);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("etag"), "W/\"1\"");
  EXPECT_EQ(provider_->bodies().size(), 0u);

  // Another tenant's manage key sees nothing of t1.
  const Answer foreign = call("GET", "/scim/v2/Users/" + id, {"authorization: Bearer " + other_key_});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.detail(), "not_found");

  // The access token of the provisioned subject is held to its roles.
  const std::string subject_token = token("sub-1", "t1", "tools");
  // An empty token would make the refusals further down meaningless, so the test stops here.
  ASSERT_FALSE(subject_token.empty());
  const Answer allowed = as_token(subject_token);
  EXPECT_EQ(allowed.status, 200) << allowed.body << service_->log();
  const Answer who = call("POST", "/pelmora/v1/identity", {"x-pelmora-access-token: " + subject_token}, "{}");
  // The actor is derived from issuer and subject, not from the SCIM id the service gave the user.
  EXPECT_EQ(loads(who.body).at("actor"), Json(brindlecoast::service::identity::subject_actor(issuer_, "sub-1")));
  // The operation is written "Replace" and has no path, with the attributes inside "value"; both
  // forms have to be accepted.
  const Answer patched =
      scim("PATCH", "/Users/" + id,
           R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[{"op":"Replace","value":{"active":false}}]})");
  EXPECT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.header("etag"), "W/\"2\"");
  // The token is the one that passed before, so the refusal comes from the stored user and not
  // from anything in the token.
  const Answer inactive = as_token(subject_token);
  EXPECT_EQ(inactive.status, 403);
  EXPECT_EQ(inactive.body, R"({"error":{"type":"identity_role_denied"}})");
  // The user is at version 2 since the patch, so a PUT that insists on version 1 must fail with
  // 412.
  const Answer stale = scim("PUT", "/Users/" + id,
                            R"({"schemas":[")" + kUserSchema + R"("],"userName":"Alice","externalId":"sub-1"})",
                            {"if-match: W/\"1\""});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.detail(), "version_conflict");
  // No if-match is sent, so the delete goes through whatever the version is.
  EXPECT_EQ(scim("DELETE", "/Users/" + id).status, 204);
  const Answer gone = as_token(subject_token);
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(gone.body, R"({"error":{"type":"identity_not_provisioned"}})");
  // A subject's own token may manage SCIM only through an owner identity.
  EXPECT_EQ(call("GET", "/scim/v2/Users", {"authorization: Bearer " + token("sub-1", "t1", "manage")}).detail(),
            "identity_not_provisioned");
  // Not even the allowed compression was passed on to a model.
  EXPECT_EQ(provider_->bodies().size(), 0u);
}

// The script gets the base URL and the manage key as its two arguments. Its stdout must be exactly
// "round ok", so diagnostics belong on stderr, which is shown only on failure.
TEST_P(ScimService, AnIdentityProviderScriptRunsItsWholeRound) {
  const test_support::ProcessResult round = test_support::run_process(
      {"/usr/bin/env", "bash", source_root() + "/tests/brindlecoast/service/scim_api/scim_client.sh",
       base() + "/scim/v2", manage_key_});
  EXPECT_EQ(round.status, 0) << round.out << round.err << service_->log();
  EXPECT_EQ(round.out, "round ok\n");
}

// The third entry is the only one that installs the tenant role and runs the service with it.
INSTANTIATE_TEST_SUITE_P(Databases, ScimService,
                         ::testing::Values(Backend::SqliteFile, Backend::Postgres, Backend::PostgresTenantRole),
                         test_support::backend_test_name);

}  // namespace
