// fake-mail: the tests' fake mail provider as a process.
//   fake-mail [--port N] [--tls CERT KEY | --tls-dir DIR] [--answer A] [--script FILE] [--key K] [--log FILE]
// It prints "port <N>" once it listens (after "ca <path>" with --tls-dir,
// which writes fresh test certificates into DIR) and serves until SIGINT or
// SIGTERM (DIR is made when missing). A is the standing answer (accept, wait, stall, a status, or an
// answer object as JSON); FILE of --script holds a list of answers; with
// --key, another Bearer key is refused 403.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "brindlecoast/core/file.hpp"
#include "support/fake_mail/fake_mail.hpp"
#include "support/fake_provider/rest_fake.hpp"

namespace {

[[noreturn]] void usage(const std::string& message) {
  std::cerr << "fake-mail: " << message << "\n";
  std::exit(2);
}

brindlecoast::core::Json answer_of(const std::string& text) {
  if (!text.empty() && (text.front() == '{' || text.front() == '"')) return brindlecoast::core::loads(text);
  return brindlecoast::core::Json(text);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  test_support::FakeMailOptions options;
  std::string script, tls_dir, standing;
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
    } else if (args[i] == "--answer") {
      standing = value();
    } else if (args[i] == "--script") {
      script = value();
    } else if (args[i] == "--key") {
      options.api_key = value();
    } else if (args[i] == "--log") {
      options.log_path = value();
    } else {
      usage("unknown option " + args[i]);
    }
  }
  if (!tls_dir.empty()) std::filesystem::create_directories(tls_dir);
  const test_support::FakeProcess process(tls_dir);
  if (!tls_dir.empty()) {
    options.cert_file = process.cert_file;
    options.key_file = process.key_file;
  }
  test_support::FakeMail mail(options);
  try {
    if (!standing.empty()) mail.answer(test_support::MailAnswer::from_json(answer_of(standing)));
    if (!script.empty()) {
      for (const auto& item : brindlecoast::core::loads(brindlecoast::core::read_file(script)).as_array()) {
        mail.script(test_support::MailAnswer::from_json(item));
      }
    }
  } catch (const std::exception& failure) {
    usage(failure.what());
  }
  process.serve(mail.port());
  return 0;
}
