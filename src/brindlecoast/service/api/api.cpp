#include "brindlecoast/service/api.hpp"

namespace brindlecoast::service::api {

void mount(net::Router& router, host::Services&) {
  const net::Handler unknown_control = [](net::Request&) -> net::Task<net::Response> {
    co_return net::Response::error(404, "not_found");
  };
  router.add("/pelmora/{path:path}", {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}, unknown_control);
}

}  // namespace brindlecoast::service::api
