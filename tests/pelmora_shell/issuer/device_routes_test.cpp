// Linking a desktop and its keys through build/service/pelmora-accounts as it
// runs: the desktop's routes without credentials, the console's with the
// session cookie, on SQLite and on the test PostgreSQL server.

#include <atomic>
#include <regex>
#include <thread>

#include "brindlecoast/service/sql/engine.hpp"
#include "pelmora_shell/issuer/accounts_fixture.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
using namespace accounts_testing;

// Exercises the device and key routes of a running service process, with helpers that play the
// desktop (post), the signed-in console (console_post), the operator's command line (cli) and a
// direct look into the database (count). A typical test calls start(), stores cookie() in `ck`,
// starts a link, approves it by user code and collects the key by device code. The order matters,
// since the console headers are built from `ck` and `port` at the time of each call. race() and
// altered_seal() hold whole scenarios in the fixture so that the SQLite and the PostgreSQL suites
// run the same steps.
class DeviceRoutes : public AccountService {
 protected:
  // The origin names the service's own address and port exactly.
  // CookiePostsFromAnotherOriginChangeNothing shows that the same cookie with another origin, even
  // one with a trailing slash, gets 401.
  std::vector<std::string> console() const {
    return {"cookie: pelmora_session=" + ck, "origin: http://127.0.0.1:" + std::to_string(port),
            "content-type: application/json"};
  }
  // Sends no cookie and no origin unless the caller adds them. A `to` of 0 means the fixture's own
  // service; race() passes the second process's port instead.
  Reply post(const std::string& path, const std::string& body, std::vector<std::string> headers = {},
             std::uint16_t to = 0) {
    headers.push_back("content-type: application/json");
    return http(to == 0 ? port : to, "POST", path, headers, body);
  }
  Reply console_post(const std::string& path, const std::string& body) {
    return http(port, "POST", path, console(), body);
  }
  // The leading arguments are inserted in front of the caller's, so `args` starts with the
  // subcommand. A non-zero exit marks the test as failed but still returns the output, and parsing
  // that may then throw.
  std::string cli(std::vector<std::string> args) {
    args.insert(args.begin(), {test_support::built_executable("service/pelmora"), "--config", (dir / "c.json").string()});
    auto run = test_support::run_process(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }
  // Opens its own engine on the service's database for each call, so it sees what the service has
  // committed and not a state held in this process.
  std::int64_t count(const std::string& query) {
    sql::Engine engine(url);
    auto c = engine.connect();
    return c->execute(query).scalar().as_int();
  }
  // Starts a link and returns (device code, user code).
  std::pair<std::string, std::string> started(const std::string& body = R"({"device":"box\tone"})") {
    // The default body is a raw string, so the JSON carries the escape \t and the service decodes
    // a tab between "box" and "one".
    const Reply reply = post("/device/start", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const core::Json record = core::strict_loads(reply.body);
    return {record.at("device_code").as_string(), record.at("user_code").as_string()};
  }
  std::string user_body(const std::string& code) { return core::dumps(core::Json::object({{"user_code", code}})); }
  std::string poll_body(const std::string& code) { return core::dumps(core::Json::object({{"device_code", code}})); }

  // Empty until a test fills it from cookie(). A console call made before that sends a session
  // cookie without a value.
  std::string ck;

// Two processes on one database, 50 requests at once alternating between
// them: one approval wins and issues one key, one poll collects it.
  void race() {
  // A failed ASSERT here leaves race() only, not the test that called it, so callers put nothing
  // after the call.
  ASSERT_TRUE(start()) << err();
  ck = cookie();
  // Both processes get the same database and the same session secret, so the one cookie in `ck` is
  // accepted by either. Port 0 lets the system pick a free port, which is then read back from the
  // log.
  const pid_t other = test_support::start_process(
      {test_support::built_executable("service/pelmora-accounts"), "--port", "0"}, (dir / "second.log").string(),
      {"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret});
  const std::uint16_t second = test_support::listening_port((dir / "second.log").string(), other).value_or(0);
  ASSERT_NE(second, 0) << test_support::read_file(dir / "second.log");
  const auto link1 = started();
  const std::string device = link1.first;
  const std::string user = link1.second;
  // Counted before the approvals, so the later check measures only what the 50 requests add.
  const auto keys_before = count("SELECT count(*) FROM api_keys");
  std::atomic<int> ok{0}, refused{0}, other_answers{0};
  {
    // Each jthread joins when the vector is destroyed at the end of this block, so the counters
    // are final before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([&, i] {
        const std::uint16_t to = i % 2 == 0 ? port : second;
        // The approval bucket counts 20 per process; each process sees 25
        // tries, so the tries past the 20th answer 429.
        const Reply r = http(to, "POST", "/device/approve",
                             {"cookie: pelmora_session=" + ck, "origin: http://127.0.0.1:" + std::to_string(to)},
                             user_body(user), 60);
        if (r.status == 200 && r.body == R"({"ok":true})") {
          ++ok;
        } else if (r.status == 404 || r.status == 429) {
          ++refused;
        } else {
          ++other_answers;
        }
      });
    }
  }
  // The process that approves answers 1 success, 19 times 404 and 5 times 429; the other answers
  // 20 times 404 and 5 times 429. That makes 1 success and 49 refusals.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 49);
  EXPECT_EQ(other_answers.load(), 0);
  // Checked in the database as well, because a losing request could have stored a key and still
  // answered 404.
  EXPECT_EQ(count("SELECT count(*) FROM api_keys"), keys_before + 1);
  std::atomic<int> approved{0}, expired{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([&, i] {
        // Polls have no bucket, so none of the 50 may answer 429: one collects the key and the
        // other 49 see the link as gone.
        const Reply r = post("/device/poll", poll_body(device), {}, i % 2 == 0 ? port : second);
        if (r.body.find(R"("status":"approved")") != std::string::npos) ++approved;
        if (r.body == R"({"status":"expired"})") ++expired;
      });
    }
  }
  EXPECT_EQ(approved.load(), 1);
  EXPECT_EQ(expired.load(), 49);
  ::kill(other, SIGTERM);
  ::waitpid(other, nullptr, 0);
}

  // A flipped seal fails the poll; then no code or key may be found in the
  // database or the service's standard error.
  void altered_seal() {
  // Shared by the SQLite and the PostgreSQL test; `postgres` decides further down where the stored
  // data is read from.
  ASSERT_TRUE(start()) << err();
  ck = cookie();
  const auto link2 = started();
  const std::string device = link2.first;
  const std::string user = link2.second;
  // The approval has to succeed first, since it is the key sealed for this link that the poll will
  // try to open.
  ASSERT_EQ(console_post("/device/approve", user_body(user)).body, R"({"ok":true})");
  {
    sql::Engine engine(url);
    auto c = engine.connect();
    const std::string sealed = c->execute("SELECT ciphertext FROM pelmora_device_links").scalar().as_bytes();
    std::string flipped = sealed;
    // Flips a single bit of the last byte, for instance 0x01 becomes 0x41. The length stays the
    // same, so the change can only be noticed by checking the content.
    flipped.back() = static_cast<char>(flipped.back() ^ 0x40);
    // Bound as Bytes so the value is stored as binary; the altered ciphertext need not be valid
    // text.
    c->execute("UPDATE pelmora_device_links SET ciphertext = :s", {{"s", sql::Bytes{flipped}}});
  }
  const Reply failed = post("/device/poll", poll_body(device));
  EXPECT_EQ(failed.status, 500);
  // Keys begin with "mg_", so the error body is searched for that prefix rather than for one
  // particular key.
  EXPECT_EQ(failed.body.find("mg_"), std::string::npos);
  // The failed poll does not consume the link: its row is still there.
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_device_links"), 1);
  // The service is stopped before its files are read, so nothing is being written during the
  // search, and its standard error is complete.
  EXPECT_EQ(stop(), 0);
  // Codes and keys rest nowhere in the clear: not in the database files or
  // the service's standard error.
  std::vector<std::string> texts = {err()};
  if (postgres) {
    auto dump = test_support::run_process(
        {"/usr/lib/postgresql/15/bin/pg_dump", "--schema=" + database->schema(), *test_support::postgres_url()});
    ASSERT_EQ(dump.status, 0) << dump.err;
    // Proves that the dump covers the right schema. An empty dump would pass every search below
    // without showing anything.
    EXPECT_NE(dump.out.find("pelmora_device_links"), std::string::npos);
    texts.push_back(dump.out);
  } else {
    // SQLite may hold recent pages in a write-ahead log or a rollback journal beside the main
    // file, so whichever of them exist are searched too.
    for (const std::string& suffix : std::vector<std::string>{"", "-wal", "-journal"}) {
      if (std::filesystem::exists(dir / ("a.db" + suffix))) texts.push_back(test_support::read_file(dir / ("a.db" + suffix)));
    }
  }
  std::string code = user;
  // Drops the hyphen at index 6, so "A1B2C3-D4E5F6" is searched for as "A1B2C3D4E5F6".
  code.erase(6, 1);
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find("mg_"), std::string::npos);
    EXPECT_EQ(text.find(device), std::string::npos);
    EXPECT_EQ(text.find(code), std::string::npos);
  }
}

};

TEST_F(DeviceRoutes, ParallelApprovalsAndPollsAcrossTwoProcessesHandOutOneKeyOnce) { race(); }
TEST_F(DeviceRoutes, AnAlteredSealFailsThePollAndNoKeyLeavesTheService) { altered_seal(); }

// Follows one link through its whole life: pending, looked up, approved, collected, expired, and
// finally its key listed and revoked.
TEST_F(DeviceRoutes, ADesktopIsLinkedByItsTypedCodeAndCollectsItsKeyOnce) {
  ASSERT_TRUE(start()) << err();
  ck = cookie();
  const Reply start_reply = post("/device/start", R"({"device":"box\tone"})");
  ASSERT_EQ(start_reply.status, 200) << start_reply.body;
  // The answer carries both codes, so no cache may keep it; the lookup and the key list below are
  // held to the same rule.
  EXPECT_EQ(start_reply.header("cache-control"), "no-store");
  const core::Json record = core::strict_loads(start_reply.body);
  const std::string device = record.at("device_code").as_string();
  const std::string user = record.at("user_code").as_string();
  EXPECT_TRUE(std::regex_match(user, std::regex("^[0-9A-F]{6}-[0-9A-F]{6}$"))) << user;
  EXPECT_EQ(record.at("verification_url").as_string(), "https://pelmora.invalid/link");
  EXPECT_EQ(record.at("interval").as_int(), 3);
  EXPECT_EQ(record.at("expires_in").as_int(), 600);

  EXPECT_EQ(post("/device/poll", poll_body(device)).body, R"({"status":"pending"})");
  std::string typed = user;
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Together with the lower case this turns "A1B2C3-D4E5F6" into "a1b2c3 . d4e5f6", which must
  // still find the link: case and separators do not count.
  typed.replace(6, 1, " . ");
  const Reply seen = console_post("/device/lookup", user_body(typed));
  ASSERT_EQ(seen.status, 200) << seen.body;
  const core::Json shown = core::strict_loads(seen.body);
  // The tab sent inside the name is gone, so control characters do not reach the console's
  // display.
  EXPECT_EQ(shown.at("device").as_string(), "boxone");
  EXPECT_EQ(shown.at("ip").as_string(), "127.0.0.1");
  EXPECT_GE(shown.at("age").as_int(), 0);
  EXPECT_EQ(seen.header("cache-control"), "no-store");

  const Reply approved = console_post("/device/approve", user_body(typed));
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(approved.body, R"({"ok":true})");
  // The same code in its original spelling is refused after the approval, and so is a lookup: a
  // user code works for one approval only.
  const Reply again = console_post("/device/approve", user_body(user));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":{"type":"invalid_or_expired_code"}})");
  EXPECT_EQ(console_post("/device/lookup", user_body(user)).status, 404);

  const Reply collected = post("/device/poll", poll_body(device));
  const core::Json delivered = core::strict_loads(collected.body);
  ASSERT_EQ(delivered.at("status").as_string(), "approved") << collected.body;
  const std::string key = delivered.at("key").as_string();
  EXPECT_TRUE(key.starts_with("mg_"));
  // Compares the whole body, so an added, missing or reordered field fails the test as well.
  EXPECT_EQ(collected.body, R"({"status":"approved","key":")" + key + R"(","tenant":"g-000000000001"})");
  EXPECT_EQ(post("/device/poll", poll_body(device)).body, R"({"status":"expired"})");

  // The console lists the new key and revokes it by its identifier; "%" and
  // "_" are no wildcards.
  const Reply listed = http(port, "GET", "/account/keys", {"cookie: pelmora_session=" + ck});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("cache-control"), "no-store");
  const core::Json keys = core::strict_loads(listed.body).at("keys");
  // No other key exists for this account yet, so the single entry must be the one the link issued.
  ASSERT_EQ(keys.as_array().size(), 1u);
  EXPECT_EQ(keys.as_array()[0].at("label").as_string(), "desktop");
  EXPECT_EQ(keys.as_array()[0].at("revoked").as_bool(), false);
  const std::string id = keys.as_array()[0].at("id").as_string();
  // A key's public identifier is the first 16 hex digits of its SHA-256, so it can be worked out
  // from the key but does not reveal it.
  EXPECT_EQ(id, core::sha256_hex(key).substr(0, 16));
  // Besides pure wildcards, these are near misses of a real identifier (15 digits and "%", 15
  // digits, 17 characters), then a missing and a numeric one. All get the same answer, so only an
  // exact match revokes.
  for (const std::string& body : std::vector<std::string>{R"({"id":"%%%%%%%%%%%%%%%%"})", R"({"id":"________________"})",
                                 R"({"id":")" + id.substr(0, 15) + R"(%"})", R"({"id":")" + id.substr(0, 15) + R"("})",
                                 R"({"id":")" + id + R"(0"})", R"({})", R"({"id":0})"}) {
    const Reply refused = console_post("/account/keys/revoke", body);
    EXPECT_EQ(refused.status, 404) << body;
    EXPECT_EQ(refused.body, R"({"error":{"type":"unknown_key"}})");
  }
  EXPECT_EQ(console_post("/account/keys/revoke", R"({"id":")" + id + R"("})").body, R"({"revoked":true})");
  // Revoking twice gives the same answer, so a console may repeat the request without harm.
  EXPECT_EQ(console_post("/account/keys/revoke", R"({"id":")" + id + R"("})").body, R"({"revoked":true})");
  EXPECT_EQ(http(port, "POST", "/auth/key/revoke", {"x-pelmora-key: " + key}, "{}").body,
            R"({"error":{"type":"invalid_api_key_or_scope"}})");
}

TEST_F(DeviceRoutes, ConsoleKeysAreIssuedByHandAndADesktopGivesUpOnlyItsOwn) {
  ASSERT_TRUE(start()) << err();
  ck = cookie();
  // Both keys belong to the same account, so revoking one with itself can show that the other is
  // left alone.
  const std::string k = core::strict_loads(cli({"key-create", kTenant})).at("key").as_string();
  const std::string k2 = core::strict_loads(cli({"key-create", kTenant})).at("key").as_string();

  const Reply anonymous = post("/account/key", "{}");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, R"({"error":{"type":"unauthorized"}})");
  // The refusal without a session carries no cache header, unlike the answers below that hold a
  // key.
  EXPECT_FALSE(anonymous.header("cache-control"));
  EXPECT_EQ(http(port, "GET", "/account/keys").status, 401);

  // Only the exact text "ci" is taken as a label. Another case, a number, an empty body and a JSON
  // array all still issue a key, labelled "desktop".
  const struct {
    std::string body;
    std::string label;
  } labels[] = {{R"({"label":"ci"})", "ci"}, {R"({"label":"CI"})", "desktop"}, {R"({"label":1})", "desktop"},
                {"", "desktop"}, {"[1]", "desktop"}};
  for (const auto& c : labels) {
    const Reply issued = console_post("/account/key", c.body);
    ASSERT_EQ(issued.status, 200) << c.body;
    EXPECT_EQ(issued.header("cache-control"), "no-store");
    const std::string fresh = core::strict_loads(issued.body).at("key").as_string();
    const core::Json listed =
        core::strict_loads(http(port, "GET", "/account/keys", {"cookie: pelmora_session=" + ck}).body).at("keys");
    // Newest first; a key made in the same second may list either way.
    bool found = false;
    for (const auto& entry : listed.as_array()) {
      // Found by identifier and not by position, because the order of keys made within one second
      // is not fixed.
      if (entry.at("id").as_string() == core::sha256_hex(fresh).substr(0, 16)) {
        found = true;
        EXPECT_EQ(entry.at("label").as_string(), c.label) << c.body;
      }
    }
    EXPECT_TRUE(found) << c.body;
  }

  // An empty main header is still a header: it is refused instead of falling back to the legacy
  // one. Had the fallback happened, `k2` would be revoked here and the later call with it would
  // fail.
  EXPECT_EQ(http(port, "POST", "/auth/key/revoke", {"x-pelmora-key: ", "x-morrowgather-key: " + k2}, "{}").body,
            R"({"error":{"type":"invalid_api_key"}})");
  const Reply own = http(port, "POST", "/auth/key/revoke", {"x-pelmora-key: " + k, "content-type: application/json"}, "{}");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, R"({"revoked":true})");
  // A key that was valid but is now revoked gets a different error type from the empty one above.
  const Reply gone = http(port, "POST", "/auth/key/revoke", {"x-pelmora-key: " + k}, "{}");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, R"({"error":{"type":"invalid_api_key_or_scope"}})");
  // The account's other key stays active, also through the legacy header.
  EXPECT_EQ(http(port, "POST", "/auth/key/revoke", {"x-morrowgather-key: " + k2}, "{}").body, R"({"revoked":true})");
  // PostgreSQL stores the flag as a boolean and SQLite as an integer, hence the two literals. The
  // count of 2 is `k` and `k2`; the five keys issued from the console stay active.
  EXPECT_EQ(count("SELECT count(*) FROM api_keys WHERE revoked = " + std::string(postgres ? "true" : "1")), 2);
}

TEST_F(DeviceRoutes, StartsAreLimitedPerAddressAndForwardingHeadersOfStrangersAreNotBelieved) {
  ASSERT_TRUE(start()) << err();
  for (int i = 0; i < 20; ++i) {
    // Each start claims a different client address. If the header were believed, every request
    // would have a bucket of its own and the 21st start below would pass.
    EXPECT_EQ(post("/device/start", "{}", {"x-real-ip: 10.1.0." + std::to_string(i)}).status, 200) << i;
  }
  const Reply limited = post("/device/start", "{}", {"x-real-ip: 10.2.0.1"});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":{"type":"rate_limited"}})");
  EXPECT_EQ(limited.header("cache-control"), "no-store");
  // The other common forwarding header does not open a new bucket either.
  EXPECT_EQ(post("/device/start", "{}", {"x-forwarded-for: 10.3.0.1"}).status, 429);
  // Polls are neither counted nor limited.
  EXPECT_EQ(post("/device/poll", R"({"device_code":"x"})").body, R"({"status":"expired"})");
}

TEST_F(DeviceRoutes, MalformedCodesAndBodiesAnswerWithoutTheStore) {
  ASSERT_TRUE(start()) << err();
  ck = cookie();
  // A body that is no JSON still starts a link; only the device's description falls back to a
  // fixed text.
  const auto link3 = started("not json");
  const std::string device = link3.first;
  const std::string user = link3.second;
  EXPECT_EQ(core::strict_loads(console_post("/device/lookup", user_body(user)).body).at("device").as_string(),
            "Unknown device");
  // A description that is no text is described by its compact JSON.
  const auto link4 = started(R"({"device":{"os": ["linux", 6]}})");
  const std::string d2 = link4.first;
  const std::string u2 = link4.second;
  EXPECT_EQ(core::strict_loads(console_post("/device/lookup", user_body(u2)).body).at("device").as_string(),
            R"({"os":["linux",6]})");
  // The user code has 13 characters, so 52 hyphens make 65, one more than the 64 accepted below.
  // Non-text, missing and overlong codes all look like an unknown code to the caller.
  for (const std::string& body : std::vector<std::string>{R"({"user_code":12})", R"({"user_code":["a"]})", "{}", "",
                                 user_body(user + std::string(52, '-'))}) {
    EXPECT_EQ(console_post("/device/lookup", body).status, 404) << body;
    EXPECT_EQ(console_post("/device/approve", body).status, 404) << body;
  }
  // 64 characters reach the store and match: separators drop out there.
  EXPECT_EQ(console_post("/device/lookup", user_body(user + std::string(51, '-'))).status, 200);
  // A code of the wrong type, one that is too long and a body that is no object get the answer for
  // a finished link, with status 200, so a desktop needs no separate case for them.
  for (const std::string& body : std::vector<std::string>{R"({"device_code":7})", poll_body(device + std::string(86, 'x')), "[]"}) {
    const Reply reply = post("/device/poll", body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"expired"})") << body;
  }
  // None of the malformed requests above touched the real link.
  EXPECT_EQ(post("/device/poll", poll_body(device)).body, R"({"status":"pending"})");
}

TEST_F(DeviceRoutes, CookiePostsFromAnotherOriginChangeNothing) {
  ASSERT_TRUE(start()) << err();
  ck = cookie();
  const auto link5 = started();
  const std::string device = link5.first;
  const std::string user = link5.second;
  // This is the only key in the database, which gives the counts after the loop their expected
  // values of 1 and 0.
  const std::string k = core::strict_loads(cli({"key-create", kTenant})).at("key").as_string();
  const std::string id = core::sha256_hex(k).substr(0, 16);
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  // An opaque origin, a foreign site, the service's own origin with a slash added, and another
  // port on localhost. The third shows that the comparison is exact and not by prefix.
  for (const std::string& origin : std::vector<std::string>{"null", "https://evil.example", self + "/", "http://localhost:1"}) {
    // The cookie is valid in every request, so the origin alone is what causes the 401.
    const std::vector<std::string> headers = {"cookie: pelmora_session=" + ck, "origin: " + origin};
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/device/lookup", user_body(user)}, {"/device/approve", user_body(user)},
             {"/account/keys/revoke", R"({"id":")" + id + R"("})"}, {"/account/key", "{}"}}) {
      const Reply refused = http(port, "POST", path, headers, body);
      EXPECT_EQ(refused.status, 401) << origin << " " << path;
      EXPECT_EQ(refused.body, R"({"error":{"type":"unauthorized"}})");
    }
  }
  // Four attempts to issue a key were refused, one for each origin, so the count is still 1.
  EXPECT_EQ(count("SELECT count(*) FROM api_keys"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM api_keys WHERE revoked = " + std::string(postgres ? "true" : "1")), 0);
  EXPECT_EQ(post("/device/poll", poll_body(device)).body, R"({"status":"pending"})");
  // The same code works from the right origin, which proves that the refusals above were not due
  // to a bad code and did not use it up.
  EXPECT_EQ(console_post("/device/approve", user_body(user)).body, R"({"ok":true})");
}

TEST_F(DeviceRoutes, LookupsAndApprovalsShareOneBucketPerAccount) {
  ASSERT_TRUE(start()) << err();
  ck = cookie();
  const auto link = started();
  for (int i = 0; i < 20; ++i) {
    // Ten lookups and ten approvals use up the bucket of 20 together. With one bucket for each
    // route, both would stand at 10 and the next request would not be limited.
    const Reply reply = console_post(i % 2 == 0 ? "/device/lookup" : "/device/approve", user_body("FFFFFF-FFFFFF"));
    EXPECT_EQ(reply.status, 404) << i;
  }
  // The 21st of either kind is refused before its body is read, valid code or not.
  for (const char* path : {"/device/lookup", "/device/approve"}) {
    const Reply limited = console_post(path, user_body(link.second));
    EXPECT_EQ(limited.status, 429) << path;
    EXPECT_EQ(limited.body, R"({"error":{"type":"rate_limited"}})");
  }
  // The approval above carried a valid code, so a link still pending shows that the limit really
  // stopped it.
  EXPECT_EQ(post("/device/poll", poll_body(link.first)).body, R"({"status":"pending"})");
  // Without a session the answer stays 401, whatever the bucket holds.
  EXPECT_EQ(post("/device/lookup", user_body(link.second)).status, 401);
}

// Runs inherited scenarios against PostgreSQL. The flag is set in the constructor, which
// GoogleTest runs before SetUp, so it already holds when the fixture prepares its database.
class DeviceRoutesOnPostgres : public DeviceRoutes {
 protected:
  DeviceRoutesOnPostgres() { postgres = true; }
};

TEST_F(DeviceRoutesOnPostgres, ADesktopIsLinkedAndItsKeyRevoked) {
  ASSERT_TRUE(start()) << err();
  ck = cookie();
  const auto link6 = started();
  const std::string device = link6.first;
  const std::string user = link6.second;
  EXPECT_EQ(console_post("/device/approve", user_body(user)).body, R"({"ok":true})");
  const core::Json delivered = core::strict_loads(post("/device/poll", poll_body(device)).body);
  ASSERT_EQ(delivered.at("status").as_string(), "approved");
  const std::string key = delivered.at("key").as_string();
  const std::string id = core::sha256_hex(key).substr(0, 16);
  // Repeated here because pattern matching is the database's own work: an identifier made of
  // wildcards must match nothing on this engine too.
  EXPECT_EQ(console_post("/account/keys/revoke", R"({"id":"%%%%%%%%%%%%%%%%"})").status, 404);
  EXPECT_EQ(console_post("/account/keys/revoke", R"({"id":")" + id + R"("})").body, R"({"revoked":true})");
  EXPECT_EQ(http(port, "POST", "/auth/key/revoke", {"x-pelmora-key: " + key}, "{}").status, 401);
}

TEST_F(DeviceRoutesOnPostgres, ParallelApprovalsAndPollsAcrossTwoProcessesHandOutOneKeyOnce) {
  race();
}

TEST_F(DeviceRoutesOnPostgres, AnAlteredSealFailsThePollAndNoKeyLeavesTheService) { altered_seal(); }

}  // namespace
