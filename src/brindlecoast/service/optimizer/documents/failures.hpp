#pragma once
// The failures of the document readers. Each reader refuses what it cannot
// read with its own kind, every one a core::InvalidValue carrying the
// reader's message unchanged, so that a caller answers bad supplied bytes as
// bad input (400) whichever reader found the fault, and a test can tell
// which reader it was.

#include <string>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::optimizer::documents {

#define PELMORA_DOCUMENT_FAILURE(Name, default_code)                                                           \
  class Name : public core::InvalidValue {                                                                     \
   public:                                                                                                     \
    explicit Name(const std::string& message, const char* code = default_code) : InvalidValue(message, code) {} \
    explicit Name(const char* message, const char* code = default_code) : InvalidValue(message, code) {}        \
  }

// Delimited text that breaks the quoting rules or a table limit.
PELMORA_DOCUMENT_FAILURE(CsvError, "csv_error");
// A ZIP archive (a workbook) whose structure, sizes or checksums are wrong.
PELMORA_DOCUMENT_FAILURE(ZipError, "zip_error");
// XML that is not well-formed, or that declares a document type or entities.
PELMORA_DOCUMENT_FAILURE(XmlError, "xml_error");
// A PDF that is malformed, encrypted, oversized or beyond a text limit.
PELMORA_DOCUMENT_FAILURE(PdfError, "pdf_error");

#undef PELMORA_DOCUMENT_FAILURE

}  // namespace brindlecoast::service::optimizer::documents
