// The plain routes once each, on a local proxy and on a hosted one: health
// and readiness, the status and metrics routes, refusals (no key, an unknown
// key, a bad fidelity, bodies that are no request, a host not allowed), a
// path nobody serves, and one request through the hosted proxy with a real
// key. Also the store's schema: every table with its columns.
//
// Left out or replaced, because they differ from run to run: the counters
// that are times, Date headers, the ports of this run, the hosted key (drawn
// at random) and the request ids the proxy draws (named by their order).

#include <algorithm>
#include <string>
#include <vector>

#include "behaviour_dump/dump.hpp"
#include "behaviour_dump/exchange.hpp"
#include "brindlecoast/core/json.hpp"

namespace behaviour_dump {
namespace {

using brindlecoast::core::dumps;
using brindlecoast::core::Json;
using proxy_test::Proxy;
using proxy_test::Reply;
namespace sql = brindlecoast::service::sql;

// One exchange on a connection of its own, as written (a host of its own
// included).
Reply exchange(Proxy& proxy, const std::string& text) {
  proxy_test::Client client(proxy.port());
  client.send(text);
  return client.read(text.starts_with("HEAD "));
}

class Routes {
 public:
  Routes(Observations& out, Proxy& proxy, std::string side) : out_(out), proxy_(proxy), side_(std::move(side)) {
    map_run(stable, proxy);
  }

  // Sends `text` and records the exchange under `name`. The counters of the
  // status route's "stats" and of the metrics text are recorded one line
  // each, the times among them left out, and the body stands without them:
  // a counter added on purpose then shows as a line of its own.
  void call(const std::string& name, const std::string& text) {
    const std::size_t before = proxy_.fake.requests().size();
    const Reply reply = exchange(proxy_, text);
    const std::string at = side_ + "/" + name;
    if (!settled(proxy_)) out_.fail(at, "the request did not settle");
    map_request_id(stable, reply, "<request " + ordinal(++requests_) + ">");
    std::string body = reply.body;
    const auto counter = [&](const std::string& counter_name, const std::string& value) {
      if (!is_time_counter(counter_name)) out_.add(at + "/counter/" + counter_name, value + "\n");
    };
    if (reply.headers.get("content-type").starts_with("application/json")) {
      try {
        Json value = brindlecoast::core::strict_loads(body);
        if (Json* stats = value.is_object() ? value.as_object().find("stats") : nullptr; stats && stats->is_object()) {
          for (const auto& [member, count] : stats->as_object()) counter(member, dumps(count));
          *stats = Json("<one line per counter>");
          body = dumps(value);
        }
      } catch (const brindlecoast::core::Error&) {
      }
    } else if (reply.status == 200 && name.starts_with("metrics")) {
      for (std::size_t start = 0; start < body.size();) {
        std::size_t end = body.find('\n', start);
        end = end == std::string::npos ? body.size() : end + 1;
        const std::string line = body.substr(start, end - start);
        const std::size_t space = line.find(' ');
        counter(line.substr(0, space), line.substr(space + 1, line.size() - space - 2));
        start = end;
      }
      body = "<one line per counter>";
    }
    observe_exchange(out_, at, reply, body, proxy_, before, stable);
  }

  Stable stable;

 private:
  Observations& out_;
  Proxy& proxy_;
  std::string side_;
  std::size_t requests_ = 0;
};

const std::string kAdmin = "admin-token-of-the-behaviour-dump-000000";

void local_routes(Observations& out) {
  Proxy proxy([](proxy_test::config::Config& c) {
    c.optimize = true;
    c.admin_token = kAdmin;
  });
  Routes routes(out, proxy, "local");
  const auto get = [](const std::string& target, const std::string& headers = "") {
    return proxy_test::request_text("GET", target, headers);
  };
  routes.call("health", get("/health"));
  routes.call("health_head", proxy_test::request_text("HEAD", "/health"));
  routes.call("livez", get("/livez"));
  routes.call("readyz", get("/readyz"));
  routes.call("stats", get("/stats"));
  routes.call("status", get("/pelmora/status"));
  routes.call("metrics_without_key", get("/metrics"));
  routes.call("metrics_wrong_key", get("/metrics", "x-pelmora-admin-key: not-the-token\r\n"));
  routes.call("metrics", get("/metrics", "x-pelmora-admin-key: " + kAdmin + "\r\n"));
  routes.call("unknown_service_path", get("/pelmora/no-such-route"));
  routes.call("unknown_provider_path", get("/no/such/provider/path"));
  const std::string json = "content-type: application/json\r\nanthropic-version: 2023-06-01\r\n";
  routes.call("bad_fidelity", proxy_test::request_text("POST", "/v1/messages",
                                                       json + "x-pelmora-fidelity: lossless-please\r\n",
                                                       proxy_test::kChat));
  routes.call("bad_json", proxy_test::request_text("POST", "/v1/messages", json, "{\"model\": \"m\", "));
  routes.call("array_body", proxy_test::request_text("POST", "/v1/messages", json, "[1, 2, 3]"));
  routes.call("foreign_host", "GET /health HTTP/1.1\r\nhost: evil.example\r\n\r\n");
  routes.call("chat", proxy_test::request_text("POST", "/v1/messages", json, proxy_test::kChat));
  routes.call("stats_after", get("/stats"));

  // The schema: per table its columns, sorted (their order in a declaration
  // is no behaviour), without the schema's records of its own versions.
  std::string schema;
  for (const sql::Row& table :
       proxy.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                  "'sqlite_%' AND name NOT IN ('schema_version', 'schema_modules') ORDER BY name")) {
    const std::string name = table["name"].as_text();
    std::vector<std::string> columns;
    for (const sql::Row& column : proxy.rows("PRAGMA table_info(\"" + name + "\")")) {
      columns.push_back(column["name"].as_text() + " " + column["type"].as_text() +
                        (column["notnull"].as_int() ? " not null" : "") +
                        (column["pk"].as_int() ? " key " + std::to_string(column["pk"].as_int()) : ""));
    }
    std::sort(columns.begin(), columns.end());
    schema += name + "\n";
    for (const std::string& column : columns) schema += "  " + column + "\n";
  }
  out.add("store.schema", schema);
}

void hosted_routes(Observations& out) {
  std::string key;
  Proxy proxy(
      [](proxy_test::config::Config& c) {
        c.hosted = true;
        c.auto_migrate = true;
        c.optimize = false;
        c.admin_token = kAdmin;
        c.allowed_hosts = Json::array({"127.0.0.1"});
        c.public_url = "https://gateway.test/";
      },
      [&key](brindlecoast::standalone::server::Application& app) {
        app.context().store().create_tenant("acme", proxy_test::policy());
        key = app.context().store().create_key("acme").key;
      });
  // The hosted status route shows no counters; the metrics route does.
  proxy.admin_key = kAdmin;
  Routes routes(out, proxy, "hosted");
  routes.stable.map(key, "<key>");
  const auto get = [](const std::string& target, const std::string& headers = "") {
    return proxy_test::request_text("GET", target, headers);
  };
  const std::string json = "content-type: application/json\r\nanthropic-version: 2023-06-01\r\n";
  routes.call("status_without_key", get("/pelmora/status"));
  routes.call("status_unknown_key", get("/pelmora/status", "x-pelmora-key: mg_no_such_key\r\n"));
  routes.call("status_bearer", get("/pelmora/status", "authorization: Bearer abc\r\n"));
  routes.call("status", get("/pelmora/status", "x-pelmora-key: " + key + "\r\n"));
  routes.call("chat_without_key", proxy_test::request_text("POST", "/v1/messages", json, proxy_test::kChat));
  routes.call("chat_unknown_key", proxy_test::request_text("POST", "/v1/messages", json + "x-pelmora-key: mg_nope\r\n",
                                                           proxy_test::kChat));
  routes.call("chat", proxy_test::request_text("POST", "/v1/messages", json + "x-pelmora-key: " + key + "\r\nx-api-key: provider-key\r\n",
                                               proxy_test::kChat));
  routes.call("metrics", get("/metrics", "x-pelmora-admin-key: " + kAdmin + "\r\n"));
}

}  // namespace

std::vector<Unit> route_units() {
  return {Unit{"routes", [](Observations& out) {
                 local_routes(out);
                 hosted_routes(out);
               }}};
}

}  // namespace behaviour_dump
