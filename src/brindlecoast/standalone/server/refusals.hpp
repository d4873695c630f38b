#pragma once
// The refusal codes of the proxy, with the status each answers with; see
// core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::standalone::server::refusals {

#define PELMORA_SERVER_REFUSALS(X) \
  X(admin_authentication_required, 401) \
  X(api_key_or_access_token_required, 401) \
  X(binary_requests_not_supported, 415) \
  X(codex_model_routing_requires_explicit_client_selection, 422) \
  X(codex_subscription_is_not_api_dollar_billing, 422) \
  X(compressed_request_not_supported, 415) \
  X(endpoint_not_enabled, 404) \
  X(invalid_model, 400) \
  X(invalid_optimization_mode, 400) \
  X(invalid_provider_request, 400) \
  X(invalid_websocket_message, 400) \
  X(origin_not_allowed, 403) \
  X(output_limit_exceeded, 422) \
  X(overlapping_websocket_response, 409) \
  X(provider_mount_model_mismatch, 422) \
  X(provider_mount_not_allowed, 403) \
  X(proxy_authentication_error, 401) \
  X(proxy_overloaded, 429) \
  X(service_draining, 503) \
  X(store_not_writable, 503)

PELMORA_REFUSAL_TABLE(PELMORA_SERVER_REFUSALS)

#undef PELMORA_SERVER_REFUSALS

}  // namespace brindlecoast::standalone::server::refusals
