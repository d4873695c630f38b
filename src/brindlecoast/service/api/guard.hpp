#pragma once
// The request guard of the tenant routes under "/pelmora/".

#include <string_view>

#include "brindlecoast/service/api/endpoints.hpp"

namespace brindlecoast::service::api {

// The scope a caller needs for the guarded endpoint `name`. There is no
// default: a name outside the table is a fault of the route table, raised
// as std::logic_error while the table is built.
std::string_view scope_of(std::string_view name);

// `endpoint` behind the guard: the caller is authorized for the scope of
// `name` (a refusal passes unchanged, nothing recorded), the call is
// admitted as a fresh request record of the caller's tenant (provider
// "service", model `name`, no tokens, no cost; a refusal passes unchanged,
// no record), waits for an in-flight permit as long as it takes, runs, and
// is settled with the response's status, or 500 when the endpoint raises or
// the call is cancelled, shielded from cancellation. The response passes
// unchanged.
Endpoint guarded(const Host& host, std::string_view name, Endpoint endpoint);

}  // namespace brindlecoast::service::api
