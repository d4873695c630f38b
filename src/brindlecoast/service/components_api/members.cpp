/*
 * Looks up request members, turns values into UTF-8 text and joins a stored original to a finished
 * view. Both text converters share one surrogate check, so they fail alike.
 */
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/components_api/special.hpp"
#include "brindlecoast/service/durable.hpp"

namespace brindlecoast::service::components_api {

using core::Json;
using core::JsonObject;

// The result refers into `body` and must not outlive it.
const Json& required(const JsonObject& body, std::string_view name) {
  const Json* value = body.find(name);
  if (value == nullptr) throw core::MissingKey(std::string(name));
  return *value;
}

Json member(const JsonObject& body, std::string_view name, Json fallback) {
  const Json* value = body.find(name);
  return value != nullptr ? *value : std::move(fallback);
}

namespace {

std::string encodable(std::string text) {
  if (core::text::has_surrogate(text)) throw core::DecodeError("text has no UTF-8 form");
  return text;
}

}  // namespace

std::string utf8(const Json& text) {
  if (!text.is_string()) throw core::WrongType("text required");
  return encodable(text.as_string());
}

std::string wire_utf8(const Json& value) { return encodable(core::dumps(value)); }

// `bytes` and `view` are taken by value so that the coroutine frame owns them while suspended; the
// worker's lambda reads `bytes` by reference. `call` is only referenced and must outlive the task.
net::Task<Json> keep_original(const Call& call, std::string bytes, JsonObject view) {
  // A ttl given as null goes on to save_original as null, not as 3600.
  const Json ttl = member(call.body, "ttl", Json(3600));
  durable::DurableState& durable = durable::of(call.context.store());
  const std::string& tenant = call.caller.tenant.id;
  JsonObject original =
      co_await net::run_blocking([&] { return durable.save_original(tenant, call.actor, bytes, ttl); });
  view.set("original", Json(std::move(original)));
  co_return Json(std::move(view));
}

}  // namespace brindlecoast::service::components_api
