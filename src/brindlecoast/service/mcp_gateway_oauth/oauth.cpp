#include "brindlecoast/service/mcp_gateway_oauth.hpp"

#include <algorithm>
#include <optional>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/mcp_gateway_oauth/refusals.hpp"
#include "brindlecoast/service/oauth_vault/refusals.hpp"

namespace brindlecoast::service::mcp_gateway::oauth {

namespace {

using core::Json;
using storage::Denied;
using Clock = std::chrono::steady_clock;

constexpr auto kExchangeTimeout = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(50);

std::string text_of(const Json& object, std::string_view key) {
  const Json* member = object.is_object() ? object.find(key) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

bool token_text(const Json& value) {
  return value.is_string() && !value.as_string().empty() && value.as_string().size() <= kTokenTextLimit;
}

// The token endpoint's answer checked and rendered as a token record.
Json checked_token(const std::string& body) {
  const Json value = core::loads(body);
  if (!value.is_object()) throw Denied(refusals::upstream_oauth_response_invalid);
  const Json* access = value.find("access_token");
  if (access == nullptr || !token_text(*access)) throw Denied(refusals::upstream_oauth_response_invalid);
  const Json* type = value.find("token_type");
  if (type == nullptr || !type->is_string() || !core::ascii::iequals(type->as_string(), "bearer")) {
    throw Denied(refusals::upstream_oauth_token_type_invalid);
  }
  if (const Json* expires = value.find("expires_in"); expires != nullptr && !expires->is_null()) {
    // A positive integer lexeme; 3600.0, 3.6e3 and true are not.
    if (!expires->is_integer() || expires->to_double() <= 0) throw Denied(refusals::upstream_oauth_expiry_invalid);
  }
  if (const Json* refresh = value.find("refresh_token"); refresh != nullptr && !refresh->is_null()) {
    if (!token_text(*refresh)) throw Denied(refusals::upstream_oauth_response_invalid);
  }
  try {
    return oauth_vault::token_record(value);
  } catch (const core::InvalidValue&) {
    throw Denied(refusals::upstream_oauth_response_invalid);
  }
}

// How a refresh attempt ended, for the lease.
enum class Outcome { Stored, Unspent, Spent };

struct Exchange {
  Outcome outcome = Outcome::Spent;
  Json token;
  std::exception_ptr failure;
};

// One POST of the refresh form; never throws: the failure is kept with
// whether the grant may have been used.
net::Task<void> exchange(const Json& server, const Json& ticket, const RefreshOptions& options, Exchange& out) {
  const Json& client = ticket.at("client");
  const Json* method_member = client.find("token_endpoint_auth_method");
  const std::string method = method_member == nullptr || method_member->is_null()
                                   ? std::string("none")
                                   : text_of(client, "token_endpoint_auth_method");
  std::string form = "grant_type=refresh_token&refresh_token=" +
                     form_encode(text_of(ticket.at("tokens"), "refresh_token")) +
                     "&resource=" + form_encode(server.at("url").as_string());
  net::ClientRequest request;
  request.method = "POST";
  request.url = server.at("oauth").at("token_url").as_string();
  request.headers.add("content-type", "application/x-www-form-urlencoded");
  request.headers.add("accept", "application/json");
  const std::string id = text_of(client, "client_id");
  const std::string secret = text_of(client, "client_secret");
  if (method == "client_secret_basic") {
    // RFC 6749 section 2.3.1: both parts form-encoded before Base64.
    request.headers.add("authorization", "Basic " + core::base64_encode(form_encode(id) + ":" + form_encode(secret)));
  } else {
    form += "&client_id=" + form_encode(id);
    if (method == "client_secret_post") form += "&client_secret=" + form_encode(secret);
  }
  request.body = std::move(form);

  net::ClientOptions client_options;
  client_options.connect_timeout = client_options.read_timeout = client_options.write_timeout =
      client_options.pool_timeout = kExchangeTimeout;
  client_options.max_connections = 1;
  client_options.max_idle = 0;
  client_options.transport = options.transport;
  net::HttpClient http(co_await net::current_executor(), client_options);
  bool sent = false;
  try {
    std::unique_ptr<net::ClientResponse> response;
    const bool done = co_await net::within(kExchangeTimeout, [&]() -> net::Task<void> {
      response = co_await http.send(std::move(request));
      sent = true;
      if (response->status != 200) co_return;
      out.token = checked_token(co_await response->read_all(kTokenResponseLimit));
    }());
    if (!done) throw Denied(refusals::upstream_oauth_refresh_rejected);
    if (response->status != 200) {
      // A throttled or failing endpoint did not use the grant.
      if (response->status == 429 || response->status >= 500) out.outcome = Outcome::Unspent;
      response->close();
      throw Denied(refusals::upstream_oauth_refresh_rejected);
    }
    out.outcome = Outcome::Stored;
  } catch (const net::UpstreamError& error) {
    using Kind = net::UpstreamError::Kind;
    if (!sent && (error.kind() == Kind::Connect || error.kind() == Kind::ConnectTimeout ||
                  error.kind() == Kind::PoolTimeout)) {
      // Nothing reached the endpoint.
      out.outcome = Outcome::Unspent;
      out.failure = std::make_exception_ptr(Denied(refusals::upstream_oauth_refresh_rejected));
    } else if (error.kind() == Kind::Protocol && sent) {
      out.outcome = Outcome::Spent;  // an answer over the cap or malformed
      out.failure = std::make_exception_ptr(Denied(refusals::upstream_oauth_refresh_rejected));
    } else {
      out.outcome = Outcome::Spent;
      out.failure = std::current_exception();
    }
  } catch (...) {
    // The outcome stays as decided where the failure was raised: spent
    // unless the endpoint said it did not use the grant.
    out.failure = std::current_exception();
  }
  http.close();
}

}  // namespace

std::string credential_scope(const Json& server) {
  return core::sha256_hex(core::dumps(Json::array({"mcp-oauth.v1", server.at("name"), server.at("url"),
                                                   server.at("oauth").at("token_url")})));
}

double timeout_seconds(const Json& server) {
  const Json* timeout = server.find("timeout");
  return timeout != nullptr && timeout->is_number() && !timeout->is_bool() ? timeout->to_double() : 30.0;
}

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char ch : value) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

net::Task<std::string> access_token(oauth_vault::OAuthVault& vault, std::string tenant, Json server,
                                    RefreshOptions options) {
  const std::string scope = credential_scope(server);
  const double wait = timeout_seconds(server);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::min(wait, 15.0)));
  const core::Clock& clock = options.clock != nullptr ? *options.clock : core::system_clock();
  const auto now = [&clock] { return clock.wall(); };

  // Each claim runs shielded together with what it leads to: a caller
  // cancelled once the claim may have taken the lease must not leave that
  // lease standing with no exchange behind it, which would hold off every
  // other caller until the lease runs out. The exchange and the outcome's
  // storing then run to their end whatever happens to the caller meanwhile.
  Exchange result;
  for (;;) {
    Json ticket;
    co_await net::shielded([&]() -> net::Task<void> {
      ticket = co_await net::run_blocking([&] { return oauth_vault::claim_refresh(vault, tenant, scope, now()); });
      const Json* lease_field = ticket.find("lease");
      if (lease_field == nullptr || !lease_field->is_string() || !text_of(ticket, "access_token").empty()) co_return;
      const std::string lease = lease_field->as_string();
      co_await exchange(server, ticket, options, result);
      co_await net::run_blocking([&] {
        switch (result.outcome) {
          case Outcome::Stored:
            oauth_vault::finish_refresh(vault, tenant, scope, lease, result.token);
            break;
          case Outcome::Unspent:
            oauth_vault::release_refresh(vault, tenant, scope, lease);
            break;
          case Outcome::Spent:
            oauth_vault::finish_refresh(vault, tenant, scope, lease);
            break;
        }
      });
    }());
    if (!text_of(ticket, "access_token").empty()) co_return text_of(ticket, "access_token");
    if (const Json* reauth = ticket.find("reauth_required"); reauth != nullptr && reauth->is_bool() && reauth->as_bool()) {
      throw Denied(brindlecoast::service::oauth_vault::refusals::upstream_oauth_reauthentication_required);
    }
    if (const Json* busy = ticket.find("busy"); busy != nullptr && busy->is_bool() && busy->as_bool()) {
      if (Clock::now() >= deadline) throw Denied(refusals::upstream_oauth_refresh_busy);
      co_await net::sleep_for(kPoll);
      continue;
    }
    break;
  }

  if (result.failure) std::rethrow_exception(result.failure);
  co_return result.token.at("access_token").as_string();
}

}  // namespace brindlecoast::service::mcp_gateway::oauth
