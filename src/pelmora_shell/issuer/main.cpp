#include <charconv>
#include <iostream>
#include <string>
#include <string_view>

#include "brindlecoast/net/server.hpp"
#include "pelmora_shell/issuer.hpp"

namespace pelmora_shell::issuer {

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 8000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--host" || arg == "--port") && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (arg == "--host") {
        host = value;
        continue;
      }
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
        std::cerr << "pelmora-accounts: --port needs a port number, not " << value << "\n";
        return 2;
      }
      continue;
    }
    std::cerr << "usage: pelmora-accounts [--host H] [--port N]\n";
    return 2;
  }
  std::unique_ptr<App> app;
  try {
    app = create_app();
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n" << std::flush;
    return 1;
  }
  net::EventLoop loop;
  App* application = app.get();
  net::ServerOptions options;
  options.host = host;
  options.port = static_cast<std::uint16_t>(port);
  options.startup = [application] { return application->start(); };
  options.shutdown = [application] { return application->stop(); };
  options.on_listening = [host](std::uint16_t bound) {
    std::cerr << "pelmora-accounts: listening on http://" << host << ":" << bound << "\n" << std::flush;
  };
  net::Server server(loop, app->handler(), options);
  try {
    return server.run();
  } catch (const std::exception& failure) {
    std::cerr << "pelmora-accounts: " << failure.what() << "\n" << std::flush;
    return 1;
  }
}

}  // namespace pelmora_shell::issuer
