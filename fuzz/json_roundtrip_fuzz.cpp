// fuzz-deps: pelmora_core
// Property: whatever the strict reader accepts, the wire writer writes back so
// that the strict reader gives the identical value again (member order, kinds
// and number lexemes included), and writing that value again gives the same
// bytes. The byte-string reader and the ordinary reader obey the same
// property through their own writers. Bad input fails only with InvalidValue
// or RecursionExhausted; nothing crashes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"

namespace core = brindlecoast::core;

namespace {

using fuzz::expect;

void round_trip(const core::Json& v) {
  const std::string wire = core::dumps(v);
  const core::Json again = core::strict_loads(wire);
  expect(again.identical(v));
  expect(core::dumps(again) == wire);
  expect(core::strict_loads_bytes(wire).identical(v));
}

template <typename Read>
bool try_read(Read read, core::Json& out) {
  return fuzz::completes_unless<core::InvalidValue, core::RecursionExhausted>([&] { out = read(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes_of(data, size);

  core::Json strict;
  const bool strict_ok = try_read([&] { return core::strict_loads(input); }, strict);
  if (strict_ok) {
    expect(core::text::is_valid(input));
    round_trip(strict);
    // The indented, sorted and ASCII forms read back to an equal value.
    core::DumpOptions pretty;
    pretty.indent = 1;
    pretty.sort_keys = true;
    pretty.key_separator = ": ";
    expect(core::strict_loads(core::dumps(strict, pretty)) == strict);
    core::DumpOptions ascii;
    ascii.ensure_ascii = true;
    expect(core::text::is_ascii(core::dumps(strict, ascii)));
  }

  core::Json from_bytes;
  if (try_read([&] { return core::strict_loads_bytes(input); }, from_bytes)) {
    round_trip(from_bytes);
    // Plain UTF-8 without a mark reads the same either way.
    if (strict_ok) expect(from_bytes.identical(strict));
  }

  core::Json ordinary;
  if (try_read([&] { return core::loads(input); }, ordinary)) {
    core::DumpOptions nan_ok;
    nan_ok.allow_nan = true;
    const std::string text = core::dumps(ordinary, nan_ok);
    core::Json again;
    expect(try_read([&] { return core::loads(text); }, again));
    expect(core::dumps(again, nan_ok) == text);
    // Whatever the strict reader accepts, the ordinary one does too.
  } else {
    expect(!strict_ok);
  }
  return 0;
}
