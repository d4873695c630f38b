/*
 * Turns one exchange with the proxy into named observations, with values of this run replaced by
 * stable names. Callers map the ports and folder first, note the provider's request count, send,
 * wait for the proxy to settle, map the request id and only then record, because replacement
 * happens as each text is added.
 */
#include "behaviour_dump/exchange.hpp"

#include <chrono>

namespace behaviour_dump {

namespace net = brindlecoast::net;

// Each port is mapped together with its host, so the same digits elsewhere stay as they are:
// "localhost:40123" becomes "localhost:<provider>".
void map_run(Stable& stable, proxy_test::Proxy& proxy) {
  for (const std::string host : {"127.0.0.1:", "localhost:"}) {
    stable.map(host + std::to_string(proxy.fake.port()), host + "<provider>");
    stable.map(host + std::to_string(proxy.port()), host + "<proxy>");
  }
  stable.map(proxy.dir.path().string(), "<scratch>");
}

bool settled(proxy_test::Proxy& proxy) {
  return proxy_test::Proxy::eventually([&] { return proxy_test::idle(proxy); }, std::chrono::milliseconds(120'000));
}

// `from` is the provider's request count taken before sending. With 3 before and 5 now, the count
// is 2 and indices 3 and 4 become upstream.1 and upstream.2. A larger `from` than the current
// count would wrap the unsigned subtraction.
void observe_exchange(Observations& out, const std::string& at, const proxy_test::Reply& reply,
                      const std::string& body, proxy_test::Proxy& proxy, std::size_t from, const Stable& stable) {
  out.add(at + "/reply.status", std::to_string(reply.status) + (reply.complete ? " complete" : " cut short") + "\n");
  // A body given without values of this run has another length than the
  // one sent.
  std::vector<std::pair<std::string, std::string>> headers = reply.headers.items();
  if (body != reply.body) {
    for (auto& [name, value] : headers) {
      if (net::iequals(name, "content-length")) value = "<of the body as sent>";
    }
  }
  out.add(at + "/reply.headers", header_lines(headers, stable));
  out.add(at + "/reply.body", stable.apply(body));
  const std::vector<test_support::RecordedRequest> received = proxy.fake.requests();
  out.add(at + "/upstream.count", std::to_string(received.size() - from) + "\n");
  for (std::size_t k = from; k < received.size(); ++k) {
    const test_support::RecordedRequest& sent = received[k];
    const std::string what = at + "/upstream." + std::to_string(k - from + 1);
    out.add(what + ".head", stable.apply(sent.method + " " + sent.target + "\n") + header_lines(sent.headers, stable));
    out.add(what + ".body", stable.apply(sent.body));
  }
}

// A reply without the id header adds no mapping.
void map_request_id(Stable& stable, const proxy_test::Reply& reply, const std::string& name) {
  const std::string id = reply.headers.get("x-pelmora-request-id");
  if (!id.empty()) stable.map(id, name);
}

}  // namespace behaviour_dump
