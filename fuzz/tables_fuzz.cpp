// fuzz-deps: pelmora_documents
// Delimited tables and their queries. Any text either reads into a table
// within the limits (rows of literal cells, no field over the bound) or
// fails as a CSV format error or an invalid value; a query over the table
// either refuses its arguments or returns a page that keeps its promises.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"
#include "documents_seeds.hpp"
#include "fuzz_support.hpp"

namespace core = brindlecoast::core;
namespace documents = brindlecoast::service::optimizer::documents;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::expanded_text(fuzz::bytes_of(data, size), 4000000);
  if (!text) return 0;
  const char* delimiter = ",";
  if (!text->empty()) delimiter = (*text)[0] == '\t' ? "\t" : (*text)[0] == ';' ? ";" : (*text)[0] == '|' ? "|" : ",";
  core::Json table;
  if (!fuzz::completes_unless<core::InvalidValue>([&] { table = documents::table(*text, delimiter); })) return 0;
  const auto& rows = table.at("rows").as_array();
  fuzz::expect(rows.size() <= documents::TABLE_MAX_ROWS);
  std::size_t cells = 0;
  for (const core::Json& row : rows) {
    fuzz::expect(row.size() <= documents::TABLE_MAX_CELLS);
    for (const core::Json& cell : row.as_array()) {
      fuzz::expect(core::text::length(cell.as_string()) <= documents::TABLE_MAX_FIELD);
      cells += cell.as_string().size();
    }
  }
  fuzz::expect(cells <= text->size());

  const auto limit = fuzz::limit_from(*text, 1200);
  documents::TableQuery query;
  query.start = core::Json(limit % 7);
  query.end = core::Json(limit);
  query.columns = core::Json::array({core::Json(limit % 3), core::Json(0)});
  if (!rows.empty() && !rows[0].as_array().empty())
    query.where = core::Json::object({{"column", core::Json(0)}, {"equals", rows[0].at(0)}});
  core::Json page;
  if (!fuzz::completes_unless<core::InvalidValue>([&] { page = documents::query_table(table, query); })) return 0;
  fuzz::expect(page.at("rows").size() <= 1000);
  fuzz::expect(page.at("total_matching").as_int() <= static_cast<std::int64_t>(rows.size()));
  for (const core::Json& entry : page.at("rows").as_array()) {
    const auto& row = rows.at(static_cast<std::size_t>(entry.at("row").as_int())).as_array();
    if (!query.where.is_null()) fuzz::expect(row.size() > 0 && row[0] == rows[0].at(0));
    fuzz::expect(entry.at("cells").size() <= 2);
  }
  return 0;
}
