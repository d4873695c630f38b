#pragma once
// What the proxy's and the routes' parts of the dump share: a proxy served in
// this process in front of the fake provider (proxy_support.hpp), and the
// record of one exchange with it.

#include <string>
#include <vector>

#include "behaviour_dump/dump.hpp"
#include "proxy_support.hpp"

namespace behaviour_dump {

// Maps the ports and the scratch folder of this run to stable names.
void map_run(Stable& stable, proxy_test::Proxy& proxy);

// Waits until no request is in flight and every settlement is done (the
// count of active requests drops only after a request's records are
// written): the next request then meets what the previous one left behind.
// False when that takes longer than two minutes.
bool settled(proxy_test::Proxy& proxy);

// Records under `at`: the reply's status (and whether its framing ended
// properly), its headers and `body` (the reply's body, or a form of it with
// the values of this run left out; the length header then stands for the
// reply's own length and is left out too); then every request the provider received
// from `from` on, as head (method, target, headers) and body.
void observe_exchange(Observations& out, const std::string& at, const proxy_test::Reply& reply,
                      const std::string& body, proxy_test::Proxy& proxy, std::size_t from, const Stable& stable);

// The request id of `reply` named by `name` from now on.
void map_request_id(Stable& stable, const proxy_test::Reply& reply, const std::string& name);

}  // namespace behaviour_dump
