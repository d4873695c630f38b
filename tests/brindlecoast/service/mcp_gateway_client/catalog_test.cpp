// Discovery, its catalog cache, calls and reads against fake-mcp.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"
#include "brindlecoast/service/mcp_gateway_client.hpp"
#include "brindlecoast/service/mcp_gateway_oauth.hpp"
#include "support/fake_mcp/fake_mcp.hpp"

namespace brindlecoast::service::mcp_gateway {
namespace {

using core::Json;
using test_support::FakeMcp;
using test_support::McpReply;

// A null `schema` leaves inputSchema out altogether, which is how the tests list a tool without
// one; leaving the argument off gives the plain object schema instead.
Json tool(const std::string& name, Json schema = Json::object({{"type", "object"}})) {
  Json out = Json::object({{"name", name}, {"description", "d"}});
  if (!schema.is_null()) out.as_object().set("inputSchema", std::move(schema));
  return out;
}

// A gateway over one fake upstream with a clock and environment of the
// test's own, and the outcome of one operation as text: "=" and the
// result's wire JSON, or the refusal code, or the error's message.
class Upstream : public ::testing::Test {
 protected:
  // Members of `extra` replace those of the same name and add the rest, so a test states just what
  // differs from the default entry. The three default tools include two whose own names contain or
  // begin with underscores, to exercise the renaming.
  Json entry(const Json& extra = Json::object()) {
    Json out = Json::object({{"name", "up"}, {"url", fake.url()}, {"tenants", Json::array({"local"})},
                             {"tools", Json::array({"echo", "a__b", "_x"})}, {"token_env", "PELMORA_MCP_UP"}});
    for (const auto& [key, value] : extra.as_object()) out[key] = value;
    return out;
  }
  Gateway make(const Json& extra = Json::object()) {
    GatewayOptions options;
    // Looks the variable up in the fixture's map at the moment of the call. A test can therefore
    // change the token under a gateway that already exists, which is the usual way here to get
    // past its cached catalog.
    options.environment = [this](const std::string& name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    // The gateway gets a pointer to the fixture's clock, so advancing it ages catalogs that are
    // already cached. The clock has to outlive the gateway, as it does for gateways local to a
    // test.
    options.clock = &clock;
    return Gateway(Json::array({entry(extra)}), options);
  }
  // Takes a function that makes the task, not the task itself, so that the operation starts on the
  // loop and an error raised while making it is caught as well. Each run has a loop of its own;
  // what carries over from one run to the next is in the gateway.
  std::string run(std::function<net::Task<Json>()> operation) {
    std::string out;
    net::EventLoop loop(2);
    // The coroutine reaches its captures through the closure, a temporary that lives to the end of
    // this statement. That suffices because run() returns after the coroutine is done, and `out`
    // is read just after it.
    loop.run([&]() -> net::Task<void> {
      try {
        Json result = co_await operation();
        // Set on success alone: after a refusal `last` still holds the result of an earlier
        // operation, so check for "=" before reading it.
        last = result;
        out = "=" + core::dumps(result);
      } catch (const storage::Denied& denied) {
        out = denied.code();
      } catch (const core::Error& error) {
        out = error.what();
      }
    }());
    return out;
  }
  std::string discover(Gateway& gateway, const std::string& tenant = "local") {
    return run([&] { return gateway.discover(tenant, "up"); });
  }
  std::string call(Gateway& gateway, const Json& name, const Json& arguments) {
    return run([&] { return gateway.call("local", name, arguments); });
  }
  // Reads `last`, so it describes the latest successful operation, which must have been a
  // discovery; the order is that of the catalog.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Json& entry : last.at("tools").as_array()) out.push_back(entry.at("name").as_string());
    return out;
  }

  FakeMcp fake;
  std::map<std::string, std::string> env{{"PELMORA_MCP_UP", "tok"}};
  core::ManualClock clock;
  Json last;
};

TEST_F(Upstream, DiscoveryKeepsOnlyAllowlistedToolsRenamedAndChecked) {
  // Outside the allowlist nothing is checked: a repeat, no schema, a bad one.
  fake.set_pages({Json::array({tool("other"), tool("echo"), tool("other", Json()), tool("bad", Json::object({{"$ref", "http://x"}})),
                               tool("a__b")}),
                  Json::array({tool("_x"), tool("other")})});
  // The pages hold "other" three times, once without a schema, and "bad" with a remote reference.
  // Had the checks run ahead of the allowlist, this discovery would have been refused.
  Gateway gateway = make();
  ASSERT_EQ(discover(gateway).substr(0, 1), "=");
  // The public name is the upstream's name, two underscores and the tool's own name, so "_x" ends
  // up with three in a row.
  EXPECT_EQ(names(), (std::vector<std::string>{"up__echo", "up__a__b", "up___x"}));
  EXPECT_EQ(last.at("upstream"), Json("up"));
  EXPECT_EQ(last.at("instructions_trusted"), Json(false));
  EXPECT_EQ(last.at("tools").as_array().at(0).at("description"), Json("d"));
  // The digest is taken over one fixed spelling of the tools, with sorted keys and ASCII escapes,
  // so it does not depend on member order. It covers the renamed entries, as they are returned.
  core::DumpOptions compact;
  compact.sort_keys = true;
  compact.ensure_ascii = true;
  EXPECT_EQ(last.at("sha256"), Json(core::sha256_hex(core::dumps(last.at("tools"), compact))));
  EXPECT_EQ(fake.count("tools/list"), 2u);
  EXPECT_EQ(fake.requests().front().authorization, "Bearer tok");
  // The session is closed after the last page, so the DELETE is the final request in the log.
  EXPECT_EQ(fake.requests().back().method, "DELETE");

  // None of the allowlisted tools listed: an empty catalog, digest of "[]".
  fake.set_pages({Json::array({tool("other")})});
  // The token is part of the cache key. With the old one the first catalog would be served again
  // and the new page would go unseen.
  env["PELMORA_MCP_UP"] = "tok2";
  ASSERT_EQ(discover(gateway).substr(0, 1), "=");
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(last.at("sha256"), Json(core::sha256_hex("[]")));
}

TEST_F(Upstream, HostileCatalogsAreRefusedWholeAndNothingIsCached) {
  Json many = Json::array();
  for (int i = 0; i < 1001; ++i) many.as_array().push_back(tool("t" + std::to_string(i)));
  // Names the same 1,001 tools as the page. Under the default allowlist none of them would be
  // kept, and the limit would not be what is tested.
  Json allow_many = Json::array();
  for (int i = 0; i < 1001; ++i) allow_many.as_array().push_back(Json("t" + std::to_string(i)));
  struct Case {
    const char* what;
    std::vector<Json> pages;
    Json extra;
    std::string expected;
  };
  // In the last case the entry takes 49 bytes of compact JSON around its 999,950 letters, 999,999
  // in all, and the brackets of the list bring that to 1,000,001. The repeat sits on a second page
  // to show that names are remembered across pages.
  const std::vector<Case> cases = {
      {"a repeat on a later page", {Json::array({tool("echo")}), Json::array({tool("echo")})}, Json::object(),
       "duplicate_upstream_tool"},
      {"an allowlisted tool without a schema", {Json::array({tool("echo"), tool("_x", Json())})}, Json::object(),
       "upstream_invalid_tool_schema"},
      {"a reference to another document", {Json::array({tool("echo", Json::object({{"$ref", "http://h/s.json"}}))})},
       Json::object(), "upstream_invalid_tool_schema"},
      {"a schema its dialect refuses", {Json::array({tool("echo", Json::object({{"items", Json::array({Json::object({{"type", "string"}})})}}))})},
       Json::object(), "upstream_invalid_tool_schema"},
      {"a reference cycle", {Json::array({tool("echo", Json::object({{"$ref", "#"}}))})}, Json::object(),
       "upstream_invalid_tool_schema"},
      {"a 1,001st tool", {many}, Json::object({{"tools", allow_many}}), "upstream_catalog_limit"},
      {"1,000,001 bytes of entries",
       {Json::array({Json::object({{"name", "echo"}, {"description", std::string(999'950, 'd')},
                                   {"inputSchema", Json::object()}})})},
       Json::object(), "upstream_catalog_limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.set_pages(c.pages);
    // A new gateway for each case, so the empty cache checked below is the doing of this catalog
    // alone.
    Gateway gateway = make(c.extra);
    EXPECT_EQ(discover(gateway), c.expected);
    EXPECT_TRUE(gateway.cached_keys().empty());
  }
  // The same array form under draft 7 is a schema.
  fake.set_pages({Json::array({tool("echo", Json::object({{"$schema", "http://json-schema.org/draft-07/schema#"},
                                                          {"items", Json::array({Json::object({{"type", "string"}})})}}))})});
  // The gateway tells the dialects apart by "$schema": the items array refused above for a schema
  // that names no dialect is accepted here.
  Gateway draft7 = make();
  EXPECT_EQ(discover(draft7).substr(0, 1), "=");
  // A character outside ASCII counts six bytes (twelve beyond U+FFFF): 340,000
  // and 336,000 bytes of UTF-8 that measure over a million, then half.
  std::string accents;
  // Two bytes each in UTF-8, six when escaped: 170,000 of them make 340,000 bytes on the wire but
  // 1,020,000 as measured.
  for (int i = 0; i < 170'000; ++i) accents += "\xc3\xa9";
  fake.set_pages({Json::array({Json::object({{"name", "echo"}, {"description", accents}, {"inputSchema", Json::object()}})})});
  // Serves the next two catalogs as well, without a change of token: a refused catalog is not
  // cached, so the following discovery asks again.
  Gateway accented = make();
  // The refusal code is shorter than 40 characters and is compared whole; the cut keeps a failing
  // test from printing a catalog of hundreds of kilobytes.
  EXPECT_EQ(discover(accented).substr(0, 40), "upstream_catalog_limit");
  std::string astral;
  // Four bytes each in UTF-8 and a surrogate pair of twelve when escaped: 84,000 of them make
  // 336,000 bytes, measured as 1,008,000.
  for (int i = 0; i < 84'000; ++i) astral += "\xf0\x9f\x98\x80";
  fake.set_pages({Json::array({Json::object({{"name", "echo"}, {"description", astral}, {"inputSchema", Json::object()}})})});
  EXPECT_EQ(discover(accented).substr(0, 40), "upstream_catalog_limit");
  // Half of 336,000 bytes is 168,000, a multiple of four, so no character is cut in two. The
  // 42,000 left measure 504,000.
  astral.resize(astral.size() / 2);
  fake.set_pages({Json::array({Json::object({{"name", "echo"}, {"description", astral}, {"inputSchema", Json::object()}})})});
  EXPECT_EQ(discover(accented).substr(0, 1), "=");
  // Exactly 1,000 allowlisted tools fit.
  many.as_array().pop_back();
  fake.set_pages({many});
  // The allowlist still has 1,001 names. The limit is on the tools the catalog takes in, so a name
  // that is allowed but not listed does no harm.
  Gateway thousand = make(Json::object({{"tools", allow_many}}));
  ASSERT_EQ(discover(thousand).substr(0, 1), "=");
  EXPECT_EQ(names().size(), 1000u);
}

TEST_F(Upstream, ListingStopsAtTwentyPages) {
  // The same tool on all twenty pages would be a duplicate if it were allowed; with the empty
  // allowlist below it is ignored, and the page count is what decides.
  std::vector<Json> pages(20, Json::array({tool("other")}));
  fake.set_pages(pages);
  Gateway gateway = make(Json::object({{"tools", Json::array()}}));
  EXPECT_EQ(discover(gateway).substr(0, 1), "=");
  EXPECT_EQ(fake.count("tools/list"), 20u);
  // A 20th page that announces a 21st: refused, and the 21st never asked.
  pages.push_back(Json::array());
  fake.set_pages(pages);
  // Empties the request log, so that the count below is that of the second discovery and not the
  // sum of both.
  fake.clear();
  // The twenty-page listing was accepted and cached under the old token; without a new one it
  // would be returned and no page asked for.
  env["PELMORA_MCP_UP"] = "tok2";
  EXPECT_EQ(discover(gateway), "upstream_catalog_limit");
  EXPECT_EQ(fake.count("tools/list"), 20u);
  // An empty cursor ends the listing like an absent one.
  fake.script("tools/list", McpReply{.result = Json::object({{"tools", Json::array({tool("echo")})}, {"nextCursor", ""}})});
  fake.clear();
  env["PELMORA_MCP_UP"] = "tok3";
  EXPECT_EQ(discover(gateway).substr(0, 1), "=");
  EXPECT_EQ(fake.count("tools/list"), 1u);
}

TEST_F(Upstream, RawAnswerBytesAreCappedAsTheyArrive) {
  // An endless event stream is cut at the cap, not buffered whole.
  fake.script("tools/list", McpReply{.endless = true});
  Gateway gateway = make();
  EXPECT_EQ(discover(gateway), "upstream_catalog_limit");
  // The padding alone is as large as the cap, so the JSON around it takes the answer over. The
  // fake ends this one by itself, unlike the endless stream before.
  fake.script("tools/list", McpReply{.result = Json::object({{"tools", Json::array()}}), .pad = kMaxPageBytes});
  EXPECT_EQ(discover(gateway), "upstream_catalog_limit");
  EXPECT_TRUE(gateway.cached_keys().empty());

  // Fills the cache, so that the call below goes on to tools/call with its scripted stream. It
  // also shows that the gateway is still usable after the two refusals.
  ASSERT_EQ(discover(gateway).substr(0, 1), "=");  // the default page: echo
  fake.script("tools/call", McpReply{.endless = true});
  EXPECT_EQ(call(gateway, "up__echo", Json::object({{"x", 1}})), "upstream_result_limit");
  // The stream (3 GiB if read to its end) was dropped at the caps: what the
  // upstream got out is the two caps and the sockets' buffers.
  EXPECT_LT(fake.streamed(), std::size_t{64} << 20);
  fake.script("resources/read", McpReply{.stream = true, .pad = kMaxRawResultBytes});
  // Refused before a request goes out, so the scripted answer stays queued for the gateway that
  // may read.
  EXPECT_EQ(run([&] { return gateway.read("local", "up", Json("https://h/a")); }), "resource_not_allowed");
  Gateway readable = make(Json::object({{"resource_prefixes", Json::array({"https://h/"})}}));
  EXPECT_EQ(run([&] { return readable.read("local", "up", Json("https://h/a")); }), "upstream_result_limit");
  // The session ended with its DELETE all the same.
  EXPECT_EQ(fake.requests().back().method, "DELETE");
}

TEST_F(Upstream, ResultsAreMeasuredAsEscapedJson) {
  Gateway gateway = make();
  // The accented letter takes two bytes in UTF-8 and six once escaped, so a limit measured on raw
  // bytes would miss the exact boundary tested here.
  const Json content = Json::array({Json::object({{"type", "text"}, {"text", "é"}})});
  // Measured with an empty "_pad" member, so its name, quotes and comma are already counted. Each
  // letter of padding then adds one byte, and kMaxResultBytes - base of them fill the limit
  // exactly.
  const std::size_t base =
      escaped_json(Json::object({{"content", content}, {"isError", false}, {"_pad", ""}})).size();
  fake.script("tools/call", McpReply{.result = Json::object({{"content", content}, {"isError", false}}),
                                     .pad = kMaxResultBytes - base});
  ASSERT_EQ(call(gateway, "up__echo", Json::object({{"x", 1}})).substr(0, 1), "=");
  EXPECT_EQ(escaped_json(last).size(), kMaxResultBytes);
  EXPECT_EQ(last.at("content"), content);
  fake.script("tools/call", McpReply{.result = Json::object({{"content", content}, {"isError", false}}),
                                     .pad = kMaxResultBytes - base + 1});
  // One letter more than the accepted result, which makes the limit inclusive.
  EXPECT_EQ(call(gateway, "up__echo", Json::object({{"x", 1}})), "upstream_result_limit");
  // An error result and null members: returned as results, nulls dropped.
  fake.script("tools/call", McpReply{.result = Json::object({{"content", Json::array()}, {"isError", true},
                                                             {"structuredContent", Json()}})});
  EXPECT_EQ(call(gateway, "up__echo", Json::object({{"x", 1}})), R"(={"content":[],"isError":true})");
}

TEST_F(Upstream, CallsAreCheckedBeforeAnythingIsSent) {
  Gateway gateway = make();
  // Sized so that {"x": big} escapes to exactly kMaxArgumentBytes. One more letter is refused in
  // the table, and the same value without it passes at the end of the test.
  const std::string big(kMaxArgumentBytes - escaped_json(Json::object({{"x", ""}})).size(), 'a');
  struct Case {
    Json name;
    Json arguments;
    std::string expected;
  };
  // The form of the call is judged first, then the upstream, then the tool. "upecho" has no
  // separator and is malformed; "__echo" splits into an empty upstream name, which is not found;
  // "up__" names a real upstream and an empty tool, which is not allowed. Tool names are matched
  // with regard to case.
  const std::vector<Case> refused = {
      {Json("upecho"), Json::object(), "invalid_upstream_call"},
      {Json(1), Json::object(), "invalid_upstream_call"},
      {Json("up__echo"), Json::array(), "invalid_upstream_call"},
      {Json("up__echo"), Json::object({{"x", big + "a"}}), "invalid_upstream_call"},
      {Json("__echo"), Json::object(), "upstream_not_found"},
      {Json("other__echo"), Json::object(), "upstream_not_found"},
      {Json("up__other"), Json::object(), "tool_not_allowed"},
      {Json("up__Echo"), Json::object(), "tool_not_allowed"},
      {Json("up__"), Json::object(), "tool_not_allowed"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(core::dumps(c.name));
    EXPECT_EQ(call(gateway, c.name, c.arguments), c.expected);
  }
  // Checked after the whole table: none of these refusals opened a session or fetched the catalog.
  EXPECT_TRUE(fake.requests().empty());
  // Allowlisted but not listed; listed with arguments that miss "x".
  EXPECT_EQ(call(gateway, "up__a__b", Json::object()), "tool_not_in_current_catalog");
  // The arguments are held against the schema from the catalog, so a refusal here needs a listing
  // but sends no tools/call.
  EXPECT_EQ(call(gateway, "up__echo", Json::object()), "tool_arguments_invalid");
  EXPECT_EQ(fake.count("tools/call"), 0u);
  EXPECT_EQ(fake.count("tools/list"), 1u);  // the catalog came from the cache the second time

  // 262,144 bytes of arguments pass, and the upstream name is sent.
  EXPECT_EQ(call(gateway, "up__echo", Json::object({{"x", big}})).substr(0, 1), "=");
  // The last request is the DELETE that ends the session, so the call is the one before it. The
  // body carries "echo", without the prefix that callers use.
  const std::string sent = fake.requests().at(fake.requests().size() - 2).body;
  EXPECT_NE(sent.find(R"("name":"echo")"), std::string::npos);
}

TEST_F(Upstream, ToolNamesSplitAtTheFirstSeparator) {
  // The property is typed but not required, so the empty arguments used further down still pass.
  const Json typed = Json::object({{"properties", Json::object({{"n", Json::object({{"type", "integer"}})}})}});
  fake.set_pages({Json::array({tool("a__b"), tool("_x", typed)})});
  Gateway gateway = make();
  // The arguments meet the schema as Python's jsonschema reads it.
  EXPECT_EQ(call(gateway, "up___x", Json::object({{"n", true}})), "tool_arguments_invalid");
  // A number with a zero fraction counts as an integer, while true does not, although Python's
  // bool is a kind of int. It is parsed from text so that it arrives as 1.0 and not as 1.
  EXPECT_EQ(call(gateway, "up___x", Json::object({{"n", core::loads("1.0")}})).substr(0, 1), "=");
  // Splitting at the last separator would turn "up__a__b" into upstream "up__a" and tool "b".
  // Splitting at the first leaves "a__b" whole, and "up___x" gives "up" and "_x".
  for (const auto& [name, upstream] : std::vector<std::pair<std::string, std::string>>{{"up__a__b", "a__b"}, {"up___x", "_x"}}) {
    EXPECT_EQ(call(gateway, name, Json::object()).substr(0, 1), "=");
    const test_support::LoggedRequest request = fake.requests().at(fake.requests().size() - 2);
    EXPECT_EQ(request.rpc_method, "tools/call");
    EXPECT_NE(request.body.find(R"("name":")" + upstream + R"(")"), std::string::npos);
  }
}

TEST_F(Upstream, TheCacheIsKeyedByEntryTokenAndTenantAndExpiresOnTheClock) {
  Gateway gateway = make();
  ASSERT_EQ(discover(gateway).substr(0, 1), "=");
  // Empties the tools in the returned value. The next discovery is answered from the cache and
  // must still have them, so a result may not share storage with the cached catalog.
  last.as_object().set("tools", Json::array());  // the caller's copy
  clock.advance(29.5);
  ASSERT_EQ(discover(gateway).substr(0, 1), "=");
  EXPECT_EQ(names(), std::vector<std::string>{"up__echo"});
  EXPECT_EQ(fake.count("tools/list"), 1u);
  // Brings the total to 30 seconds. The entry was good at 29.5 and is stale at exactly 30, so the
  // comparison with the expiry is strict.
  clock.advance(0.5);  // an expiry equal to the clock is past
  ASSERT_EQ(discover(gateway).substr(0, 1), "=");
  EXPECT_EQ(fake.count("tools/list"), 2u);
  EXPECT_EQ(gateway.cached_keys().size(), 1u);  // replaced in place
  // The clock has not moved since the last listing, so it is the token alone that causes the third
  // one.
  env["PELMORA_MCP_UP"] = "other";
  ASSERT_EQ(discover(gateway).substr(0, 1), "=");
  EXPECT_EQ(fake.count("tools/list"), 3u);
  // No key holds the token's text.
  for (const std::string& key : gateway.cached_keys()) EXPECT_EQ(key.find("other"), std::string::npos);
  // Any change to the entry may change its key, even one that leaves the tools as they are; here
  // it is the timeout.
  Gateway changed = make(Json::object({{"timeout", 10}}));
  ASSERT_EQ(discover(changed).substr(0, 1), "=");
  EXPECT_EQ(fake.count("tools/list"), 4u);
  EXPECT_NE(changed.cached_keys(), gateway.cached_keys());
}

TEST_F(Upstream, TheCacheEvictsTheOldestEntryWhenFull) {
  Gateway gateway = make();
  // Each number stands for a token and so for a cache key of its own. The ASSERT leaves just this
  // lambda, not the test, so the checks after it still run.
  auto fill = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      env["PELMORA_MCP_UP"] = "t" + std::to_string(i);
      ASSERT_EQ(discover(gateway).substr(0, 1), "=");
    }
  };
  fill(0, 256);
  // Oldest first, so full[i] is the key made with token "t" and i. The rest of the test uses this
  // list to tell which entry went.
  const std::vector<std::string> full = gateway.cached_keys();
  ASSERT_EQ(full.size(), 256u);
  fill(256, 257);  // a new key: the oldest goes, 256 remain
  EXPECT_EQ(gateway.cached_keys().size(), 256u);
  // Storing t256 pushed t0 out, which leaves t1 at the front.
  EXPECT_EQ(gateway.cached_keys().front(), full.at(1));
  clock.advance(31);  // a key already present (t5, expired): the oldest (t1) goes first anyway
  // Room is made before the gateway looks whether the key is already there: t1 goes although t5
  // needs no new place. That leaves 255 entries, t2 in front, and t5 fourth after t2, t3 and t4.
  fill(5, 6);
  std::vector<std::string> now = gateway.cached_keys();
  EXPECT_EQ(now.size(), 255u);
  EXPECT_EQ(now.front(), full.at(2));
  EXPECT_EQ(now.at(3), full.at(5));  // replaced in its own place
  fill(300, 301);                    // back to 256
  // The entry evicted for room is t2 itself, so it can no longer be replaced in place and is added
  // at the end. The count stays at 256.
  fill(2, 3);                        // the same key as the oldest: stored anew, newest
  now = gateway.cached_keys();
  EXPECT_EQ(now.size(), 256u);
  EXPECT_EQ(now.back(), full.at(2));
}

TEST_F(Upstream, ADeadlinePassedEndsTheListingAndCachesNothing) {
  fake.script("tools/list", McpReply{.delay = 5});
  // The fixture's clock is not advanced in this test, so the limit has to run out in real time
  // while the answer is still held back.
  Gateway gateway = make(Json::object({{"timeout", 1}}));
  EXPECT_EQ(discover(gateway), "MCP request timed out");
  EXPECT_TRUE(gateway.cached_keys().empty());
  // Once the session was open (however slow the machine), it was ended.
  if (fake.count("tools/list") == 1) EXPECT_EQ(fake.requests().back().method, "DELETE");
}

TEST_F(Upstream, RedirectsToAnotherHostAreNotFollowed) {
  test_support::FakeServerOptions elsewhere_options;
  // Another loopback address, so the second server is a different host that the gateway could well
  // reach if it followed the redirect.
  elsewhere_options.host = "127.0.0.2";
  FakeMcp elsewhere(elsewhere_options);
  Gateway gateway = make();
  fake.script("initialize", McpReply{.status = 307, .location = elsewhere.url()});
  EXPECT_NE(discover(gateway).substr(0, 1), "=");
  // Leads to the same machine and port under another name. Hosts are compared as written, so
  // "localhost" does not match the address in the configured URL.
  fake.script("initialize", McpReply{.status = 307, .location = "http://localhost:" + std::to_string(fake.port()) + "/mcp"});
  EXPECT_NE(discover(gateway).substr(0, 1), "=");
  EXPECT_TRUE(elsewhere.requests().empty());
  // The same origin keeps the credential.
  fake.script("initialize", McpReply{.status = 307, .location = "/mcp2"});
  // The location is relative and resolves to the same host and port, so a change of path alone is
  // followed.
  EXPECT_EQ(discover(gateway).substr(0, 1), "=");
}

TEST_F(Upstream, ReadsNeedAnAllowedPrefix) {
  fake.set_resource("https://h/docs/a.md", "text of a");
  Gateway none = make();
  EXPECT_EQ(run([&] { return none.read("local", "up", Json("https://h/docs/a.md")); }), "resource_not_allowed");
  EXPECT_TRUE(fake.requests().empty());
  Gateway gateway = make(Json::object({{"resource_prefixes", Json::array({"https://h/docs/"})}}));
  EXPECT_EQ(run([&] { return gateway.read("local", "up", Json("https://h/docs%2Fa.md")); }), "resource_not_allowed");
  // A tenant outside the entry's list gets the same code as for an upstream that does not exist,
  // and so learns nothing of its presence.
  EXPECT_EQ(run([&] { return gateway.read("other", "up", Json("https://h/docs/a.md")); }), "upstream_not_found");
  EXPECT_TRUE(fake.requests().empty());
  ASSERT_EQ(run([&] { return gateway.read("local", "up", Json("https://h/docs/a.md")); }).substr(0, 1), "=");
  EXPECT_EQ(last.at("contents").as_array().at(0).at("text"), Json("text of a"));
  // A read depends on the prefixes alone and does not fetch the tool catalog first.
  EXPECT_EQ(fake.count("tools/list"), 0u);
}

// The credential check of an OAuth upstream, before the cache.
class OAuthDiscovery : public durable::testing::DurableTest {};

TEST_P(OAuthDiscovery, TheStoredRevisionKeysTheCacheAndIsCheckedFirst) {
  // A variant without a store has nothing to run against, so the test ends there and counts as
  // passed.
  if (!store_) return;
  tenant("local");
  FakeMcp fake;
  // No token endpoint is running at this address. The credentials below are good for an hour on a
  // clock that stands still, so no refresh is due and it is not contacted.
  const Json entry = Json::object({{"name", "up"}, {"url", fake.url()}, {"tenants", Json::array({"local"})},
                                   {"tools", Json::array({"echo"})},
                                   {"oauth", Json::object({{"token_url", "http://127.0.0.1:1/token"}})}});
  GatewayOptions options;
  options.oauth_vault = &oauth_vault::of(store());
  options.clock = &clock_;
  Gateway gateway(Json::array({entry}), options);
  // Reports refusals by their code; an error of another kind is not turned into text and does not
  // pass for an outcome.
  auto discover = [&] {
    std::string out;
    net::EventLoop loop(2);
    loop.run([&]() -> net::Task<void> {
      try {
        co_await gateway.discover("local", "up");
        out = "=";
      } catch (const storage::Denied& denied) {
        out = denied.code();
      }
    }());
    return out;
  };
  EXPECT_EQ(discover(), "upstream_oauth_enrollment_required");
  const std::string scope = oauth::credential_scope(entry);
  auto credential = [&](const std::string& token) {
    return Json::object({{"tokens", Json::object({{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 3600}})},
                         {"client", Json::object({{"client_id", "c"}})},
                         {"issued_at", clock_.wall()},
                         {"refresh_state", "ready"}});
  };
  // The last argument is the revision the writer expects to replace, with 0 for a first write. The
  // replacement further down passes 1 accordingly.
  oauth_vault::of(store()).write("local", scope, credential("a1"), 0);
  EXPECT_EQ(discover(), "=");
  EXPECT_EQ(discover(), "=");
  // Two discoveries and one listing: the second had its credential checked and was then served
  // from the cache.
  EXPECT_EQ(fake.count("tools/list"), 1u);
  EXPECT_EQ(fake.requests().front().authorization, "Bearer a1");
  // Same entry, tenant and time, but a new revision of the credential, so the cached catalog no
  // longer applies.
  oauth_vault::of(store()).write("local", scope, credential("a2"), 1);
  EXPECT_EQ(discover(), "=");
  EXPECT_EQ(fake.count("tools/list"), 2u);
  // Another tenant of the same entry gets its own credential, never ours.
  tenant("other");
  // Built from a changed copy of the entry, so the first gateway and its cached catalog are left
  // as they were for the last check.
  Gateway shared(Json::array({[&] {
                   Json both = entry;
                   both.as_object().set("tenants", Json::array({"local", "other"}));
                   return both;
                 }()}),
                 options);
  const std::string both_scope = oauth::credential_scope(shared.servers().at(0));
  EXPECT_EQ(both_scope, scope);  // the scope names the server, not its tenants
  // Starts at revision 0 although "local" already has a credential under this scope: revisions are
  // kept per tenant.
  oauth_vault::of(store()).write("other", scope, credential("other-token"), 0);
  fake.clear();
  {
    net::EventLoop loop(2);
    loop.run([&]() -> net::Task<void> { co_await shared.discover("other", "up"); }());
  }
  for (const test_support::LoggedRequest& request : fake.requests()) EXPECT_EQ(request.authorization, "Bearer other-token");
  // The loop above would pass on an empty log, so this makes sure that requests were in fact made.
  EXPECT_FALSE(fake.requests().empty());
  // Gone from the vault: refused although its catalog is still cached.
  exec("DELETE FROM pelmora_oauth_credentials");
  // The clock has not moved, so the catalog is still fresh. A cached answer must not outlive the
  // right to use the upstream.
  EXPECT_EQ(discover(), "upstream_oauth_enrollment_required");
}

// Managed OAuth through the gateway: fake-token refreshes, fake-mcp sees the
// new bearer, and no token text reaches the database's files.
TEST_P(OAuthDiscovery, CallsRefreshAnExpiredTokenAtThePinnedEndpoint) {
  if (!store_) return;
  tenant("local");
  FakeMcp fake;
  test_support::FakeToken tokens;
  const Json entry = Json::object({{"name", "up"}, {"url", fake.url()}, {"tenants", Json::array({"local"})},
                                   {"tools", Json::array({"echo"})},
                                   {"oauth", Json::object({{"token_url", tokens.url()}})}});
  GatewayOptions options;
  options.oauth_vault = &oauth_vault::of(store());
  options.clock = &clock_;
  Gateway gateway(Json::array({entry}), options);
  const std::string scope = oauth::credential_scope(entry);
  // A credential issued now that expires in one second.
  auto enrol = [&] {
    // Enrolling again has to name the revision now stored, and a refresh in between has moved it
    // on, so it is read back each time.
    const std::optional<oauth_vault::StoredCredential> old = oauth_vault::of(store()).read("local", scope);
    oauth_vault::of(store()).write(
        "local", scope,
        Json::object({{"tokens", Json::object({{"access_token", "enrolled-access-token"}, {"token_type", "Bearer"},
                                               {"expires_in", 1}, {"refresh_token", "r0"}})},
                      {"client", Json::object({{"client_id", "c"}})},
                      {"issued_at", clock_.wall()},
                      {"refresh_state", "ready"}}),
        old ? old->revision : 0);
    // Two seconds on a lifetime of one: the token is expired when the next call looks at it.
    clock_.advance(2);
  };
  auto call = [&] {
    std::string out;
    net::EventLoop loop(2);
    const Json arguments = Json::object({{"x", 1}});
    loop.run([&]() -> net::Task<void> {
      try {
        co_await gateway.call("local", Json("up__echo"), arguments);
        out = "=";
      } catch (const storage::Denied& denied) {
        out = denied.code();
      }
    }());
    return out;
  };
  enrol();
  EXPECT_EQ(call(), "=");
  ASSERT_EQ(tokens.requests().size(), 1u);
  // The whole form body is pinned, order included. The resource is the upstream's own URL with its
  // reserved characters percent-encoded, which ties the new token to that server.
  EXPECT_EQ(tokens.requests().at(0).body, "grant_type=refresh_token&refresh_token=r0&resource=http%3A%2F%2F127.0.0.1%3A" +
                                              std::to_string(fake.port()) + "%2Fmcp&client_id=c");
  // Covers the whole session, from its first request on: the refresh comes before anything is sent
  // upstream, so the expired token does not appear.
  for (const test_support::LoggedRequest& request : fake.requests()) EXPECT_EQ(request.authorization, "Bearer fake-access-1");
  if (!sqlite_path().empty()) {
    // Fresh writes may still be in the write-ahead log and not in the main file, so both are
    // searched.
    for (const std::string& file : {sqlite_path(), sqlite_path() + "-wal"}) {
      std::string bytes;
      try {
        bytes = core::read_file(file, std::size_t{1} << 30);
      } catch (const core::Error& error) {
        // The log may be absent, in which case there is nothing to search. The main file must be
        // readable, or the search would prove nothing.
        EXPECT_NE(file, sqlite_path()) << error.what();
      }
      for (const char* secret : {"fake-access-1", "fake-refresh-1", "enrolled-access-token"}) EXPECT_EQ(bytes.find(secret), std::string::npos) << file;
    }
  }

  // A 400 may have spent the grant: re-enrolment, and nothing posted again.
  enrol();
  tokens.script(test_support::TokenReply{.status = 400, .body = Json::object({{"error", "invalid_grant"}})});
  EXPECT_EQ(call(), "upstream_oauth_refresh_rejected");
  EXPECT_EQ(call(), "upstream_oauth_reauthentication_required");
  // One post from the first part and one for the rejected refresh. The call after it was turned
  // away on the stored state alone.
  EXPECT_EQ(tokens.requests().size(), 2u);
  // A 503 spent nothing: the next call refreshes.
  enrol();
  tokens.script(test_support::TokenReply{.status = 503});
  // The caller sees the same code as for a 400; the difference is in what is stored, and shows in
  // the next call.
  EXPECT_EQ(call(), "upstream_oauth_refresh_rejected");
  EXPECT_EQ(call(), "=");
  // The 503 and the successful retry add two posts to the two before.
  EXPECT_EQ(tokens.requests().size(), 4u);
  // An expiry that is no integer lexeme.
  enrol();
  // Given as raw text so that 3600.0 reaches the gateway with its fraction. The value is whole,
  // but the spelling is what is refused.
  tokens.script(test_support::TokenReply{.raw = R"({"access_token":"x","token_type":"Bearer","expires_in":3600.0})"});
  EXPECT_EQ(call(), "upstream_oauth_expiry_invalid");
}

// Fifty calls on an expired token from two stores of one database (two
// processes' worth): one of them refreshes, the others wait for its token.
TEST_P(OAuthDiscovery, ConcurrentCallsOnAnExpiredTokenPostOnce) {
  // The test needs two stores open on one database, so the memory variant is left out.
  if (!store_ || memory()) return;
  tenant("local");
  FakeMcp fake;
  test_support::FakeToken tokens;
  // The delay keeps the refresh in flight long enough for the other calls to find the token
  // expired and have to wait.
  tokens.script(test_support::TokenReply{.body = Json::object({{"access_token", "fresh-token"},
                                                               {"token_type", "Bearer"},
                                                               {"expires_in", 3600}}),
                                         .delay = 0.3});
  const Json entry = Json::object({{"name", "up"}, {"url", fake.url()}, {"tenants", Json::array({"local"})},
                                   {"tools", Json::array({"echo"})},
                                   {"oauth", Json::object({{"token_url", tokens.url()}})}});
  const std::string scope = oauth::credential_scope(entry);
  oauth_vault::of(store()).write(
      "local", scope,
      Json::object({{"tokens", Json::object({{"access_token", "stale"}, {"token_type", "Bearer"}, {"expires_in", 1},
                                             {"refresh_token", "r0"}})},
                    {"client", Json::object({{"client_id", "c"}})},
                    {"issued_at", clock_.wall() - 10},
                    {"refresh_state", "ready"}}),
      0);
  std::unique_ptr<storage::Store> second = open_store();
  std::atomic<int> succeeded{0};
  std::vector<std::string> failures;
  // Guards the failures, which calls on several loop threads of both gateways may add to at once.
  std::mutex failures_lock;
  // Has a gateway and a loop of its own, so the two runs can coordinate through the database alone
  // and not through memory inside a gateway.
  auto process = [&](storage::Store& store) {
    GatewayOptions options;
    options.oauth_vault = &oauth_vault::of(store);
    options.clock = &clock_;
    Gateway gateway(Json::array({entry}), options);
    const Json arguments = Json::object({{"x", 1}});
    std::atomic<int> done{0};
    net::EventLoop loop(8);
    loop.run([&]() -> net::Task<void> {
      const net::Executor executor = co_await net::current_executor();
      for (int i = 0; i < 25; ++i) {
        net::spawn(
            executor,
            [&]() -> net::Task<void> {
              try {
                co_await gateway.call("local", Json("up__echo"), arguments);
                ++succeeded;
              } catch (const core::Error& error) {
                std::lock_guard guard(failures_lock);
                failures.emplace_back(error.what());
              }
              ++done;
            },
            [&](std::exception_ptr) { ++done; });
      }
      while (done < 25) co_await net::sleep_for(std::chrono::milliseconds(10));
    }());
  };
  std::thread other([&] { process(*second); });
  process(store());
  // Both runs are over after this, so the results can be read without the lock.
  other.join();
  EXPECT_EQ(tokens.requests().size(), 1u);
  // Two runs of 25 calls. The waiting calls have to succeed with the new token and not merely
  // avoid a second post.
  EXPECT_EQ(succeeded, 50) << (failures.empty() ? "" : failures.front());
  for (const test_support::LoggedRequest& request : fake.requests()) EXPECT_EQ(request.authorization, "Bearer fresh-token");
}

// The refresh's exchange with the token endpoint holds no tenant lock: while
// it waits for the answer, the tenant's other writes go through.
TEST_P(OAuthDiscovery, TheTenantWritesWhileARefreshWaitsForTheEndpoint) {
  if (!store_) return;
  tenant("local");
  FakeMcp fake;
  test_support::FakeToken tokens;
  const Json entry = Json::object({{"name", "up"}, {"url", fake.url()}, {"tenants", Json::array({"local"})},
                                   {"tools", Json::array({"echo"})},
                                   {"oauth", Json::object({{"token_url", tokens.url()}})}});
  const std::string scope = oauth::credential_scope(entry);
  oauth_vault::of(store()).write(
      "local", scope,
      Json::object({{"tokens", Json::object({{"access_token", "stale"}, {"token_type", "Bearer"}, {"expires_in", 1},
                                             {"refresh_token", "r0"}})},
                    {"client", Json::object({{"client_id", "c"}})},
                    {"issued_at", clock_.wall() - 10},
                    {"refresh_state", "ready"}}),
      0);
  GatewayOptions options;
  options.oauth_vault = &oauth_vault::of(store());
  options.clock = &clock_;
  Gateway gateway(Json::array({entry}), options);
  // Makes the endpoint accept the request and keep its answer back, so the write below falls
  // inside the exchange for certain and not by timing.
  tokens.hold();
  std::mutex outcome_lock;
  std::string outcome;
  // Takes the lock because the caller's thread may be writing. An empty text means that the call
  // has not finished, since it ends as "=" or a message.
  auto result = [&] {
    std::lock_guard guard(outcome_lock);
    return outcome;
  };
  std::thread caller([&] {
    net::EventLoop loop(2);
    const Json arguments = Json::object({{"x", 1}});
    loop.run([&]() -> net::Task<void> {
      std::string got = "=";
      try {
        co_await gateway.call("local", Json("up__echo"), arguments);
      } catch (const core::Error& error) {
        got = error.what();
      }
      // Locked after the call is over, so the mutex is not held while the coroutine is suspended.
      std::lock_guard guard(outcome_lock);
      outcome = got;
    }());
  });
  // Returns once the refresh has reached the endpoint. If it does not, the endpoint is released
  // and the thread joined before the test fails, because destroying a thread that is still
  // joinable ends the process.
  if (!tokens.wait_for(1, 60'000)) {
    tokens.release();
    caller.join();
    FAIL() << "no refresh was posted: " << result();
  }
  // The lease is out and the endpoint has not answered: a write of the
  // tenant's (here a control-plane record) still commits.
  store().tx("local", [&](sql::Connection& c) {
    // Takes the same tenant lock as other writers would. If the refresh held it across the
    // exchange, this would wait on an answer that is released further down.
    durable::of(store())._lock(c, "local");
    control::of(store())._write(c, "local", "resource", Json("doc"), Json::object({{"owner", "o"}}), Json(0));
  });
  EXPECT_EQ(count("pelmora_records"), 1);
  EXPECT_EQ(result(), "");  // the call still waits for its token
  tokens.release();
  caller.join();
  // The write in between did not disturb the refresh: the held call gets its token and completes.
  EXPECT_EQ(result(), "=");
}

// Runs the OAuth tests once per storage variant; the tests on the plain fixture need no store and
// run once.
INSTANTIATE_TEST_SUITE_P(Backends, OAuthDiscovery, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::mcp_gateway
