// The Google sign-in routes and the fetcher of Google's signing keys.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/net/client.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/account/routes.hpp"
#include "pelmora_shell/signup_refs.hpp"

namespace pelmora_shell::issuer {

namespace {

// Turns a Google credential into a session cookie. auth_google takes the credential from a form
// post or a JSON body, has it verified, resolves the identity to a tenant and issues a session.
// When the resolver answers that a legacy account must be linked first, it leaves a signed
// pending-link cookie instead, and auth_google_link later completes the sign-in from that cookie
// plus the account's key. Blocking work goes through net::run_blocking, while fetch_json is itself
// blocking and drives a private event loop for one HTTP request.
constexpr std::size_t kJsonLimit = 8192;
constexpr std::size_t kLinkLimit = 2048;
// Counted in code points, as is kMaxKey, whereas the JSON limits are handed to payload_of.
constexpr std::size_t kMaxCredential = 16384;
constexpr std::size_t kMaxKey = 512;
// Far above any published key set; a server streaming more is cut off.
constexpr std::size_t kKeySetLimit = 1 << 20;

// Shared by setting and deleting, because a browser replaces a cookie only when name, domain and
// path match; a differing Path would leave the old cookie in place.
constexpr std::string_view kAttributes = "; HttpOnly; Secure; SameSite=lax; Path=/";

// The value is written as given, without escaping, so callers must pass text that is valid in a
// cookie, such as a signed token.
std::string set_cookie(std::string_view name, std::string_view value, std::int64_t max_age) {
  return std::string(name) + "=" + std::string(value) + "; Max-Age=" + std::to_string(max_age) +
         std::string(kAttributes);
}

std::string delete_cookie(std::string_view name) {
  return std::string(name) + "=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT" + std::string(kAttributes);
}

// A location header's value: bytes outside printable ASCII are
// percent-encoded, so no path can split the header or smuggle another.
std::string location_of(std::string_view path) {
  // The loop variable is unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80 up. A
  // space (0x20) becomes %20 and a line feed (0x0A) becomes %0A, while a percent sign passes
  // unchanged, so an already encoded path is not encoded twice.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c > 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Status 303 makes the browser follow with a GET, so the form post that led here is not repeated
// at the target.
net::Response redirect(std::string_view path, net::Headers headers = NO_STORE()) {
  net::Response response;
  response.status = 303;
  response.headers = std::move(headers);
  response.headers.add("location", location_of(path));
  return response;
}

// A missing entry and an empty one both read as an empty string, and callers treat the two alike.
// auth_google also uses it to look up form fields.
std::string cookie(const std::map<std::string, std::string>& cookies, std::string_view name) {
  auto found = cookies.find(std::string(name));
  return found == cookies.end() ? std::string() : found->second;
}

// The body when it is at most `limit` bytes; nothing as soon as more arrive.
net::Task<std::optional<std::string>> body_within(net::Request& request, std::size_t limit) {
  std::string buffer;
  while (auto chunk = co_await request.body->next()) {
    // The buffer never exceeds the limit, so the subtraction cannot wrap around. Comparing before
    // appending also means an oversized chunk is never copied.
    if (chunk->size() > limit - buffer.size()) co_return std::nullopt;
    buffer += *chunk;
  }
  co_return buffer;
}

// A text member of 1 to `most` code points, or empty.
std::string text_member(const std::optional<core::JsonObject>& payload, std::string_view name, std::size_t most) {
  if (!payload) return {};
  const core::Json* value = payload->find(name);
  if (!value || !value->is_string()) return {};
  // The length is in code points, so a key of non-ASCII letters may hold more bytes than `most`.
  // Too long gives the same empty result as absent, not a truncated value.
  const std::size_t length = core::text::length(value->as_string());
  return length >= 1 && length <= most ? value->as_string() : std::string();
}

// An unset variable and an empty one both fall back to the HTTP client's own default.
std::string ca_file() {
  const char* value = std::getenv("PELMORA_CA_FILE");
  return value && *value ? value : net::ClientOptions{}.ca_file;
}

}  // namespace

// For example, "a=1&b=x+y&&c" gives a="1", b="x y" and c="". Empty pairs are skipped, a name
// without an equals sign gets an empty value, and the last of several equal names wins.
std::map<std::string, std::string> form_fields(std::string_view body) {
  std::map<std::string, std::string> fields;
  const auto decode = [](std::string_view raw) {
    std::string spaced(raw);
    for (char& c : spaced) {
      // Plus signs must become spaces before percent-decoding; the other way round, an encoded
      // plus (%2B) would turn into a space too.
      if (c == '+') c = ' ';
    }
    return net::percent_decode(spaced);
  };
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first equals sign splits, so a value may contain more of them, as base64 padding
    // does.
    const std::size_t eq = pair.find('=');
    const std::string name = decode(pair.substr(0, eq));
    fields[name] = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
  }
  return fields;
}

// Blocks the calling thread until the reply is in, the request fails or KEY_FETCH_SECONDS have
// passed. The results are declared outside the inner block because the coroutine writes to them by
// reference and they must outlive the event loop.
core::Json fetch_json(const std::string& url) {
  std::optional<std::string> body;
  std::exception_ptr failure;
  {
    boost::asio::io_context io;
    net::ClientOptions options;
    const auto limit = std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(KEY_FETCH_SECONDS));
    // Each phase gets the full limit, so connecting, writing and reading could together take
    // longer; the run_for below bounds the whole.
    options.connect_timeout = options.read_timeout = options.write_timeout = options.pool_timeout = limit;
    options.max_connections = 1;
    options.max_idle = 0;
    options.ca_file = ca_file();
    net::spawn(
        io.get_executor(),
        [&]() -> net::Task<void> {
          net::HttpClient client(co_await net::current_executor(), options);
          net::ClientRequest request;
          request.url = url;
          request.headers.add("accept", "application/json");
          auto reply = co_await client.send(std::move(request));
          std::string text = co_await reply->read_all(kKeySetLimit);
          client.close();
          // Set only after the whole text was read and the client closed, so a present body is
          // always complete.
          body = std::move(text);
        },
        [&](std::exception_ptr error) { failure = error; });
    // Returns early once no work is left, otherwise at the deadline, with both body and failure
    // still unset.
    io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(KEY_FETCH_SECONDS)));
  }
  // The order matters: a failed request also leaves the body empty, and testing the body first
  // would report every failure as a timeout.
  if (failure) std::rethrow_exception(failure);
  if (!body) throw net::UpstreamError(net::UpstreamError::Kind::ReadTimeout, "Google's key set did not arrive in time");
  try {
    return core::loads_bytes(*body);
  } catch (const core::InvalidValue&) {
    throw webauth::TokenRejected("malformed_signing_keys");
  }
}

}  // namespace pelmora_shell::issuer

namespace pelmora_shell::issuer::account_group {

net::Task<net::Response> auth_google(const Context& context, net::Request& request) {
  // Without a secret no session could be signed, so the request is refused before its body is
  // read.
  if (context.session_secret.empty()) co_return net::Response::error(503, "google_login_not_configured", NO_STORE());
  const std::string content_type(request.headers.find("content-type").value_or(""));
  const bool form = content_type.find("application/x-www-form-urlencoded") != std::string::npos;
  const auto cookies = cookies_of(request);

  std::string credential;
  std::optional<std::string> nonce;
  if (form) {
    const auto body = co_await body_within(request, FORM_LIMIT);
    // An oversized body becomes an empty set of fields, which then ends in the csrf_check_failed
    // answer below.
    const auto fields = body ? form_fields(*body) : std::map<std::string, std::string>();
    const auto field = [&](const char* name) { return cookie(fields, name); };
    const std::string csrf = field("g_csrf_token");
    // Two kinds of form arrive here. An id_token without a g_csrf_token is tied to this browser by
    // the nonce cookie; anything else must carry a credential and a token equal to the
    // g_csrf_token cookie.
    if (!field("id_token").empty() && csrf.empty()) {
      credential = field("id_token");
      nonce = cookie(cookies, "pelmora_nonce");
      if (nonce->empty()) co_return redirect("/app.html?auth=failed");
    } else {
      credential = field("credential");
      // The emptiness test is needed because a token missing from both the form and the cookies
      // would compare equal.
      if (csrf.empty() || csrf != cookie(cookies, "g_csrf_token"))
        co_return net::Response::error(400, "csrf_check_failed");
    }
  } else {
    // Parameters, surrounding blanks and case are dropped, so "Application/JSON; charset=utf-8" is
    // accepted.
    const std::string media =
        core::unicode::lower(core::pychars::strip(std::string_view(content_type).substr(0, content_type.find(';'))));
    if (media != "application/json") co_return net::Response::error(415, "unsupported_media_type");
    const auto payload = co_await payload_of(request, kJsonLimit);
    const core::Json* member = payload ? payload->find("credential") : nullptr;
    if (member && member->is_string()) credential = member->as_string();
  }
  // A payload that is absent, lacks the member or holds a non-string leaves the credential empty
  // and ends here too.
  const std::size_t length = core::text::length(credential);
  if (length < 1 || length > kMaxCredential) co_return net::Response::error(422, "credential_required");

  std::optional<webauth::GoogleIdentity> identity;
  std::string failure;
  {
    const std::string& client_id = context.google_client_id;
    const webauth::KeyFetcher& fetcher = context.google_fetcher;
    webauth::GoogleKeys& keys = context.google_keys;
    // The lambda captures by reference, which holds because the coroutine frame keeps these
    // variables until the co_await finishes. Only TokenRejected becomes a refusal; other
    // exceptions are not caught here.
    co_await net::run_blocking([&] {
      try {
        identity = webauth::verify_google_identity(credential, client_id, fetcher, keys, std::nullopt,
                                                   nonce ? std::optional<std::string_view>(*nonce) : std::nullopt);
      } catch (const webauth::TokenRejected& refused) {
        failure = refused.what();
      }
    });
  }
  if (!identity) {
    // A form post is a page navigation, so it returns to the app page without the reason; a JSON
    // caller gets the reason in the 401.
    if (form) co_return redirect("/app.html?auth=failed");
    co_return net::Response::error(401, failure, NO_STORE());
  }

  std::optional<google_accounts::SessionClaims> existing;
  // Someone already signed in is passed to the resolver with that session's tenant and email;
  // otherwise existing stays empty.
  if (auto claims = co_await context.auth.session_of(request)) existing = google_accounts::SessionClaims{claims->tenant, claims->email};
  const std::optional<std::string> ref = signup_refs::from_cookies(&cookies);
  std::optional<storage::TenantRecord> record;
  std::string refusal;
  int refusal_status = 0;
  {
    const google_accounts::GoogleAccounts* accounts = &context.google_accounts;
    co_await net::run_blocking([&] {
      try {
        record = accounts->resolve(identity->subject, identity->email, existing,
                                   ref ? std::optional<std::string_view>(*ref) : std::nullopt);
      } catch (const google_accounts::Denied& denied) {
        refusal = denied.what();
        refusal_status = denied.status();
      } catch (const storage::Denied& denied) {
        refusal = denied.what();
        refusal_status = denied.status();
      }
    });
  }
  if (!record) {
    net::Headers headers = NO_STORE();
    if (refusal == "legacy_account_link_required") {
      // The Google subject takes the tenant's place in this token. Appending the label to the
      // secret gives a different signing key from the session's, so a pending link does not verify
      // as a session.
      const std::string link = webauth::issue_session(identity->subject, identity->email,
                                                      context.session_secret + std::string(GOOGLE_LINK_LABEL), GOOGLE_LINK_TTL);
      headers.add("set-cookie", set_cookie(GOOGLE_LINK_COOKIE, link, GOOGLE_LINK_TTL));
    }
    if (form) co_return redirect("/app.html?auth=" + refusal, std::move(headers));
    co_return net::Response::error(refusal_status, refusal, std::move(headers));
  }

  const std::string tenant = record->id;
  const sessions::Sessions* generations = &context.sessions;
  // The session carries the tenant's current generation, the number that auth_logout_everywhere
  // bumps.
  const std::int64_t generation = co_await net::run_blocking([&] { return generations->current(tenant); });
  const std::string session = webauth::issue_session(tenant, identity->email, context.session_secret, webauth::SESSION_TTL,
                                                     std::nullopt, generation);
  net::Response answer;
  if (form) {
    // The return cookie comes from the browser, so its path goes through safe_return_path before
    // being used as a target.
    answer = redirect(safe_return_path(cookie(cookies, "pelmora_return")));
    answer.headers.add("set-cookie", delete_cookie("pelmora_return"));
  } else {
    answer = net::Response::json(200,
                                 core::Json::object({{"tenant", tenant},
                                                     {"email", identity->email},
                                                     {"subscription", record->subscription}}),
                                 NO_STORE());
  }
  answer.headers.add("set-cookie", delete_cookie("pelmora_nonce"));
  answer.headers.add("set-cookie", delete_cookie("pelmora_ref_signin"));
  answer.headers.add("set-cookie", set_cookie(SESSION_COOKIE, session, webauth::SESSION_TTL));
  co_return answer;
}

net::Task<net::Response> auth_google_link(const Context& context, net::Request& request) {
  const auto cookies = cookies_of(request);
  std::optional<webauth::Claims> pending;
  // With an empty secret the label alone would be the key, so no token is read and the answer is
  // the 401 below.
  if (!context.session_secret.empty()) {
    pending = webauth::read_session(cookie(cookies, GOOGLE_LINK_COOKIE), context.session_secret + std::string(GOOGLE_LINK_LABEL));
  }
  if (!pending || !pending->email) co_return net::Response::error(401, "identity_link_expired", NO_STORE());

  const auto payload = co_await payload_of(request, kLinkLimit);
  const std::string key = text_member(payload, "key", kMaxKey);
  if (key.empty()) co_return net::Response::error(400, "connect_key_required", NO_STORE());

  std::optional<std::string> bound;
  {
    storage::Store* store = &context.store;
    const google_accounts::GoogleAccounts* accounts = &context.google_accounts;
    const webauth::Claims& link = *pending;
    co_await net::run_blocking([&] {
      try {
        const storage::TenantRecord owner = store->authenticate(key, "usage");
        // The key's owner is presented as the existing session, as if signed in, together with the
        // email from the pending link. link.tenant holds the Google subject that auth_google put
        // there.
        const storage::TenantRecord record =
            accounts->resolve(link.tenant, *link.email, google_accounts::SessionClaims{owner.id, link.email});
        // Resolving to any other tenant leaves bound empty, so the identity is refused unless it
        // lands on the account whose key was given.
        if (record.id == owner.id) bound = record.id;
      } catch (const google_accounts::Denied&) {
      } catch (const storage::Denied&) {
      }
    });
  }
  if (!bound) co_return net::Response::error(403, "identity_link_denied", NO_STORE());

  const std::string tenant = *bound;
  const sessions::Sessions* generations = &context.sessions;
  const std::int64_t generation = co_await net::run_blocking([&] { return generations->current(tenant); });
  net::Response answer = net::Response::json(
      200, core::Json::object({{"ok", true}, {"next", safe_return_path(cookie(cookies, "pelmora_return"))}}),
      NO_STORE());
  answer.headers.add("set-cookie",
                     set_cookie(SESSION_COOKIE,
                                webauth::issue_session(tenant, *pending->email, context.session_secret, webauth::SESSION_TTL,
                                                       std::nullopt, generation),
                                webauth::SESSION_TTL));
  // The link is complete, so the pending cookie goes along with the other sign-in leftovers.
  answer.headers.add("set-cookie", delete_cookie(GOOGLE_LINK_COOKIE));
  answer.headers.add("set-cookie", delete_cookie("pelmora_return"));
  answer.headers.add("set-cookie", delete_cookie("pelmora_nonce"));
  co_return answer;
}

}  // namespace pelmora_shell::issuer::account_group
