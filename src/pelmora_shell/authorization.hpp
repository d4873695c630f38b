#pragma once
// Who a request to the account service comes from: the one authorization
// that every route group and the operator console ask, and the operator
// rule built on it.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "pelmora_shell/webauth.hpp"

namespace pelmora_shell::authorization {

namespace net = brindlecoast::net;
namespace storage = brindlecoast::service::storage;

// The signed-in person: the tenant and the session's e-mail address.
using Person = std::pair<std::string, std::optional<std::string>>;

// Who a request comes from: the web session's person, the desktop key's
// account and the operator. (The sign-in pages read what a person signs in
// with, the Google credential, a pending link and a connect key, to make
// the session.)
class Authorization {
 public:
  virtual ~Authorization() = default;
  // The claims of the session cookie when valid and at the account's
  // current generation.
  virtual net::Task<std::optional<webauth::Claims>> session_of(const net::Request& request) const = 0;
  // The signed-in person, or nothing: a POST must be same-origin, the
  // tenant known and enabled. Never an API key.
  virtual net::Task<std::optional<Person>> resolve_tenant(const net::Request& request) const = 0;
  // The desktop key's tenant (x-pelmora-key, else x-morrowgather-key);
  // the store's refusals pass unchanged. Blocking.
  virtual storage::TenantRecord authenticate(const net::Request& request, std::string_view scope) const = 0;
  // True when the request carries the operator's token (x-pelmora-admin).
  virtual bool operator_call(const net::Request& request) const = 0;

  // The signed-in person of resolve_tenant with a tenant; Denied
  // "unauthorized" (401) otherwise.
  net::Task<Person> signed_in(const net::Request& request) const;
  // The console's operator: the address of session_of's claims, lower-cased,
  // when operator_emails() lists it; nothing otherwise (no session, no
  // address, or one not listed).
  net::Task<std::optional<std::string>> operator_of(const net::Request& request) const;
};

// The operator addresses: PELMORA_ADMIN_EMAILS split at ",", each piece
// trimmed and lower-cased, empty pieces dropped. Read at every call.
std::set<std::string> operator_emails();

}  // namespace pelmora_shell::authorization
