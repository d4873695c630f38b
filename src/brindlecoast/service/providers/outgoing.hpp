#pragma once
// Outgoing upstream requests and the credentials a provider mount applies to
// them. A request is complete (method, absolute URL with its final query,
// body bytes, headers) before authenticate_outgoing() runs, and the HTTP
// client sends it exactly as it then stands: a signature covers the final
// URL, the exact body and the headers it names.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/providers/sigv4.hpp"

namespace brindlecoast::service::providers {

struct OutgoingRequest {
  std::string method;
  std::string url;
  std::string body;
  // In order; names compare without regard to case; a name may repeat.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of `name`, or null.
  const std::string* find(std::string_view name) const;
  // Removes every value of `name`.
  void remove(std::string_view name);
  // Replaces every value of `name` with one value.
  void set(std::string name, std::string value);
};

// The client credential headers that a managed mount removes.
inline constexpr std::string_view kClientCredentialHeaders[] = {"authorization", "api-key", "x-api-key",
                                                                 "x-goog-api-key", "x-amz-security-token"};

// Where "sigv4" mounts find AWS credentials: the environment variables
// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, else the
// shared credentials file (AWS_SHARED_CREDENTIALS_FILE, default
// ~/.aws/credentials) under the profile AWS_PROFILE (default "default").
// Read anew for every request; no instance metadata is consulted.
std::optional<AwsCredentials> resolve_aws_credentials();

// Hooks for tests: the credential source and the signing clock.
struct OutgoingHooks {
  std::function<std::optional<AwsCredentials>()> credentials;
  std::function<std::int64_t()> now;  // seconds since the epoch
};

// Prepares `request` for `mount` (a validated provider mount) and returns
// it. "passthrough" (the default) changes nothing. Every other mode first
// removes the client credential headers, then:
//   "api-key"  sets api-key to the value of the variable named by token_env;
//   "bearer"   sets authorization to "Bearer " and that value;
//   "sigv4"    signs with AWS Signature Version 4 for the mount's service
//              (default "bedrock") and region.
// Refusals (core::Refusal, 503): "provider_credential_unavailable" when the
// variable is unset, empty or not named; "aws_credentials_unavailable" when
// no AWS credentials resolve; "aws_auth_backend_unavailable" when the
// request cannot be signed (no region, a URL that cannot be taken apart).
// A request that is refused is never to be sent.
OutgoingRequest& authenticate_outgoing(OutgoingRequest& request, const core::Json& mount,
                                       const OutgoingHooks& hooks = {});

}  // namespace brindlecoast::service::providers
