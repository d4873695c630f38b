// fuzz-deps: pelmora_code pelmora_pyast
// Hostile sources for the symbol index. The first byte picks the language;
// the rest is the source. index() either returns an outline whose symbols lie
// inside the source, sorted by (start, end), each with its own digest and a
// signature that starts its text, or refuses with bad input (DecodeError
// included), a syntax error or a depth error. Nothing else, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/optimizer/code.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"
#include "fuzz_support.hpp"

namespace code = brindlecoast::service::optimizer::code;
namespace pyast = brindlecoast::service::optimizer::pyast;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view language = code::languages()[data[0] % code::languages().size()];
  const std::string_view source = fuzz::bytes_of(data + 1, size - 1);
  fuzz::completes_unless<brindlecoast::core::InvalidValue, pyast::SyntaxError,
                         brindlecoast::core::RecursionExhausted>([&] {
    const code::Index idx = code::index(source, language);
    fuzz::expect(idx.source_bytes == source.size());
    std::size_t prev_start = 0, prev_end = 0;
    for (const code::Symbol& s : idx.symbols) {
      fuzz::expect(s.start_byte <= s.end_byte && s.end_byte <= source.size());
      fuzz::expect(s.start_byte > prev_start || (s.start_byte == prev_start && s.end_byte >= prev_end));
      prev_start = s.start_byte;
      prev_end = s.end_byte;
      const std::string_view bytes = source.substr(s.start_byte, s.end_byte - s.start_byte);
      fuzz::expect(s.sha256 == brindlecoast::core::sha256_hex(bytes));
      fuzz::expect(bytes.substr(0, s.signature.size()) == s.signature);
    }
  });
  return 0;
}
