#pragma once
// Ordered routes. An HTTP request is tried against the rows in order: the
// first row whose path and method both match answers; a row whose path
// matches but not its methods is remembered, and only when no later row
// matches fully does the first remembered row answer 405. A row that takes
// GET also takes HEAD. A mount matches its prefix followed by "/" and
// anything after it, for any method and for WebSocket handshakes alike, and
// passes the rest of the path (from that "/") as the parameter "path"; the
// bare prefix is not part of the mount. A WebSocket handshake is matched only
// by mounts and WebSocket rows.
//
// Path templates: literal text, "{name}" for one non-empty path segment, and
// "{name:path}" (last in the template) for any rest of the path, slashes
// included, possibly empty.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/net/http.hpp"

namespace brindlecoast::net {

class Router {
 public:
  enum class Kind { Http, WebSocket, Mount };

  // Appends a row. Throws std::invalid_argument for a template that is not
  // well formed.
  void add(std::string path, std::vector<std::string> methods, Handler handler);
  void add_websocket(std::string path, Handler handler);
  // Inserts a mount before every row.
  void mount_front(std::string prefix, Handler handler);

  // Answers the request from the matching row: 404 "Not Found" when no row
  // matches, 405 "Method Not Allowed" (with "allow") for a remembered row; a
  // WebSocket handshake that no row takes is refused.
  Task<Response> operator()(Request& request) const;

  // The route a request would reach, for tests and diagnostics: its index in
  // the table, or -1.
  int match(const Request& request) const;

  Handler handler() const;

 private:
  struct Piece {
    std::string literal;  // when `param` is empty
    std::string param;
    bool rest = false;
  };
  struct Row {
    Kind kind;
    std::string path;
    std::vector<Piece> pieces;
    std::vector<std::string> methods;
    Handler handler;
  };
  static std::vector<Piece> compile(const std::string& path);
  static bool match_path(const Row& row, std::string_view path, std::map<std::string, std::string>& params);
  static bool takes(const Row& row, std::string_view method);
  struct Outcome {
    const Row* row = nullptr;
    bool method_mismatch = false;
    std::map<std::string, std::string> params;
  };
  Outcome resolve(const Request& request) const;
  std::vector<std::shared_ptr<Row>> rows_;
};

}  // namespace brindlecoast::net
