#pragma once
// What the server's session hands to the WebSocket unit: the connection's
// socket (taken over on accept) and the handshake's head.

#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "brindlecoast/net/http.hpp"

namespace brindlecoast::net {

// `socket` must stay valid until accept() or until the handler has
// returned; accept() moves the connection out of it.
std::shared_ptr<WebSocket> make_server_websocket(boost::asio::ip::tcp::socket* socket, const Request& handshake,
                                                 std::size_t message_limit);

}  // namespace brindlecoast::net
