// bench-deps: pelmora_documents
// Ingesting PDF documents: pages of ordinary text (sixty lines of eighty
// characters in a measured Latin font, contents deflated), the same in a
// two-byte font through a ToUnicode map, and pages that draw one form many
// times. Each at 25, 50, 100 and 200 pages, the page limit, so that the
// figures show whether the cost grows linearly; the goal is 200 pages well
// under 2 s. Then what a refusal costs: a page whose content inflates past
// the 256 MB limit.

#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "brindlecoast/service/optimizer/documents.hpp"
#include "brindlecoast/service/optimizer/documents/pdf_fixture.hpp"

namespace {

namespace documents = brindlecoast::service::optimizer::documents;

std::string latin_line(std::size_t page, std::size_t line) {
  std::string text = "Page " + std::to_string(page) + " line " + std::to_string(line) + ": ";
  while (text.size() < 80) text += "lorem ipsum dolor sit amet ";
  return text.substr(0, 80);
}

std::string widths() {
  std::string w;
  // 95 widths for codes 32 to 126, in step with /FirstChar 32 in the fonts that use them. They run
  // from 400 to 700; code 32 gets 400 + 4 * 50 = 600.
  for (int i = 32; i < 127; ++i) w += std::to_string(400 + i % 7 * 50) + " ";
  return w;
}

// `pages` pages whose content is made by `page_content(page)`, deflated.
template <typename Content>
std::string document(std::size_t pages, const std::string& font, const std::vector<std::string>& extra,
                     const std::string& resources, Content page_content) {
  // An object's number is its position plus one: the catalog is 1, the page tree 2, the font 3 and
  // the extras follow from 4. The references in the callers' strings rely on this order. The page
  // tree stays empty until the page numbers are known.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "", font};
  for (const auto& e : extra) objects.push_back(e);
  // Pages and contents alternate from here. Without extras the pages are 4, 6, 8 and their
  // contents 5, 7, 9; with two extras the first page is 6.
  const std::size_t first_page = objects.size() + 1;
  std::string kids;
  for (std::size_t i = 0; i < pages; ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
  // Resources and MediaBox stand on the page tree, from which every page inherits them.
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " /Resources " + resources +
               " /MediaBox [0 0 612 792] >>";
  for (std::size_t i = 0; i < pages; ++i) {
    // The page must be pushed before its content, as the numbers in /Kids and /Contents assume
    // that order.
    objects.push_back("<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(first_page + 2 * i + 1) + " 0 R >>");
    objects.push_back(pdf_fixture::flate_stream(page_content(i)));
  }
  return pdf_fixture::file(objects);
}

std::string latin_document(std::size_t pages) {
  return document(pages,
                  "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding /FirstChar 32 "
                  "/Widths [" + widths() + "] >>",
                  {}, "<< /Font << /F1 3 0 R >> >>", [](std::size_t page) {
                    // The ' operator moves down by the leading of 12 before it shows its string,
                    // so the first line sits at 748 and the sixtieth at 40, all within the page
                    // height of 792.
                    std::string content = "BT /F1 10 Tf 12 TL 40 760 Td\n";
                    // The text holds no parentheses or backslashes, so it needs no escaping inside
                    // a literal string.
                    for (std::size_t line = 0; line < 60; ++line) content += "(" + latin_line(page, line) + ") '\n";
                    return content + "ET\n";
                  });
}

std::string composite_document(std::size_t pages) {
  // Codes are two bytes wide, and 0020 to 007E map to themselves, which covers every character
  // latin_line makes.
  std::string cmap = "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange\n1 beginbfrange <0020> <007E> <0020> endbfrange\nendcmap\n";
  // The order of the two extras matters: the descendant font becomes object 4 and the map object
  // 5, as the font's references say. Codes 32 to 34 have widths of their own; the rest take the
  // default of 600.
  return document(pages,
                  "<< /Type /Font /Subtype /Type0 /BaseFont /Noto /Encoding /Identity-H /DescendantFonts [4 0 R] "
                  "/ToUnicode 5 0 R >>",
                  {"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Noto /DW 600 /W [32 [250 333 408]] >>",
                   pdf_fixture::flate_stream(cmap)},
                  "<< /Font << /F1 3 0 R >> >>", [](std::size_t page) {
                    std::string content = "BT /F1 10 Tf 12 TL 40 760 Td\n";
                    for (std::size_t line = 0; line < 60; ++line) {
                      content += "<";
                      for (unsigned char c : latin_line(page, line)) {
                        char hex[5];
                        // Four digits and the terminating zero fill the buffer exactly; "P"
                        // becomes 0050, and a line of 80 characters 320 digits.
                        std::snprintf(hex, sizeof hex, "%04X", c);
                        content += hex;
                      }
                      content += "> '\n";
                    }
                    return content + "ET\n";
                  });
}

// A form of one line of text, drawn 200 times on every page.
std::string form_document(std::size_t pages) {
  return document(pages,
                  "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding /FirstChar 32 "
                  "/Widths [" + widths() + "] >>",
                  {pdf_fixture::flate_stream("BT /F1 8 Tf (" + latin_line(0, 0) + ") Tj ET",
                                             "/Type /XObject /Subtype /Form")},
                  "<< /Font << /F1 3 0 R >> /XObject << /X 4 0 R >> >>", [](std::size_t) {
                    std::string content;
                    // q and Q restore the position after each drawing, so the shifts do not add
                    // up: drawing i sits at height 4 * i, the last at 796. At 80 characters each,
                    // a page shows 16,000.
                    for (int i = 0; i < 200; ++i) content += "q 1 0 0 1 0 " + std::to_string(4 * i) + " cm /X Do Q\n";
                    return content;
                  });
}

template <std::string (*Make)(std::size_t)>
void BM_IngestPdf(benchmark::State& state) {
  const std::size_t pages = static_cast<std::size_t>(state.range(0));
  // Built once, outside the timed loop, so only the ingestion is measured.
  const std::string pdf = Make(pages);
  for (auto _ : state) {
    auto record = documents::ingest(pdf, "application/pdf");
    benchmark::DoNotOptimize(record);
  }
  // Gives the fit requested by Complexity its N, the number of pages.
  state.SetComplexityN(state.range(0));
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["bytes"] = static_cast<double>(pdf.size());
}

// 300 MB of spaces deflated, each megabyte flushed to the same bytes.
std::string bomb() {
  std::string data;
  z_stream z{};
  deflateInit(&z, 9);
  const std::string chunk(1 << 20, ' ');
  std::string out(1 << 16, '\0');
  // 301 passes: 300 feed a megabyte each, 314,572,800 bytes in all, and the last feeds nothing and
  // finishes the stream.
  for (int i = 0; i <= 300; ++i) {
    // The cast only satisfies zlib's non-const pointer type; deflate reads its input and does not
    // write to it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = i < 300 ? static_cast<uInt>(chunk.size()) : 0;
    // A full output buffer may mean that more is pending, so deflate is called again with the same
    // flush mode until it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, i < 300 ? Z_FULL_FLUSH : Z_FINISH);
      data.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  // The data is already deflated, so it goes through the plain stream helper with the filter named
  // by hand; flate_stream would deflate it a second time.
  return pdf_fixture::file(std::vector<std::string>{
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>", pdf_fixture::stream(data, "/Filter /FlateDecode")});
}

void BM_RefuseFlateBomb(benchmark::State& state) {
  const std::string pdf = bomb();
  for (auto _ : state) {
    // The refusal is the expected result. A normal return marks the run as failed, and an
    // exception of another type is not caught here.
    try {
      documents::ingest(pdf, "application/pdf");
      state.SkipWithError("the bomb was read");
    } catch (const documents::PdfError&) {
    }
  }
  state.counters["bytes"] = static_cast<double>(pdf.size());
}
BENCHMARK(BM_RefuseFlateBomb)->Unit(benchmark::kMillisecond);

// The page counts double from step to step, so a linear cost should roughly double too; the fit's
// error shows how far it strays.
BENCHMARK(BM_IngestPdf<latin_document>)->Arg(25)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_IngestPdf<composite_document>)->Arg(25)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_IngestPdf<form_document>)->Arg(25)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
