#include <algorithm>
#include <cmath>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/oauth_vault.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace brindlecoast::service::oauth_vault {

namespace {

using core::Json;

// A member that holds something: present, not null, and not an empty
// object.
const Json* filled(const Json& record, std::string_view key) {
  const Json* member = record.is_object() ? record.find(key) : nullptr;
  if (member == nullptr || member->is_null()) return nullptr;
  if (member->is_object() && member->as_object().empty()) return nullptr;
  return member;
}

}  // namespace

SDKStorage OAuthVault::sdk_storage(std::string tenant, std::string server) {
  return SDKStorage(*this, std::move(tenant), std::move(server));
}

net::Task<std::optional<StoredCredential>> SDKStorage::read() const {
  co_return co_await net::run_blocking([this] { return vault_.read(tenant_, server_); });
}

net::Task<std::optional<Json>> SDKStorage::get_tokens() const {
  std::optional<StoredCredential> row = co_await read();
  if (!row) co_return std::nullopt;
  const Json* stored = filled(row->value, "tokens");
  if (stored == nullptr) co_return std::nullopt;
  Json tokens = *stored;
  if (tokens.is_object()) {
    if (Json* expires = tokens.find("expires_in"); expires != nullptr && !expires->is_null() && expires->is_number()) {
      const Json* issued = row->value.find("issued_at");
      if (issued == nullptr || !issued->is_number()) {
        throw core::InvalidValue("stored OAuth tokens have an expiry but no issue time");
      }
      // What the client sees is the time left, not the lifetime at issue.
      const double left = std::trunc(expires->to_double() - (vault_.store().now() - issued->to_double()));
      *expires = left > 0 ? Json(static_cast<std::int64_t>(std::min(left, 9.0e18))) : Json(0);
    }
  }
  co_return token_record(tokens);
}

net::Task<std::optional<Json>> SDKStorage::get_client_info() const {
  std::optional<StoredCredential> row = co_await read();
  if (!row) co_return std::nullopt;
  const Json* client = filled(row->value, "client");
  if (client == nullptr) co_return std::nullopt;
  co_return client_record(*client);
}

net::Task<void> SDKStorage::replace(std::string key, Json value, bool issued) const {
  std::optional<StoredCredential> row = co_await read();
  Json record = row && row->value.is_object() ? row->value : Json::object();
  record.as_object().set(std::move(key), std::move(value));
  if (issued) record.as_object().set("issued_at", vault_.store().now());
  const std::int64_t expected = row ? row->revision : 0;
  co_await net::run_blocking([&] { vault_.write(tenant_, server_, record, Json(expected)); });
}

net::Task<void> SDKStorage::set_tokens(Json tokens) const {
  // Checked before anything is read or written.
  Json rendered = token_record(tokens);
  co_await replace("tokens", std::move(rendered), true);
}

net::Task<void> SDKStorage::set_client_info(Json client_info) const {
  Json rendered = client_record(client_info);
  co_await replace("client", std::move(rendered), false);
}

}  // namespace brindlecoast::service::oauth_vault
