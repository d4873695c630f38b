// fuzz-deps: pelmora_documents
// Document ingestion by media type: the first input byte chooses the media
// type (its low four bits) and whether a source URL comes along (bit 4); the
// rest are the bytes. Any input gives a record or fails as bad input (a
// rejection or a missing entry, which the caller answers 400), never
// anything else; a record states the bytes' count and digest and can be
// written as JSON.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"
#include "documents_seeds.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace documents = brindlecoast::service::optimizer::documents;

constexpr const char* MEDIA_TYPES[16] = {
    "text/plain", "application/json", "application/pdf", "text/csv", "text/tab-separated-values", "text/html",
    "text/yaml", "application/toml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "text/x-diff", "application/yaml", "text/CSV", "application/xml", "", "text/csv; charset=utf-8", "image/png"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::expanded(fuzz::bytes_of(data, size), documents::LIMIT + 2);
  if (!input || input->empty()) return 0;
  const auto selector = static_cast<unsigned char>((*input)[0]);
  const std::string_view raw = std::string_view(*input).substr(1);
  const std::string media_type = MEDIA_TYPES[selector & 0x0F];
  const std::optional<std::string> url =
      selector & 0x10 ? std::optional<std::string>("https://h/d/") : std::nullopt;
  std::optional<core::JsonObject> record;
  if (!fuzz::completes_unless<core::Rejected, core::MissingKey>(
          [&] { record = documents::ingest(raw, media_type, url); })) {
    return 0;
  }
  fuzz::expect(raw.size() <= documents::LIMIT);
  fuzz::expect(record->at("source_bytes") == core::Json(raw.size()));
  fuzz::expect(record->at("source_sha256") == core::Json(core::sha256_hex(raw)));
  fuzz::expect(record->at("media_type") == core::Json(media_type));
  core::dumps(core::Json(*record));
  return 0;
}
