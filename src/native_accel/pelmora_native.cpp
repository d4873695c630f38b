// The project's own native accelerator: the optimizer's portable routines
// behind the two C entry points that the optimizer's loader binds. Its
// answers equal the portable ones by construction; it exists so that a
// deployment can configure a checksum-pinned library, and so that the
// loader's checks run against a real library in the tests.
//
// Every buffer belongs to the caller; nothing is written past the capacity
// given, and no exception leaves an entry point (a failure answers 0).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "brindlecoast/service/optimizer/native/routines.hpp"

namespace native = brindlecoast::service::optimizer::native;

extern "C" {

__attribute__((visibility("default"))) std::size_t pelmora_line_runs(const std::uint8_t* data, std::size_t size,
                                                                      native::Run* out, std::size_t capacity) {
  try {
    if (data == nullptr && size > 0) return 0;
    const std::vector<native::Run> runs = native::routines::line_runs(data, size);
    const std::size_t n = std::min(runs.size(), capacity);
    std::copy_n(runs.begin(), n, out);
    return n;
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) std::size_t pelmora_phrase_rank(
    const std::uint32_t* text, std::size_t size, const native::Span* first, std::size_t first_count,
    const native::Span* second, std::size_t second_count, native::Phrase* out, std::size_t capacity) {
  try {
    if (text == nullptr && size > 0) return 0;
    const std::vector<native::Phrase> rows =
        native::routines::rank_phrases(text, size, first, first_count, second, second_count);
    const std::size_t n = std::min(rows.size(), capacity);
    std::copy_n(rows.begin(), n, out);
    return n;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
