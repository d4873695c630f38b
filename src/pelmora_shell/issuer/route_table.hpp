#pragma once
// The account service's routes as groups. Each group (account, devices,
// organisations, billing, admin) lives in a folder of its own with a
// context holding only what its pages use, and returns its rows in their
// matching order; the application mounts the groups into one table, one
// line each, and registers the table into its router.

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/router.hpp"
#include "brindlecoast/net/task.hpp"

namespace pelmora_shell::issuer {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;

// One row: the method, the path template, the page's name and its endpoint.
struct Route {
  std::string method;
  std::string path;
  std::string name;
  net::Handler endpoint;
};
using Routes = std::vector<Route>;

// A page of a group: an endpoint over the group's context.
template <class Context>
using Page = net::Task<net::Response> (*)(const Context& context, net::Request& request);

// A row whose endpoint runs `page` over the shared context, which the row
// keeps alive.
template <class Context>
Route page_row(const std::shared_ptr<const Context>& context, std::string method, std::string path,
               std::string name, Page<Context> page) {
  return Route{std::move(method), std::move(path), std::move(name),
               [context, page](net::Request& request) { return page(*context, request); }};
}

// The account view of one tenant id (a person's own account or an
// organisation's). Blocking.
using AccountView = std::function<core::JsonObject(std::string_view tid)>;

// The mounted groups' rows in mount order.
class RouteTable {
 public:
  // Appends a group's rows in their order. std::logic_error for a row
  // without an endpoint or a method and path already mounted (by this group
  // or an earlier one); nothing of the group is added then.
  void mount(Routes group);

  const Routes& rows() const noexcept { return rows_; }

  // Adds every row to `router`, in order.
  void register_into(net::Router& router) const;

 private:
  Routes rows_;
  std::set<std::pair<std::string, std::string>> mounted_;
};

}  // namespace pelmora_shell::issuer
