// The account service as its program runs: build/service/pelmora-accounts on
// an SQLite database that the operator command line made, driven over HTTP.

#include "brindlecoast/service/sql/engine.hpp"
#include "pelmora_shell/issuer/accounts_fixture.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
using namespace accounts_testing;

// Runs with only a database URL and a session secret, so the config answer shows the defaults: an
// empty client id and checkout not ready. Bodies are compared as whole text, so a change of member
// order or spacing fails too.
TEST_F(AccountService, HealthAndConfigAnswerWithoutCacheHeaders) {
  ASSERT_TRUE(start()) << err();
  auto health = http(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","service":"pelmora-accounts"})");
  EXPECT_FALSE(health.header("cache-control"));
  // http() tells read_reply this is a HEAD, which sets the expected length to 0. Otherwise a
  // content-length header would make it wait for a body that never comes.
  EXPECT_EQ(http(port, "HEAD", "/health").status, 200);
  auto config = http(port, "GET", "/auth/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body, R"({"google_client_id":"","checkout_ready":false})");
  EXPECT_FALSE(config.header("cache-control"));
  EXPECT_EQ(http(port, "GET", "/nowhere").status, 404);
  EXPECT_EQ(http(port, "GET", "/auth/logout").status, 405);
  // stop() returns 128 plus the signal number for a process killed by a signal, 143 for SIGTERM. A
  // 0 therefore means the service handled the signal and exited by itself.
  EXPECT_EQ(stop(), 0) << err();
}

TEST_F(AccountService, ConfigReportsTheClientIdAndCheckoutReadyOnlyWithBothKeys) {
  ASSERT_TRUE(start({"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret,
                     "PELMORA_GOOGLE_CLIENT_ID=cid.apps", "PELMORA_RAZORPAY_KEY_ID=rzp_1"}))
      << err();
  EXPECT_EQ(http(port, "GET", "/auth/config").body, R"({"google_client_id":"cid.apps","checkout_ready":false})");
  // The fixture remembers one pid. A second start() without this stop() would overwrite it, and
  // the first process would never be ended or reaped.
  stop();
  ASSERT_TRUE(start({"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret,
                     "PELMORA_RAZORPAY_KEY_ID=rzp_1", "PELMORA_RAZORPAY_KEY_SECRET=s"}))
      << err();
  EXPECT_EQ(http(port, "GET", "/auth/config").body, R"({"google_client_id":"","checkout_ready":true})");
}

// The cookies are minted with openssl and not by the service, so this also pins the token format:
// base64url claims, a dot, then the base64url HMAC-SHA256 of the encoded claims.
TEST_F(AccountService, SessionReadsTheSignedCookieOnly) {
  ASSERT_TRUE(start()) << err();
  auto out = http(port, "GET", "/auth/session");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"signed_in":false})");
  // header() gives an empty optional when the header is missing, so this comparison fails for an
  // absent header as well as for a wrong value.
  EXPECT_EQ(out.header("cache-control"), "no-store");
  const std::string ck = cookie();
  auto in = http(port, "GET", "/auth/session", {"cookie: pelmora_session=" + ck});
  EXPECT_EQ(in.body, R"({"signed_in":true,"email":"a@b.c"})");
  EXPECT_EQ(in.header("cache-control"), "no-store");
  // Browsers' forms: among other cookies, quoted, a stale duplicate first.
  EXPECT_EQ(http(port, "GET", "/auth/session", {"cookie: a=1; pelmora_session=old; pelmora_session=\"" + ck + "\""}).body,
            R"({"signed_in":true,"email":"a@b.c"})");
  // One position in the claims, one near the start of the signature and the very last character.
  for (std::size_t at : {std::size_t{3}, ck.find('.') + 5, ck.size() - 1}) {
    std::string changed = ck;
    // Choosing between A and B guarantees a real change: an A becomes B, anything else becomes A.
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    EXPECT_EQ(http(port, "GET", "/auth/session", {"cookie: pelmora_session=" + changed}).body,
              R"({"signed_in":false})");
  }
  // The signature is valid and only the expiry lies five seconds in the past, so a refusal can
  // come from nothing but the expiry.
  const std::string expired =
      mint(secret, R"({"t":")" + std::string(kTenant) + R"(","e":"a@b.c","exp":)" + exp_in(-5) + "}");
  EXPECT_EQ(http(port, "GET", "/auth/session", {"cookie: pelmora_session=" + expired}).body, R"({"signed_in":false})");
}

// Each start writes to its own numbered log, so err() holds the output of the latest run alone.
// That is what lets the cases below compare the whole text.
TEST_F(AccountService, StartRefusesWhatItCannotRunWith) {
  EXPECT_NE(run_to_end({"PELMORA_SESSION_SECRET=" + secret}), 0);
  EXPECT_NE(err().find("PELMORA_DATABASE_URL"), std::string::npos) << err();

  EXPECT_NE(run_to_end({"PELMORA_DATABASE_URL=" + url}), 0);
  EXPECT_EQ(err(),
            "PELMORA_SESSION_SECRET is not set (and no PELMORA_DATA_DIR to keep one in): set it to a random value, "
            "e.g. `openssl rand -hex 32`\n");

  // The value has 5 characters against the required 32. It is set but unusable, which must give a
  // different message from the unset case above.
  EXPECT_NE(run_to_end({"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=short"}), 0);
  EXPECT_EQ(err(), "PELMORA_SESSION_SECRET is too short: use at least 32 characters, e.g. `openssl rand -hex 32`\n");
}

TEST_F(AccountService, DataFolderAloneKeepsAPrivateSecret) {
  std::filesystem::create_directory(dir / "d");
  ASSERT_TRUE(start({"PELMORA_DATABASE_URL=" + url, "PELMORA_DATA_DIR=" + (dir / "d").string()})) << err();
  struct stat st{};
  ASSERT_EQ(::stat((dir / "d" / "session_secret").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64);
  // The text of the file is itself the HMAC key, used as it stands without decoding. A cookie
  // minted with it is accepted only if the service uses the same bytes.
  const std::string kept = test_support::read_file(dir / "d" / "session_secret");
  EXPECT_EQ(http(port, "GET", "/auth/session",
                 {"cookie: pelmora_session=" +
                  mint(kept, R"({"t":")" + std::string(kTenant) + R"(","e":"a@b.c","exp":)" + exp_in(60) + "}")})
                .body,
            R"({"signed_in":true,"email":"a@b.c"})");
}

TEST_F(AccountService, SignOutEverywhereNeedsThisSiteAndEndsEveryCookie) {
  ASSERT_TRUE(start()) << err();
  const std::string ck = cookie();
  // Built after start(), because the service picks its port only then. It matches the host header
  // that http() sends.
  const std::string self = "origin: http://127.0.0.1:" + std::to_string(port);

  // The cookie is valid and only the origin is foreign. The refusal must also leave the browser's
  // cookie and the session untouched, hence the set-cookie check and the second session request.
  auto evil = http(port, "POST", "/auth/logout-everywhere", {"cookie: pelmora_session=" + ck, "origin: https://evil.example"});
  EXPECT_EQ(evil.status, 401);
  EXPECT_EQ(evil.body, R"({"error":{"type":"unauthorized"}})");
  EXPECT_EQ(evil.header("cache-control"), "no-store");
  EXPECT_FALSE(evil.header("set-cookie"));
  EXPECT_EQ(http(port, "GET", "/auth/session", {"cookie: pelmora_session=" + ck}).body,
            R"({"signed_in":true,"email":"a@b.c"})");
  EXPECT_EQ(http(port, "POST", "/auth/logout-everywhere", {self}).status, 401);  // no session

  auto done = http(port, "POST", "/auth/logout-everywhere", {"cookie: pelmora_session=" + ck, self});
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, R"({"ok":true})");
  EXPECT_EQ(done.header("cache-control"), "no-store");
  const auto clearing = done.header("set-cookie");
  ASSERT_TRUE(clearing);
  EXPECT_TRUE(clearing->starts_with("pelmora_session=;")) << *clearing;
  EXPECT_NE(clearing->find("Max-Age=0"), std::string::npos);
  EXPECT_NE(clearing->find("Path=/"), std::string::npos);

  // The cookie's signature and expiry are still good. It is refused because it carries no
  // generation while the stored one has moved on to 1.
  EXPECT_EQ(http(port, "GET", "/auth/session", {"cookie: pelmora_session=" + ck}).body, R"({"signed_in":false})");
  {
    sql::Engine engine(url);
    auto c = engine.connect();
    // Exactly 1 here, and one audit row below, also show that the two refused posts changed
    // nothing.
    EXPECT_EQ(c->execute("select generation from pelmora_session_generations").scalar().as_int(), 1);
    EXPECT_EQ(c->execute("select count(*) from audit where action = 'account.signed_out_everywhere' and tenant = :t",
                         {{"t", kTenant}})
                  .scalar()
                  .as_int(),
              1);
  }
  // A cookie that names the current generation in its g claim is accepted, so signing out
  // everywhere ends the old cookies without locking the account out.
  const std::string next =
      mint(secret, R"({"t":")" + std::string(kTenant) + R"(","e":"a@b.c","exp":)" + exp_in(3600) + R"(,"g":1})");
  EXPECT_EQ(http(port, "GET", "/auth/session", {"cookie: pelmora_session=" + next}).body,
            R"({"signed_in":true,"email":"a@b.c"})");

  // Plain sign-out needs neither a cookie nor an origin, and still answers with the header that
  // clears the cookie.
  auto logout = http(port, "POST", "/auth/logout");
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, R"({"ok":true})");
  EXPECT_EQ(logout.header("cache-control"), "no-store");
  EXPECT_TRUE(logout.header("set-cookie") && logout.header("set-cookie")->starts_with("pelmora_session=;"));

  EXPECT_EQ(stop(), 0);
  // Neither the secret nor a cookie is written anywhere the operator looks.
  for (const auto& file : {std::filesystem::path(log), dir / "a.db", dir / "a.db-wal"}) {
    // With SQLite's write-ahead log, committed rows can sit in a.db-wal before they reach a.db, so
    // both are searched. The two halves of the cookie are looked for separately, so that either
    // one alone is found.
    const std::string bytes = test_support::read_file(file);
    EXPECT_EQ(bytes.find(secret), std::string::npos) << file;
    EXPECT_EQ(bytes.find(ck.substr(ck.find('.') + 1)), std::string::npos) << file;
    EXPECT_EQ(bytes.find(ck.substr(0, ck.find('.'))), std::string::npos) << file;
  }
}

TEST_F(AccountService, DisabledTenantStaysSignedInButCannotSignOutEverywhere) {
  {
    // The inner scope closes this connection before the service opens the database.
    sql::Engine engine(url);
    auto c = engine.connect();
    c->execute("update tenants set enabled = :off where id = :t", {{"off", false}, {"t", kTenant}});
  }
  ASSERT_TRUE(start()) << err();
  const std::string ck = cookie();
  // The session answer does not depend on the tenant's enabled flag.
  EXPECT_EQ(http(port, "GET", "/auth/session", {"cookie: pelmora_session=" + ck}).body,
            R"({"signed_in":true,"email":"a@b.c"})");
  EXPECT_EQ(http(port, "POST", "/auth/logout-everywhere", {"cookie: pelmora_session=" + ck}).status, 401);
}

TEST_F(AccountService, AnAnswerBeforeTheBodyWasReadClosesTheConnection) {
  ASSERT_TRUE(start()) << err();
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // Sent by hand because http() always states the true length. This promises 100000000 bytes and
  // sends 5, so a service that waited for the body would run into the receive timeout and leave
  // the status at 0.
  const std::string request = "POST /auth/logout HTTP/1.1\r\nhost: x\r\ncontent-length: 100000000\r\n\r\n{\"a\":";
  ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
  Reply reply = read_reply(fd, false);
  ::close(fd);
  EXPECT_EQ(reply.status, 200);
  // The request did not ask for a close, so the server decides on it. On a connection kept open,
  // late body bytes would be taken for the next request.
  EXPECT_TRUE(reply.closed);
}

class AccountServiceOnPostgres : public AccountService {
 protected:
  // Set in the constructor because GoogleTest runs SetUp after it, and SetUp reads the flag to
  // choose the database.
  AccountServiceOnPostgres() { postgres = true; }
};

TEST_F(AccountServiceOnPostgres, TwoStartingAtOnceBothServeAndNothingSecretIsStored) {
  // Two processes on a database without the service's tables race to make
  // them; both come up.
  const std::vector<std::string> environment = {"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret};
  // Started without waiting, so that it overlaps with the start() below. The fixture does not know
  // this pid, so the test signals and reaps the process itself.
  const pid_t second = test_support::start_process(
      {test_support::built_executable("service/pelmora-accounts"), "--port", "0"}, (dir / "second.log").string(),
      environment);
  ASSERT_TRUE(start(environment)) << err();
  const std::uint16_t second_port = test_support::listening_port((dir / "second.log").string(), second).value_or(0);
  ASSERT_NE(second_port, 0) << test_support::read_file(dir / "second.log");
  const std::string ck = cookie();
  const std::string self = "origin: http://127.0.0.1:" + std::to_string(port);
  // The cookie is not bound to one process: the same secret and database are enough for the second
  // to accept it.
  EXPECT_EQ(http(second_port, "GET", "/auth/session", {"cookie: pelmora_session=" + ck}).body,
            R"({"signed_in":true,"email":"a@b.c"})");
  EXPECT_EQ(http(port, "POST", "/auth/logout-everywhere", {"cookie: pelmora_session=" + ck, self}).status, 200);
  // The other process sees the new generation at once: nothing is cached.
  EXPECT_EQ(http(second_port, "GET", "/auth/session", {"cookie: pelmora_session=" + ck}).body, R"({"signed_in":false})");
  ::kill(second, SIGTERM);
  int status = 0;
  ::waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(stop(), 0);

  auto dump = test_support::run_process(
      {"/usr/lib/postgresql/15/bin/pg_dump", "--schema=" + database->schema(), *test_support::postgres_url()});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // These two finds prove that the dump covers the service's table and the audit rows. Without
  // them an empty dump would pass the searches below.
  EXPECT_NE(dump.out.find("pelmora_session_generations"), std::string::npos);
  EXPECT_NE(dump.out.find("account.signed_out_everywhere"), std::string::npos);
  for (const std::string& text : {dump.out, err(), test_support::read_file(dir / "second.log")}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(ck.substr(0, ck.find('.'))), std::string::npos);
    EXPECT_EQ(text.find(ck.substr(ck.find('.') + 1)), std::string::npos);
  }
}

}  // namespace
