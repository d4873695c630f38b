// fuzz-deps: pelmora_documents
// HTML text extraction. Any text is extracted (an unsplittable href or the
// structure bound aside, both invalid values): the text is valid, every
// recorded link has an http, https or no scheme, positions never run
// backwards, and a marker for link n precedes the text of link n + 1.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"
#include "documents_seeds.hpp"
#include "fuzz_support.hpp"

namespace core = brindlecoast::core;
namespace documents = brindlecoast::service::optimizer::documents;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::expanded_text(fuzz::bytes_of(data, size), 4000000);
  if (!text) return 0;
  documents::HTML extractor(size % 2 == 0 ? std::optional<std::string>("https://h/d/") : std::nullopt);
  extractor.feed(*text);
  if (!fuzz::completes_unless<core::InvalidValue>([&] { extractor.close(); })) return 0;
  const std::string out = extractor.text();
  fuzz::expect(core::text::is_valid(out));
  std::size_t line = 0, column = 0, from = 0;
  for (std::size_t i = 0; i < extractor.links().size(); ++i) {
    const core::Json& link = extractor.links()[i];
    const std::string scheme = core::url::split(link.at("resolved_url").as_string()).scheme;
    fuzz::expect(scheme.empty() || scheme == "http" || scheme == "https");
    const auto l = static_cast<std::size_t>(link.at("position").at(0).as_int());
    const auto c = static_cast<std::size_t>(link.at("position").at(1).as_int());
    fuzz::expect(l > line || (l == line && c >= column));
    line = l;
    column = c;
    const std::string marker = " [source:" + std::to_string(i + 1) + "] ";
    const std::size_t at = out.find(marker, from);
    fuzz::expect(at != std::string::npos);
    from = at + marker.size();
  }
  std::size_t structure = 0;
  for (const core::Json& record : extractor.structure()) structure += record.at("text").as_string().size();
  fuzz::expect(structure <= documents::HTML_MAX_STRUCTURE_BYTES);
  return 0;
}
