/*
 * Checks a group of routes whole before adding it to the table, then hands the accumulated rows to
 * a router.
 */
#include "pelmora_shell/issuer/route_table.hpp"

#include <stdexcept>

namespace pelmora_shell::issuer {

void RouteTable::mount(Routes group) {
  std::set<std::pair<std::string, std::string>> taken;
  for (const Route& row : group) {
    if (!row.endpoint) throw std::logic_error("route " + row.name + " has no endpoint");
    std::pair<std::string, std::string> key{row.method, row.path};
    if (mounted_.contains(key) || !taken.insert(std::move(key)).second) {
      throw std::logic_error("route " + row.method + " " + row.path + " is mounted twice");
    }
  }
  // Reached only once the whole group has passed, so a throw above leaves both the key set and the
  // rows unchanged.
  mounted_.merge(taken);
  for (Route& row : group) rows_.push_back(std::move(row));
}

void RouteTable::register_into(net::Router& router) const {
  for (const Route& row : rows_) router.add(row.path, {row.method}, row.endpoint);
}

}  // namespace pelmora_shell::issuer
