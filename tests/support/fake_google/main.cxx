// fake-google: Google's signing-key server and ID-token minting for tests.
//   fake-google serve --dir D [--port N]
//     Serves GET /certs over TLS on loopback with a throw-away CA (D/tls/,
//     the CA in D/tls/ca.pem's place that make_test_certificates writes),
//     logging every request to D/requests.jsonl. Prints "port <N>" once it
//     listens; serves until SIGINT or SIGTERM. What /certs serves is read
//     from D/mode at each request: "keys" (the default: key k1), "rotated"
//     (k2 only), "empty", "not-json", "hanging" (never answers) or "slow"
//     (answers after 3 s).
//   fake-google mint --dir D [--key k1|k2] [--kid K] [--alg A] [--header JSON]
//                    [--sub S] [--email E] [--aud A] [--iss I] [--exp-in SECONDS]
//                    [--claims JSON] [--bad-signature]
//     Prints a token signed by the key (RS256 over the segments as written);
//     --claims members are merged over the others, --header replaces the
//     header whole, --bad-signature flips a bit of the signature.
// The keys are made once, as D/k1.pem and D/k2.pem.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/fake_provider/signing_key.hpp"
#include "support/fake_provider/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = brindlecoast::core;
using core::Json;

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "fake-google: " << message << "\n";
  std::exit(2);
}

// The key of `name` in `dir`, made and written once.
test_support::SigningKey key_of(const fs::path& dir, const std::string& name) {
  return test_support::SigningKey::kept_in(name, dir / (name + ".pem"));
}

std::map<std::string, std::string> options_of(const std::vector<std::string>& args, std::size_t from) {
  std::map<std::string, std::string> options;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) != 0) fail("unexpected " + args[i]);
    if (args[i] == "--bad-signature") {
      options[args[i]] = "1";
      continue;
    }
    if (i + 1 >= args.size()) fail(args[i] + " needs a value");
    options[args[i]] = args[i + 1];
    ++i;
  }
  return options;
}

std::string option(const std::map<std::string, std::string>& options, const std::string& name,
                   const std::string& fallback) {
  auto found = options.find(name);
  return found == options.end() ? fallback : found->second;
}

int mint(const std::map<std::string, std::string>& options) {
  const fs::path dir = option(options, "--dir", "");
  if (dir.empty()) fail("mint needs --dir");
  fs::create_directories(dir);
  const std::string key_name = option(options, "--key", "k1");
  const test_support::SigningKey key = key_of(dir, key_name);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json claims = Json::object({{"iss", option(options, "--iss", "https://accounts.google.com")},
                              {"aud", option(options, "--aud", "cid")},
                              {"exp", now + std::stoll(option(options, "--exp-in", "600"))},
                              {"email", option(options, "--email", "alice@example.com")},
                              {"email_verified", true},
                              {"sub", option(options, "--sub", "s1")}});
  if (options.contains("--claims")) {
    const Json extra = core::loads(options.at("--claims"));
    for (const auto& [name, value] : extra.as_object()) claims.as_object().set(name, value);
  }
  const Json header = options.contains("--header")
                          ? core::loads(options.at("--header"))
                          : Json::object({{"alg", option(options, "--alg", "RS256")},
                                          {"kid", option(options, "--kid", key_name)},
                                          {"typ", "JWT"}});
  std::string token = key.sign(claims, header);
  if (options.contains("--bad-signature")) {
    char& first = token[token.rfind('.') + 1];
    first = first == 'A' ? 'B' : 'A';
  }
  std::cout << token << "\n";
  return 0;
}

volatile std::sig_atomic_t stopping = 0;

int serve(const std::map<std::string, std::string>& options) {
  const fs::path dir = option(options, "--dir", "");
  if (dir.empty()) fail("serve needs --dir");
  fs::create_directories(dir / "tls");
  const auto certificates = test_support::make_test_certificates(dir / "tls");
  const Json k1 = key_of(dir, "k1").jwk();
  const Json k2 = key_of(dir, "k2").jwk();
  test_support::FakeProviderOptions settings;
  settings.cert_file = certificates.cert_file.string();
  settings.key_file = certificates.key_file.string();
  settings.log_path = (dir / "requests.jsonl").string();
  settings.port = static_cast<std::uint16_t>(std::stoi(option(options, "--port", "0")));
  test_support::FakeProvider server(settings);
  server.respond([dir, k1, k2](const test_support::RecordedRequest& request) -> std::optional<test_support::FakeReply> {
    if (request.method != "GET" || request.target != "/certs")
      return test_support::FakeReply::json(404, Json::object({{"error", "not found"}}));
    std::string mode = "keys";
    std::error_code error;
    if (fs::exists(dir / "mode", error)) {
      mode = core::read_file((dir / "mode").string());
      while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' ')) mode.pop_back();
    }
    test_support::FakeReply reply;
    if (mode == "hanging") {
      reply.silence = true;
    } else if (mode == "not-json") {
      reply.headers.emplace_back("content-type", "text/html");
      reply.chunks.push_back({"<html>keys</html>", 0});
    } else {
      reply = test_support::FakeReply::json(
          200, Json::object({{"keys", mode == "empty" ? Json::array() : mode == "rotated" ? Json::array({k2})
                                                                                          : Json::array({k1})}}));
      if (mode == "slow") reply.head_delay_ms = 3000;
    }
    return reply;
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
  if (args.empty()) fail("usage: fake-google serve|mint --dir D ...");
  if (args[0] == "mint") return mint(options_of(args, 1));
  if (args[0] == "serve") return serve(options_of(args, 1));
  fail("unknown command " + args[0]);
}
