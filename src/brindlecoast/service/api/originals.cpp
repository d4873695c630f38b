// The recovery and compression endpoints: originals a caller stores and reads
// back in rationed windows (POST "/pelmora/originals", GET and DELETE
// "/pelmora/originals/{handle}"), the exact bodies behind elided code
// handles (POST "/pelmora/expand") and the router on one text (POST
// "/pelmora/compress").
//
// The guard has authorized and admitted the call already; each endpoint
// authorizes once more with its own scope, so a key revoked meanwhile is
// refused here. Every store and router call runs on a worker thread. The
// durable state makes every check of an original itself (size, lifetime,
// quotas, the policy flag, owner, budget and windows); what is left here is
// the form of the request: which members, what types, the query's text.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/api/endpoints.hpp"
#include "brindlecoast/service/api/query.hpp"
#include "brindlecoast/service/components_api.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/optimizer/router.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "brindlecoast/service/api/refusals.hpp"
#include "brindlecoast/service/components_api/refusals.hpp"

namespace brindlecoast::service::api {

using core::Json;
using core::JsonObject;
using net::Request;
using net::Response;
using net::Task;
using storage::Denied;
namespace codec = standalone::codec;

namespace {

constexpr std::string_view kCapability = "pelmora.originals.v1";
// Room for the base64 form of the largest original (5,333,336 characters)
// and the other members.
constexpr std::int64_t kStoreBodyLimit = 6'000'000;
constexpr std::size_t kExpandBodyLimit = 65'536;
constexpr std::size_t kMostExpandHandles = 256;
constexpr std::size_t kLongestExpandHandle = 24;
constexpr std::size_t kLongestCompressText = 1'000'000;
constexpr std::int64_t kDefaultOriginalTtl = 3600;

net::Headers no_store() { return net::Headers{{"cache-control", "no-store"}}; }

void require_durable_state(const Host& host) {
  if (!host.context->settings().durable_state_enabled) throw Denied(brindlecoast::service::components_api::refusals::durable_state_disabled);
}

durable::DurableState& durable_state(const Host& host) { return durable::of(host.context->store()); }

// The original's bytes from the store request: exactly one of "text" (its
// UTF-8) and "data_base64" (strict standard base64 with padding); presence
// decides, a null member is present.
std::string original_bytes(const JsonObject& body) {
  const Json* text = body.find("text");
  const Json* data = body.find("data_base64");
  if ((text == nullptr) == (data == nullptr)) throw Denied(refusals::one_original_representation_required);
  if (text != nullptr) {
    if (!text->is_string()) throw Denied(refusals::invalid_original);
    if (core::text::has_surrogate(text->as_string())) throw core::InvalidValue("original text has no UTF-8 form");
    return text->as_string();
  }
  if (!data->is_string()) throw Denied(refusals::invalid_original);
  std::optional<std::string> decoded = core::base64_decode(data->as_string());
  if (!decoded) throw core::InvalidValue("original data is not strict base64");
  return std::move(*decoded);
}

Task<Response> store_original(const Host& host, Request& request, const components_api::Caller& caller,
                              const std::string& owner) {
  const auto limit = static_cast<std::size_t>(std::min(host.context->settings().max_body_bytes, kStoreBodyLimit));
  const JsonObject body = co_await components_api::payload(request, limit);
  const Json* capability = body.find("retrieval_capability");
  if (capability == nullptr || !capability->is_string() || capability->as_string() != kCapability) {
    throw Denied(refusals::retrieval_capability_required);
  }
  const std::string raw = original_bytes(body);
  // Passed as given: the durable state tells an integer from anything else.
  const Json* given = body.find("ttl");
  const Json ttl = given != nullptr ? *given : Json(kDefaultOriginalTtl);
  JsonObject saved = co_await net::run_blocking(
      [&] { return durable_state(host).save_original(caller.tenant.id, owner, raw, ttl); });
  co_return Response::json(201, Json(std::move(saved)), no_store());
}

Task<Response> read_original(const Host& host, Request& request, const components_api::Caller& caller,
                             const std::string& owner) {
  const std::string_view query = request.query;
  // The window's numbers are read before the original is looked up: a
  // text that is no integer is a bad request whatever the handle.
  durable::OriginalRead read;
  read.start = python_int(query_value(query, "start").value_or("0"));
  if (std::optional<std::string> end = query_value(query, "end")) read.end = python_int(*end);
  read.mode = Json(query_value(query, "mode").value_or("bytes"));
  read.pointer = Json(query_value(query, "pointer").value_or(""));
  const Json handle(request.params["handle"]);
  JsonObject part = co_await net::run_blocking(
      [&] { return durable_state(host).read_original(caller.tenant.id, owner, handle, read); });
  co_return Response::json(200, Json(std::move(part)), no_store());
}

Task<Response> delete_original(const Host& host, Request& request, const components_api::Caller& caller,
                               const std::string& owner) {
  const Json handle(request.params["handle"]);
  const bool deleted =
      co_await net::run_blocking([&] { return durable_state(host).delete_original(caller.tenant.id, owner, handle); });
  co_return Response::json(200, Json::object({{"deleted", deleted}}));
}

// The handles of an expand request: a list of 1 to 256 texts of at most 24
// characters each, else "handles_required".
std::vector<std::string> expand_handles(const JsonObject& body) {
  const Json* handles = body.find("handles");
  if (handles == nullptr || !handles->is_array()) throw Denied(refusals::handles_required);
  const core::JsonArray& items = handles->as_array();
  if (items.empty() || items.size() > kMostExpandHandles) throw Denied(refusals::handles_required);
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const Json& item : items) {
    if (!item.is_string() || core::text::length(item.as_string()) > kLongestExpandHandle) {
      throw Denied(refusals::handles_required);
    }
    // A text the database cannot hold (a NUL, a lone surrogate) names no
    // stored body; it is not looked up.
    if (!storable(item.as_string())) continue;
    out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

Endpoint originals(const Host& host) {
  return [host](Request& request) -> Task<Response> {
    require_durable_state(host);
    const components_api::Caller caller = co_await host.context->authorization().authorize(request.headers, "tools");
    const std::string owner = durable::owner(caller.actor, request.headers.items());
    if (request.method == "POST") co_return co_await store_original(host, request, caller, owner);
    if (request.method == "DELETE") co_return co_await delete_original(host, request, caller, owner);
    co_return co_await read_original(host, request, caller, owner);
  };
}

Endpoint expand(const Host& host) {
  return [host](Request& request) -> Task<Response> {
    require_durable_state(host);
    const components_api::Caller caller = co_await host.context->authorization().authorize(request.headers, "tools");
    const JsonObject body = co_await components_api::payload(request, kExpandBodyLimit);
    const std::vector<std::string> handles = expand_handles(body);
    durable::Elisions found;
    if (!handles.empty()) {
      found = co_await net::run_blocking(
          [&] { return durable_state(host).read_elisions(caller.tenant.id, handles); });
    }
    JsonObject bodies;
    bodies.reserve(found.size());
    for (auto& [handle, text] : found) bodies.set(std::move(handle), Json(std::move(text)));
    co_return Response::json(200, Json::object({{"bodies", Json(std::move(bodies))}}), no_store());
  };
}

Endpoint optimize(const Host& host) {
  return [host](Request& request) -> Task<Response> {
    co_await host.context->authorization().authorize(request.headers, "tools");
    const JsonObject body = co_await components_api::payload(request);
    const Json* text = body.find("text");
    if (text == nullptr || !text->is_string()) throw Denied(brindlecoast::service::components_api::refusals::invalid_text);
    // The text's UTF-8 size; a lone surrogate has none.
    if (core::text::has_surrogate(text->as_string())) throw core::InvalidValue("text has no UTF-8 form");
    if (text->as_string().size() > kLongestCompressText) throw Denied(brindlecoast::service::components_api::refusals::invalid_text);
    optimizer::router::Options options;
    if (const Json* fidelity = body.find("fidelity")) {
      // The router names the fault of any other value.
      if (!fidelity->is_string()) throw core::InvalidValue("invalid fidelity");
      options.fidelity = fidelity->as_string();
    }
    options.budget_ms = static_cast<double>(host.context->settings().optimizer_budget_ms.count());
    // The token estimates are counted on the worker too: a megabyte of text
    // would hold the event loop for the length of a tokenization.
    struct Outcome {
      optimizer::router::Result result;
      std::size_t input_tokens = 0;
      std::size_t output_tokens = 0;
    };
    Outcome outcome = co_await net::run_blocking([&] {
      const std::string& input = text->as_string();
      Outcome out{optimizer::router::optimize(std::string_view(input), options), 0, 0};
      out.input_tokens = codec::tokens(input);
      out.output_tokens = out.result.kind ? codec::tokens(out.result.packed) : out.input_tokens;
      return out;
    });
    JsonObject answer;
    answer.reserve(5);
    answer.set("text", Json(std::move(outcome.result.packed)));
    answer.set("encoding", outcome.result.kind ? Json(std::move(*outcome.result.kind)) : Json());
    answer.set("decision", Json(std::move(outcome.result.decision)));
    answer.set("input_tokens_estimate", Json(static_cast<std::int64_t>(outcome.input_tokens)));
    answer.set("output_tokens_estimate", Json(static_cast<std::int64_t>(outcome.output_tokens)));
    co_return Response::json(200, Json(std::move(answer)));
  };
}

}  // namespace brindlecoast::service::api
