// bench-deps: pelmora_mcp_gateway_client pelmora_mcp_client pelmora_net
// The gateway to upstream MCP servers against fake-mcp on loopback: a
// discovery answered from the catalog cache, and one tool call through the
// gateway (schema check, session, call, DELETE) against the same exchange
// made straight with the MCP client.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/mcp_client.hpp"
#include "brindlecoast/service/mcp_gateway_client.hpp"
// The fake upstream is test support, built into this executable (the
// benchmark build has no test targets).
#include "support/fake_mcp/fake_mcp.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

using brindlecoast::core::Json;
namespace gateway = brindlecoast::service::mcp_gateway;
namespace mcp_client = brindlecoast::service::mcp_client;
namespace net = brindlecoast::net;

gateway::Gateway make_gateway(const test_support::FakeMcp& upstream) {
  gateway::GatewayOptions options;
  options.environment = [](const std::string&) -> std::optional<std::string> { return std::string("tok"); };
  return gateway::Gateway(Json::array({Json::object({{"name", "up"},
                                                     {"url", Json(upstream.url())},
                                                     {"tenants", Json::array({"local"})},
                                                     {"tools", Json::array({"echo"})},
                                                     {"token_env", "PELMORA_MCP_UP"}})}),
                          options);
}

void BM_DiscoverCacheHit(benchmark::State& state) {
  test_support::FakeMcp upstream;
  gateway::Gateway gateway = make_gateway(upstream);
  net::EventLoop loop(2);
  loop.run([&]() -> net::Task<void> {
    co_await gateway.discover("local", "up");  // fills the cache
    for (auto _ : state) benchmark::DoNotOptimize(co_await gateway.discover("local", "up"));
  }());
  state.counters["listings"] = static_cast<double>(upstream.count("tools/list"));
}
BENCHMARK(BM_DiscoverCacheHit)->Unit(benchmark::kMicrosecond);

void BM_GatewayCall(benchmark::State& state) {
  test_support::FakeMcp upstream;
  gateway::Gateway gateway = make_gateway(upstream);
  const Json arguments = Json::object({{"x", 1}});
  net::EventLoop loop(2);
  loop.run([&]() -> net::Task<void> {
    co_await gateway.discover("local", "up");
    for (auto _ : state) benchmark::DoNotOptimize(co_await gateway.call("local", Json("up__echo"), arguments));
  }());
}
BENCHMARK(BM_GatewayCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same session a gateway call opens, made by hand: initialize,
// tools/call, DELETE.
void BM_DirectCall(benchmark::State& state) {
  test_support::FakeMcp upstream;
  const Json params = Json::object({{"name", "echo"}, {"arguments", Json::object({{"x", 1}})}});
  net::EventLoop loop(2);
  mcp_client::Options options;
  options.url = upstream.url();
  options.headers.add("authorization", "Bearer tok");
  const net::ClientOptions client_options;
  loop.run([&]() -> net::Task<void> {
    const net::Executor executor = co_await net::current_executor();
    for (auto _ : state) {
      net::HttpClient http(executor, client_options);
      mcp_client::Client client(http, options);
      co_await client.initialize();
      benchmark::DoNotOptimize(co_await client.request("tools/call", params));
      co_await client.close();
      http.close();
    }
  }());
}
BENCHMARK(BM_DirectCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
