// fuzz-deps: pelmora_learning
// The learning module's secret matcher over any text: its matches are
// non-empty, ordered, disjoint and cut the text at character boundaries; the
// redaction is the text with exactly those spans replaced; has_secret agrees.
// Whatever the text, nothing is read outside it.

#include <cstddef>
#include <cstdint>

#include "brindlecoast/service/learning/secret.hpp"
#include "fuzz_support.hpp"

namespace learning = brindlecoast::service::learning;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> text = fuzz::text_of(fuzz::bytes_of(data, size));
  if (!text) return 0;
  const std::vector<learning::SecretMatch> matches = learning::secret_matches(*text);
  std::string rebuilt;
  std::size_t done = 0;
  for (const learning::SecretMatch& m : matches) {
    fuzz::expect(m.begin >= done && m.begin < m.end && m.end <= text->size());
    // Character boundaries: no continuation byte starts or follows a span.
    fuzz::expect((static_cast<unsigned char>((*text)[m.begin]) & 0xC0) != 0x80);
    fuzz::expect(m.end == text->size() || (static_cast<unsigned char>((*text)[m.end]) & 0xC0) != 0x80);
    rebuilt += text->substr(done, m.begin - done);
    rebuilt += learning::REDACTED;
    done = m.end;
  }
  rebuilt += text->substr(done);
  fuzz::expect(learning::redact(*text) == rebuilt);
  fuzz::expect(learning::has_secret(*text) == !matches.empty());
  return 0;
}
