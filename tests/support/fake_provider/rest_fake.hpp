#pragma once
// What the fakes of outside REST services share: reading a request's target
// and form fields, the JSON-lines log of the requests they received
// (written without credentials, so a log can be shown or kept), and the
// serving around a fake run as a process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/fake_provider.hpp"

namespace test_support {

// The target without its query.
std::string path_of(const std::string& target);

// %XX decoded (a malformed escape kept as it stands), and with
// `plus_is_space` "+" as a blank, as forms spell it.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// The fields of "a=1&b=2" (a form body, a query), decoded; the first of a
// repeated name stands.
std::map<std::string, std::string> form_fields(std::string_view text, bool plus_is_space = true);

// Appends {"method", "target", "headers": [[name, value]...], "body"} as one
// line to the file at `path` (nothing when `path` is empty), the
// authorization header left out.
void append_request_line(const std::string& path, const RecordedRequest& request);

// A fake's process around its serving. Made before the server starts: with
// a `tls_dir`, fresh test certificates written there ("ca <path>" printed),
// and SIGINT and SIGTERM blocked, so that the server's threads inherit the
// mask and wait() alone takes them.
class FakeProcess {
 public:
  explicit FakeProcess(const std::string& tls_dir);
  std::string cert_file, key_file;  // empty without a tls_dir

  // Hands each object of a file {"<resource>": {"<id>": object, ...}, ...}
  // to `put`.
  static void load_objects(const std::string& file,
                           const std::function<void(const std::string&, const std::string&, brindlecoast::core::Json)>& put);

  // Prints "port <port>" and returns at SIGINT or SIGTERM.
  void serve(std::uint16_t port) const;
};

}  // namespace test_support
