// fuzz-deps: pelmora_documents
// The PDF reader on hostile files (flate bombs, forms that draw themselves or
// fan out, damaged structure). It returns a view within its limits or fails
// as a PdfError, nothing else: at most 200 pages numbered in order, at most
// 20,000 spans a page and 250,000 in all with finite numbers, text that is
// valid UTF-8 and the empty pages exactly those without text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"
#include "brindlecoast/service/optimizer/documents/pdf.hpp"
#include "documents_seeds.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace documents = brindlecoast::service::optimizer::documents;

void check_numbers(const core::Json& list) {
  fuzz::expect(list.size() == 6);
  for (const core::Json& n : list.as_array()) fuzz::expect(n.is_double() && std::isfinite(n.as_double()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::expanded(fuzz::bytes_of(data, size), documents::LIMIT);
  if (!input) return 0;
  std::optional<core::Json> view;
  if (!fuzz::completes_unless<documents::PdfError>([&] { view = documents::pdf_view(*input); })) return 0;
  const documents::PdfLimits limits;
  const core::JsonArray& pages = view->at("pages").as_array();
  fuzz::expect(pages.size() <= limits.pages);
  core::JsonArray empty;
  std::size_t text = 0, all_spans = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const core::Json& page = pages[i];
    fuzz::expect(page.at("page") == core::Json(i + 1));
    const std::string& page_text = page.at("text").as_string();
    fuzz::expect(core::text::is_valid(page_text));
    text += core::text::length(page_text);
    if (page_text.empty()) empty.push_back(core::Json(i + 1));
    const core::JsonArray& spans = page.at("spans").as_array();
    fuzz::expect(spans.size() <= limits.spans);
    all_spans += spans.size();
    for (const core::Json& span : spans) {
      fuzz::expect(!span.at("text").as_string().empty());
      check_numbers(span.at("current_matrix"));
      check_numbers(span.at("text_matrix"));
      fuzz::expect(std::isfinite(span.at("font_size").as_double()));
    }
  }
  fuzz::expect(text <= limits.text && all_spans <= limits.document_spans);
  fuzz::expect(view->at("empty_pages") == core::Json(empty));
  core::dumps(*view);
  return 0;
}
