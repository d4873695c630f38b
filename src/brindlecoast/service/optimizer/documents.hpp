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
#include "brindlecoast/service/optimizer/documents/workbook.hpp"

namespace brindlecoast::service::optimizer::documents {

// The largest input `ingest` accepts, in bytes (exactly LIMIT is accepted).
inline constexpr std::size_t LIMIT = 4000000;

inline constexpr std::string_view INGESTION_SCHEMA = "pelmora.ingestion.v1";

// The ingestion record around `view`: "schema", "source_sha256" (of `raw`
// as supplied), "source_bytes", "media_type" (as supplied), "view", in that
// order.
core::JsonObject ingestion_record(std::string_view raw, std::string_view media_type, core::Json view);

// The ingestion record of `raw` by its media type (compared exactly: no
// parameters, no other case). Checks run in this order, the first failing
// one deciding: "input size" (more than LIMIT bytes); "invalid document
// source URL" (a source URL that is not http or https with a host and no
// user name or password; only nullopt means none) or the URL splitter's own
// InvalidValue; then the view:
// - the spreadsheet type (application/vnd.openxmlformats-officedocument.
//   spreadsheetml.sheet): the workbook record of the bytes;
// - "application/pdf": the document view of its pages, their text and the
//   text pieces shown (PdfError: "encrypted or oversized PDF", "PDF span
//   limit", "PDF text limit", "invalid PDF coordinates" or the reader's own
//   message);
// - every other media type: the bytes as strict UTF-8 (core::DecodeError
//   otherwise, before the media type is looked at), then "text/csv" and
//   "text/tab-separated-values" as the table record with "," or a tab,
//   "text/html" as the document view of the extractor (its text, links as
//   "sources", "source_url" as supplied or null, structure),
//   "application/json" as its canonical wire form (the strict reader's
//   refusals), "text/yaml", "application/yaml" and "application/toml" as
//   their configuration views, "text/plain" and "text/x-diff" as the source
//   text, anything else "unsupported media type". Every reader's failure
//   passes through unchanged.
core::JsonObject ingest(std::string_view raw, std::string_view media_type,
                        const std::optional<std::string>& source_url = std::nullopt);

// The index of a git patch: `files` (a record per "diff --git " line, in
// order: `header` the line, `line` its number from 1, `hunks`) and
// `exact_source_required_for_patch` true. A hunk record holds `source_line`,
// `old_start`, `old_count`, `new_start`, `new_count` (an absent count is 1;
// numbers exact, of any script's decimal digits) and `context`, everything
// after the closing at signs. Hunks before any file header go to an implicit
// record with `header` "" and `line` 1. Lines split at every Unicode line
// boundary; lines of no interest are skipped, so every text has an index.
// A number beyond the integer limit of core::BigInt is its InvalidValue.
core::JsonObject diff_index(std::string_view text);

}  // namespace brindlecoast::service::optimizer::documents
