/*
 * Wraps an already built view in a record that ties it to its source bytes by SHA-256 digest and
 * length.
 */
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"

namespace brindlecoast::service::optimizer::documents {

core::JsonObject ingestion_record(std::string_view raw, std::string_view media_type, core::Json view) {
  core::JsonObject record;
  // Matches the five inserts below; keep the two in step.
  record.reserve(5);
  record.insert("schema", core::Json(INGESTION_SCHEMA));
  record.insert("source_sha256", core::Json(core::sha256_hex(raw)));
  record.insert("source_bytes", core::Json(raw.size()));
  // Recorded as the caller gives it, without checking it against `raw`.
  record.insert("media_type", core::Json(media_type));
  record.insert("view", std::move(view));
  return record;
}

}  // namespace brindlecoast::service::optimizer::documents
