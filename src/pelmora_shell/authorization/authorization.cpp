#include "pelmora_shell/authorization.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "pelmora_shell/authorization/refusals.hpp"

namespace pelmora_shell::authorization {

namespace core = brindlecoast::core;

net::Task<Person> Authorization::signed_in(const net::Request& request) const {
  auto who = co_await resolve_tenant(request);
  if (!who || who->first.empty()) throw storage::Denied(refusals::unauthorized);
  co_return std::move(*who);
}

net::Task<std::optional<std::string>> Authorization::operator_of(const net::Request& request) const {
  const std::optional<webauth::Claims> claims = co_await session_of(request);
  const std::string email = claims && claims->email ? core::unicode::lower(*claims->email) : std::string();
  if (email.empty() || operator_emails().count(email) == 0) co_return std::nullopt;
  co_return email;
}

std::set<std::string> operator_emails() {
  const char* set = std::getenv("PELMORA_ADMIN_EMAILS");
  const std::string_view value = set == nullptr ? std::string_view() : std::string_view(set);
  std::set<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t end = std::min(value.find(',', start), value.size());
    const std::string_view piece = core::pychars::strip(value.substr(start, end - start));
    if (!piece.empty()) out.insert(core::unicode::lower(piece));
    start = end + 1;
  }
  return out;
}

}  // namespace pelmora_shell::authorization
