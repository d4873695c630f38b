#pragma once
// Tool catalogs: a client publishes the tools it implements as a record of
// kind "catalog" and later asks which of them fit a task, getting the
// matching definitions back exactly as published. The service never runs
// these tools; every discovery says so ("execution":
// "client_must_implement_advertised_tools").
//
// A separate target from the record store because every stored input schema
// goes through the tool-schema check.

#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/control/plane.hpp"

namespace brindlecoast::service::control {

inline constexpr std::size_t kMaxCatalogTools = 1'000;
inline constexpr std::size_t kMaxToolName = 128;
inline constexpr std::size_t kMaxDiscoveryQuery = 4'000;  // code points
inline constexpr std::int64_t kMaxDiscoveryLimit = 100;

// Stores or replaces the catalog `key`: {"owner", "project", "tools",
// "sha256"}, tools exactly as sent, the owner the first writer's for good.
// Checked before the transaction, in order: "invalid_catalog" (400: not an
// array of at most 1,000), then each entry completely before the next,
// "invalid_tool_schema" (400: not an object, a name outside
// [A-Za-z0-9_.-]{1,128}, an inputSchema that is no object or that the schema
// check refuses, the cause kept), "duplicate_tool_name" (400). Then the
// tenant lock's refusals, write access to the new and the stored value
// ("record_not_found" 404), "catalog_scope_change" (409) for another
// project, and the record write's. Returns the record view.
core::Json catalog(ControlPlane& plane, std::string_view tenant, std::string_view actor, const core::Json& key,
                   const core::Json& tools, const core::Json& expected = core::Json(0),
                   const core::Json& project = core::Json());

// The catalog's tools that best fit `query`: {"catalog_revision",
// "catalog_sha256", "tools", "remaining_count", "execution"}. Terms are the
// maximal runs of word characters (Unicode letters and numbers, "_") of the
// case-folded text; a tool scores the query terms found among those of its
// name, a space and its description; higher scores first, then names in
// code-point order; a query without terms selects every candidate, any
// other those scoring at least 1; `names` restricts the candidates.
// "invalid_limit" (400) unless 1 to 100; "invalid_discovery" (400) for a
// query that is no text or longer than 4,000 characters, or names that are
// neither null nor an array of texts; the lock's refusals;
// "record_not_found" (404) without a live catalog or read access. Holds the
// tenant lock while it reads; writes nothing.
core::Json discover(const ControlPlane& plane, std::string_view tenant, std::string_view actor, const core::Json& key,
                    const core::Json& query = core::Json(""), const core::Json& names = core::Json(),
                    const core::Json& limit = core::Json(10));

}  // namespace brindlecoast::service::control
