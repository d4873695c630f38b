#include <array>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/oauth_vault.hpp"

namespace brindlecoast::service::oauth_vault {

namespace {

using core::Json;

enum class Shape { Text, Integer, Texts, Object };

struct Member {
  std::string_view name;
  Shape shape;
};

// RFC 7591: the client information members (3.2.1), then the metadata (2).
constexpr std::array<Member, 19> kClientMembers{{
    {"client_id", Shape::Text},
    {"client_secret", Shape::Text},
    {"client_id_issued_at", Shape::Integer},
    {"client_secret_expires_at", Shape::Integer},
    {"redirect_uris", Shape::Texts},
    {"token_endpoint_auth_method", Shape::Text},
    {"grant_types", Shape::Texts},
    {"response_types", Shape::Texts},
    {"scope", Shape::Text},
    {"client_name", Shape::Text},
    {"client_uri", Shape::Text},
    {"logo_uri", Shape::Text},
    {"contacts", Shape::Texts},
    {"tos_uri", Shape::Text},
    {"policy_uri", Shape::Text},
    {"jwks_uri", Shape::Text},
    {"jwks", Shape::Object},
    {"software_id", Shape::Text},
    {"software_version", Shape::Text},
}};

bool has_shape(const Json& value, Shape shape) {
  switch (shape) {
    case Shape::Text:
      return value.is_string();
    case Shape::Integer:
      return value.is_integer();
    case Shape::Object:
      return value.is_object();
    case Shape::Texts:
      if (!value.is_array()) return false;
      for (const Json& item : value.as_array()) {
        if (!item.is_string()) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

Json client_record(const Json& client) {
  const auto refuse = [] { throw core::InvalidValue("invalid OAuth client record"); };
  if (!client.is_object()) refuse();
  const Json* id = client.find("client_id");
  if (id == nullptr || !id->is_string()) refuse();
  core::JsonObject out;
  for (const Member& member : kClientMembers) {
    const Json* value = client.find(member.name);
    if (value == nullptr || value->is_null()) continue;
    if (!has_shape(*value, member.shape)) refuse();
    out.set(std::string(member.name), *value);
  }
  return Json(std::move(out));
}

}  // namespace brindlecoast::service::oauth_vault
