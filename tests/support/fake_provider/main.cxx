// fake-provider: the tests' fake model provider as a process.
//   fake-provider [--port N] [--tls CERT KEY] [--script FILE] [--log FILE [--log-bodies]]
//                 [--bodies DIR] [--conversations FILE --root DIR] [--prompt-cache]
//                 [--turn-seconds D [--event-every S]]
// Prints "port <N>" once it listens; serves until SIGINT or SIGTERM.
// FILE of --script holds a JSON array of replies in FakeReply's script form
// and WebSocket session scripts in FakeWebSocket's. --bodies keeps every
// request body in DIR; --log-bodies puts each body in its log line too;
// --conversations plays the model for an agent client
// working in the workspace DIR of --root (conversation.hpp); --prompt-cache
// bills model requests against a prompt cache (prompt_cache.hpp).
// --turn-seconds makes every main turn of an agent loop (a model request
// that offers tools; fake_provider.hpp) take D seconds, as a model that
// reasons at length: streamed, a keep-alive event every S seconds (default
// 5) until then; not streamed, nothing until then. Fractions are allowed.
// The --log lines of main turns carry "main_turn": true.

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "brindlecoast/core/file.hpp"
#include "support/fake_provider/fake_provider.hpp"

int main(int argc, char** argv) {
  test_support::FakeProviderOptions options;
  std::string script;
  std::string conversations;
  std::string root;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << "fake-provider: " << args[i] << " needs a value\n";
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
    } else if (args[i] == "--bodies") {
      options.bodies_dir = value();
    } else if (args[i] == "--conversations") {
      conversations = value();
    } else if (args[i] == "--root") {
      root = value();
    } else if (args[i] == "--log-bodies") {
      options.log_bodies = true;
    } else if (args[i] == "--prompt-cache") {
      options.prompt_cache = true;
    } else if (args[i] == "--turn-seconds" || args[i] == "--event-every") {
      const std::string name = args[i];
      const std::string text = value();
      double seconds = -1;
      try {
        std::size_t used = 0;
        seconds = std::stod(text, &used);
        if (used != text.size()) seconds = -1;
      } catch (const std::exception&) {
      }
      const bool every = name == "--event-every";
      // Whole milliseconds, at most a day; a keep-alive at least 1 ms apart.
      const long ms = seconds >= 0 && seconds <= 86400 ? std::lround(seconds * 1000) : -1;
      if (ms < 0 || (every && ms < 1)) {
        std::cerr << "fake-provider: " << name << " needs a number of seconds from " << (every ? "0.001" : "0")
                  << " to 86400, not " << text << "\n";
        return 2;
      }
      (every ? options.event_every_ms : options.turn_ms) = static_cast<int>(ms);
    } else {
      std::cerr << "fake-provider: unknown option " << args[i] << "\n";
      return 2;
    }
  }
  if (!conversations.empty()) {
    if (root.empty()) {
      std::cerr << "fake-provider: --conversations needs --root\n";
      return 2;
    }
    options.conversations = test_support::Conversations::from_json(
        brindlecoast::core::loads(brindlecoast::core::read_file(conversations)), root);
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server thread inherits the mask
  test_support::FakeProvider provider(options);
  if (!script.empty()) {
    auto replies = brindlecoast::core::loads(brindlecoast::core::read_file(script));
    for (const auto& reply : replies.as_array()) {
      if (reply.is_object() && reply.find("websocket")) {
        provider.script_websocket(test_support::FakeWebSocket::from_json(reply));
      } else {
        provider.script(test_support::FakeReply::from_json(reply));
      }
    }
  }
  std::cout << "port " << provider.port() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
