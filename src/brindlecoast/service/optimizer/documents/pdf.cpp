#include "brindlecoast/service/optimizer/documents/pdf.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/documents/failures.hpp"
#include "brindlecoast/service/optimizer/documents/pdf_internal.hpp"

namespace brindlecoast::service::optimizer::documents {
namespace {

constexpr const char* OVERSIZED = "encrypted or oversized PDF";
constexpr const char* COORDINATE_NOTE = "PDF user space; matrices are not pixel bounding boxes";

core::Json matrix_json(const pdf::Matrix& m) {
  return core::Json::array({core::Json(m.a), core::Json(m.b), core::Json(m.c), core::Json(m.d), core::Json(m.e),
                            core::Json(m.f)});
}

// The Rotate value as the file states it (inherited from the page tree),
// 0 when absent.
core::Json rotation(QPDFPageObjectHelper& page) {
  auto rotate = page.getAttribute("/Rotate", false);
  if (rotate.isInteger()) {
    return core::Json(static_cast<long long>(rotate.getIntValue()));
  }
  if (rotate.isReal()) {
    return core::Json(rotate.getNumericValue());
  }
  return core::Json(0);
}

core::Json read_document(std::string_view raw, pdf::Budget& budget) {
  QPDF document;
  document.setSuppressWarnings(true);
  document.setAttemptRecovery(false);
  try {
    document.processMemoryFile("document", raw.data(), raw.size());
  } catch (const QPDFExc& e) {
    budget.check();
    if (e.getErrorCode() == qpdf_e_password) {
      throw PdfError(OVERSIZED);
    }
    throw;
  }
  if (document.isEncrypted()) {
    throw PdfError(OVERSIZED);
  }
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(document).getAllPages();
  budget.check();
  if (pages.size() > budget.limits.pages) {
    throw PdfError(OVERSIZED);
  }
  pdf::FontCache fonts;
  pdf::FormCache forms;
  core::JsonArray page_records;
  core::JsonArray empty_pages;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    core::JsonArray spans;
    auto shown = [&](const pdf::ShownText& s) {
      core::JsonObject span;
      span.reserve(5);
      span.insert("text", core::Json(s.piece));
      span.insert("current_matrix", matrix_json(s.current_matrix));
      span.insert("text_matrix", matrix_json(s.text_matrix));
      span.insert("font_size", core::Json(s.font_size));
      span.insert("font", core::Json(s.font));
      spans.push_back(core::Json(std::move(span)));
    };
    auto resources = pages[i].getAttribute("/Resources", false);
    std::string text = pdf::page_text(pages[i].getObjectHandle(), resources, budget, fonts, forms, shown);
    budget.check();
    if (text.empty()) {
      empty_pages.push_back(core::Json(i + 1));
    }
    core::JsonObject record;
    record.reserve(5);
    record.insert("page", core::Json(i + 1));
    record.insert("text", core::Json(std::move(text)));
    record.insert("spans", core::Json(std::move(spans)));
    record.insert("rotation", rotation(pages[i]));
    record.insert("coordinate_system", core::Json(COORDINATE_NOTE));
    page_records.push_back(core::Json(std::move(record)));
  }
  core::JsonObject view;
  view.reserve(4);
  view.insert("kind", core::Json("document"));
  view.insert("pages", core::Json(std::move(page_records)));
  view.insert("empty_pages", core::Json(std::move(empty_pages)));
  view.insert("ocr_performed", core::Json(false));
  return core::Json(std::move(view));
}

}  // namespace

core::Json pdf_view(std::string_view raw, const PdfLimits& limits) {
  pdf::Budget budget(limits);
  pdf::BudgetScope scope(budget);
  try {
    return read_document(raw, budget);
  } catch (const core::Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    // The machine's failure, not the file's.
    throw;
  } catch (const std::exception& e) {
    // A limit passed inside qpdf may come back as qpdf's own failure.
    budget.check();
    throw PdfError(e.what());
  }
}

}  // namespace brindlecoast::service::optimizer::documents
