#include "brindlecoast/service/providers.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/service/dialect.hpp"
#include "brindlecoast/service/tuning/support.hpp"

namespace brindlecoast::service::providers {

using core::InvalidValue;
using core::Json;

namespace {

constexpr std::size_t kMaxMounts = 32;
constexpr std::string_view kKeys[] = {"base_url", "paths", "tenants",  "query",    "service",
                                      "auth",     "model", "provider", "token_env", "region"};
constexpr std::string_view kAuthModes[] = {"passthrough", "api-key", "bearer", "sigv4"};
constexpr std::string_view kRequestPaths[] = {"/v1/responses", "/v1/chat/completions", "/v1/messages"};

template <std::size_t N>
bool one_of(const Json* value, const std::string_view (&choices)[N]) {
  return value && value->is_string() &&
         std::find(std::begin(choices), std::end(choices), value->as_string()) != std::end(choices);
}

// A provider a mount may name, by its wire name.
bool mountable(const Json* value) {
  if (!value || !value->is_string()) return false;
  const std::optional<dialect::Provider> provider = dialect::parse(value->as_string());
  return provider && dialect::of(*provider).mountable;
}

bool valid_endpoint(const Json& mount, bool hosted) {
  if (!mountable(mount.find("provider"))) return false;
  const Json* base_url = mount.find("base_url");
  if (base_url && !base_url->is_string()) return false;
  core::url::SplitUrl url;
  try {
    url = core::url::split(base_url ? std::string_view(base_url->as_string()) : std::string_view());
  } catch (const InvalidValue&) {
    return false;
  }
  if (url.hostname.empty() || !url.username.empty() || !url.password.empty() || !url.query.empty() ||
      !url.fragment.empty()) {
    return false;
  }
  if (url.scheme != "https" && url.scheme != "http") return false;
  return !hosted || url.scheme == "https" || url.hostname == "127.0.0.1" || url.hostname == "localhost";
}

bool valid_paths(const Json* paths) {
  if (!paths || !paths->is_object()) return false;
  for (const auto& [request_path, upstream] : paths->as_object()) {
    if (std::find(std::begin(kRequestPaths), std::end(kRequestPaths), request_path) == std::end(kRequestPaths)) {
      return false;
    }
    if (!upstream.is_string()) return false;
    const std::string& target = upstream.as_string();
    if (target.empty() || target[0] != '/') return false;
    for (std::string_view bad : {"..", "?", "#", "\\"}) {
      if (target.find(bad) != std::string::npos) return false;
    }
  }
  return true;
}

bool optional_text(const Json* value) { return !value || value->is_null() || value->is_string(); }

// The members no named rule types are still used as texts, lists and maps
// downstream; a value of another kind is refused here rather than per request.
bool well_typed(const Json& mount) {
  const Json* tenants = mount.find("tenants");
  if (tenants && !tenants->is_null()) {
    if (!tenants->is_array()) return false;
    for (const Json& tenant : tenants->as_array()) {
      if (!tenant.is_string()) return false;
    }
  }
  const Json* query = mount.find("query");
  if (query && !query->is_null()) {
    if (!query->is_object()) return false;
    for (const auto& [name, value] : query->as_object()) {
      if (!value.is_string()) return false;
    }
  }
  return optional_text(mount.find("model")) && optional_text(mount.find("service")) &&
         optional_text(mount.find("region")) && optional_text(mount.find("token_env"));
}

void check_mount(const std::string& name, const Json& mount, bool hosted) {
  if (!tuning_support::is_short_name(name) || !mount.is_object()) throw InvalidValue("Invalid provider mount");
  for (const auto& [key, value] : mount.as_object()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      throw InvalidValue("Invalid provider mount");
    }
  }
  if (!valid_endpoint(mount, hosted)) throw InvalidValue("Invalid provider endpoint");

  const Json* auth = mount.find("auth");
  const bool passthrough = !auth || (auth->is_string() && auth->as_string() == "passthrough");
  if (auth && !one_of(auth, kAuthModes)) throw InvalidValue("Invalid provider authentication");
  // A signing mount without a region could never sign a request.
  const Json* region = mount.find("region");
  if (auth && auth->as_string() == "sigv4" && (!region || !region->is_string() || region->as_string().empty())) {
    throw InvalidValue("Invalid provider authentication");
  }
  const Json* tenants = mount.find("tenants");
  if (!passthrough && (!tenants || tuning_support::is_empty_value(*tenants))) {
    throw InvalidValue("Managed provider credentials need explicit tenant allowlist");
  }

  const Json* token_env = mount.find("token_env");
  if (token_env && !tuning_support::is_empty_value(*token_env) &&
      !tuning_support::is_dedicated_variable(*token_env, "PELMORA_PROVIDER_")) {
    throw InvalidValue("Dedicated provider credential variable required");
  }

  if (!valid_paths(mount.find("paths"))) throw InvalidValue("Explicit provider path map required");
  if (!well_typed(mount)) throw InvalidValue("Invalid provider mount");
}

}  // namespace

const Json& validate_mounts(const Json& mounts, bool hosted) {
  if (!mounts.is_object() || mounts.size() > kMaxMounts) throw InvalidValue("Invalid provider mounts");
  for (const auto& [name, mount] : mounts.as_object()) check_mount(name, mount, hosted);
  return mounts;
}

const Json& contracts() {
  static const Json table = [] {
    const auto contract = [](const char* protocol, const char* stream, const char* key, Json third) {
      return Json::object({{"protocol", protocol}, {"stream", stream}, {key, std::move(third)}});
    };
    core::JsonObject t;
    t.set("openai", contract("responses/chat", "SSE", "state", "provider_response_ids"));
    t.set("anthropic", contract("messages", "SSE", "opaque", Json::array({"thinking.signature", "redacted_thinking"})));
    t.set("gemini", contract("generateContent", "SSE", "opaque", Json::array({"thoughtSignature"})));
    t.set("codex", contract("responses", "SSE/WebSocket", "billing", "subscription; no API dollar inference"));
    t.set("azure", contract("operator selected OpenAI route", "SSE", "auth", "dedicated api-key or bearer"));
    t.set("bedrock", contract("native authenticated passthrough", "binary eventstream preserved", "auth",
                              "SigV4 via brindlecoast.service.providers.sigv4 (OpenSSL HMAC-SHA256)"));
    t.set("vertex", contract("operator selected Gemini route", "SSE", "auth", "dedicated bearer"));
    t.set("local", contract("OpenAI compatible", "SSE", "auth", "operator configured"));
    return Json(std::move(t));
  }();
  return table;
}

}  // namespace brindlecoast::service::providers
