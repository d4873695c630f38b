// fuzz-deps: pelmora_documents
// The workbook reader on hostile archives (lying ZIP64 sizes, CRC-32
// mismatches, encrypted or unknown members, guarded XML parts). Any bytes
// give a workbook view or fail as an invalid value (archive, XML, limits) or
// a missing entry; a view's cells are all texts.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace documents = brindlecoast::service::optimizer::documents;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > documents::LIMIT) return 0;
  core::Json view;
  if (!fuzz::completes_unless<core::InvalidValue, core::MissingKey>(
          [&] { view = documents::workbook(fuzz::bytes_of(data, size)); }))
    return 0;
  fuzz::expect(view.at("kind").as_string() == "workbook");
  for (const core::Json& sheet : view.at("sheets").as_array()) {
    for (const core::Json& cell : sheet.at("cells").as_array()) fuzz::expect(cell.at("raw_or_cached").is_string());
  }
  return 0;
}
