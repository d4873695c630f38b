// fuzz-deps: pelmora_cold_history pelmora_relevance pelmora_prose pelmora_history_view
// Cold history and what it stands on. Read as text, the input's lines score
// finite and non-negative against its first line; the selection's spans are
// the text's own slices joined by the gap marker, kept plus omitted is the
// length, and a selection stays within its budget; the recognisers answer.
// Read as a request body, plan either fails with a rejection or gives at
// most eight entries, each a text of the body behind its own marker line.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/cold_history.hpp"
#include "brindlecoast/service/optimizer/history_view.hpp"
#include "brindlecoast/service/optimizer/prose.hpp"
#include "brindlecoast/service/relevance.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace prose = brindlecoast::service::optimizer::prose;
namespace ch = brindlecoast::service::cold_history;

void check_text(const std::string& text, std::size_t size) {
  const std::vector<prose::Unit> units = prose::units(text);
  std::string query = units.empty() ? "a" : text.substr(units[0].begin, units[0].end - units[0].begin);
  if (core::text::length(query) > prose::MAX_QUERY_CHARS) query = "a";
  std::vector<std::string_view> documents;
  for (const prose::Unit& u : units) documents.push_back(std::string_view(text).substr(u.begin, u.end - u.begin));
  if (documents.size() <= brindlecoast::service::relevance::MAX_DOCUMENTS) {
    for (const double s : brindlecoast::service::relevance::scores(query, documents)) {
      fuzz::expect(std::isfinite(s) && s >= 0);
    }
  }
  (void)brindlecoast::service::optimizer::history_view::PROTECTED.search(text);
  (void)prose::is_constraint(text);

  if (core::pychars::is_blank(query)) query = "a";
  const std::int64_t budget = 256 + static_cast<std::int64_t>(size % 2000);
  core::JsonObject record;
  if (!fuzz::completes_unless<core::InvalidValue>([&] { record = prose::select(text, query, budget, true); })) return;
  std::string joined;
  std::int64_t kept = 0;
  bool first = true;
  for (const core::Json& span : record.at("spans").as_array()) {
    const std::int64_t a = span.at(0).as_int();
    const std::int64_t b = span.at(1).as_int();
    fuzz::expect(a < b || (a == 0 && b == 0));
    if (!first) joined += prose::GAP;
    first = false;
    joined += core::text::slice(text, static_cast<std::size_t>(a), static_cast<std::size_t>(b));
    kept += b - a;
  }
  const std::string& selected = record.at("selected_text").as_string();
  fuzz::expect(selected == joined);
  fuzz::expect(kept + record.at("omitted_chars").as_int() == static_cast<std::int64_t>(core::text::length(text)));
  fuzz::expect(record.at("source_sha256").as_string() == core::sha256_hex(text));
  if (!record.at("selection_abstained").as_bool()) {
    fuzz::expect(static_cast<std::int64_t>(core::text::length(selected)) <= budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  if (const std::optional<std::string> text = fuzz::text_of(bytes)) check_text(*text, size);
  if (const std::optional<core::Json> body = fuzz::json_of_bytes(bytes)) {
    (void)brindlecoast::service::optimizer::history_view::opaque(*body);
    std::vector<ch::ConstEntry> entries;
    if (fuzz::completes_unless<core::Rejected>([&] { entries = ch::plan(*body); })) {
      fuzz::expect(entries.size() <= ch::MAX_EXCERPTS);
      for (const ch::ConstEntry& entry : entries) {
        fuzz::expect(entry.obj->at(entry.key).as_string() == entry.original);
        fuzz::expect(entry.handle == core::sha256_hex(entry.original).substr(0, 24));
        fuzz::expect(entry.wire.rfind(ch::marker_line(entry.handle), 0) == 0);
      }
    }
  }
  return 0;
}
