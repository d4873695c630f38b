/*
 * Converts replies to JSON records and back, with one record per tenant and key. Each function
 * works inside one store.tx() call: the fence yields the tenant row, whose policy decides whether
 * to go on, and the control plane then reads or writes the record on the same connection.
 */
#include "brindlecoast/service/shared_cache.hpp"

#include <algorithm>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace brindlecoast::service::shared_cache {

namespace {

constexpr std::string_view kKind = "response_cache";

bool enabled(const core::JsonObject& stored) {
  const config::Policy policy = config::read_policy(stored);
  return policy.response_cache_enabled.on && policy.shared_cache_enabled.on;
}

// Lowers ASCII letters only, so the locale has no say: "Content-Type" matches, and bytes outside A
// to Z stay as they are.
bool kept_header(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return lower == "content-type" || lower == "content-encoding";
}

}  // namespace

std::optional<Reply> get(storage::kernel::Kernel& store, std::string_view tenant, std::string_view key) {
  return store.tx(tenant, [&](sql::Connection& c) -> std::optional<Reply> {
    if (!enabled(store.fence(c, tenant))) return std::nullopt;
    std::optional<control::RecordRow> row = control::of(store)._row(c, tenant, kKind, key);
    if (!row) return std::nullopt;
    const core::Json value = control::of(store)._open(*row);
    Reply reply;
    reply.status = value.at("status").as_int();
    for (const auto& [name, content] : value.at("headers").as_object())
      reply.headers.emplace_back(name, content.as_string());
    std::optional<std::string> body = core::base64_decode(value.at("body").as_string());
    if (!body) throw core::InvalidValue("Stored response body is not valid base64");
    reply.body = std::move(*body);
    return reply;
  });
}

void put(storage::kernel::Kernel& store, std::string_view tenant, std::string_view key, std::int64_t status,
         const Headers& headers, std::string_view body, std::int64_t ttl) {
  // Decided before the transaction, so an oversized body never waits for the tenant's fence.
  // Exactly 1,000,000 bytes are still stored.
  if (body.size() > kMaxBody) return;
  store.tx(tenant, [&](sql::Connection& c) {
    if (!enabled(store.fence(c, tenant))) return;
    std::optional<control::RecordRow> old = control::of(store)._row(c, tenant, kKind, key);
    core::JsonObject kept;
    for (const auto& [name, content] : headers) {
      if (kept_header(name)) kept.set(name, content);
    }
    // The body may be compressed or otherwise not valid text, which a JSON string cannot carry,
    // hence base64.
    const core::Json value = core::Json::object(
        {{"status", status}, {"headers", std::move(kept)}, {"body", core::base64_encode(body)}});
    // The revision read under this same fence goes along with the write, with 0 when no entry was
    // found. A ttl of 900 is cut to 300, while 60 stays 60.
    control::of(store)._write(c, tenant, kKind, key, value, old ? old->revision : 0, std::min(ttl, kMaxTtl));
  });
}

}  // namespace brindlecoast::service::shared_cache
