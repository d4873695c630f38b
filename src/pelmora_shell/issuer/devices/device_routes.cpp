// The desktop's side of the account service: linking a desktop by a typed
// code and the routes that list, issue and revoke desktop keys.
//
// The console routes accept only the signed-in person of the session cookie
// (with the same-origin check for POST), never an API key, so a leaked key
// can neither approve a link nor mint or revoke keys. Work on the database
// runs on worker threads; as elsewhere, the work handed to run_blocking
// captures by reference only.

#include <cmath>
#include <memory>
#include <utility>

#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/device_link.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/devices/routes.hpp"

namespace pelmora_shell::issuer {

namespace sql = brindlecoast::service::sql;

namespace {

constexpr std::size_t LINK_BODY_LIMIT = 1024;
constexpr std::size_t POLL_BODY_LIMIT = 2048;
constexpr std::size_t MAX_USER_CODE = 64;
constexpr std::size_t MAX_DEVICE_CODE = 128;
// Counted per client address, over a window of 3600 seconds.
constexpr std::size_t STARTS_PER_HOUR = 20;
constexpr double START_WINDOW = 3600;
// Counted per account and shared by lookup and approval: twelve lookups and eight approvals within
// 900 seconds together make twenty.
constexpr std::size_t CODE_ATTEMPTS = 20;
constexpr double CODE_WINDOW = 900;
constexpr std::size_t REVOKE_BODY_LIMIT = 512;
constexpr std::size_t KEY_BODY_LIMIT = 256;
// How much of a key's digest serves as its public id. The query in revoke_by_id spells out the
// same 16, so the two must change together or listed ids would no longer be found.
constexpr std::size_t KEY_ID_LENGTH = 16;

// A body that gave no payload and a payload without the member both read as null. The pointer
// leads into the payload, which must outlive it.
const core::Json* member(const std::optional<core::JsonObject>& payload, std::string_view name) {
  return payload ? payload->find(name) : nullptr;
}

}  // namespace

// Lists the account's keys newest first, revoked ones included. What leaves here is the start of
// each digest, not the key or the whole digest.
core::JsonArray key_list(storage::Store& store, std::string_view tenant) {
  auto found = store.tx(tenant, [&](sql::Connection& c) {
    return c.execute("SELECT digest, label, created, revoked FROM api_keys WHERE tenant = :tenant ORDER BY created DESC",
                     {{"tenant", tenant}});
  });
  core::JsonArray keys;
  for (const sql::Row& row : found.rows) {
    core::JsonObject entry;
    entry.set("id", core::Json(row.at(0).as_text().substr(0, KEY_ID_LENGTH)));
    entry.set("label", row.at(1).is_null() ? core::Json() : core::Json(row.at(1).as_text()));
    // The fraction of a second is dropped, not rounded: 1000.9 becomes 1000.
    entry.set("created", core::Json(static_cast<std::int64_t>(std::trunc(row.at(2).as_double()))));
    entry.set("revoked", core::Json(row.at(3).as_bool()));
    keys.push_back(core::Json(std::move(entry)));
  }
  return keys;
}

// Turns the short id from key_list back into the full digest, within the tenant's own keys, and
// revokes by that digest. An id of another length is refused without a query.
bool revoke_by_id(storage::Store& store, std::string_view tenant, std::string_view id) {
  if (core::text::length(id) != KEY_ID_LENGTH) return false;
  // The identifier is compared exactly: substr, never LIKE, so "%" and "_"
  // stand for themselves and cannot reach another of the account's keys.
  auto found = store.tx(tenant, [&](sql::Connection& c) {
    return c.execute("SELECT digest FROM api_keys WHERE tenant = :tenant AND substr(digest, 1, 16) = :id",
                     {{"tenant", tenant}, {"id", id}});
  });
  // Several matches count as none: if two keys shared their first 16 characters, the id could not
  // say which is meant, so neither is revoked.
  if (found.rows.size() != 1) return false;
  return store.revoke_key(tenant, found.rows.front().at(0).as_text());
}

}  // namespace pelmora_shell::issuer

namespace pelmora_shell::issuer::device_group {

// The context is moved into one shared object that the rows are given, so they work from the same
// copy and it does not depend on the caller's argument staying alive.
Routes routes(Context given) {
  const auto context = std::make_shared<const Context>(std::move(given));
  return {
      page_row(context, "POST", "/device/start", "device_start", &device_start),
      page_row(context, "POST", "/device/approve", "device_approve", &device_approve),
      page_row(context, "POST", "/device/poll", "device_poll", &device_poll),
      page_row(context, "POST", "/device/lookup", "device_lookup", &device_lookup),
      page_row(context, "GET", "/account/keys", "account_keys", &account_keys),
      page_row(context, "POST", "/account/keys/revoke", "revoke_account_key", &revoke_account_key),
      page_row(context, "POST", "/account/key", "device_key", &device_key),
      page_row(context, "POST", "/auth/key/revoke", "revoke_own_key", &revoke_own_key),
      page_row(context, "POST", "/meter", "meter", &meter),
  };
}

// ---- Device links ---------------------------------------------------------------

net::Task<net::Response> device_start(const Context& context, net::Request& request) {
  const std::string ip = client_ip(request, context.proxies);
  // Tested before the body is read, so a limited address costs no parsing and no worker thread.
  // The prefix keeps this count apart from others for the same address.
  if (context.limits.limited("device-start:" + ip, STARTS_PER_HOUR, START_WINDOW)) {
    co_return net::Response::error(429, "rate_limited", NO_STORE());
  }
  const auto payload = co_await payload_of(request, LINK_BODY_LIMIT);
  // An absent member gives an empty description, but a JSON null is present and is described as
  // the text null.
  const core::Json* device = member(payload, "device");
  // A description that is no text is described by its compact JSON.
  const std::string info = device == nullptr ? std::string() : device->is_string() ? device->as_string() : core::dumps(*device);
  const device_link::DeviceLinks* links = &context.links;
  std::optional<core::JsonObject> record;
  // A missing configuration leaves record empty, which selects the 503 below; other exceptions
  // pass through. The answer is given after the handler because a coroutine cannot co_await inside
  // one.
  try {
    record = co_await net::run_blocking([&] { return links->start(info, ip); });
  } catch (const device_link::NotConfigured&) {
  }
  if (!record) co_return net::Response::error(503, "device_link_not_configured", NO_STORE());
  co_return net::Response::json(200, core::Json(std::move(*record)), NO_STORE());
}

namespace {

// What the console's lookup and approval share: the signed-in person, the
// account's attempt counted before the body is read, and the typed code, or
// nothing when it is no text of at most 64 characters (absent reads as "").
struct CodeAttempt {
  // When this is set the other two members are unfilled, so callers must return it before reading
  // them.
  std::optional<net::Response> refusal;
  std::string tenant;
  // Unset means a code that cannot be looked up; an empty string is still a code and is passed on.
  std::optional<std::string> code;
};

// Goes from the cheapest refusal to the dearest: the session, the count, then the body. The tenant
// comes from the session, so nothing in the body can choose the account.
net::Task<CodeAttempt> code_attempt(const Context& context, net::Request& request) {
  CodeAttempt attempt;
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who) {
    attempt.refusal = net::Response::error(401, "unauthorized", NO_STORE());
    co_return attempt;
  }
  // Because the count precedes the reading, a code of the wrong type or length uses up an attempt
  // just as a wrong guess does.
  if (context.limits.limited("device-code:" + who->first, CODE_ATTEMPTS, CODE_WINDOW)) {
    attempt.refusal = net::Response::error(429, "rate_limited", NO_STORE());
    co_return attempt;
  }
  attempt.tenant = who->first;
  const auto payload = co_await payload_of(request, LINK_BODY_LIMIT);
  const core::Json* code = member(payload, "user_code");
  if (code == nullptr) {
    attempt.code = std::string();
  } else if (code->is_string() && core::text::length(code->as_string()) <= MAX_USER_CODE) {
    attempt.code = code->as_string();
  }
  co_return attempt;
}

}  // namespace

net::Task<net::Response> device_lookup(const Context& context, net::Request& request) {
  CodeAttempt attempt = co_await code_attempt(context, request);
  if (attempt.refusal) co_return std::move(*attempt.refusal);
  std::optional<core::JsonObject> record;
  // An unusable code skips the database and falls through to the same 404 as an unknown one, so
  // the answer does not tell the two apart.
  if (attempt.code) {
    const std::string typed = *attempt.code;
    const device_link::DeviceLinks* links = &context.links;
    record = co_await net::run_blocking([&] { return links->lookup(typed); });
  }
  if (!record) co_return net::Response::error(404, "invalid_or_expired_code", NO_STORE());
  co_return net::Response::json(200, core::Json(std::move(*record)), NO_STORE());
}

// Binds the link behind the typed code to the signed-in person's account. The session and the
// attempt count are checked as for a lookup, so looking a code up first is not required here.
net::Task<net::Response> device_approve(const Context& context, net::Request& request) {
  CodeAttempt attempt = co_await code_attempt(context, request);
  if (attempt.refusal) co_return std::move(*attempt.refusal);
  if (!attempt.code) co_return net::Response::error(404, "invalid_or_expired_code", NO_STORE());
  // Copied into the coroutine's own frame, which lasts while the worker runs; the lambda below
  // holds references to these.
  const std::string typed = *attempt.code;
  const std::string tenant = attempt.tenant;
  const device_link::DeviceLinks* links = &context.links;
  const bool approved = co_await net::run_blocking([&] { return links->approve(tenant, typed); });
  if (!approved) co_return net::Response::error(404, "invalid_or_expired_code", NO_STORE());
  co_return net::Response::json(200, core::Json::object({{"ok", true}}), NO_STORE());
}

// Asks for no session, since the desktop has no key yet; the device code in the body is what
// identifies the link.
net::Task<net::Response> device_poll(const Context& context, net::Request& request) {
  const auto payload = co_await payload_of(request, POLL_BODY_LIMIT);
  const core::Json* code = member(payload, "device_code");
  // A code of the wrong type or over 128 characters is answered with status 200 and "expired", not
  // an error, so a polling desktop reads it as an ended link. An absent code is different: it goes
  // to poll as an empty string.
  if (code != nullptr && (!code->is_string() || core::text::length(code->as_string()) > MAX_DEVICE_CODE)) {
    co_return net::Response::json(200, core::Json::object({{"status", "expired"}}), NO_STORE());
  }
  const std::string device = code == nullptr ? std::string() : code->as_string();
  const device_link::DeviceLinks* links = &context.links;
  core::JsonObject record = co_await net::run_blocking([&] { return links->poll(device); });
  co_return net::Response::json(200, core::Json(std::move(record)), NO_STORE());
}

// ---- Desktop keys ---------------------------------------------------------------

net::Task<net::Response> account_keys(const Context& context, net::Request& request) {
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who) co_return net::Response::error(401, "unauthorized", NO_STORE());
  const std::string tenant = who->first;
  storage::Store* store = &context.store;
  // The work runs in the tenant's own transaction, and the rows are turned into JSON on the worker
  // thread as well.
  core::JsonArray keys = co_await net::run_blocking([&] { return key_list(*store, tenant); });
  co_return net::Response::json(200, core::Json::object({{"keys", core::Json(std::move(keys))}}), NO_STORE());
}

net::Task<net::Response> revoke_account_key(const Context& context, net::Request& request) {
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who) co_return net::Response::error(401, "unauthorized", NO_STORE());
  const auto payload = co_await payload_of(request, REVOKE_BODY_LIMIT);
  const core::Json* id = member(payload, "id");
  // Absent, null, false, zero and empty all name no key.
  const std::string wanted = orgs::text_or_empty(id);
  const std::string tenant = who->first;
  storage::Store* store = &context.store;
  // The search is bound to the session's tenant, so an id belonging to another account gives the
  // same 404 as one that does not exist.
  const bool revoked = co_await net::run_blocking([&] { return revoke_by_id(*store, tenant, wanted); });
  if (!revoked) co_return net::Response::error(404, "unknown_key", NO_STORE());
  co_return net::Response::json(200, core::Json::object({{"revoked", true}}), NO_STORE());
}

// The answer carries the new key itself, which key_list does not show later, hence the headers
// that keep it out of caches.
net::Task<net::Response> device_key(const Context& context, net::Request& request) {
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who) co_return net::Response::error(401, "unauthorized");
  const auto payload = co_await payload_of(request, KEY_BODY_LIMIT);
  const core::Json* asked = member(payload, "label");
  // The label is one of two fixed words: "ci" exactly, or "desktop" for anything else, including
  // "CI", a number or no body. Text from the request does not reach the store.
  const std::string label = asked != nullptr && asked->is_string() && asked->as_string() == "ci" ? "ci" : "desktop";
  const std::string tenant = who->first;
  storage::Store* store = &context.store;
  const storage::IssuedKey issued = co_await net::run_blocking([&] { return store->create_key(tenant, label); });
  co_return net::Response::json(200, core::Json::object({{"key", issued.key}}), NO_STORE());
}

// The request proves its account and names the key to revoke by its digest, so no session or key
// id is needed. Tenant and digest go to the store together.
net::Task<net::Response> revoke_own_key(const Context& context, net::Request& request) {
  auto key = request.headers.find("x-pelmora-key");
  // The second name is tried only when the first header is absent; a first header that is present
  // but empty still wins.
  if (!key) key = request.headers.find("x-morrowgather-key");
  const std::string presented = key ? std::string(*key) : std::string();
  storage::Store* store = &context.store;
  const Authorization* auth = &context.auth;
  const net::Request* asked = &request;
  // The refusal is carried out of the worker in these two variables, and the lambda then returns
  // an empty tenant as a filler.
  std::optional<std::string> refusal;
  int refusal_status = 0;
  const std::string tenant = co_await net::run_blocking([&] {
    try {
      return auth->authenticate(*asked, "usage").id;
    } catch (const storage::Denied& denied) {
      refusal = denied.what();
      refusal_status = denied.status();
      return std::string();
    }
  });
  // Must come before tenant is used, because after a refusal it holds the filler and not an
  // account.
  if (refusal) co_return net::Response::error(refusal_status, *refusal, NO_STORE());
  const std::string digest = storage::key_digest(presented);
  const bool revoked = co_await net::run_blocking([&] { return store->revoke_key(tenant, digest); });
  if (!revoked) co_return net::Response::error(404, "unknown_key", NO_STORE());
  co_return net::Response::json(200, core::Json::object({{"revoked", true}}), NO_STORE());
}

}  // namespace pelmora_shell::issuer::device_group
