#pragma once
// The refusal codes of the components API, with the status each answers with;
// see core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::components_api::refusals {

#define PELMORA_COMPONENTS_API_REFUSALS(X) \
  X(component_not_found, 404) \
  X(durable_state_disabled, 503) \
  X(identity_is_authenticated, 400) \
  X(invalid_component_request, 400) \
  X(invalid_json, 400) \
  X(invalid_oauth_enrollment, 400) \
  X(invalid_text, 400) \
  X(learned_ranking_not_enabled, 403) \
  X(request_too_large, 413) \
  X(table_query_source_limit, 413)

PELMORA_REFUSAL_TABLE(PELMORA_COMPONENTS_API_REFUSALS)

#undef PELMORA_COMPONENTS_API_REFUSALS

}  // namespace brindlecoast::service::components_api::refusals
