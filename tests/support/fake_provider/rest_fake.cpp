/*
 * Decodes targets and form text for fake REST servers, logs what they receive, and wraps such a
 * server as a process. form_fields cuts the text into fields first and runs percent_decode on the
 * parts afterwards. A FakeProcess has to be constructed before the server's threads start, because
 * it blocks the stop signals that serve later waits for; both take their signal set from
 * stop_signals.
 */
#include "support/fake_provider/rest_fake.hpp"

#include <csignal>
#include <fstream>
#include <iostream>

#include "brindlecoast/core/file.hpp"
#include "support/fake_provider/test_ca.hpp"

namespace test_support {

namespace core = brindlecoast::core;

namespace {

bool is_authorization(std::string_view name) {
  static constexpr std::string_view AUTHORIZATION = "authorization";
  if (name.size() != AUTHORIZATION.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != AUTHORIZATION[i]) return false;
  }
  return true;
}

// Gives -1 for a character that is no hex digit, which percent_decode tests before it combines two
// digits.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

std::string path_of(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // For %2F the digits give 2 * 16 + 15 = 47, a slash. The skip of two below and the loop's
      // own step then pass the whole escape.
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> form_fields(std::string_view text, bool plus_is_space) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // The split comes before decoding, so an escaped & or = stays inside its name or value:
    // a=x%26y gives a the value x&y. A pair without = gets an empty value.
    const auto eq = pair.find('=');
    out.emplace(percent_decode(pair.substr(0, eq), plus_is_space),
                eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), plus_is_space));
  }
  return out;
}

void append_request_line(const std::string& path, const RecordedRequest& request) {
  if (path.empty()) return;
  core::JsonArray headers;
  for (const auto& [name, value] : request.headers) {
    if (is_authorization(name)) continue;
    headers.push_back(core::Json::array({name, value}));
  }
  core::Json line = core::Json::object({{"method", request.method},
                                        {"target", request.target},
                                        {"headers", core::Json(std::move(headers))},
                                        {"body", request.body}});
  std::ofstream(path, std::ios::app) << core::dumps(line) << "\n";
}

FakeProcess::FakeProcess(const std::string& tls_dir) {
  if (!tls_dir.empty()) {
    const auto certificates = make_test_certificates(tls_dir);
    cert_file = certificates.cert_file.string();
    key_file = certificates.key_file.string();
    std::cout << "ca " << certificates.ca_file.string() << std::endl;
  }
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void FakeProcess::load_objects(const std::string& file,
                               const std::function<void(const std::string&, const std::string&, core::Json)>& put) {
  const auto all = core::loads(core::read_file(file));
  for (const auto& [resource, items] : all.as_object()) {
    for (const auto& [id, object] : items.as_object()) put(resource, id, object);
  }
}

void FakeProcess::serve(std::uint16_t port) const {
  // The flush lets a process that reads this output through a pipe learn the port before sigwait
  // blocks.
  std::cout << "port " << port << std::endl;
  const sigset_t signals = stop_signals();
  int received = 0;
  // A signal that arrived since the constructor blocked it is still pending, and ends the wait at
  // once.
  sigwait(&signals, &received);
}

}  // namespace test_support
