// Documents over the component endpoint: "ingest" builds the typed view of
// one supplied document and keeps the document's exact bytes as an original
// of the caller; "table-query" pages through a delimited table held in such
// an original.

#include <optional>
#include <string>
#include <utility>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/components_api/special.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/components_api/refusals.hpp"

namespace brindlecoast::service::components_api {

using core::Json;
using core::JsonObject;
namespace documents = optimizer::documents;

namespace {

// The largest original a table query parses: one read returns it whole, and
// the parse that runs on the event loop stays small.
constexpr std::int64_t kMaxTableSource = 65'536;

// Standard base64, strictly: no line breaks, no other alphabet, exact padding.
std::string decoded(const Json& value) {
  if (!value.is_string()) throw core::WrongType("data_base64 must be a text");
  std::optional<std::string> bytes = core::base64_decode(value.as_string());
  if (!bytes) throw core::InvalidValue("invalid base64 data");
  return std::move(*bytes);
}

}  // namespace

net::Task<Json> ingest(const Call& call) {
  std::string raw = decoded(required(call.body, "data_base64"));
  const Json& media_type = required(call.body, "media_type");
  if (!media_type.is_string()) throw core::WrongType("media_type must be a text");
  const Json source = member(call.body, "source_url", Json());
  std::optional<std::string> source_url;
  if (!source.is_null()) source_url = utf8(source);
  JsonObject record =
      co_await net::run_blocking([&] { return documents::ingest(raw, media_type.as_string(), source_url); });
  co_return co_await keep_original(call, std::move(raw), std::move(record));
}

net::Task<Json> table_query(const Call& call) {
  const Json& handle = required(call.body, "handle");
  durable::DurableState& durable = durable::of(call.context.store());
  const std::string& tenant = call.caller.tenant.id;
  // One read of the original's budget, counted whatever follows.
  const JsonObject read = co_await net::run_blocking([&] {
    return durable.read_original(tenant, call.actor, handle, durable::OriginalRead{.mode = "bytes", .start = 0});
  });
  if (read.at("original_bytes").as_int() > kMaxTableSource) {
    throw storage::Denied(refusals::table_query_source_limit);
  }
  const std::optional<std::string> bytes = core::base64_decode(read.at("data_base64").as_string());
  if (!bytes) throw core::RuntimeFailure("stored original read back as invalid base64");
  // Strict UTF-8; a parse error of malformed quoting is the caller's bad
  // input too (CsvError is an InvalidValue).
  const std::string text = core::text::decode_utf8_strict(*bytes);
  const Json delimiter = member(call.body, "delimiter", Json(","));
  const Json table = documents::table(text, delimiter.as_string());
  documents::TableQuery query;
  query.columns = member(call.body, "columns", Json());
  query.start = member(call.body, "start", Json(0));
  query.end = member(call.body, "end", Json(100));
  query.where = member(call.body, "where", Json());
  co_return co_await net::run_blocking([&] { return documents::query_table(table, query); });
}

}  // namespace brindlecoast::service::components_api
