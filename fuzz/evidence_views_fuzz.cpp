// fuzz-deps: pelmora_evidence_views pelmora_table_view pelmora_history_view pelmora_codec
// The evidence views over outside input. Read as text, the input is a log
// and a patch: each view either refuses it with an invalid-input error or
// returns a record whose windows and hunks are the text's own slices at
// their code-point offsets, kept plus omitted is the count, and the record
// fits its budget. Read as JSON, the input is a view's arguments: a history,
// search or table view either refuses or fits its budget.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/evidence_views.hpp"
#include "brindlecoast/service/optimizer/history_view.hpp"
#include "brindlecoast/service/optimizer/table_view.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace ev = brindlecoast::service::optimizer::evidence_views;
namespace hv = brindlecoast::service::optimizer::history_view;
namespace tv = brindlecoast::service::optimizer::table_view;

void expect_fits(const core::JsonObject& record, std::int64_t budget) {
  fuzz::expect(brindlecoast::standalone::codec::tokens(core::dumps(core::Json(record))) <=
               static_cast<std::size_t>(budget));
}

void expect_slice(const std::string& text, const core::JsonObject& unit) {
  const auto begin = static_cast<std::size_t>(unit.at("start_char").as_int());
  const auto end = static_cast<std::size_t>(unit.at("end_char").as_int());
  fuzz::expect(core::text::slice(text, begin, end) == unit.at("text").as_string());
}

void check_text(const std::string& text, std::size_t size) {
  const std::int64_t budget = 256 + static_cast<std::int64_t>(size % 4000);
  core::JsonObject log;
  if (fuzz::completes_unless<core::InvalidValue>(
          [&] { log = ev::log_view(core::Json(text), core::Json("error query"), core::Json(budget)); })) {
    const auto& items = log.at("items").as_array();
    fuzz::expect(static_cast<std::int64_t>(items.size()) + log.at("omitted").as_int() ==
                 log.at("candidate_count").as_int());
    for (const core::Json& item : items) expect_slice(text, item.at("evidence").as_object());
    expect_fits(log, budget);
  }
  core::JsonObject diff;
  ev::DiffOptions options;
  options.max_tokens = core::Json(budget);
  if (fuzz::completes_unless<core::InvalidValue>([&] { diff = ev::diff_view(core::Json(text), options); })) {
    for (const core::Json& hunk : diff.at("hunks").as_array()) expect_slice(text, hunk.as_object());
    expect_fits(diff, budget);
  }
}

void check_json(const core::Json& value) {
  if (!value.is_object()) return;
  const core::JsonObject& in = value.as_object();
  const core::Json* query = in.find("query");
  const core::Json q = query != nullptr ? *query : core::Json("q");
  if (const core::Json* messages = in.find("messages")) {
    hv::ViewOptions options;
    if (const core::Json* active = in.find("active_indices")) options.active_indices = *active;
    core::JsonObject record;
    if (fuzz::completes_unless<core::InvalidValue>([&] { record = hv::view(*messages, q, options); })) {
      fuzz::expect(record.at("messages").as_array().size() + record.at("omitted_indices").as_array().size() ==
                   messages->as_array().size());
      expect_fits(record, 8000);
    }
  }
  if (const core::Json* items = in.find("items")) {
    core::JsonObject record;
    if (fuzz::completes_unless<core::InvalidValue>([&] { record = ev::search_view(*items, q); })) expect_fits(record, 4000);
  }
  if (const core::Json* data = in.find("data")) {
    tv::ViewOptions options;
    if (const core::Json* filters = in.find("filters")) options.filters = *filters;
    if (const core::Json* aggregates = in.find("aggregates")) options.aggregates = *aggregates;
    if (const core::Json* columns = in.find("columns")) options.columns = *columns;
    core::JsonObject record;
    if (fuzz::completes_unless<core::InvalidValue>([&] { record = tv::view(*data, options); })) expect_fits(record, 4000);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  if (const std::optional<std::string> text = fuzz::text_of(bytes)) check_text(*text, size);
  if (const std::optional<core::Json> value = fuzz::json_of_bytes(bytes)) check_json(*value);
  return 0;
}
