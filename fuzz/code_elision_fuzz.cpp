// fuzz-deps: pelmora_code_elision
// Hostile sources for code elision. The first byte picks the language and
// the minimum body length; the rest is the text (plain UTF-8 only, as texts
// reach elision). elide() either refuses with bad input or a depth error and
// returns nothing, or returns a table whose every handle is the digest of its
// body and a skeleton that recover() turns back into the text exactly. The
// recovery side never fails on any skeleton and table, and neither do the
// gutter readers, the split of a client's read result (whose three parts,
// read either way, are the text) nor inference.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "fuzz_support.hpp"

namespace code_elision = brindlecoast::service::optimizer::code_elision;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kLanguages[] = {"python", "javascript", "typescript", "tsx", "go", "rust"};
  const std::string_view language = kLanguages[data[0] % 6];
  const std::int64_t min_body_lines = (data[0] / 6) % 5;
  const std::optional<std::string> text = fuzz::text_of(fuzz::bytes_of(data + 1, size - 1));
  if (!text) return 0;
  fuzz::completes_unless<brindlecoast::core::InvalidValue, brindlecoast::core::RecursionExhausted>([&] {
    const code_elision::Elided e = code_elision::elide(*text, {}, language, min_body_lines);
    if (e.table.empty()) {
      fuzz::expect(e.skeleton == *text);
      return;
    }
    for (const code_elision::Elision& body : e.table) {
      fuzz::expect(body.handle == brindlecoast::core::sha256_hex(body.original).substr(0, 12));
    }
    fuzz::expect(code_elision::recover(e.skeleton, e.table) == *text);
  });
  // The text itself as a skeleton, with a table naming every handle-like word.
  code_elision::recover(*text, {{"aaaaaaaaaaaa", "body\n", 1}});
  code_elision::split_gutter(*text, false);
  for (const bool strict : {true, false}) {
    if (const std::optional<code_elision::ReadResult> read = code_elision::split_read_result(*text, strict)) {
      fuzz::expect(std::string(read->head) + std::string(read->body) + std::string(read->tail) == *text);
    }
  }
  code_elision::apply_gutter(*text, 1, nullptr, 6);
  code_elision::infer_language(*text, brindlecoast::core::Json::object({{".py", "python"}, {".go", "go"}, {".rs", "rust"},
                                                                        {".ts", "typescript"}, {".js", "javascript"}}));
  return 0;
}
