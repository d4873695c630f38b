// fake-account: the tests' fake account service as a process.
//   fake-account [--port N] [--tls CERT KEY] [--script FILE] [--log FILE]
// Prints "port <N>" once it listens; serves until SIGINT or SIGTERM.
// FILE of --script holds {"<route>": [reply...], ...}: per route, replies in
// FakeReply's script form that answer that route's requests in order before
// its default answer.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "brindlecoast/core/file.hpp"
#include "support/fake_account/fake_account.hpp"

int main(int argc, char** argv) {
  test_support::FakeAccountOptions options;
  std::string script;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << "fake-account: " << args[i] << " needs a value\n";
        std::exit(2);
      }
      return args[++i];
    };
    if (args[i] == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoi(value()));
    } else if (args[i] == "--tls") {
      options.cert_file = value();
      options.key_file = value();
    } else if (args[i] == "--script") {
      script = value();
    } else if (args[i] == "--log") {
      options.log_path = value();
    } else {
      std::cerr << "fake-account: unknown option " << args[i] << "\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server thread inherits the mask
  test_support::FakeAccount account(options);
  if (!script.empty()) {
    account.script_json(brindlecoast::core::loads(brindlecoast::core::read_file(script)));
  }
  std::cout << "port " << account.port() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
