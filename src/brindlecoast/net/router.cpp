/*
 * Keeps an ordered table of routes and sends each request to the handler of the row that takes it.
 * Templates are compiled to pieces when a row is added, so malformed ones fail at set-up and
 * matching only walks the pieces. Both match and the call operator go through resolve, so the
 * diagnostic answer and the real routing agree. Rows are shared pointers, so a row keeps its
 * address while the table grows.
 */
#include "brindlecoast/net/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace brindlecoast::net {

// Cuts a template into literal and parameter pieces: "/files/{name:path}" gives the literal
// "/files/" and a rest parameter "name". A "}" with no "{" before it stays literal text.
std::vector<Router::Piece> Router::compile(const std::string& path) {
  std::vector<Piece> pieces;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t open = path.find('{', pos);
    if (open == std::string::npos) {
      pieces.push_back({path.substr(pos), "", false});
      break;
    }
    if (open > pos) pieces.push_back({path.substr(pos, open - pos), "", false});
    std::size_t close = path.find('}', open);
    if (close == std::string::npos) throw std::invalid_argument("unclosed path parameter in " + path);
    std::string name = path.substr(open + 1, close - open - 1);
    bool rest = false;
    if (auto colon = name.find(':'); colon != std::string::npos) {
      if (name.substr(colon + 1) != "path") throw std::invalid_argument("unknown parameter type in " + path);
      rest = true;
      name.resize(colon);
    }
    if (name.empty()) throw std::invalid_argument("unnamed path parameter in " + path);
    // In "{a}{b}" the first parameter would take everything up to the next slash and leave nothing
    // for the second.
    if (!pieces.empty() && !pieces.back().param.empty()) {
      throw std::invalid_argument("adjacent path parameters in " + path);
    }
    pieces.push_back({"", name, rest});
    pos = close + 1;
    if (rest && pos != path.size()) throw std::invalid_argument("a rest parameter must come last in " + path);
  }
  return pieces;
}

void Router::add(std::string path, std::vector<std::string> methods, Handler handler) {
  // Compiled before path is moved into the row, and before the table changes, so a bad template
  // leaves the router as it was.
  auto pieces = compile(path);
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end() &&
      std::find(methods.begin(), methods.end(), "HEAD") == methods.end()) {
    // The added HEAD is also listed in the "allow" header of a 405.
    methods.push_back("HEAD");
  }
  rows_.push_back(std::make_shared<Row>(Row{Kind::Http, std::move(path), std::move(pieces), std::move(methods),
                                            std::move(handler)}));
}

void Router::add_websocket(std::string path, Handler handler) {
  auto pieces = compile(path);
  rows_.push_back(std::make_shared<Row>(Row{Kind::WebSocket, std::move(path), std::move(pieces), {}, std::move(handler)}));
}

void Router::mount_front(std::string prefix, Handler handler) {
  if (prefix.empty() || prefix.back() == '/') throw std::invalid_argument("a mount prefix has no trailing slash");
  // The newest mount comes first, ahead of earlier mounts, and every index that match gives for
  // existing rows shifts by one.
  rows_.insert(rows_.begin(), std::make_shared<Row>(Row{Kind::Mount, std::move(prefix), {}, {}, std::move(handler)}));
}

bool Router::match_path(const Row& row, std::string_view path, std::map<std::string, std::string>& params) {
  if (row.kind == Kind::Mount) {
    // The size test also guards the index after it. With prefix "/app", "/app" and "/apple" fail,
    // while "/app/x" passes "/x" on.
    if (path.size() <= row.path.size() || path.substr(0, row.path.size()) != row.path ||
        path[row.path.size()] != '/') {
      return false;
    }
    params["path"] = std::string(path.substr(row.path.size()));
    return true;
  }
  std::size_t pos = 0;
  for (const Piece& piece : row.pieces) {
    if (piece.param.empty()) {
      if (path.substr(pos, piece.literal.size()) != piece.literal) return false;
      pos += piece.literal.size();
    } else if (piece.rest) {
      params[piece.param] = std::string(path.substr(pos));
      pos = path.size();
    } else {
      // A parameter runs to the next slash or the end, so literal text after it can match only if
      // it begins with a slash. An empty segment fails: "/users/" does not match "/users/{id}".
      std::size_t end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      if (end == pos) return false;
      params[piece.param] = std::string(path.substr(pos, end - pos));
      pos = end;
    }
  }
  // Leftover text is a mismatch: "/users/7/edit" against "/users/{id}" stops at 8 of 13
  // characters.
  return pos == path.size();
}

bool Router::takes(const Row& row, std::string_view method) {
  return row.kind == Kind::Mount || std::find(row.methods.begin(), row.methods.end(), method) != row.methods.end();
}

Router::Outcome Router::resolve(const Request& request) const {
  Outcome remembered;
  for (const auto& row : rows_) {
    if (request.is_websocket() ? row->kind == Kind::Http : row->kind == Kind::WebSocket) continue;
    // Fresh for each row, since match_path may store parameters before it fails.
    std::map<std::string, std::string> params;
    if (!match_path(*row, request.path, params)) continue;
    if (request.is_websocket() || takes(*row, request.method)) return {row.get(), false, std::move(params)};
    // Only the first path match is kept, without its parameters, as it serves just to build the
    // 405.
    if (!remembered.row) remembered = {row.get(), true, {}};
  }
  return remembered;
}

// Gives -1 for a method mismatch as well as for no match.
int Router::match(const Request& request) const {
  Outcome outcome = resolve(request);
  if (!outcome.row || outcome.method_mismatch) return -1;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].get() == outcome.row) return static_cast<int>(i);
  }
  return -1;
}

Task<Response> Router::operator()(Request& request) const {
  Outcome outcome = resolve(request);
  if (!outcome.row) {
    if (request.is_websocket()) co_return Response::websocket_refusal();
    co_return Response::text(404, "Not Found");
  }
  if (outcome.method_mismatch) {
    Response response = Response::text(405, "Method Not Allowed");
    std::string allow;
    for (const auto& method : outcome.row->methods) allow += (allow.empty() ? "" : ", ") + method;
    response.headers.add("allow", allow);
    co_return response;
  }
  // Overwrites parameters of the same name and leaves others in place, so values set by an outer
  // router survive unless this row names them too.
  for (auto& [name, value] : outcome.params) request.params[name] = std::move(value);
  co_return co_await outcome.row->handler(request);
}

Handler Router::handler() const {
  // Captures the router by address: it must outlive the handler and stay where it is.
  return [this](Request& request) -> Task<Response> { co_return co_await (*this)(request); };
}

}  // namespace brindlecoast::net
