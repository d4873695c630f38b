#pragma once
// The PDF reader of document ingestion: qpdf in strict mode (no recovery of
// damaged structure, no password but the empty one qpdf always tries, and an
// encrypted document refused before any page is read), and our own
// interpreter of page content for the text and the pieces it shows.

#include <cstddef>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::documents {

// What one document may hold and cost.
struct PdfLimits {
  std::size_t pages = 200;
  std::size_t spans = 20000;  // per page
  // Spans in the whole document. Pages may share one content stream and
  // forms repeat theirs, so 200 pages of 20,000 spans each can come from a
  // file of 140 KB, and their records would take gigabytes.
  std::size_t document_spans = 250000;
  // Bytes of font names the span records repeat, in all: each record holds
  // its font's name, which the file may make megabytes long.
  std::size_t span_fonts = 20000000;
  // Code points of page text in the whole document, counted as it grows.
  std::size_t text = 20000000;
  // Bytes inflated from Flate streams in one document, the structure's own
  // (cross-reference and object streams) included: a 4 MB file can
  // otherwise inflate to gigabytes.
  std::size_t inflated = 256u << 20;
  // Bytes of content interpreted in one document, each use of a form
  // counted anew and at least `form_use_cost`, so that forms drawn from
  // many places cannot multiply the work beyond what the file holds; the
  // character maps and width arrays of every font loaded count too.
  std::size_t content = 256u << 20;
  std::size_t form_use_cost = 1024;
  // Form XObjects drawn inside forms, at most this deep.
  std::size_t form_depth = 16;
};

// The document view: "kind" "document", "pages" (page number, text, the
// text pieces shown with their matrices, rotation, coordinate note),
// "empty_pages", "ocr_performed" false. PdfError with "encrypted or
// oversized PDF" (encrypted, more than `limits.pages` pages, a limit on
// inflated or interpreted bytes passed, forms nested too deep or drawing
// themselves), "PDF span limit" (on a page or in the document, or the font
// names the spans repeat), "PDF text limit" (as soon as the text passes
// it), "invalid PDF coordinates", or the reader's own message for a damaged
// file.
core::Json pdf_view(std::string_view raw, const PdfLimits& limits = {});

}  // namespace brindlecoast::service::optimizer::documents
