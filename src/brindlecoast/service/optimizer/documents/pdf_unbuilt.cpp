// The PDF view where the reader cannot be compiled (clang, see this
// folder's CMakeLists.txt): every PDF is refused as unreadable. Empty in
// every other build.

#ifdef PELMORA_NO_PDF_READER

#include "brindlecoast/service/optimizer/documents/failures.hpp"
#include "brindlecoast/service/optimizer/documents/pdf.hpp"

namespace brindlecoast::service::optimizer::documents {

core::Json pdf_view(std::string_view, const PdfLimits&) {
  throw PdfError("PDF reading is not part of this build");
}

}  // namespace brindlecoast::service::optimizer::documents

#endif
