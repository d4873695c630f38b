// fake-payments: the tests' fake payment provider as a process.
//   fake-payments [--port N] [--tls CERT KEY | --tls-dir DIR] [--objects FILE] [--script FILE] [--log FILE]
//   fake-payments sign --secret SECRET [--time T] [FILE]
// Serving, it prints "port <N>" once it listens (after "ca <path>" with
// --tls-dir, which writes fresh test certificates into DIR) and serves until
// SIGINT or SIGTERM. FILE of --objects holds {"<resource>": {"<id>":
// object, ...}, ...}; FILE of --script {"<path>": [reply...], ...} in
// FakeReply's script form.
// sign prints the signature header of a webhook delivery of FILE's bytes
// (standard input without FILE) at time T (now without it).

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "brindlecoast/core/file.hpp"
#include "support/fake_payments/fake_payments.hpp"
#include "support/fake_provider/rest_fake.hpp"

namespace {

[[noreturn]] void usage(const std::string& message) {
  std::cerr << "fake-payments: " << message << "\n";
  std::exit(2);
}

int sign_command(const std::vector<std::string>& args) {
  std::string secret, file;
  std::int64_t timestamp = static_cast<std::int64_t>(std::time(nullptr));
  bool have_secret = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) usage(args[i] + " needs a value");
      return args[++i];
    };
    if (args[i] == "--secret") {
      secret = value();
      have_secret = true;
    } else if (args[i] == "--time") {
      timestamp = std::stoll(value());
    } else if (file.empty() && !args[i].starts_with("--")) {
      file = args[i];
    } else {
      usage("unknown option " + args[i]);
    }
  }
  if (!have_secret) usage("sign needs --secret");
  const std::string payload = file.empty() ? std::string(std::istreambuf_iterator<char>(std::cin), {})
                                           : brindlecoast::core::read_file(file);
  std::cout << test_support::sign(secret, payload, timestamp) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "sign") return sign_command(args);
  test_support::FakePaymentsOptions options;
  std::string script, objects, tls_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) usage(args[i] + " needs a value");
      return args[++i];
    };
    if (args[i] == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoi(value()));
    } else if (args[i] == "--tls") {
      options.cert_file = value();
      options.key_file = value();
    } else if (args[i] == "--tls-dir") {
      tls_dir = value();
    } else if (args[i] == "--objects") {
      objects = value();
    } else if (args[i] == "--script") {
      script = value();
    } else if (args[i] == "--log") {
      options.log_path = value();
    } else {
      usage("unknown option " + args[i]);
    }
  }
  const test_support::FakeProcess process(tls_dir);
  if (!process.cert_file.empty()) {
    options.cert_file = process.cert_file;
    options.key_file = process.key_file;
  }
  test_support::FakePayments payments(options);
  if (!objects.empty()) {
    test_support::FakeProcess::load_objects(
        objects, [&](const std::string& resource, const std::string& id, brindlecoast::core::Json object) {
          payments.put(resource, id, std::move(object));
        });
  }
  if (!script.empty()) payments.script_json(brindlecoast::core::loads(brindlecoast::core::read_file(script)));
  process.serve(payments.port());
  return 0;
}
