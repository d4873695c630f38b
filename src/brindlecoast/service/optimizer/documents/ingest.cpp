/*
 * Turns supplied bytes into one ingestion record: the size check, the source URL check, then a
 * view picked by media type, which `ingest` passes to `ingestion_record` with the bytes as
 * supplied. Workbooks and PDFs are read from the raw bytes; every other type goes through
 * `text_view`, which decodes before it compares media types. Nothing here catches, so a reader's
 * exception leaves `ingest` as thrown and no record is built.
 */
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/service/optimizer/config_views.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"
#include "brindlecoast/service/optimizer/documents/pdf.hpp"

namespace brindlecoast::service::optimizer::documents {
namespace {

constexpr std::string_view WORKBOOK_MEDIA_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The URL is only ever copied into the view and used as a base for relative
// links; it is never opened. Credentials in it are refused so that they
// cannot reach a record.
void check_source_url(const std::string& url) {
  auto parts = core::url::split(url);
  if ((parts.scheme != "http" && parts.scheme != "https") || parts.hostname.empty() || !parts.username.empty() ||
      !parts.password.empty()) {
    throw core::InvalidValue("invalid document source URL");
  }
}

// Takes the text by value so that the caller can move in the decoded copy, which may be megabytes
// long, instead of copying it again.
core::Json source_view(std::string text) {
  core::JsonObject view;
  view.insert("kind", core::Json("source"));
  view.insert("text", core::Json(std::move(text)));
  view.insert("exact", core::Json(true));
  return core::Json(std::move(view));
}

core::Json json_view(const std::string& text) {
  core::JsonObject view;
  view.insert("kind", core::Json("json"));
  // Parsed and written out again rather than stored as supplied, so the view does not depend on
  // the input's spacing; a refusal by the parser leaves no view.
  view.insert("canonical_json", core::Json(core::dumps(core::strict_loads(text))));
  return core::Json(std::move(view));
}

// The extractor's pieces, links and structure, whole.
core::Json html_view(const std::string& text, const std::optional<std::string>& source_url) {
  HTML extractor(source_url);
  // feed() merely buffers: text(), links() and structure() stay empty until close() has run, so
  // they must be read after it.
  extractor.feed(text);
  extractor.close();
  core::JsonObject view;
  view.reserve(7);
  view.insert("kind", core::Json("document"));
  view.insert("text", core::Json(extractor.text()));
  view.insert("sources", core::Json(extractor.links()));
  view.insert("scripts_omitted", core::Json(true));
  view.insert("source_url", source_url ? core::Json(*source_url) : core::Json(nullptr));
  view.insert("structure", core::Json(extractor.structure()));
  view.insert("navigation_removed", core::Json(false));
  return core::Json(std::move(view));
}

core::Json text_view(std::string_view raw, std::string_view media_type, const std::optional<std::string>& source_url) {
  // Decoding comes first, so bytes that are not UTF-8 fail as such whatever
  // the media type says.
  std::string text = core::text::decode_utf8_strict(raw);
  if (media_type == "text/plain" || media_type == "text/x-diff") {
    return source_view(std::move(text));
  }
  if (media_type == "text/csv") {
    return table(text, ",");
  }
  if (media_type == "text/tab-separated-values") {
    return table(text, "\t");
  }
  if (media_type == "text/html") {
    return html_view(text, source_url);
  }
  if (media_type == "application/json") {
    return json_view(text);
  }
  if (media_type == "text/yaml" || media_type == "application/yaml") {
    return core::Json(config_views::yaml_view(text));
  }
  if (media_type == "application/toml") {
    return core::Json(config_views::toml_view(text));
  }
  throw core::InvalidValue("unsupported media type");
}

}  // namespace

core::JsonObject ingest(std::string_view raw, std::string_view media_type, const std::optional<std::string>& source_url) {
  // Comes first so that no hashing, decoding or parsing starts on oversized input.
  if (raw.size() > LIMIT) {
    throw core::InvalidValue("input size");
  }
  if (source_url) {
    check_source_url(*source_url);
  }
  // The source URL has been checked by now whatever the type, though it is handed to the text
  // views alone.
  core::Json view = media_type == WORKBOOK_MEDIA_TYPE ? workbook(raw)
                    : media_type == "application/pdf" ? pdf_view(raw)
                                                      : text_view(raw, media_type, source_url);
  return ingestion_record(raw, media_type, std::move(view));
}

}  // namespace brindlecoast::service::optimizer::documents
