// fuzz-deps: pelmora_shell_price_sync
// The pricing-page readers on any bytes. The Anthropic reader never fails;
// the OpenAI reader fails only as a ReaderError (data that is JSON of the
// wrong shape, nesting too deep, a reference number of too many digits).
// Every model either keeps has a finite input price above 0, other prices
// finite and not negative, and an id of at most 120 characters in its
// reader's form.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecoast/core/text.hpp"
#include "fuzz_support.hpp"
#include "pelmora_shell/price_sync.hpp"

namespace core = brindlecoast::core;
namespace price_sync = pelmora_shell::price_sync;

namespace {

void check(const price_sync::Prices& prices, bool anthropic) {
  for (const auto& [id, p] : prices) {
    fuzz::expect(core::text::is_valid(id) && core::text::length(id) <= price_sync::MAX_MODEL_ID);
    fuzz::expect(std::isfinite(p.input) && p.input > 0);
    for (const auto& other : {p.output, p.cached, p.cache_write})
      fuzz::expect(!other || (std::isfinite(*other) && *other >= 0));
    if (anthropic) {
      fuzz::expect(id.starts_with("claude-"));
    } else {
      fuzz::expect(!id.empty());
      for (char c : id) fuzz::expect((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  check(price_sync::parse_anthropic(bytes), true);
  try {
    check(price_sync::parse_openai(bytes), false);
  } catch (const price_sync::ReaderError&) {
  }
  if (const auto text = fuzz::text_of(bytes)) {
    const std::optional<double> amount = price_sync::_money(*text);
    fuzz::expect(!amount || *amount >= 0);
  }
  return 0;
}
