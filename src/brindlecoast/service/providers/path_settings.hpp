#pragma once
// Per-request switches carried in the base URL, for clients that can change
// their endpoint but not add headers: /d/<key=value;...>/<rest of the path>.
// Each allowed key becomes its x-pelmora-* request header (a header the
// client sent itself wins), and the prefix leaves the path.

#include <array>
#include <string_view>

#include "brindlecoast/net/http.hpp"

namespace brindlecoast::service::providers {

class PathSettings {
 public:
  struct Key {
    std::string_view letter;
    std::string_view header;
    std::string_view pattern;  // the whole value must match
  };
  static const std::array<Key, 7> KEYS;

  // A malformed setting answers 400 {"error":{"type":"invalid_path_setting",
  // "setting":<key>}} (a WebSocket handshake is refused); nothing reaches
  // `next`.
  net::Task<net::Response> operator()(net::Request& request, const net::Handler& next) const;
};

}  // namespace brindlecoast::service::providers
