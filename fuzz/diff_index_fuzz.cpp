// fuzz-deps: pelmora_documents
// The patch index of any text: file records in order of their lines, hunk
// lines increasing across the whole index, counts and starts never negative;
// the only failure is a number beyond the integer limit (an InvalidValue).

#include <cstddef>
#include <cstdint>
#include <optional>

#include "brindlecoast/service/optimizer/documents.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace documents = brindlecoast::service::optimizer::documents;

bool non_negative(const core::Json& n) {
  return n.is_int64() ? n.as_int() >= 0 : n.is_integer() && !n.as_bigint().negative();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(fuzz::bytes_of(data, size));
  if (!text) return 0;
  std::optional<core::JsonObject> index;
  if (!fuzz::completes_unless<core::InvalidValue>([&] { index = documents::diff_index(*text); })) return 0;
  fuzz::expect(index->at("exact_source_required_for_patch") == core::Json(true));
  std::int64_t last_file = 0, last_hunk = 0;
  for (const core::Json& file : index->at("files").as_array()) {
    const std::int64_t line = file.at("line").as_int();
    fuzz::expect(file.at("header").as_string().empty() ? line == 1 && last_file == 0 : line > last_file);
    last_file = line;
    for (const core::Json& hunk : file.at("hunks").as_array()) {
      const std::int64_t at = hunk.at("source_line").as_int();
      fuzz::expect(at > last_hunk && at >= line);
      last_hunk = at;
      for (const char* key : {"old_start", "old_count", "new_start", "new_count"}) {
        fuzz::expect(non_negative(hunk.at(key)));
      }
    }
  }
  core::dumps(core::Json(*index));
  return 0;
}
