// fuzz-deps: pelmora_scim
// SCIM listing filters as identity providers send them. read_filter takes
// only `(userName|externalId|id) eq "<JSON string>"`: what it accepts names
// one of the three attributes at the start of the text and ends with the
// closing quote, its value is a text, and the filter written again from
// what was read reads back the same. Anything else is refused, or an
// invalid value, never another failure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/scim.hpp"
#include "fuzz_support.hpp"

namespace scim = brindlecoast::service::scim;
namespace core = brindlecoast::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::bytes_of(data, size));
  std::optional<scim::Filter> read;
  if (!fuzz::completes_unless<core::InvalidValue>([&] { read = scim::read_filter(text); })) return 0;
  if (!read) return 0;
  fuzz::expect(read->attribute == "username" || read->attribute == "externalid" || read->attribute == "id");
  fuzz::expect(core::ascii::istarts_with(text, read->attribute));
  fuzz::expect(!text.empty() && text.back() == '"');
  fuzz::expect(core::text::is_valid(read->value));
  const std::optional<scim::Filter> again = scim::read_filter(read->attribute + " eq " + core::dumps(core::Json(read->value)));
  fuzz::expect(again && again->attribute == read->attribute && again->value == read->value);
  return 0;
}
