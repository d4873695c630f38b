// fake-idp: an OpenID Connect identity provider's key server and access-token
// minting for tests.
//   fake-idp serve --dir D [--port N]
//     Serves GET /jwks (the key set of key k1) over TLS on loopback with a
//     throw-away CA (D/tls/ca.pem; the server certificate names localhost
//     and 127.0.0.1), logging every request to D/requests.jsonl. Prints
//     "port <N>" once it listens; serves until SIGINT or SIGTERM.
//   fake-idp mint --dir D --claims JSON [--exp-in SECONDS]
//     Prints an RS256 access token of key k1 whose claims are "iat" (now),
//     "exp" (now + SECONDS, default 600) and the members of --claims over
//     them.
// The key is made once, as D/k1.pem, so the server and every mint of one
// folder share it.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/fake_provider/signing_key.hpp"
#include "support/fake_provider/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = brindlecoast::core;
using core::Json;

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "fake-idp: " << message << "\n";
  std::exit(2);
}

std::map<std::string, std::string> options_of(const std::vector<std::string>& args) {
  std::map<std::string, std::string> options;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (args[i].rfind("--", 0) != 0) fail("unexpected " + args[i]);
    if (i + 1 >= args.size()) fail(args[i] + " needs a value");
    options[args[i]] = args[i + 1];
  }
  return options;
}

fs::path dir_of(const std::map<std::string, std::string>& options) {
  auto found = options.find("--dir");
  if (found == options.end()) fail("--dir is required");
  fs::create_directories(found->second);
  return found->second;
}

test_support::SigningKey key_of(const fs::path& dir) { return test_support::SigningKey::kept_in("k1", dir / "k1.pem"); }

int mint(const std::map<std::string, std::string>& options) {
  const fs::path dir = dir_of(options);
  auto given = options.find("--claims");
  if (given == options.end()) fail("mint needs --claims");
  const Json extra = core::loads(given->second);
  if (!extra.is_object()) fail("--claims must be a JSON object");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto exp_in = options.find("--exp-in");
  Json claims =
      Json::object({{"iat", now}, {"exp", now + (exp_in == options.end() ? 600 : std::stoll(exp_in->second))}});
  for (const auto& [name, value] : extra.as_object()) claims.as_object().set(name, value);
  std::cout << key_of(dir).sign(claims) << "\n";
  return 0;
}

volatile std::sig_atomic_t stopping = 0;

int serve(const std::map<std::string, std::string>& options) {
  const fs::path dir = dir_of(options);
  fs::create_directories(dir / "tls");
  const auto certificates = test_support::make_test_certificates(dir / "tls");
  const Json keys = Json::object({{"keys", Json::array({key_of(dir).jwk()})}});
  test_support::FakeProviderOptions settings;
  settings.cert_file = certificates.cert_file.string();
  settings.key_file = certificates.key_file.string();
  settings.log_path = (dir / "requests.jsonl").string();
  auto port = options.find("--port");
  settings.port = static_cast<std::uint16_t>(port == options.end() ? 0 : std::stoi(port->second));
  test_support::FakeProvider server(settings);
  server.respond([keys](const test_support::RecordedRequest& request) -> std::optional<test_support::FakeReply> {
    if (request.method != "GET" || request.target != "/jwks") {
      return test_support::FakeReply::json(404, Json::object({{"error", "not found"}}));
    }
    return test_support::FakeReply::json(200, keys);
  });
  std::signal(SIGINT, [](int) { stopping = 1; });
  std::signal(SIGTERM, [](int) { stopping = 1; });
  std::cout << "port " << server.port() << "\n" << std::flush;
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) fail("usage: fake-idp serve|mint --dir D ...");
  if (args[0] == "mint") return mint(options_of(args));
  if (args[0] == "serve") return serve(options_of(args));
  fail("unknown command " + args[0]);
}
