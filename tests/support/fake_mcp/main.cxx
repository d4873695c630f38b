// fake-mcp and fake-token: the tests' fake upstream MCP server and OAuth
// token endpoint as processes (one program; its name, or --token, picks).
//   fake-mcp [--host H] [--port N] [--script FILE] [--log FILE]
//   fake-token [--host H] [--port N] [--script FILE] [--log FILE]
// Prints "port <N>" once it listens; serves until SIGINT or SIGTERM. FILE
// of --script holds FakeMcp::script_json's or FakeToken::script_json's form.

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/core/file.hpp"
#include "support/fake_mcp/fake_mcp.hpp"

int main(int argc, char** argv) {
  test_support::FakeServerOptions options;
  std::string script;
  std::string self = argv[0];
  bool token = self.size() >= 10 && self.substr(self.size() - 10) == "fake-token";
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << "fake-mcp: " << args[i] << " needs a value\n";
        std::exit(2);
      }
      return args[++i];
    };
    if (args[i] == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoi(value()));
    } else if (args[i] == "--host") {
      options.host = value();
    } else if (args[i] == "--script") {
      script = value();
    } else if (args[i] == "--log") {
      options.log_path = value();
    } else if (args[i] == "--token") {
      token = true;
    } else {
      std::cerr << "fake-mcp: unknown option " << args[i] << "\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server thread inherits the mask
  const brindlecoast::core::Json scripted =
      script.empty() ? brindlecoast::core::Json() : brindlecoast::core::loads(brindlecoast::core::read_file(script));
  std::unique_ptr<test_support::FakeMcp> mcp;
  std::unique_ptr<test_support::FakeToken> tokens;
  if (token) {
    tokens = std::make_unique<test_support::FakeToken>(options);
    tokens->script_json(scripted);
    std::cout << "port " << tokens->port() << std::endl;
  } else {
    mcp = std::make_unique<test_support::FakeMcp>(options);
    mcp->script_json(scripted);
    std::cout << "port " << mcp->port() << std::endl;
  }
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
