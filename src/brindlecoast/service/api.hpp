#pragma once
// The service API's route table, mounted by the proxy application after its
// own fixed routes and before its catch-all routes. Every path under
// "/pelmora/" that no route of the table takes, with any method, answers
// 404 {"error":{"type":"not_found"}} and never reaches a provider.

#include <string>
#include <vector>

#include "brindlecoast/net/http.hpp"

namespace brindlecoast::service::api {

struct Route {
  std::string path;
  std::vector<std::string> methods;
  net::Handler handler;
};

std::vector<Route> routes();

}  // namespace brindlecoast::service::api
