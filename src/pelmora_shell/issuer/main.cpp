/*
 * Runs the account service from the command line: it parses the options, checks the port, builds
 * the application and serves it until the server returns. Each step ends the process with its own
 * message on failure: the parser's status for a parse exit, 2 for a bad port, 1 when building or
 * serving throws.
 */
#include <algorithm>
#include <charconv>
#include <iostream>
#include <string>
#include <string_view>

#include "brindlecoast/net/server.hpp"
#include "brindlecoast/service/cli_parser.hpp"
#include "pelmora_shell/issuer.hpp"

namespace pelmora_shell::issuer {

int main(int argc, char** argv) {
  namespace cli = brindlecoast::service::cli;
  cli::ParserSpec spec;
  spec.prog = "pelmora-accounts";
  spec.description =
      "The Pelmora account service: sign-in, device keys, organisations, billing and the operator console, over the "
      "database named by PELMORA_DATABASE_URL.";
  spec.options = {{{"--host"}, cli::OptionSpec::Action::Store, {}, "127.0.0.1", "address to listen on"},
                  {{"--port"}, cli::OptionSpec::Action::Store, {}, "8000", "port to listen on (0: any free port)"}};
  // This marks the last option in the list, --port, so an option added after it would take the
  // flag instead.
  spec.options.back().integer = true;
  spec.example = "PELMORA_DATABASE_URL=sqlite:///accounts.sqlite pelmora-accounts --port 8000";
  const cli::Parser parser(std::move(spec));
  // With argc 0 the range is empty instead of starting past the end of argv.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const auto parsed = parser.parse(args);
  if (const auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    std::cout << exit->out << std::flush;
    std::cerr << exit->err << std::flush;
    return exit->status;
  }
  const std::string host = *std::get<cli::ParsedArgs>(parsed).get("host");
  const std::string& port_text = *std::get<cli::ParsedArgs>(parsed).get("port");
  int port = -1;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be consumed: "80x" stops at the "x" and is refused. 70000 fits an int but
  // not a port, so the range is checked before the cast to 16 bits.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    std::cerr << parser.error("argument --port: not a port number: '" + port_text + "'").err << std::flush;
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
  // The hooks hold this bare pointer, so the application must outlive the server; it is declared
  // first and therefore destroyed last.
  App* application = app.get();
  net::ServerOptions options;
  options.host = host;
  options.port = static_cast<std::uint16_t>(port);
  options.startup = [application] { return application->start(); };
  options.shutdown = [application] { return application->stop(); };
  // The bound port is printed, not the requested one, because port 0 lets the system choose.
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
