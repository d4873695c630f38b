/*
 * Builds a Config from a JSON object and, for load(), from the process environment laid over it.
 * One table pairs each field's name with its member pointer; from_object() and to_object() walk
 * it, so it decides which names are accepted and in which order they are written. load() keeps a
 * fixed order: parse the file, refuse unknown names, overlay the environment, build the record,
 * validate. Until validate() runs, the values are raw JSON of whatever kind they were given.
 */
#include "brindlecoast/service/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::service::config {

using core::InvalidValue;
using core::Json;
using core::JsonObject;

namespace {

// Makes the text and the member pointer from the same token, so a name can never point at another
// field's member.
#define PELMORA_CONFIG_FIELD(name) Config::Field{#name, &Config::name}
constexpr Config::Field kFields[] = {
    PELMORA_CONFIG_FIELD(openai_url),
    PELMORA_CONFIG_FIELD(anthropic_url),
    PELMORA_CONFIG_FIELD(codex_url),
    PELMORA_CONFIG_FIELD(gemini_url),
    PELMORA_CONFIG_FIELD(optimize),
    PELMORA_CONFIG_FIELD(max_body_bytes),
    PELMORA_CONFIG_FIELD(session_max_bytes),
    PELMORA_CONFIG_FIELD(tenant_session_max_bytes),
    PELMORA_CONFIG_FIELD(session_max_count),
    PELMORA_CONFIG_FIELD(max_inflight),
    PELMORA_CONFIG_FIELD(timeout),
    PELMORA_CONFIG_FIELD(proxy_token),
    PELMORA_CONFIG_FIELD(max_retries),
    PELMORA_CONFIG_FIELD(circuit_breaker_failures),
    PELMORA_CONFIG_FIELD(circuit_breaker_cooldown),
    PELMORA_CONFIG_FIELD(hosted),
    PELMORA_CONFIG_FIELD(database_url),
    PELMORA_CONFIG_FIELD(admin_token),
    PELMORA_CONFIG_FIELD(postgres_tenant_role),
    PELMORA_CONFIG_FIELD(encryption_key),
    PELMORA_CONFIG_FIELD(public_url),
    PELMORA_CONFIG_FIELD(oidc_issuer),
    PELMORA_CONFIG_FIELD(oidc_jwks_url),
    PELMORA_CONFIG_FIELD(oidc_audience),
    PELMORA_CONFIG_FIELD(oidc_tenant_claim),
    PELMORA_CONFIG_FIELD(tls_ca_file),
    PELMORA_CONFIG_FIELD(stripe_webhook_secret),
    PELMORA_CONFIG_FIELD(stripe_api_key),
    PELMORA_CONFIG_FIELD(payment_api_base),
    PELMORA_CONFIG_FIELD(plans),
    PELMORA_CONFIG_FIELD(prices),
    PELMORA_CONFIG_FIELD(price_catalog_version),
    PELMORA_CONFIG_FIELD(cache_bytes),
    PELMORA_CONFIG_FIELD(cache_ttl),
    PELMORA_CONFIG_FIELD(retention_days),
    PELMORA_CONFIG_FIELD(mcp_enabled),
    PELMORA_CONFIG_FIELD(mcp_upstreams),
    PELMORA_CONFIG_FIELD(provider_mounts),
    PELMORA_CONFIG_FIELD(durable_state_enabled),
    PELMORA_CONFIG_FIELD(optimizer_budget_ms),
    PELMORA_CONFIG_FIELD(optimizer_warmup_ms),
    PELMORA_CONFIG_FIELD(optimizer_workers),
    PELMORA_CONFIG_FIELD(optimizer_memory_mb),
    PELMORA_CONFIG_FIELD(passage_model),
    PELMORA_CONFIG_FIELD(native_library),
    PELMORA_CONFIG_FIELD(native_library_sha256),
    PELMORA_CONFIG_FIELD(optimizer_max_text_bytes),
    PELMORA_CONFIG_FIELD(auto_migrate),
    PELMORA_CONFIG_FIELD(allowed_hosts),
};
#undef PELMORA_CONFIG_FIELD
// Counts table rows only. A member added to Config without a row here still compiles, but
// from_object() then refuses its name as unknown; add the row and raise the number together.
static_assert(std::size(kFields) == 49);

// Each name here must also be a row of kFields, because load() puts it into the object that
// from_object() checks a second time.
constexpr std::string_view kSecretFields[] = {"database_url",   "admin_token",           "proxy_token",
                                              "encryption_key", "stripe_webhook_secret", "stripe_api_key"};
// Unlike the secrets, these are turned into integers and are looked up under one prefix only.
constexpr std::string_view kSessionLimits[] = {"session_max_bytes", "tenant_session_max_bytes", "session_max_count"};

// Changes ASCII letters only, so the result does not depend on the locale: "admin_token" gives
// "ADMIN_TOKEN".
std::string upper(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The variable's value as a text (bytes that are not UTF-8 become lone
// surrogates, as the process environment reaches a program), or nothing
// when it is not set.
std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A variable set to the empty text is not null, so it counts as set and replaces the file's
  // value.
  if (!value) return std::nullopt;
  return core::text::decode_utf8_surrogateescape(value);
}

// The white space int() strips around a number: narrower than str.isspace
// (core::pychars::is_space), which also counts U+001C..U+001F.
bool integer_space(char32_t cp) {
  switch (cp) {
    case U' ': case U'\t': case U'\n': case U'\v': case U'\f': case U'\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// A base-10 integer as the environment's limits are written: white space
// around it, one optional sign, any Unicode decimal digits, and single
// underscores between digits.
Json parse_integer(std::string_view input) {
  // Works on code points, not bytes, because the accepted digits and spaces may take several bytes
  // in UTF-8.
  const std::u32string cps = core::text::to_code_points(input);
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && integer_space(cps[begin])) ++begin;
  while (end > begin && integer_space(cps[end - 1])) --end;
  // Collects an optional "-" and ASCII digits: " -0_07 " is trimmed to "-0_07", gathered as "-007"
  // and returned as -7.
  std::string decimal;
  std::size_t i = begin;
  if (i < end && (cps[i] == U'+' || cps[i] == U'-')) {
    if (cps[i] == U'-') decimal.push_back('-');
    ++i;
  }
  bool previous_digit = false;
  bool any_digit = false;
  for (; i < end; ++i) {
    if (cps[i] == U'_') {
      // An underscore needs a digit on both sides, so "_1", "1_" and "1__0" are all refused while
      // "1_000" passes.
      if (!previous_digit || i + 1 >= end || core::pychars::decimal_value(cps[i + 1]) < 0) {
        throw InvalidValue("invalid literal for int() with base 10");
      }
      previous_digit = false;
      continue;
    }
    const int digit = core::pychars::decimal_value(cps[i]);
    if (digit < 0) throw InvalidValue("invalid literal for int() with base 10");
    decimal.push_back(static_cast<char>('0' + digit));
    previous_digit = any_digit = true;
  }
  // Reached without a digit by an empty text, by white space alone and by a lone sign.
  if (!any_digit) throw InvalidValue("invalid literal for int() with base 10");
  // BigInt wants no leading zeros and no "-0".
  const bool negative = !decimal.empty() && decimal[0] == '-';
  std::string digits = decimal.substr(negative ? 1 : 0);
  // For all zeros the search finds nothing and gives the largest size, so the minimum keeps one
  // digit: "000" becomes "0", "007" becomes "7". At least one digit is certain here, so size() - 1
  // cannot wrap.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  if (digits == "0") return Json(0);
  return Json(core::BigInt::from_decimal((negative ? "-" : "") + digits));
}

}  // namespace

std::span<const Config::Field> Config::fields() noexcept { return kFields; }

std::span<const std::string_view> Config::secret_fields() noexcept { return kSecretFields; }

Config Config::from_object(const JsonObject& members) {
  // Gathers every unknown name before throwing, so one message lists them all, sorted whatever
  // their order in the file.
  std::vector<std::string> unknown;
  for (const auto& member : members) {
    const std::string& name = member.first;
    const bool known = std::any_of(std::begin(kFields), std::end(kFields),
                                   [&](const Field& f) { return f.name == name; });
    if (!known) unknown.push_back(name);
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    std::string message = "Unknown configuration fields: ";
    for (std::size_t i = 0; i < unknown.size(); ++i) {
      if (i > 0) message += ",";
      message += unknown[i];
    }
    throw InvalidValue(message);
  }
  Config config;
  for (const Field& field : kFields) {
    // Only an absent member keeps the default; a member given as null replaces it with null.
    if (const Json* value = members.find(field.name)) config.*field.member = *value;
  }
  return config;
}

Config Config::load(std::string_view filename) {
  JsonObject members;
  if (!filename.empty()) {
    const std::string bytes = core::read_file(filename, MAX_CONFIG_FILE_BYTES);
    // Decoded before parsing, so a wrong encoding gets its own message and not a JSON syntax
    // error.
    const auto text = core::text::decode_utf8(bytes);
    if (!text) throw InvalidValue("Configuration file is not valid UTF-8");
    Json document = core::loads(*text);
    if (!document.is_object()) throw InvalidValue("Configuration file must hold a JSON object");
    members = std::move(document.as_object());
  }
  // Unknown members are refused before the environment is consulted.
  Config::from_object(members);

  for (std::string_view field : kSecretFields) {
    auto value = environment("PELMORA_" + upper(field));
    // The second prefix is asked only when the first variable is not set at all; a first one set
    // to empty text still wins.
    if (!value) value = environment("MORROWGATHER_" + upper(field));
    if (value) members.set(std::string(field), Json(std::move(*value)));
  }
  for (std::string_view field : kSessionLimits) {
    const auto value = environment("PELMORA_" + upper(field));
    if (!value) continue;
    try {
      members.set(std::string(field), parse_integer(*value));
    } catch (const InvalidValue&) {
      // The outer message names the field; the parse error stays nested inside it as the cause.
      std::throw_with_nested(InvalidValue("Invalid " + std::string(field)));
    }
  }
  // Built again because members now holds the environment's values; the earlier call served only
  // for its check and its record was dropped.
  Config config = Config::from_object(members);
  config.validate();
  return config;
}

// Writes the values as held, without converting them, so from_object() accepts the result and
// rebuilds the same record.
JsonObject Config::to_object() const {
  JsonObject out;
  for (const Field& field : kFields) out.set(std::string(field.name), this->*field.member);
  return out;
}

}  // namespace brindlecoast::service::config
