#pragma once
// A stand-in for a session optimizer's health route, for the supervisor's
// tests and benchmarks: it listens on a loopback port and answers every
// request with one fixed health reply, until the process ends. Header only,
// so that a stand-in program or a benchmark needs no test library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace test_support {

// The reply of a health route naming `product`.
inline std::string health_reply(const std::string& product) {
  const std::string body = "{\"status\":\"ok\",\"product\":\"" + product + "\"}";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Reads one request's head from `client`, sends `reply` and closes it.
inline void answer(int client, const std::string& reply) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::close(client);
}

// Listens on 127.0.0.1:port and answers as a health route naming `product`
// for ever; returns -1 at once when the port cannot be bound.
inline int serve_health(int port, const std::string& product) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string reply = health_reply(product);
  for (;;) {
    const int client = ::accept(fd, nullptr, nullptr);
    if (client >= 0) answer(client, reply);
  }
}

}  // namespace test_support
