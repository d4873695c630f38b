/*
 * Tests the recovery tool, which turns handles back into stored bodies, first through its handle
 * clean-up function alone and then through the whole guarded endpoint. A fixture supplies the
 * caller check and the store as in-memory callbacks and counts or records their use. Requests are
 * handed straight to the endpoint without a network, so the tests can see both the HTTP answer and
 * whether the store was reached. The order matters throughout: caller check, body limit, argument
 * binding, then lookup.
 */
#include <gtest/gtest.h>

#include <map>

#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/mcp.hpp"
#include "brindlecoast/standalone/server/refusals.hpp"
#include "brindlecoast/service/storage/kernel/refusals.hpp"

namespace {

using brindlecoast::core::Json;
namespace core = brindlecoast::core;
namespace mcp = brindlecoast::service::mcp;
namespace net = brindlecoast::net;

TEST(RecoveryHandles, AreNormalisedBeforeTheLookup) {
  const struct {
    const char* handles;
    std::vector<std::string> wanted;
  } cases[] = {
      {"[]", {}},
      {R"(["  h=abc  ", "h= abc", "h=h=x", "H=y"])", {"abc", " abc", "h=x", "H=y"}},
      {R"(["", "h=", "   ", 5, null, ["a"], "ok"])", {"ok"}},
      {R"(["\u00a0é\u00a0", "a", "a"])", {"é", "a", "a"}},
  };
  // Outer white space goes first and then one "h=" prefix, with no second trim: "  h=abc  " gives
  // "abc", "h= abc" keeps its inner space and "h=h=x" gives "h=x". The prefix is case-sensitive.
  // Blank entries and values that aren't strings are dropped, a no-break space counts as white
  // space, and duplicates stay in order.
  for (const auto& c : cases) EXPECT_EQ(mcp::wanted_handles(core::strict_loads(c.handles).as_array()), c.wanted) << c.handles;

  // 64 characters (not bytes) pass, 65 do not; only the first 64 kept
  // handles are looked up.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";
  // The first handle is 64 characters in 128 bytes and is kept. The other two have 65 characters
  // and are dropped, not shortened.
  core::JsonArray sized{Json(wide), Json(wide + "e"), Json(std::string(65, 'x'))};
  EXPECT_EQ(mcp::wanted_handles(sized), std::vector<std::string>{wide});
  core::JsonArray seventy;
  for (int i = 0; i < 70; ++i) seventy.emplace_back("h" + std::to_string(i));
  std::vector<std::string> first = mcp::wanted_handles(seventy);
  ASSERT_EQ(first.size(), 64u);
  // Counting starts at h0, so the 64th handle is h63.
  EXPECT_EQ(first.back(), "h63");
}

// The recovery server over a store of two tenants' bodies and a caller
// check that takes "x-key".
struct Fixture {
  // Tenant, then handle, then body.
  std::map<std::string, std::map<std::string, std::string>> stored{{"t1", {{"aa", "body a\n"}, {"bb", "body b"}}},
                                                                  {"t2", {{"cc", "other tenant"}}}};
  // Counts each run of the caller check, including those that end in a refusal.
  int checks = 0;
  // The handle list of each store call, in order; it stays empty when a request was stopped
  // earlier.
  std::vector<std::vector<std::string>> lookups;
  // Both callbacks capture this, so a fixture must stay where it was built. The members they use
  // are declared above, which means they exist before the server does and outlive it.
  mcp::Recovery recovery = mcp::recovery_server(mcp::RecoveryServices{
      .authorize = [this](const net::Headers& headers) -> net::Task<std::string> {
        ++checks;
        const std::string key = headers.get("x-key");
        if (key.empty()) throw core::Refusal(brindlecoast::standalone::server::refusals::api_key_or_access_token_required);
        if (key == "off") throw core::Refusal(brindlecoast::service::storage::kernel::refusals::tenant_inactive);
        // The key doubles as the tenant name, so a test picks its tenant by the key it sends.
        co_return key;
      },
      .read_elisions =
          [this](const std::string& tenant, const std::vector<std::string>& handles) {
            lookups.push_back(handles);
            std::vector<std::pair<std::string, std::string>> found;
            for (const std::string& handle : handles) {
              auto it = stored[tenant].find(handle);
              bool seen = false;
              // A handle asked for twice is returned once.
              for (const auto& [h, text] : found) seen = seen || h == handle;
              if (it != stored[tenant].end() && !seen) found.emplace_back(handle, it->second);
            }
            return found;
          }});

  net::Response post(const std::string& key, const std::string& body) {
    net::Request request;
    request.method = "POST";
    request.path = "/mcp-recovery/";
    // No router runs here, so the path parameter is filled in by hand.
    request.params["path"] = "/";
    // An empty key sends no header at all, which is how the tests act as an unknown caller.
    if (!key.empty()) request.headers.add("x-key", key);
    request.headers.add("content-type", "application/json");
    request.body = net::body_of(body);
    net::EventLoop loop(2);
    net::Response response;
    loop.run([&]() -> net::Task<void> { response = co_await recovery.guarded(request); }());
    return response;
  }
  // The handles are pasted in as raw JSON, so a test can send lists with wrong types. The three
  // braces close arguments, params and the message.
  net::Response expand(const std::string& key, const std::string& handles) {
    return post(key, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"expand_code","arguments":{"handles":)" +
                         handles + "}}}");
  }
};

std::string result_of(const net::Response& response) {
  Json reply = core::strict_loads(response.body);
  return core::dumps(reply.at("result"));
}

TEST(RecoveryServer, ListsOneReadOnlyToolWithItsDescription) {
  Fixture f;
  net::Response listed = f.post("t1", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(listed.status, 200);
  Json tools = core::strict_loads(listed.body).at("result").at("tools");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools.at(0).at("name").as_string(), "expand_code");
  EXPECT_EQ(tools.at(0).at("description").as_string(), mcp::RECOVERY_DESCRIPTION);
  EXPECT_EQ(core::dumps(tools.at(0).at("annotations")), R"({"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})");
  EXPECT_EQ(core::dumps(tools.at(0).at("inputSchema")),
            R"({"type":"object","properties":{"handles":{"type":"array","items":{"type":"string"}}},"required":["handles"]})");
  EXPECT_EQ(mcp::RECOVERY_DESCRIPTION.back(), '.');
}

TEST(RecoveryServer, ExpandsTheTenantsHandlesAndListsTheRestAsMissing) {
  Fixture f;
  const struct {
    const char* handles;
    const char* structured;
  } cases[] = {
      {R"(["nope"])", R"({"bodies":{},"missing":["nope"]})"},
      {"[]", R"({"bodies":{},"missing":[]})"},
      {R"([" h=aa ", "aa", "zz", "zz", "cc", "h= bb"])", R"({"bodies":{"aa":"body a\n"},"missing":["zz","zz","cc"," bb"]})"},
  };
  // In the last case " h=aa " and "aa" are the same handle and give one body. The missing list
  // keeps order and duplicates, so "zz" appears twice. "cc" exists only for the other tenant and
  // is reported just like an unknown handle, and " bb" misses because of its inner space.
  for (const auto& c : cases) {
    net::Response response = f.expand("t1", c.handles);
    ASSERT_EQ(response.status, 200) << response.body;
    Json result = core::strict_loads(response.body).at("result");
    EXPECT_EQ(core::dumps(result.at("structuredContent")), c.structured) << c.handles;
    EXPECT_EQ(result.at("content").at(0).at("text").as_string(), c.structured);
  }
  // An empty list asks the store nothing.
  EXPECT_EQ(f.lookups.size(), 2u);
  // The call is checked again inside the tool.
  EXPECT_EQ(f.checks, 6);
}

TEST(RecoveryServer, RefusesBeforeTheProtocolAndBoundsTheBody) {
  Fixture f;
  const struct {
    const char* key;
    int status;
    const char* body;
  } refusals[] = {
      {"", 401, R"({"error":"api_key_or_access_token_required"})"},
      {"off", 403, R"({"error":"tenant_inactive"})"},
  };
  for (const auto& r : refusals) {
    net::Response response = f.expand(r.key, R"(["aa"])");
    EXPECT_EQ(response.status, r.status);
    EXPECT_EQ(response.body, r.body);
  }
  // Neither refused request got as far as the store.
  EXPECT_TRUE(f.lookups.empty());

  // The caller check comes first, then the limit.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"expand_code","arguments":{"handles":[)";
  while (big.size() < 70000) big += R"("aaaaaaaaaa",)";
  // A last element without a comma closes the list, so the body is valid JSON and 413 can only be
  // due to its size.
  big += R"("a"]}}})";
  EXPECT_EQ(f.post("t1", big).status, 413);
  // The same oversized body without a key gives 401, which proves the order of the two checks.
  EXPECT_EQ(f.post("", big).status, 401);

  // A number among the handles is the binder's refusal, not the tool's.
  net::Response typed = f.expand("t1", R"(["aa", 5])");
  EXPECT_EQ(result_of(typed),
            R"({"content":[{"type":"text","text":"Error executing tool expand_code: Invalid argument 'handles': expected array of strings"}],"isError":true})");
}

}  // namespace
