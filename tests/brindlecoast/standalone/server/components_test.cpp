// The component action endpoint in the proxy application: its guard chain,
// the request records it admits and settles, and the control-plane and
// pilot actions behind it, driven over HTTP.
#include <gtest/gtest.h>

#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/identity.hpp"
#include "components_support.hpp"

namespace {

using namespace components_test;
using brindlecoast::core::dumps;
using brindlecoast::core::loads;

// Exercises the component endpoint from its guards to the records each action leaves. Every
// fixture test starts with a fresh proxy and database, but the calls inside one test build on each
// other: revisions, projects and request records left by earlier lines decide later answers. Tests
// that need another configuration, such as a proxy token, an issuer or a small in-flight limit,
// build their own proxy instead. Refusals are checked by code as well as status, since several
// guards share a status.
class ComponentsTest : public ::testing::Test, protected Components {
 protected:
  // The Components base is constructed first, so the proxy is already running when the tenant's
  // policy is changed.
  ComponentsTest() {
    proxy.app->context().store().update_policy("local", policy({{"memory_enabled", true}}));
  }
};

TEST_F(ComponentsTest, GuardsComeBeforeAdmissionAndEveryAdmittedCallIsSettled) {
  // The actor is the credential's fingerprint; the response names its record.
  const Reply identity = call("identity", R"({"anything":[1]})");
  ASSERT_EQ(identity.status, 200) << identity.body;
  const Json who = loads(identity.body);
  // The expected actor is computed from the same key header the call sends; comparing the dumped
  // text also pins the member order.
  EXPECT_EQ(dumps(who), R"({"actor":")" + brindlecoast::service::durable::principal({{"x-pelmora-key", "a"}}) +
                            R"(","tenant":"local","provisioning_required":false})");
  EXPECT_EQ(identity.headers.get("cache-control"), "no-store");
  EXPECT_EQ(identity.headers.get("content-type"), "application/json");
  const std::vector<sql::Row> ids = proxy.rows("SELECT id FROM requests");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(identity.headers.get("x-pelmora-request-id"), ids[0].at(0).as_text());

  // Refused before admission: no record.
  struct Early {
    std::string action, body;
    int status;
    std::string code;
  };
  // The row with the unknown action "nothing" gets 400 and not 404, so the owner and tenant
  // members are checked before the name. The 191-character name is a 404 that leaves no record,
  // unlike the 404 for "Project" below.
  const std::vector<Early> early = {
      {"identity", "", 400, "invalid_json"},
      {"identity", "[]", 400, "invalid_json"},
      {"identity", "\"x\"", 400, "invalid_json"},
      {"identity", std::string(2000, '[') + std::string(2000, ']'), 400, "invalid_json"},
      {"identity", R"({"owner":1})", 400, "identity_is_authenticated"},
      {"nothing", R"({"tenant":"x"})", 400, "identity_is_authenticated"},
      {std::string(191, 'x'), "{}", 404, "component_not_found"},
  };
  // The trace is cut to 20 characters because the nested body alone is 4000 bytes long.
  for (const Early& e : early) {
    SCOPED_TRACE(e.action.substr(0, 20) + " " + e.body.substr(0, 20));
    EXPECT_EQ(refused(e.action, e.body, e.status), e.code);
  }
  // The one record is still that of the identity call at the top.
  EXPECT_EQ(records().size(), 1u);

  // Admitted, then refused: settled with 500, the name kept as given.
  EXPECT_EQ(refused("Project", "{}", 404), "component_not_found");
  // Each refusal from "Project" on adds one record, and records() lists them by start time, so
  // reordering these calls means reordering the expected list too.
  EXPECT_EQ(refused("export", R"({"x":1})", 400), "invalid_component_request");
  EXPECT_EQ(refused("project", R"({"key":"p"})", 400), "invalid_component_request");
  EXPECT_EQ(refused("retrieve", R"({"key":"p","revision":1,"color":2})", 400), "invalid_component_request");
  // The raw string sends the escape itself: valid JSON syntax, but half a surrogate pair, which
  // has no UTF-8 form.
  EXPECT_EQ(refused("resource", R"({"key":"r","text":"\ud800"})", 400), "invalid_component_request");
  // NaN gets past the body parser, as the code is the action's invalid_memory and not
  // invalid_json.
  EXPECT_EQ(refused("remember", R"({"key":"r","text":"x","confidence":NaN})", 400), "invalid_memory");
  const std::vector<std::string> settled = records();
  EXPECT_EQ(std::vector<std::string>(settled.begin() + 1, settled.end()),
            (std::vector<std::string>{"component:Project|500", "component:export|500", "component:project|500",
                                      "component:retrieve|500", "component:resource|500", "component:remember|500"}));
  EXPECT_EQ(settled.front(), "component:identity|200");
  // Only POST is served here.
  EXPECT_EQ(proxy.call("GET", "/pelmora/v1/identity", "x-pelmora-key: a\r\n").status, 404);
  // Neither the refused nor the successful calls may keep a permit.
  EXPECT_EQ(proxy.app->context().permits().available(), proxy.app->context().permits().capacity());
}

TEST_F(ComponentsTest, BodiesAreBoundedAndReadInEveryEncoding) {
  // 6,000,000 bytes exactly pass; one more is refused unread.
  const std::string head = R"({"pad":")";
  // The head takes 8 bytes and the closing quote and brace 2, which leaves 5,999,990 bytes of
  // padding.
  std::string body = head + std::string(6'000'000 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 6'000'000u);
  EXPECT_EQ(call("identity", body).status, 200);
  // The extra byte goes inside the string, so the body stays valid JSON and only its size can be
  // the reason for the refusal.
  body.insert(head.size(), "x");
  EXPECT_EQ(refused("identity", body, 413), "request_too_large");

  // UTF-16 and UTF-32, with or without a byte-order mark; the last of
  // repeated members wins.
  auto utf16le = [](const std::string& ascii) {
    // Low byte first: "{" becomes 7B 00. This holds for ASCII input only.
    std::string out;
    for (char ch : ascii) out += std::string{ch, '\0'};
    return out;
  };
  auto utf32be = [](const std::string& ascii) {
    // High bytes first: "{" becomes 00 00 00 7B.
    std::string out;
    for (char ch : ascii) out += std::string{'\0', '\0', '\0', ch};
    return out;
  };
  const std::string text = R"({"key":"u1","text":"one","text":"two"})";
  // The digest is that of the plain text "two", so the body was decoded before the text was
  // hashed.
  EXPECT_EQ(ok("resource", utf16le(text)).at("sha256"), Json(brindlecoast::service::durable::digest("two")));
  // Each encoding writes a key of its own; a reused key would not come back as revision 1.
  EXPECT_EQ(ok("resource", "\xff\xfe" + utf16le(R"({"key":"u2","text":"x"})")).at("revision"), Json(1));
  EXPECT_EQ(ok("resource", utf32be(R"({"key":"u3","text":"x"})")).at("revision"), Json(1));
  EXPECT_EQ(ok("resource", "\xef\xbb\xbf" + std::string(R"({"key":"u4","text":"x"})")).at("revision"), Json(1));
  // Hostile values are their action's 4xx, never a 500.
  EXPECT_EQ(refused("retrieve", R"({"key":"u1","revision":1,"start":1e999})", 400), "invalid_start");
  // Thirty digits do not fit a 64-bit integer, just as 1e999 above is beyond a double.
  EXPECT_EQ(refused("retrieve", R"({"key":"u1","revision":1,"end":123456789012345678901234567890})", 400),
            "invalid_end");
  EXPECT_EQ(refused("resource", R"({"key":"u5","text":"x","source_revision":Infinity})", 400),
            "invalid_component_request");
}

TEST_F(ComponentsTest, RecordsAndPilotsOverTheEndpoint) {
  // The fingerprints are needed as text, because the project below names its members by actor and
  // not by key.
  const std::string A = actor("a");
  const std::string B = actor("b");
  const Json written = ok("resource", R"({"key":"r2","text":"héllo"})");
  EXPECT_EQ(written.at("revision"), Json(1));
  EXPECT_EQ(written.at("sha256"), Json("3c48591d8d098a4538f5e013dfcf406e948eac4d3277b10bf614e295d6068179"));
  // Five characters but six bytes: "é" is C3 A9 in UTF-8.
  EXPECT_EQ(written.at("bytes"), Json(6));
  // The range counts bytes and may split a character: bytes 0 and 1 are 68 C3, which is "aMM=" in
  // base64.
  EXPECT_EQ(ok("retrieve", R"({"key":"r2","revision":1,"start":0,"end":2})").at("data_base64"), Json("aMM="));
  // Only a start is sent, yet the refusal names the end.
  EXPECT_EQ(refused("retrieve", R"({"key":"r2","revision":1,"start":70000})", 400), "invalid_end");

  ok("remember", R"({"key":"m1","text":"die Straße"})");
  // "ß" has to fold to "ss" for this to match; plain lowercasing would leave the two words
  // different.
  const Json hit = ok("search", R"({"query":"STRASSE"})").at(0);
  // The score is ln(4/3): with one record that holds the term once, BM25 gives ln(1 + 0.5/1.5),
  // and the record's length equals the average, so the term factor is 1.
  EXPECT_EQ(dumps(Json::array({hit.at("id"), hit.at("score"), hit.at("ranking_method"), hit.at("source_verified"),
                               hit.at("conflicting")})),
            R"(["m1",0.28768207245178085,"bm25_v1",false,false])");
  // The same query under the other key finds nothing: memory belongs to the actor that wrote it.
  EXPECT_EQ(dumps(ok("search", R"({"query":"STRASSE"})", "b")), "[]");
  ok("remember", R"({"key":"m2","text":"derived","source":"r2"})");
  // Deleting memory needs the memory scope too; a resource needs tools only.
  EXPECT_EQ(dumps(ok("forget", R"({"kind":"resource","key":"r2"})")), R"({"deleted":true,"derived_deleted":1})");

  ok("project", R"({"key":"pA","members":{")" + A + R"(":"owner",")" + B + R"(":"viewer"}})");
  // A viewer's write into the project is answered as if the record did not exist, while changing
  // the project's members is openly a 403.
  EXPECT_EQ(refused("resource", R"({"key":"rb","text":"x","project":"pA"})", 404, "b"), "record_not_found");
  EXPECT_EQ(refused("project", R"({"key":"pA","expected":1,"members":{")" + B + R"(":"owner"}})", 403, "b"),
            "project_owner_required");

  // An export goes back through import: a dry run by default; live records
  // are not overwritten.
  const Json empty = ok("export", "{}", "b");
  EXPECT_EQ(empty.at("records"), Json::array({}));
  // Import tolerates the extra member, whereas export refuses an unknown one.
  const Json reviewed = ok("import", R"({"bundle":)" + dumps(empty) + R"(,"ignored":1})", "b");
  EXPECT_EQ(reviewed.at("dry_run"), Json(true));
  EXPECT_EQ(reviewed.at("applied"), Json(false));
  EXPECT_EQ(reviewed.at("bundle_sha256").as_string().size(), 64u);
  // The first key still has live records such as m1, so its own bundle conflicts even though no
  // dry_run member is sent.
  EXPECT_EQ(refused("import", R"({"bundle":)" + dumps(ok("export", "{}")) + "}", 409), "import_would_overwrite_record");
  EXPECT_EQ(refused("import", "{}", 400), "invalid_component_request");

  // This body differs from the accepted one below only in its consent, a string instead of the
  // boolean true. The accepted one still gets revision 1, so the refusal stored nothing.
  EXPECT_EQ(refused("pilot-register",
                    R"({"key":"p1","workload":"coding","success_criteria":"cuts review time by a fifth","baseline":"b","candidate":"c","consent":"no"})",
                    400),
            "invalid_pilot_contract");
  EXPECT_EQ(ok("pilot-register",
               R"({"key":"p1","workload":"coding","success_criteria":"cuts review time by a fifth","baseline":"b","candidate":"c","consent":true})")
                .at("revision"),
            Json(1));
  const Json arm = ok("pilot-assign", R"({"key":"p1","session":"s1"})");
  // The whole reply has to repeat: a session keeps the arm it was first given.
  EXPECT_EQ(ok("pilot-assign", R"({"key":"p1","session":"s1"})"), arm);
  EXPECT_EQ(refused("pilot-assign", R"({"key":"p1","session":"s1"})", 404, "b"), "record_not_found");
  EXPECT_EQ(refused("pilot-assign", R"({"key":"p1"})", 400), "invalid_component_request");
}

TEST(ComponentsCut, ClientsCutAnywhereLeaveNoPendingRecordAndEveryPermitBack) {
  Proxy proxy([](config::Config& c) {
    durable_on(c);
    c.max_inflight = 4;
  });
  // The policy allows 1000 requests at once against 4 in the configuration, so the configured
  // limit is the tighter one.
  proxy.app->context().store().update_policy("local", policy({{"memory_enabled", true}, {"max_inflight", 1000}}));
  std::uint32_t seed = 54;
  // A fixed seed and unsigned arithmetic, which wraps at 2^32, give the same cuts on every run.
  // The first draw is 54 * 1664525 + 1013904223 = 1103788573; it is not divisible by 3, so a
  // second draw picks the cut.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 200; ++i) {
    const std::string body = R"({"key":"k)" + std::to_string(i % 7) + R"(","text":")" + std::string(2000, 'x') + "\"}";
    const std::string request = request_text("POST", "/pelmora/v1/resource", "x-pelmora-key: a\r\n", body);
    // Cut in the head, in the body, or after the whole request unread.
    const std::size_t cut = next() % 3 == 0 ? request.size() : next() % request.size();
    Client client(proxy.port());
    client.send(std::string_view(request).substr(0, cut));
    client.kill();
  }
  const server::Context& context = proxy.app->context();
  // Settling can go on after the clients are gone, so the three conditions are polled until they
  // hold together.
  EXPECT_TRUE(Proxy::eventually(
      [&] {
        return count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE state = 'pending'") == 0 &&
               context.permits().available() == context.permits().capacity() && context.settling() == 0;
      },
      std::chrono::seconds(60)));
  // The application still answers.
  EXPECT_EQ(proxy.call("POST", "/pelmora/v1/identity", "x-pelmora-key: a\r\n", "{}").status, 200);
}

TEST(ComponentsUnauthenticated, ABodyIsNeverReadBeforeTheCallerIsKnown) {
  Proxy proxy([](config::Config& c) {
    durable_on(c);
    c.proxy_token = std::string(32, 't');
  });
  // 200 MB announced, a few bytes sent: the refusal comes after the head.
  Client client(proxy.port());
  // Only 7 bytes of the body are sent, so a server waiting for the rest would not answer. The
  // announced length is also over the 6,000,000-byte limit, yet the answer is 401 and not 413: the
  // key is checked first.
  client.send("POST /pelmora/v1/resource HTTP/1.1\r\nhost: 127.0.0.1\r\nx-pelmora-key: wrong\r\n"
              "content-length: 200000000\r\n\r\n{\"key\":");
  const Reply reply = client.read();
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(loads(reply.body).at("error").at("type"), Json("proxy_authentication_error"));
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests"), 0);
}

TEST(ComponentsDisabled, EveryCallIsRefusedBeforeAuthentication) {
  // Durable state stays off and the call carries no key, so two guards could refuse it; the 503
  // shows which one comes first.
  Proxy proxy([](config::Config& c) { c.proxy_token = std::string(32, 't'); });
  const Reply reply = proxy.call("POST", "/pelmora/v1/identity", "", "{}");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(loads(reply.body).at("error").at("type"), Json("durable_state_disabled"));
  EXPECT_EQ(proxy.rows("SELECT COUNT(*) AS n FROM requests")[0]["n"].as_int(), 0);
}

// A client publishes its tools as a catalog and asks which fit a task; the
// definitions come back as published, and the checks are the catalog's.
TEST_F(ComponentsTest, CatalogsArePublishedAndDiscoveredOverTheEndpoint) {
  const std::string tools =
      R"([{"name":"grep_files","description":"search the files of a folder","inputSchema":{"type":"object","properties":{"pattern":{"type":"string"}}}},)"
      R"({"name":"make_coffee","description":"brew a cup","inputSchema":{"type":"object"}}])";
  const Json published = ok("catalog", R"({"key":"c1","tools":)" + tools + "}");
  EXPECT_EQ(published.at("revision"), Json(1));
  // Both query words occur in the description of grep_files and neither in that of make_coffee.
  const Json found = ok("discover", R"({"key":"c1","query":"search files"})");
  ASSERT_EQ(found.at("tools").as_array().size(), 1u);
  EXPECT_EQ(found.at("tools").at(0), loads(tools).at(0));  // members as stored, values as sent
  EXPECT_EQ(found.at("catalog_revision"), Json(1));
  EXPECT_EQ(found.at("execution"), Json("client_must_implement_advertised_tools"));
  EXPECT_EQ(ok("discover", R"({"key":"c1"})").at("tools").as_array().size(), 2u);

  EXPECT_EQ(refused("discover", R"({"key":"c1","limit":101})", 400), "invalid_limit");
  EXPECT_EQ(refused("discover", R"({"key":"none"})", 404), "record_not_found");
  EXPECT_EQ(refused("catalog", R"({"key":"c2","tools":[{"name":"x","inputSchema":{"$ref":"http://h/s.json"}}]})", 400),
            "invalid_tool_schema");
  // Replacing an existing catalog takes its current revision in "expected". The refused attempt
  // changes nothing, so naming revision 1 next yields 2; an empty tool list is accepted.
  EXPECT_EQ(refused("catalog", R"({"key":"c1","tools":[]})", 409), "revision_conflict");
  EXPECT_EQ(ok("catalog", R"({"key":"c1","tools":[],"expected":1})").at("revision"), Json(2));
}


// Operators provision sign-in subjects of the configured issuer; the action
// reads its four members and ignores the rest.
TEST(ComponentsIdentity, ProvisioningEchoesTheRolesAsSentAndVersionsTheIdentity) {
  Proxy proxy([](config::Config& c) {
    durable_on(c);
    c.oidc_issuer = "https://idp.example";
    c.oidc_jwks_url = "https://idp.example/jwks";
    c.oidc_audience = "pelmora";
  });
  auto call = [&](const std::string& body) {
    return proxy.call("POST", "/pelmora/v1/identity-provision", "x-pelmora-key: a\r\n", body);
  };
  const std::string body = R"({"subject":"sub-1","roles":["viewer","owner","viewer"],"note":1})";
  const Reply first = call(body);
  ASSERT_EQ(first.status, 200) << first.body;
  // The actor is derived from issuer and subject, not from the key that makes the call.
  const std::string actor = brindlecoast::service::identity::subject_actor("https://idp.example", "sub-1");
  EXPECT_EQ(first.body, R"({"actor":")" + actor + R"(","revision":1,"active":true,"roles":["viewer","owner","viewer"]})");
  // The reply repeats the roles as sent, but the stored list is sorted and without duplicates:
  // viewer, owner, viewer becomes owner, viewer.
  EXPECT_EQ(proxy.rows("SELECT roles FROM pelmora_identities")[0]["roles"].as_text(), R"(["owner", "viewer"])");
  // The same body again names no expected revision, so it conflicts with the identity now stored.
  const Reply again = call(body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(loads(again.body).at("error").at("type"), Json("identity_revision_conflict"));
  const Reply next = call(R"({"subject":"sub-1","roles":["billing"],"active":false,"expected":1})");
  EXPECT_EQ(loads(next.body).at("revision"), Json(2)) << next.body;
  // The boolean true does not pass for the number 1: the answer is a 400 for a malformed member,
  // not the 409 of a stale revision.
  const Reply bad = call(R"({"subject":"sub-1","roles":["billing"],"expected":true})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(loads(bad.body).at("error").at("type"), Json("invalid_identity"));
  EXPECT_EQ(call(R"({"roles":["billing"]})").status, 400);
}

TEST(ComponentsIdentity, WithoutAnIssuerEveryProvisioningIsInvalid) {
  Proxy proxy(durable_on);
  // Subject and roles have the form accepted above; what differs is that no issuer is configured.
  const Reply reply = proxy.call("POST", "/pelmora/v1/identity-provision", "x-pelmora-key: a\r\n",
                                 R"({"subject":"sub-1","roles":["owner"]})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(loads(reply.body).at("error").at("type"), Json("invalid_identity"));
}

}  // namespace
