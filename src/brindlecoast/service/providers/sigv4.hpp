#pragma once
// AWS Signature Version 4 for request headers, on OpenSSL's SHA-256 and
// HMAC-SHA-256.
//
// The canonical request follows the reference signers for services other
// than S3: the path as sent is normalised (repeated slashes collapsed, "."
// dropped, ".." removes the segment before it) and each segment encoded once
// more (so "%3A" in a model id signs as "%253A", as AWS expects); the query
// is decoded and re-encoded per RFC 3986, sorted by name and then value;
// headers are signed with lower-case names, values trimmed and inner white
// space runs collapsed, repeated names joined with ",", all headers except
// authorization, connection, expect, user-agent, x-amzn-trace-id, range and
// presigned-expires; the payload hash is the SHA-256 of the exact body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlecoast::service::providers {

struct AwsCredentials {
  std::string access_key;
  std::string secret_key;
  std::string token;  // empty when there is none
};

struct SignedHeaders {
  std::string host;            // the host the signature covers (added when the request has none)
  std::string amz_date;        // X-Amz-Date, yyyymmddThhmmssZ
  std::string security_token;  // X-Amz-Security-Token, empty without a session token
  std::string authorization;   // Authorization
};

// Signs a request. `headers` are the request's current headers (the client
// credential headers already removed); a present X-Amz-Date or
// X-Amz-Security-Token is replaced by the signer's. `now` is seconds since
// the epoch. Throws InvalidValue when the URL cannot be taken apart or has
// no host, or the region or service is empty.
SignedHeaders sigv4_sign(std::string_view method, std::string_view url,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                         std::string_view service, std::string_view region, const AwsCredentials& credentials,
                         std::int64_t now);

// yyyymmddThhmmssZ of `now` (seconds since the epoch, UTC).
std::string amz_date(std::int64_t now);

}  // namespace brindlecoast::service::providers
