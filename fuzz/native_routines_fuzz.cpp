// fuzz-deps: pelmora_codec pelmora_numbered_text pelmora_logs pelmora_compact pelmora_structured pelmora_native
// The accelerator's routines. Line runs tile their input exactly and merge
// only consecutive identical lines; the phrase ranking, given arbitrary span
// sets (out of order, outside the text), never reads outside the text and
// only proposes phrases of 24 to 512 characters seen at least three times.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brindlecoast/service/optimizer/native.hpp"
#include "brindlecoast/service/optimizer/native/routines.hpp"
#include "fuzz_support.hpp"

namespace {

namespace native = brindlecoast::service::optimizer::native;

void runs_tile(const std::uint8_t* data, std::size_t size) {
  const std::vector<native::LineRun> runs = native::portable_runs(std::string(fuzz::bytes_of(data, size)));
  std::uint64_t pos = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const native::LineRun& r = runs[i];
    fuzz::expect(r.start == pos && r.length != 0 && r.count != 0);
    for (std::uint64_t k = 1; k < r.count; ++k) {
      fuzz::expect(std::memcmp(data + r.start, data + r.start + k * r.length, r.length) == 0);
    }
    // Two runs of one line must have merged.
    fuzz::expect(!(i > 0 && runs[i - 1].length == r.length &&
                   std::memcmp(data + runs[i - 1].start, data + r.start, r.length) == 0));
    pos = r.start + r.length * r.count;
  }
  fuzz::expect(pos == size);
}

void ranking_bounds(const std::uint8_t* data, std::size_t size) {
  // Text: one unit per two bytes; spans: the rest, read as pairs of bytes.
  std::vector<std::uint32_t> text;
  std::size_t i = 0;
  for (; i + 1 < size && text.size() < 300; i += 2) text.push_back(data[i] % 4 == 0 ? ' ' : 'a' + data[i + 1] % 3);
  std::vector<native::Span> spans;
  for (; i + 1 < size; i += 2) spans.push_back(native::Span{data[i], static_cast<std::uint64_t>(data[i]) + data[i + 1] % 40});
  const std::vector<native::Phrase> rows =
      native::routines::rank_phrases(text.data(), text.size(), spans.data(), spans.size(), nullptr, 0);
  for (const native::Phrase& row : rows) {
    fuzz::expect(row.length >= 24 && row.length <= 512 && row.count >= 3 && row.start + row.length <= text.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  runs_tile(data, size);
  ranking_bounds(data, size);
  return 0;
}
