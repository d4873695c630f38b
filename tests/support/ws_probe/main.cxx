// ws-probe: a WebSocket client for shell checks of the proxy.
//   ws-probe URL [--header NAME:VALUE]... [--protocol P]...
//            [--send TEXT | --pause SECONDS]... [--until TEXT] [--wait SECONDS]
// Opens ws://URL, prints "open <subprotocol or ->" (or the refusing status
// line, "HTTP/1.1 403 Forbidden", and exits 1), sends each TEXT as a text
// message in order (--pause: waiting that long between two), then prints
// every message received ("text <data>" or "binary <size>") until the server
// closes ("close <code>"), a received message contains the --until text
// (then it closes with 1000 and prints "done"), or --wait seconds pass
// ("timeout", default 10).

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ws-probe URL [--header NAME:VALUE]... [--protocol P]... [--send TEXT | --pause SECONDS]... "
                 "[--until TEXT] [--wait SECONDS]\n";
    return 2;
  }
  std::string url = argv[1];
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> protocols;
  // Texts to send, in order; a pause is the seconds to wait there instead.
  std::vector<std::pair<std::string, std::optional<double>>> sends;
  std::string until;
  double wait = 10;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--header") {
      const std::size_t colon = value.find(':');
      std::string name = value.substr(0, colon);
      std::string text = colon == std::string::npos ? "" : value.substr(colon + 1);
      while (!text.empty() && text.front() == ' ') text.erase(0, 1);
      headers.emplace_back(name, text);
    } else if (option == "--protocol") {
      protocols.push_back(value);
    } else if (option == "--send") {
      sends.emplace_back(value, std::nullopt);
    } else if (option == "--pause") {
      sends.emplace_back(std::string(), std::stod(value));
    } else if (option == "--until") {
      until = value;
    } else if (option == "--wait") {
      wait = std::stod(value);
    } else {
      std::cerr << "ws-probe: unknown option " << option << "\n";
      return 2;
    }
  }
  if (!url.starts_with("ws://")) {
    std::cerr << "ws-probe: only ws:// URLs\n";
    return 2;
  }
  std::string rest = url.substr(5);
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  const std::size_t colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

  asio::io_context context;
  websocket::stream<tcp::socket> ws(context);
  try {
    tcp::resolver resolver(context);
    asio::connect(ws.next_layer(), resolver.resolve(host, port));
  } catch (const std::exception& failure) {
    std::cout << "error " << failure.what() << std::endl;
    return 1;
  }
  std::string offered;
  for (const std::string& protocol : protocols) offered += (offered.empty() ? "" : ", ") + protocol;
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
    if (!offered.empty()) request.set(beast::http::field::sec_websocket_protocol, offered);
  }));
  websocket::response_type response;
  boost::system::error_code ec;
  ws.handshake(response, authority, target, ec);
  if (ec) {
    if (response.result_int() != 0 && response.result_int() != 101) {
      std::cout << "HTTP/1.1 " << response.result_int() << " " << beast::http::obsolete_reason(response.result())
                << std::endl;
    } else {
      std::cout << "error " << ec.message() << std::endl;
    }
    return 1;
  }
  const auto chosen = response.find(beast::http::field::sec_websocket_protocol);
  std::cout << "open " << (chosen == response.end() ? std::string("-") : std::string(chosen->value())) << std::endl;

  // The watchdog ends a read that outlives the wait by shutting the socket.
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::atomic<bool> timed_out = false;
  const int fd = ws.next_layer().native_handle();
  std::thread watchdog([&] {
    std::unique_lock guard(lock);
    if (!finished.wait_for(guard, std::chrono::duration<double>(wait), [&] { return done; })) {
      timed_out = true;
      ::shutdown(fd, SHUT_RDWR);
    }
  });
  auto stop = [&](int status) {
    {
      std::lock_guard guard(lock);
      done = true;
    }
    finished.notify_all();
    watchdog.join();
    return status;
  };
  for (const auto& [message, pause] : sends) {
    if (pause) {
      std::this_thread::sleep_for(std::chrono::duration<double>(*pause));
      continue;
    }
    ws.text(true);
    ws.write(asio::buffer(message), ec);
    if (ec) break;
  }
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) {
      if (timed_out) {
        std::cout << "timeout" << std::endl;
        return stop(1);
      }
      if (ec == websocket::error::closed) {
        const int code = ws.reason().code == websocket::close_code::none ? 1005 : ws.reason().code;
        std::cout << "close " << code << std::endl;
        return stop(0);
      }
      std::cout << "close 1006 (" << ec.message() << ")" << std::endl;
      return stop(0);
    }
    const std::string data = beast::buffers_to_string(buffer.data());
    if (ws.got_text()) {
      std::cout << "text " << data << std::endl;
    } else {
      std::cout << "binary " << data.size() << std::endl;
    }
    if (!until.empty() && data.find(until) != std::string::npos) {
      ws.close(websocket::close_code::normal, ec);
      std::cout << "done" << std::endl;
      return stop(0);
    }
  }
}
