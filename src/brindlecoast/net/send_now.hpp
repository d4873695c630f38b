#pragma once
// A gathered write that goes out at once when the socket has room, which it
// nearly always has: a head and a small body fit the socket's send buffer.
// An asynchronous write of the same bytes costs the loop far more than the
// send itself: its composed operation, the time limit's timer armed and
// cancelled, and a trip through the loop's queue before the writer goes on.
// Only what the socket does not take at once is left to the asynchronous
// write, under its time limit; a cancelled writer takes the asynchronous
// path alone, which reports the cancellation as it always has.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace brindlecoast::net::detail {

// Sends what the socket takes now of `buffers` (a sequence of
// const_buffer), without waiting: the bytes sent. 0 when it takes nothing
// now or the send fails; the asynchronous write that follows then waits for
// room or meets the same failure and reports it as before.
template <class Buffers>
std::size_t send_now(boost::asio::ip::tcp::socket& socket, const Buffers& buffers) noexcept {
  if (!socket.is_open()) return 0;
  std::array<iovec, 16> pieces;
  std::size_t count = 0;
  for (const boost::asio::const_buffer& buffer : buffers) {
    if (buffer.size() == 0) continue;
    if (count == pieces.size()) break;  // the rest goes asynchronously
    pieces[count++] = iovec{const_cast<void*>(buffer.data()), buffer.size()};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

}  // namespace brindlecoast::net::detail
