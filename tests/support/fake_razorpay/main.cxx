// fake-razorpay: the tests' fake of the Razorpay API as a process.
//   fake-razorpay [--port N] [--tls CERT KEY | --tls-dir DIR] [--key ID:SECRET] [--refund-lag N]
//                 [--objects FILE] [--script FILE] [--log FILE]
//   fake-razorpay sign --secret SECRET [FILE]
//   fake-razorpay sign --secret SECRET --payment ID (--subscription ID | --order ID)
// Serving, it prints "port <N>" once it listens (after "ca <path>" with
// --tls-dir, which writes fresh test certificates into DIR) and serves until
// SIGINT or SIGTERM. FILE of --objects holds {"<resource>": {"<id>":
// object, ...}, ...}; FILE of --script {"<path>": [reply...], ...} in
// FakeReply's script form.
// sign prints a webhook's x-razorpay-signature of FILE's bytes (standard
// input without FILE), or with --payment the checkout pop-up's signature.

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "brindlecoast/core/file.hpp"
#include "support/fake_provider/rest_fake.hpp"
#include "support/fake_razorpay/fake_razorpay.hpp"

namespace {

[[noreturn]] void usage(const std::string& message) {
  std::cerr << "fake-razorpay: " << message << "\n";
  std::exit(2);
}

int sign_command(const std::vector<std::string>& args) {
  std::string secret, file, payment, subscription, order;
  bool have_secret = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) usage(args[i] + " needs a value");
      return args[++i];
    };
    if (args[i] == "--secret") {
      secret = value();
      have_secret = true;
    } else if (args[i] == "--payment") {
      payment = value();
    } else if (args[i] == "--subscription") {
      subscription = value();
    } else if (args[i] == "--order") {
      order = value();
    } else if (file.empty() && !args[i].starts_with("--")) {
      file = args[i];
    } else {
      usage("unknown option " + args[i]);
    }
  }
  if (!have_secret) usage("sign needs --secret");
  if (!payment.empty()) {
    if (subscription.empty() == order.empty()) usage("a checkout signature needs --subscription or --order");
    std::cout << test_support::sign_checkout(secret, payment, subscription, order) << std::endl;
    return 0;
  }
  const std::string body = file.empty() ? std::string(std::istreambuf_iterator<char>(std::cin), {})
                                        : brindlecoast::core::read_file(file);
  std::cout << test_support::sign_webhook(secret, body) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "sign") return sign_command(args);
  test_support::FakeRazorpayOptions options;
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
    } else if (args[i] == "--key") {
      const std::string key = value();
      const auto colon = key.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == key.size()) usage("--key takes ID:SECRET");
      options.key_id = key.substr(0, colon);
      options.key_secret = key.substr(colon + 1);
    } else if (args[i] == "--refund-lag") {
      options.refund_lag = std::stoi(value());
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
  test_support::FakeRazorpay razorpay(options);
  if (!objects.empty()) {
    test_support::FakeProcess::load_objects(
        objects, [&](const std::string& resource, const std::string& id, brindlecoast::core::Json object) {
          razorpay.put(resource, id, std::move(object));
        });
  }
  if (!script.empty()) razorpay.script_json(brindlecoast::core::loads(brindlecoast::core::read_file(script)));
  process.serve(razorpay.port());
  return 0;
}
