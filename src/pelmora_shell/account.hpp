#pragma once
// The command line's few HTTP requests of its own (device sign-in at the
// account service, key revocation, an optimizer's /health probe), as blocking
// calls: each builds a fresh client on a private event loop, sends one
// request under one overall deadline, follows no redirect and reads no proxy
// variable, and reads at most 1 MiB of the answer. Every failure becomes a
// returned value; a caller looks at the status and the body.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace pelmora_shell::account {

using brindlecoast::core::Json;

// The HTTP status, or nothing when no answer came (or a success answer could
// not be decoded), and the decoded body.
struct Reply {
  std::optional<int> status;
  Json body;
};

// The largest answer body read.
inline constexpr std::size_t MAX_BODY = 1u << 20;

// What one exchange gave: the status, or nothing when no answer came; the
// answer's body up to MAX_BODY, or nothing when it could not be read; and,
// without a status, the failure's kind ("Timeout", "ConnectionError",
// "InvalidURL", "OSError").
struct Exchange {
  std::optional<int> status;
  std::optional<std::string> body;
  std::string failure;
};

// One request exactly as given (method, URL, headers, body bytes) under the
// same rules as the calls below: one deadline, no redirect followed, no
// proxy variable read. Never throws for the network.
Exchange exchange(std::string_view method, std::string_view url,
                  const std::vector<std::pair<std::string, std::string>>& headers, std::string body,
                  double timeout);

// A device key may go to `url` only over https, or over plain http to the
// loopback host (127.0.0.1, localhost, ::1): never in the clear across a
// network.
bool key_may_travel(std::string_view url) noexcept;

// A device key that can go into a header as it stands: 1 to 512 printable
// ASCII characters without blanks (no line break can smuggle in a header).
bool key_form(std::string_view key) noexcept;

// The certificate authorities TLS peers must chain to: the bundle named by
// PELMORA_CA_BUNDLE, else the one shipped beside the program
// (pelmora_shell/certs/ca-bundle.pem in the executable's folder), when it
// loads; otherwise the system's bundle. Checked afresh for every request.
std::string ssl_context();

// GET `url` (http or https), with `x-pelmora-key` when a key is given. The
// body of a failure without a status is {"error": {"type": <kind>}}.
Reply fetch(std::string_view url, const std::optional<std::string>& key = std::nullopt, double timeout = 10);

// POST `payload` as ASCII JSON with content-type application/json. A failure
// without a status gives an empty object.
Reply post_json(std::string_view url, const Json& payload, double timeout = 10);

}  // namespace pelmora_shell::account
