// The proxy's part of the dump: every recorded agent conversation replayed
// through the proxy application (served on loopback in this process) in
// front of the fake provider, in each mode, one proxy with a store of its own
// per conversation and mode.
//
// Per request: the reply's status, headers (in order) and body as the client
// reads them, and every request the provider received for it (method,
// target, headers in order, body bytes). Per conversation, once every
// request has settled: the status counters and the store's rows, table by
// table, with what the elision store gives back for its handles and the
// recovered handles of each scope.
//
// The provider plays its part from what it receives, the same way every run:
// a reply in the form the request asks for (an event stream when it asks to
// stream), a prompt-cache report of the previous agent request's tokens
// read from its cache, and, when the request offers the expansion tool and
// names handles not asked for yet in this conversation, one round that calls
// the tool for them, so the expansion loop takes part. (Recovered texts are
// kept for re-insertion only under handles that are their content's digest,
// which tool offload and cold history make; neither runs in this proxy, so
// no re-insertion shows.)
//
// Left out or replaced, because they differ from run to run: the request ids
// the proxy draws (named by their order in the conversation), the ports and
// the scratch folder of this run, Date headers, the counters that are times
// (optimizer_seconds, warmup_seconds), and in the store's rows what
// rows_text() leaves out. The optimizer runs under the largest budget the
// configuration allows; a request that needs longer than that (a machine far
// slower than usual) goes out otherwise and shows as a difference.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent_replay.hpp"
#include "behaviour_dump/dump.hpp"
#include "behaviour_dump/exchange.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/engine/durable_testing.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "support/agent_corpus.hpp"

namespace behaviour_dump {
namespace {

using brindlecoast::core::dumps;
using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
using proxy_test::Proxy;
using proxy_test::Reply;
namespace sql = brindlecoast::service::sql;

// How the proxy is started and asked to work on every request.
struct Mode {
  const char* name;
  bool optimize;
  bool durable;
  // Code elision without its fixed overhead per read (a tuning gate of the
  // policy): the shipped overhead keeps every read of the corpus whole, and
  // the elided bodies, their expansion and re-insertion would not show.
  bool eager_elision;
  // Request headers added to the client's own.
  const char* headers;
};

const Mode kModes[] = {
    {"passthrough", false, false, false, ""},
    {"value_preserving", true, false, false, ""},
    {"lossy_code_cache", true, true, false,
     "x-pelmora-fidelity: lossy_code\r\nx-pelmora-mode-cache: 1\r\nx-pelmora-expand-loop: 1\r\n"},
    {"lossy_code_session", true, true, true,
     "x-pelmora-fidelity: lossy_code\r\nx-pelmora-session: conversation\r\nx-pelmora-expand-loop: 1\r\n"},
};

// The policy of the local tenant in the modes with durable state: every
// recoverable pass on, the tenant-shared caches on, every language of code
// elision enabled.
Json durable_policy(const Mode& mode) {
  return proxy_test::policy(
      {{"optimizer_tuning", mode.eager_elision ? Json::object({{"elision_overhead_tokens", 0}}) : Json::object()},
       {"code_elision_enabled", true},
       {"read_lifecycle_enabled", true},
       {"sessions_enabled", true},
       {"shared_cache_enabled", true},
       {"optimizer_patterns",
        Json::object({{"elision_languages", Json::object({{".py", "python"},
                                                          {".js", "javascript"},
                                                          {".mjs", "javascript"},
                                                          {".ts", "typescript"},
                                                          {".tsx", "tsx"},
                                                          {".go", "go"},
                                                          {".rs", "rust"}})}})}});
}

void observe_store(Observations& out, Proxy& proxy, const Stable& stable) {
  const auto tables = proxy.rows(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  for (const sql::Row& table : tables) {
    const std::string name = table["name"].as_text();
    // How the schema records its own version is no behaviour: a reshaped
    // build may keep it in another form with the same tables and rows.
    if (name == "schema_version" || name == "schema_modules") continue;
    // The check of the storage key is recorded at the store's first start,
    // with the time of that start.
    if (name == "storage_key_check") continue;
    // The serving process's lease names the process, and admission's
    // buckets start at the requests' start times: new at every run.
    if (name == "instances" || name == "request_tallies") continue;
    // Where admission last pruned its buckets is a time of this run too.
    const std::vector<sql::Row> rows = proxy.rows(name == "tenant_tallies" ? "SELECT tenant, pending FROM tenant_tallies"
                                                                           : "SELECT * FROM \"" + name + "\"");
    if (rows.empty()) continue;
    out.add("store/" + name, rows_text(rows, stable));
  }
  // What the sealed rows hold, read back through the durable state: the
  // originals behind the elision handles and each scope's recovered handles.
  auto& durable = brindlecoast::service::durable::of(proxy.app->context().store());
  std::vector<std::string> handles;
  for (const sql::Row& row : proxy.rows("SELECT handle FROM pelmora_elisions ORDER BY handle")) {
    handles.push_back(row["handle"].as_text());
  }
  if (!handles.empty()) {
    JsonArray opened;
    for (const auto& [handle, text] : durable.read_elisions("local", handles)) {
      opened.push_back(Json::array({Json(handle), Json(text)}));
    }
    out.add("store/pelmora_elisions.opened", dumps(Json(std::move(opened))));
  }
  JsonArray recovered;
  for (const sql::Row& row : proxy.rows("SELECT scope FROM pelmora_recovered_state ORDER BY scope")) {
    const std::string scope = row["scope"].as_text();
    JsonArray list;
    for (const std::string& handle : durable.recovered_handles("local", scope)) list.push_back(Json(handle));
    recovered.push_back(Json::array({Json(scope), Json(std::move(list))}));
  }
  if (!recovered.empty()) out.add("store/pelmora_recovered_state.opened", dumps(Json(std::move(recovered))));
}

void replay(Observations& out, const Mode& mode, const std::string& client, const std::string& name) {
  const test_support::AgentConversation recorded = test_support::agent_conversation(client, name);
  Proxy proxy([&mode](proxy_test::config::Config& c) {
    c.optimize = mode.optimize;
    if (mode.durable) {
      c.durable_state_enabled = true;
      c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'd'), true);
    }
    c.optimizer_budget_ms = 5000;
  });
  if (mode.durable) proxy.app->context().store().update_policy("local", durable_policy(mode));
  proxy.fake.respond([provider = std::make_shared<agent_replay::CachingProvider>()](const test_support::RecordedRequest& request) {
    return (*provider)(request);
  });
  Stable stable;
  map_run(stable, proxy);

  for (std::size_t n = 0; n < recorded.requests.size(); ++n) {
    const test_support::AgentRequest& request = recorded.requests[n];
    const std::string at = ordinal(n + 1);
    std::string headers;
    for (const auto& [header, value] : request.headers) {
      if (!agent_replay::own_header(header)) headers += header + ": " + value + "\r\n";
    }
    headers += mode.headers;
    const std::size_t before = proxy.fake.requests().size();
    const Reply reply = proxy.call(request.method, request.target, headers, request.body);
    if (!settled(proxy)) out.fail(at, "the request did not settle");
    map_request_id(stable, reply, "<request " + at + ">");
    observe_exchange(out, at, reply, reply.body, proxy, before, stable);
  }

  const Json stats = proxy.stats();
  for (const auto& [counter, value] : stats.as_object()) {
    if (is_time_counter(counter)) continue;
    out.add("stats/" + counter, dumps(value) + "\n");
  }
  proxy.stop();
  observe_store(out, proxy, stable);
}

}  // namespace

std::vector<Unit> proxy_units() {
  std::vector<Unit> units;
  for (const Mode& mode : kModes) {
    for (const auto& [client, name] : test_support::agent_corpus_index()) {
      units.push_back(Unit{std::string("proxy/") + mode.name + "/" + client + "/" + name,
                           [&mode, client, name](Observations& out) { replay(out, mode, client, name); }});
    }
  }
  return units;
}

}  // namespace behaviour_dump
