/*
 * Turns a mount's auth mode into headers on a finished upstream request. authenticate_outgoing()
 * strips the client's credentials, then either copies one environment variable into a header or
 * resolves AWS credentials and has sigv4_sign() compute a signature over the request as it stands.
 * The signer's results are written back with set(), and nothing the signature covers may change
 * after that. Missing credentials surface as a thrown refusal.
 */
#include "brindlecoast/service/providers/outgoing.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/providers/refusals.hpp"

namespace brindlecoast::service::providers {

using core::Json;

namespace {

// Unset and empty variables both come back as "", so callers test for emptiness only and a blank
// variable counts as missing.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The result is a view into the caller's buffer. Carriage returns count as blanks because getline
// leaves them on lines that end in CRLF.
std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One profile of an INI-style shared credentials file.
std::optional<AwsCredentials> from_file(const std::string& path, const std::string& profile) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  AwsCredentials c;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view text = strip(line);
    if (text.empty() || text.front() == '#' || text.front() == ';') continue;
    if (text.front() == '[' && text.back() == ']') {
      // Each section line switches collection on or off, so keys before the first section or under
      // another profile are skipped. "[ default ]" matches the profile "default" because the inner
      // text is stripped too.
      inside = strip(text.substr(1, text.size() - 2)) == profile;
      continue;
    }
    // Splitting at the first '=' lets a value keep any later ones: "aws_session_token = ab=="
    // yields "ab==".
    const std::size_t eq = text.find('=');
    if (!inside || eq == std::string_view::npos) continue;
    const std::string_view key = strip(text.substr(0, eq));
    const std::string value(strip(text.substr(eq + 1)));
    if (key == "aws_access_key_id") c.access_key = value;
    if (key == "aws_secret_access_key") c.secret_key = value;
    if (key == "aws_session_token") c.token = value;
  }
  // Half a key pair counts as none; only the token is optional.
  if (c.access_key.empty() || c.secret_key.empty()) return std::nullopt;
  return c;
}

// Null covers a missing key, a value that is not a string and a mount that is not an object.
// Otherwise the pointer aims into `mount` and must not outlive it.
const std::string* text_member(const Json& mount, std::string_view key) {
  const Json* v = mount.is_object() ? mount.find(key) : nullptr;
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// Whole seconds of the wall clock, as a signature's date carries them.
std::int64_t now_seconds() { return static_cast<std::int64_t>(core::system_clock().wall()); }

}  // namespace

const std::string* OutgoingRequest::find(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (core::ascii::iequals(key, name)) return &value;
  }
  return nullptr;
}

void OutgoingRequest::remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return core::ascii::iequals(h.first, name); });
}

// The new value goes to the end of the list, not to the place of the ones it replaces.
void OutgoingRequest::set(std::string name, std::string value) {
  remove(name);
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<AwsCredentials> resolve_aws_credentials() {
  AwsCredentials c{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN")};
  // The environment counts only with both halves of the key pair. If one is missing, the
  // environment's token is dropped as well and the file alone decides, so the two sources never
  // mix.
  if (!c.access_key.empty() && !c.secret_key.empty()) return c;
  std::string file = env("AWS_SHARED_CREDENTIALS_FILE");
  if (file.empty()) {
    const std::string home = env("HOME");
    if (home.empty()) return std::nullopt;
    file = home + "/.aws/credentials";
  }
  const std::string profile = env("AWS_PROFILE");
  return from_file(file, profile.empty() ? "default" : profile);
}

OutgoingRequest& authenticate_outgoing(OutgoingRequest& request, const Json& mount, const OutgoingHooks& hooks) {
  const std::string* auth = text_member(mount, "auth");
  const std::string mode = auth ? *auth : "passthrough";
  // Returns before the removal below, so the client's own credentials go upstream in this mode.
  if (mode == "passthrough") return request;
  // Removal precedes the credential lookup, so a refusal thrown further down leaves the request
  // already stripped.
  for (const std::string_view name : kClientCredentialHeaders) request.remove(name);

  if (mode == "api-key" || mode == "bearer") {
    const std::string* variable = text_member(mount, "token_env");
    const std::string value = variable && !variable->empty() ? env(variable->c_str()) : "";
    if (value.empty()) throw core::Refusal(refusals::provider_credential_unavailable);
    if (mode == "api-key") {
      request.set("api-key", value);
    } else {
      request.set("authorization", "Bearer " + value);
    }
    return request;
  }

  // An installed hook replaces the environment and file lookup entirely, even when it yields
  // nothing.
  const std::optional<AwsCredentials> credentials =
      hooks.credentials ? hooks.credentials() : resolve_aws_credentials();
  if (!credentials) throw core::Refusal(refusals::aws_credentials_unavailable);
  const std::string* service = text_member(mount, "service");
  const std::string* region = text_member(mount, "region");
  SignedHeaders signed_headers;
  try {
    // A mount without a region passes "" here; sigv4_sign() rejects that with InvalidValue, which
    // the handler below turns into a refusal.
    signed_headers = sigv4_sign(request.method, request.url, request.headers, request.body,
                                service ? *service : "bedrock", region ? *region : "", *credentials,
                                hooks.now ? hooks.now() : now_seconds());
  } catch (const core::InvalidValue&) {
    // Never sent unsigned: a request that cannot be signed is refused.
    throw core::Refusal(refusals::aws_auth_backend_unavailable);
  }
  // A Host header already present is the one that was signed, so it stays. Otherwise the host
  // taken from the URL has to be sent just as it was signed.
  if (!request.find("host")) request.set("host", signed_headers.host);
  request.set("x-amz-date", signed_headers.amz_date);
  if (!signed_headers.security_token.empty()) request.set("x-amz-security-token", signed_headers.security_token);
  request.set("authorization", signed_headers.authorization);
  return request;
}

}  // namespace brindlecoast::service::providers
