#pragma once
// Bounded ingestion of supplied bytes. No implicit URL fetches or macros.
//
// Every input is bounded before work starts (LIMIT bytes), and each format
// has limits of its own. Nothing is fetched: a source URL is validated and,
// for HTML, only used to resolve relative link targets; links are recorded,
// never followed. Nothing embedded runs: script and style content is left
// out, formulas are reported as text beside their cached values, macro parts
// are never opened, a PDF is read in strict mode for its text only, without
// decryption.
//
// Every function here is pure: no state between calls, no locks; any number
// of threads may call them at once. A failure returns nothing partial.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/documents/failures.hpp"
#include "brindlecoast/service/optimizer/documents/markup.hpp"
#include "brindlecoast/service/optimizer/documents/tables.hpp"

namespace brindlecoast::service::optimizer::documents {

// The largest input `ingest` accepts, in bytes (exactly LIMIT is accepted).
inline constexpr std::size_t LIMIT = 4000000;

inline constexpr std::string_view INGESTION_SCHEMA = "pelmora.ingestion.v1";

// The ingestion record around `view`: "schema", "source_sha256" (of `raw`
// as supplied), "source_bytes", "media_type" (as supplied), "view", in that
// order.
core::JsonObject ingestion_record(std::string_view raw, std::string_view media_type, core::Json view);

}  // namespace brindlecoast::service::optimizer::documents
