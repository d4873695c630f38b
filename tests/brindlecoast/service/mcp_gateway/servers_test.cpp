/*
 * Checks validate_servers by handing it upstream lists written as JSON text and comparing the text
 * of the outcome: "ok" when the list passes, otherwise the message of the error it raised. One
 * helper overlays members on a valid entry so that a case turns on what it overlays; cases about
 * missing members or several entries are written out in full. The table also fixes the order of
 * the checks, since some entries break two rules and expect the message of the earlier one. Cases
 * share no state, so they can be added or moved freely.
 */
#include "brindlecoast/service/mcp_gateway/servers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/errors.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::mcp_gateway {
namespace {

using core::Json;

// Parsing happens inside the callback too, so an error from either step becomes the returned text.
// The parsed list is a temporary, which is enough here because the reference validate_servers
// returns is dropped; a test that needs that reference must keep the list in a variable.
std::string outcome(const std::string& servers, bool hosted = false) {
  return test_support::failure_message([&] { validate_servers(core::loads(servers), hosted); });
}

// A list of one valid entry whose members are laid over by `extra` (a
// repeated member keeps its place and takes the later value).
std::string entry(const std::string& extra = "") {
  // Passes as it stands, so the result depends on what `extra` lays over it. An `extra` of
  // "timeout": 0 yields these four members and then the timeout; one with several members must
  // bring the commas between them.
  const std::string base = R"("name": "docs", "url": "https://mcp.example/mcp", "tenants": ["t1"], "tools": ["search"])";
  return "[{" + base + (extra.empty() ? "" : ", " + extra) + "}]";
}

// Names are distinct (s0, s1 and so on), so a refusal comes from the length of the list and not
// from a repeated name. A count of 0 gives an empty list.
std::string many(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    // The first raw string stops inside the quotes and the next resumes there, so the index
    // becomes part of the name: i = 1 gives a comma and then "name": "s1".
    out += std::string(i ? ", " : "") + R"({"name": "s)" + std::to_string(i) +
           R"(", "url": "https://h", "tenants": ["t"], "tools": []})";
  }
  return out + "]";
}

TEST(McpUpstreams, ReturnsTheListItselfWithNothingAdded) {
  const Json servers = core::loads(entry());
  // Taken before validation, so that a default written into the list would show up as a
  // difference.
  const Json copy = servers;
  // Compares addresses: the result has to be the caller's own object, not an equal copy.
  EXPECT_EQ(&validate_servers(servers), &servers);
  EXPECT_TRUE(servers.identical(copy));
  EXPECT_EQ(servers.at(0).find("timeout"), nullptr);
  EXPECT_EQ(outcome("[]"), "ok");
}

TEST(McpUpstreams, RulesAndMessages) {
  struct Case {
    std::string servers;
    // Hosted mode narrows the URL rules: plain http to localhost passes when this is false and is
    // refused when it is true, for the upstream and the token endpoint alike.
    bool hosted;
    std::string message;
  };
  // Limits are tried from both sides: 32 entries pass and 33 do not, names run to 32 characters,
  // tool names to 128, and a timeout may be 1 or 120 but not 0.5 or 120.5. Keep a new case to one
  // broken rule unless it is about order. An empty token_env counts as absent, so it may stand
  // beside oauth, whereas an oauth of null counts as present and is refused.
  const Case cases[] = {
      {"{}", false, "Invalid MCP upstream list"},
      {"null", false, "Invalid MCP upstream list"},
      {"\"x\"", false, "Invalid MCP upstream list"},
      {many(32), false, "ok"},
      {many(33), false, "Invalid MCP upstream list"},
      {"[1]", false, "Invalid MCP upstream list"},
      // unknown options come first
      {R"([{"name": "Bad", "headers": {}}])", false, "Unknown MCP upstream option"},
      // namespaces
      {entry(R"("name": "a")"), false, "ok"},
      {entry(R"("name": "docs-")"), false, "ok"},
      {entry(R"("name": "a--b")"), false, "ok"},
      {entry(R"("name": ")" + std::string(32, 'n') + "\""), false, "ok"},
      {entry(R"("name": ")" + std::string(33, 'n') + "\""), false, "Invalid or duplicate upstream namespace"},
      {entry(R"("name": "Docs")"), false, "Invalid or duplicate upstream namespace"},
      {entry(R"("name": "1docs")"), false, "Invalid or duplicate upstream namespace"},
      {entry(R"("name": "-docs")"), false, "Invalid or duplicate upstream namespace"},
      {entry(R"("name": "do_cs")"), false, "Invalid or duplicate upstream namespace"},
      {entry(R"("name": "do.cs")"), false, "Invalid or duplicate upstream namespace"},
      {R"([{"url": "https://h", "tenants": ["t"], "tools": []}])", false, "Invalid or duplicate upstream namespace"},
      {R"([{"name": "a", "url": "https://h", "tenants": ["t"], "tools": []},
           {"name": "a", "url": "https://other", "tenants": ["u"], "tools": ["x"]}])",
       false, "Invalid or duplicate upstream namespace"},
      // The URL is split before the name is checked.
      {R"([{"name": "Bad", "url": "https://[::1"}])", false, "Invalid MCP upstream URL"},
      // URLs
      {entry(R"("url": "https://mcp.example:8443/v1/mcp")"), true, "ok"},
      {entry(R"("url": "http://localhost:3000/mcp")"), false, "ok"},
      {entry(R"("url": "http://127.0.0.1/mcp")"), false, "ok"},
      {entry(R"("url": "http://localhost:3000/mcp")"), true, "Invalid MCP upstream URL"},
      {entry(R"("url": "http://[::1]/mcp")"), false, "Invalid MCP upstream URL"},
      {entry(R"("url": "http://mcp.example")"), false, "Invalid MCP upstream URL"},
      {entry(R"("url": "https://u@mcp.example")"), false, "Invalid MCP upstream URL"},
      {entry(R"("url": "https://:p@mcp.example")"), false, "Invalid MCP upstream URL"},
      {entry(R"("url": "https://mcp.example?x=1")"), false, "Invalid MCP upstream URL"},
      {entry(R"("url": "https://mcp.example#f")"), false, "Invalid MCP upstream URL"},
      {entry(R"("url": "https:///mcp")"), false, "Invalid MCP upstream URL"},
      {entry(R"("url": "wss://mcp.example")"), false, "Invalid MCP upstream URL"},
      {entry(R"("url": 5)"), false, "Invalid MCP upstream URL"},
      {R"([{"name": "a", "tenants": ["t"], "tools": []}])", false, "Invalid MCP upstream URL"},
      {entry(R"("url": "https://@mcp.example/?")"), false, "ok"},
      // tenants
      {entry(R"("tenants": [])"), false, "Explicit tenant allowlist required"},
      {entry(R"("tenants": ["*"])"), false, "Explicit tenant allowlist required"},
      {entry(R"("tenants": ["t1", "*"])"), false, "Explicit tenant allowlist required"},
      {entry(R"("tenants": ["t1", 2])"), false, "Explicit tenant allowlist required"},
      {entry(R"("tenants": "t1")"), false, "Explicit tenant allowlist required"},
      {R"([{"name": "a", "url": "https://h", "tools": []}])", false, "Explicit tenant allowlist required"},
      {entry(R"("tenants": ["t1", "t1", ""])"), false, "ok"},
      // tools
      {entry(R"("tools": [])"), false, "ok"},
      {entry(R"("tools": ["a.b_c-d", ")" + std::string(128, 'x') + R"("])"), false, "ok"},
      {entry(R"("tools": [")" + std::string(129, 'x') + R"("])"), false, "Explicit executable tool allowlist required"},
      {entry(R"("tools": ["two words"])"), false, "Explicit executable tool allowlist required"},
      {entry(R"("tools": [""])"), false, "Explicit executable tool allowlist required"},
      {R"([{"name": "a", "url": "https://h", "tenants": ["t"]}])", false, "Explicit executable tool allowlist required"},
      // resource prefixes
      {entry(R"("resource_prefixes": ["docs://"])"), false, "ok"},
      {entry(R"("resource_prefixes": [""])"), false, "Invalid resource prefixes"},
      {entry(R"("resource_prefixes": "docs://")"), false, "Invalid resource prefixes"},
      // credentials
      {entry(R"("oauth": {"token_url": "https://auth.example/token"})"), false, "ok"},
      {entry(R"("oauth": null)"), false, "Explicit OAuth token endpoint required; token_env is mutually exclusive"},
      {entry(R"("oauth": {})"), false, "Explicit OAuth token endpoint required; token_env is mutually exclusive"},
      {entry(R"("oauth": {"token_url": "https://a/t", "scope": "x"})"), false,
       "Explicit OAuth token endpoint required; token_env is mutually exclusive"},
      {entry(R"("oauth": {"token_url": "https://a/t"}, "token_env": "PELMORA_MCP_X")"), false,
       "Explicit OAuth token endpoint required; token_env is mutually exclusive"},
      {entry(R"("oauth": {"token_url": "https://a/t"}, "token_env": "")"), false, "ok"},
      {entry(R"("oauth": {"token_url": 5})"), false, "Invalid OAuth token endpoint"},
      {entry(R"("oauth": {"token_url": "https://a/t?x=1"})"), false, "Invalid OAuth token endpoint"},
      {entry(R"("oauth": {"token_url": "http://localhost/t"})"), false, "ok"},
      {entry(R"("oauth": {"token_url": "http://localhost/t"})"), true, "Invalid OAuth token endpoint"},
      {entry(R"("token_env": "PELMORA_MCP_DOCS_2")"), false, "ok"},
      {entry(R"("token_env": "DOCS_TOKEN")"), false, "MCP token must use a dedicated environment variable"},
      {entry(R"("token_env": "PELMORA_MCP_")"), false, "MCP token must use a dedicated environment variable"},
      {entry(R"("token_env": "PELMORA_MCP_docs")"), false, "MCP token must use a dedicated environment variable"},
      {entry(R"("token_env": "")"), false, "ok"},
      // timeout
      {entry(R"("timeout": 1)"), false, "ok"},
      {entry(R"("timeout": 1.5)"), false, "ok"},
      {entry(R"("timeout": 120)"), false, "ok"},
      {entry(R"("timeout": 0)"), false, "Invalid MCP timeout"},
      {entry(R"("timeout": 0.5)"), false, "Invalid MCP timeout"},
      {entry(R"("timeout": 120.5)"), false, "Invalid MCP timeout"},
      {entry(R"("timeout": 121)"), false, "Invalid MCP timeout"},
      {entry(R"("timeout": true)"), false, "Invalid MCP timeout"},
      {entry(R"("timeout": "30")"), false, "Invalid MCP timeout"},
      {entry(R"("timeout": null)"), false, "Invalid MCP timeout"},
      {entry(R"("timeout": NaN)"), false, "Invalid MCP timeout"},
  };
  // EXPECT lets the loop carry on after a mismatch, and the streamed list tells which case it was.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.servers, c.hosted), c.message) << c.servers;
}

}  // namespace
}  // namespace brindlecoast::service::mcp_gateway
