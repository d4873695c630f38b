// A stand-in for the session optimizer, for the supervisor's tests: started
// like the real one (`--proxy --config FILE --host H --port N`), it behaves as
// PELMORA_FAKE_OPTIMIZER says:
//   healthy (default)  answers GET /health as a ready optimizer
//   slow:MS            the same after MS milliseconds
//   bind[:N]           reports a lost bind and exits (only the first N spawns
//                      of its state folder with ":N", counted in fake-spawns)
//   exit               writes a line and exits with status 3
//   hang               stays up and never listens
//   wrong              answers /health for another product
// Its first line says how it was started: "fake-optimizer sigint=ignored|default
// prefix=... limit=... key=<encryption_key of its configuration>".

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/health_stub.hpp"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "(unset)" : value;
}

int serve(int port, const std::string& product) {
  if (test_support::serve_health(port, product) != 0) {
    std::printf("[Errno 98] error while attempting to bind on address ('127.0.0.1', %d): %s\n", port,
                std::strerror(errno));
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config;
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0) config = argv[i + 1];
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  }
  struct sigaction interrupt {};
  ::sigaction(SIGINT, nullptr, &interrupt);
  // The key the configuration handed it, so that tests can see which secret
  // each optimizer got.
  std::string key;
  {
    std::ifstream file(config);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string member = "\"encryption_key\": \"";
    const std::size_t at = text.find(member);
    if (at != std::string::npos) key = text.substr(at + member.size(), text.find('"', at + member.size()) - at - member.size());
  }
  std::printf("fake-optimizer sigint=%s prefix=%s limit=%s key=%s\n",
              interrupt.sa_handler == SIG_IGN ? "ignored" : "default", env("PELMORA_PREFIX_TRACE").c_str(),
              env("PELMORA_LIMIT_TRACE").c_str(), key.c_str());
  std::fflush(stdout);
  setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string mode = env("PELMORA_FAKE_OPTIMIZER") == "(unset)" ? "healthy" : env("PELMORA_FAKE_OPTIMIZER");
  if (mode == "healthy") return serve(port, "Pelmora");
  if (mode == "wrong") return serve(port, "Other");
  if (mode.rfind("slow:", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode.c_str() + 5)));
    return serve(port, "Pelmora");
  }
  if (mode.rfind("bind", 0) == 0) {
    if (mode.size() > 5) {
      const std::filesystem::path counter = std::filesystem::path(config).parent_path() / "fake-spawns";
      std::ofstream(counter, std::ios::app) << "x";
      const auto spawns = std::filesystem::file_size(counter);
      if (spawns > static_cast<std::uintmax_t>(std::atoi(mode.c_str() + 5))) return serve(port, "Pelmora");
    }
    std::printf("[Errno 98] error while attempting to bind on address ('127.0.0.1', %d): address already in use\n",
                port);
    return 1;
  }
  if (mode == "exit") {
    std::printf("fake-optimizer: giving up\n");
    return 3;
  }
  if (mode == "hang") {
    for (;;) ::pause();
  }
  std::printf("fake-optimizer: unknown mode %s\n", mode.c_str());
  return 2;
}
