#pragma once
// The account service's authorization over its own store: the web
// session's cookie at the account's current generation, the desktop key
// and the operator's token.

#include <optional>
#include <string>
#include <string_view>

#include "pelmora_shell/issuer.hpp"

namespace pelmora_shell::issuer {

class SessionAuthorization final : public Authorization {
 public:
  // Every object is the caller's and outlives this one.
  SessionAuthorization(storage::Store& store, const sessions::Sessions& sessions, const std::string& session_secret,
                       const Origins& origins, const std::string& admin_token)
      : store_(store), sessions_(sessions), session_secret_(session_secret), origins_(origins),
        admin_token_(admin_token) {}

  net::Task<std::optional<webauth::Claims>> session_of(const net::Request& request) const override;
  net::Task<std::optional<Person>> resolve_tenant(const net::Request& request) const override;
  storage::TenantRecord authenticate(const net::Request& request, std::string_view scope) const override;
  bool operator_call(const net::Request& request) const override;

 private:
  storage::Store& store_;
  const sessions::Sessions& sessions_;
  const std::string& session_secret_;
  const Origins& origins_;
  const std::string& admin_token_;
};

}  // namespace pelmora_shell::issuer
