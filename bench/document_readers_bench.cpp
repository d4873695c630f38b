// bench-deps: pelmora_documents
// The document readers at the sizes their callers admit: delimited text and
// HTML of 4,000,000 bytes, a workbook whose members declare 20,000,000
// bytes. Each is measured at a quarter, a half and the whole of that size,
// so the figures show whether the cost grows linearly.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"
#include "brindlecoast/service/optimizer/documents/zip_builder.hpp"

namespace {

namespace documents = brindlecoast::service::optimizer::documents;
using documents_testing::zip;
using documents_testing::ZipEntry;

const std::vector<std::int64_t> kQuarters = {1, 2, 4};

// Deterministic pseudo-random words, numbers and quoted fields, one record
// per line: what an exported spreadsheet or a log table looks like.
std::string csv(std::size_t bytes) {
  std::string out;
  std::uint32_t v = 7;
  auto next = [&] { return v = v * 1103515245u + 12345u; };
  while (out.size() < bytes) {
    for (int c = 0; c < 8; ++c) {
      if (c > 0) out += ',';
      switch (next() % 4) {
        case 0:
          out += std::to_string(next() % 100000);
          break;
        case 1:
          out += "\"quoted, with \"\"quotes\"\" " + std::to_string(next() % 1000) + "\"";
          break;
        case 2:
          out += "word" + std::to_string(next() % 97);
          break;
        default:
          out += "2026-12-" + std::to_string(10 + next() % 20);
      }
    }
    out += "\r\n";
  }
  // A whole number of records, at most `bytes`.
  out.resize(out.rfind("\r\n", bytes) + 2);
  return out;
}

std::string html(std::size_t bytes) {
  std::string out = "<!DOCTYPE html><html><head><title>Report &amp; notes</title><style>p{}</style></head><body>";
  for (int i = 0; out.size() < bytes; ++i) {
    out += "<h2 id=\"s" + std::to_string(i) + "\">Section " + std::to_string(i) + "</h2>\n";
    out += "<p class=\"lead\">Some text with an <a href=\"/docs/page" + std::to_string(i) +
           ".html?x=1&amp;y=2\">internal link</a>, an <a href=\"mailto:a@b\">address</a> &mdash; and "
           "&quot;entities&quot; &#8212; <b>bold</b> <i>italic</i>.</p>\n";
    out += "<table><tr><th>key</th><th>value</th></tr><tr><td>a</td><td>" + std::to_string(i) +
           "</td></tr></table>\n<!-- a comment -->\n<script>var x = '<p>' + " + std::to_string(i) + ";</script>\n";
  }
  out.resize(bytes);
  return out;
}

// One sheet of numeric and shared-string cells and a shared strings part,
// all members declaring `declared` bytes together.
std::string workbook(std::size_t declared) {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::vector<ZipEntry> entries = {
      {.name = "xl/workbook.xml",
       .data = "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
               "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {.name = "xl/_rels/workbook.xml.rels",
       .data = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
               "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
  };
  std::string strings = "<sst xmlns=\"" + main + "\">";
  for (int i = 0; i < 1000; ++i) strings += "<si><t>label " + std::to_string(i) + "</t></si>";
  strings += "</sst>";
  const std::size_t head = entries[0].data.size() + entries[1].data.size() + strings.size();
  const std::string tail = "</sheetData></worksheet>";
  std::string sheet = "<worksheet xmlns=\"" + main + "\"><sheetData>";
  for (int r = 1;; ++r) {
    std::string row = "<row r=\"" + std::to_string(r) + "\">";
    row += "<c r=\"A" + std::to_string(r) + "\"><v>" + std::to_string(r * 37 % 10007) + "</v></c>";
    row += "<c r=\"B" + std::to_string(r) + "\" t=\"s\"><v>" + std::to_string(r % 1000) + "</v></c>";
    row += "<c r=\"C" + std::to_string(r) + "\" s=\"1\"><f>A" + std::to_string(r) + "*2</f><v>" +
           std::to_string(r * 74 % 20014) + "</v></c></row>";
    if (head + sheet.size() + row.size() + tail.size() > declared) break;
    sheet += row;
  }
  sheet += tail;
  // Pad the last member so that the declared sizes add up exactly.
  sheet.insert(sheet.size() - tail.size(), std::string(declared - head - sheet.size(), ' '));
  entries.push_back({.name = "xl/worksheets/sheet1.xml", .data = sheet});
  entries.push_back({.name = "xl/sharedStrings.xml", .data = strings});
  return zip(entries);
}

void BM_Table(benchmark::State& state) {
  const std::string text = csv(static_cast<std::size_t>(4000000 * state.range(0) / 4));
  for (auto _ : state) benchmark::DoNotOptimize(documents::table(text, ","));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Table)->ArgsProduct({kQuarters})->Unit(benchmark::kMillisecond);

// The worst text for the quoted-field scan: one quote that is never closed.
void BM_TableUnclosedQuote(benchmark::State& state) {
  const std::string text = "\"" + std::string(static_cast<std::size_t>(4000000 * state.range(0) / 4) - 1, 'a');
  for (auto _ : state) {
    try {
      documents::table(text, ",");
    } catch (const documents::CsvError&) {
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TableUnclosedQuote)->ArgsProduct({kQuarters})->Unit(benchmark::kMillisecond);

void BM_Html(benchmark::State& state) {
  const std::string text = html(static_cast<std::size_t>(4000000 * state.range(0) / 4));
  for (auto _ : state) {
    documents::HTML extractor(std::string("https://example.com/docs/"));
    extractor.feed(text);
    extractor.close();
    benchmark::DoNotOptimize(extractor.text());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Html)->ArgsProduct({kQuarters})->Unit(benchmark::kMillisecond);

void BM_Workbook(benchmark::State& state) {
  const std::string raw = workbook(static_cast<std::size_t>(20000000 * state.range(0) / 4));
  for (auto _ : state) benchmark::DoNotOptimize(documents::workbook(raw));
  state.counters["archive_bytes"] = static_cast<double>(raw.size());
}
BENCHMARK(BM_Workbook)->ArgsProduct({kQuarters})->Unit(benchmark::kMillisecond);

}  // namespace
