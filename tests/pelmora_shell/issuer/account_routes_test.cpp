// GET /account through build/service/pelmora-accounts as it runs, over
// meters posted to /meter: the usage figures, the charge of each event to
// the account's plan, and hostile meters that must leave the view valid, on
// SQLite and on the test PostgreSQL server.

#include <thread>

#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "pelmora_shell/issuer/accounts_fixture.hpp"
#include "pelmora_shell/plans.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
using namespace accounts_testing;

// The test bodies are methods here, so that the fixture for the second database can run the same
// checks and expect the same answers.
class AccountRoutes : public AccountService {
 protected:
  void SetUp() override {
    AccountService::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no request is sent to a
    // service that did not start.
    ASSERT_TRUE(start()) << err();
    k2 = issue_key();
    // Opened on the service's own database, so a test can add credit there while the service runs.
    kernel = std::make_unique<brindlecoast::service::storage::kernel::Kernel>(url);
  }

  Reply post(const std::vector<std::string>& events) {
    return http(port, "POST", "/meter", {"x-pelmora-key: " + k2, "content-type: application/json"},
                meter_batch(events));
  }
  core::JsonObject view() {
    const Reply reply = http(port, "GET", "/account", {"cookie: pelmora_session=" + cookie()});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    std::optional<core::Json> parsed = core::try_strict_loads(reply.body);
    // The function returns a value, so the fatal ASSERT macros cannot be used in it. A bad answer
    // is recorded as a failure and an empty object is returned, which callers check for before
    // reading members.
    EXPECT_TRUE(parsed && parsed->is_object()) << reply.body;
    return parsed && parsed->is_object() ? parsed->as_object() : core::JsonObject();
  }
  // Gives one member of the usage block as JSON text, or empty text if the view has no such block.
  std::string usage(const std::string& member) {
    const core::JsonObject v = view();
    const core::Json* u = v.find("usage");
    return u != nullptr ? core::dumps(u->as_object().at(member)) : "";
  }
  static std::string id(const std::string& tail) { return std::string(kTenant) + "." + tail; }

  // Each figure as a signed-in person reads it after the desktop posted it;
  // every posted event is charged to the plan once.
  void figures() {
    const pelmora_shell::plans::Plans ledger(*kernel);
    ledger.add_credit(kTenant, core::Json(1000));
    const std::string first = meter_event(
        id("600.1"), R"({"window_start":600,"input_tokens":1000,"cached_tokens":400,"requests":3,"_key":"x"})");
    // The same event id is posted twice. Both posts succeed, but the totals and the charge below
    // must show it once.
    for (int round = 0; round < 2; ++round) ASSERT_EQ(post({first}).status, 200);
    const core::JsonObject v = view();
    ASSERT_TRUE(v.contains("usage"));
    EXPECT_EQ(core::dumps(v.at("usage").as_object().at("totals")),
              R"({"requests":3,"input_tokens":1000,"output_tokens":0,"cached_tokens":400,"saved_tokens":0,)"
              R"("transformed":0})");
    EXPECT_EQ(core::dumps(v.at("usage").as_object().at("unpriced_rate")),
              R"({"model":"claude-fable-5-1","usd_per_mtok":10.0})");
    // 1,000 input tokens of which 400 were cache reads: 600 new, once.
    EXPECT_EQ(core::dumps(v.at("account").as_object().at("plan").as_object().at("credit")), "400");
    EXPECT_EQ(core::dumps(v.at("account").as_object().at("email")), "null");
    // Usage is listed under the first 16 hex digits of the SHA-256 of the key that posted it. The
    // "_key" of "x" sent in the payload does not appear.
    EXPECT_EQ(core::dumps(v.at("usage").as_object().at("by_key")),
              R"([{"key":")" + core::sha256_hex(k2).substr(0, 16) +
                  R"(","requests":3,"input_tokens":1000,"cached_tokens":400,"saved_tokens":0,"saved_usd":0.0,)"
                  R"("last":600}])");

    // Starts are rounded down to the hour: 7199.9 falls in slot 3600 together with 3600 itself,
    // and the earlier 600 falls in slot 0.
    ASSERT_EQ(post({meter_event(id("3600.1"), R"({"window_start":3600})"),
                    meter_event(id("7199.1"), R"({"window_start":7199.9})")})
                  .status,
              200);
    std::string starts;
    const core::Json hourly = core::strict_loads(usage("hourly"));
    for (const auto& slot : hourly.as_array()) {
      starts += core::dumps(slot.as_object().at("start")) + ",";
    }
    EXPECT_EQ(starts, "0,3600,");

    EXPECT_EQ(usage("output_savings"), "null");
    ASSERT_EQ(post({meter_event(id("600.2"), R"({"window_start":600,"shaped_requests":12,"shaped_output_tokens":1200,)"
                                             R"("control_requests":12,"control_output_tokens":2400})")})
                  .status,
              200);
    // The shaped arm averages 1200 / 12 = 100 output tokens and the control arm 2400 / 12 = 200.
    // That is a reduction of 0.5, and 100 tokens saved on each of 12 requests make 1200.
    EXPECT_EQ(usage("output_savings"),
              R"({"kind":"measured","reduction":0.5,"shaped_requests":12,"control_requests":12,"tokens_saved":1200})");
    // The events posted since the first carry no input tokens, so the credit has not moved from
    // 400.
    EXPECT_EQ(core::dumps(view().at("account").as_object().at("plan").as_object().at("credit")), "400");

    const Reply anonymous = http(port, "GET", "/account");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, R"({"error":{"type":"unauthorized"}})");
    EXPECT_EQ(anonymous.header("cache-control"), "no-store");
    // One character added to a good cookie must be enough to lose the session.
    const Reply forged = http(port, "GET", "/account", {"cookie: pelmora_session=" + cookie() + "x"});
    EXPECT_EQ(forged.status, 401);
  }

  // Whatever the desktops post, /meter answers a refusal or a success and
  // the view stays an answer JSON carries, its figures untouched by values
  // no counter can hold.
  void hostile() {
    // The bodies are joined as raw text because several of them hold what a JSON writer would not
    // produce. Each event has an id of its own, so none is taken for a repeat of another.
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"NaN", meter_batch({meter_event(id("h.1"), R"({"window_start":600,"requests":NaN})")})},
        {"1e308", meter_batch({meter_event(id("h.2"), R"({"window_start":1e308,"requests":1e308,"saved_tokens":1e308,)"
                                                      R"("models":{"claude-opus-5":{"requests":1e308,"saved_tokens":)"
                                                      R"(1e308,"saved_cached_tokens":-1e308}},"use_cases":{"u":)"
                                                      R"({"requests":1e308,"saved_tokens":1e308}},)"
                                                      R"("shaped_requests":1e308,"control_requests":1e308})")})},
        {"1e400", meter_batch({meter_event(id("h.3"), R"({"window_start":600,"requests":1e400})")})},
        {"4,000 digits", meter_batch({meter_event(id("h.4"), R"({"window_start":)" + std::string(4000, '9') +
                                                                 R"(,"requests":)" + std::string(4000, '9') +
                                                                 R"(,"output_tokens":-)" + std::string(4000, '9') +
                                                                 "}")})},
        {"wrong member types",
         meter_batch({meter_event(id("h.5"), R"({"window_start":{},"requests":"3","input_tokens":[1],)"
                                             R"("models":{"m":[1],"n":"x"},"use_cases":{"u":7},"_key":"q"})"),
                      meter_event(id("h.6"), R"({"window_start":"600","models":[1],"use_cases":[{"requests":1}]})")})},
        {"invalid UTF-8", meter_batch({meter_event(id("h.7"), "{\"window_start\":600,\"a\":\"\xff\xfe\"}")})},
        {"lone surrogate", meter_batch({meter_event(id("h.8"), R"({"window_start":600,"a":"\ud800"})")})},
        {"16,385 bytes", meter_batch({meter_event(id("h.9"), R"({"window_start":600,"pad":")" +
                                                                 std::string(16384, 'a') + R"("})")})},
        {"sane", meter_batch({meter_event(id("h.10"), R"({"window_start":600,"requests":3})")})},
    };
    // The view is read after each body, so a failure points to the body that caused it. Refusals
    // in the 400 range are fine; a 500 is not.
    for (const auto& [name, body] : bodies) {
      SCOPED_TRACE(name);
      const Reply reply =
          http(port, "POST", "/meter", {"x-pelmora-key: " + k2, "content-type: application/json"}, body);
      EXPECT_GE(reply.status, 200);
      EXPECT_LT(reply.status, 500) << reply.body;
      EXPECT_TRUE(core::try_strict_loads(reply.body)) << reply.body;
      const core::JsonObject v = view();
      ASSERT_TRUE(v.contains("usage"));
    }
    // The three requests come from the sane event alone. The text "3" and the huge numbers count
    // as 0.
    const core::JsonObject u = view().at("usage").as_object();
    EXPECT_EQ(core::dumps(u.at("totals")),
              R"({"requests":3,"input_tokens":0,"output_tokens":0,"cached_tokens":0,"saved_tokens":0,)"
              R"("transformed":0})");
    // The use case comes from the 1e308 event: its name is kept, while its counters are beyond the
    // limit and read as 0.
    EXPECT_EQ(core::dumps(u.at("use_cases")), R"([{"use_case":"u","requests":0,"saved_tokens":0}])");
    EXPECT_EQ(core::dumps(u.at("output_savings")), "null");
    std::string starts;
    for (const auto& w : u.at("windows").as_array()) starts += core::dumps(w.as_object().at("start")) + ",";
    // Four events are kept although their start is unusable: 1e308, the 4,000 digits, an object
    // and the text "600". They show null and sort before the sane event's 600.
    EXPECT_EQ(starts, "null,null,null,null,600,");

    // A body that arrives a few bytes at a time is read whole.
    const std::string body = meter_batch({meter_event(id("h.11"), R"({"window_start":600,"requests":4})")});
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // The content length tells the service how much to wait for, since the body comes in many
    // small pieces.
    const std::string head = "POST /meter HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nx-pelmora-key: " + k2 +
                             "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
    (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Three bytes go out every five milliseconds, and the last piece may be shorter. MSG_NOSIGNAL
    // turns a connection closed early into a failed send instead of a signal that would end the
    // test program.
    for (std::size_t at = 0; at < body.size(); at += 3) {
      (void)!::send(fd, body.data() + at, std::min<std::size_t>(3, body.size() - at), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const Reply dripped = read_reply(fd, false);
    ::close(fd);
    EXPECT_EQ(dripped.status, 200) << dripped.body;
    // The 4 requests sent in pieces join the 3 of the sane event.
    EXPECT_EQ(core::dumps(view().at("usage").as_object().at("totals").as_object().at("requests")), "7");
  }

  std::string k2;
  // Made in SetUp once the service has started, and used to reach the plan ledger without going
  // through HTTP.
  std::unique_ptr<brindlecoast::service::storage::kernel::Kernel> kernel;
};

TEST_F(AccountRoutes, TheViewShowsWhatTheDesktopsPostedAndChargesItOnce) { figures(); }
TEST_F(AccountRoutes, HostileMetersLeaveTheViewValid) { hostile(); }

class AccountRoutesOnPostgres : public AccountRoutes {
 protected:
  // The fixture is constructed before SetUp runs, so the choice is in place by the time the
  // service is started.
  AccountRoutesOnPostgres() { postgres = true; }
};

TEST_F(AccountRoutesOnPostgres, TheViewShowsWhatTheDesktopsPostedAndChargesItOnce) { figures(); }
TEST_F(AccountRoutesOnPostgres, HostileMetersLeaveTheViewValid) { hostile(); }

}  // namespace
