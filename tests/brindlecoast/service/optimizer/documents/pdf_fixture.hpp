#pragma once
// Small PDF files written byte for byte, with a correct cross-reference
// table, so that the strict reader takes them.

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pdf_fixture {

// A file of `objects`, numbered from 1 in order (each the text between
// "N 0 obj" and "endobj"); object 1 is the catalogue.
inline std::string file(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

inline std::string stream(std::string_view data, std::string_view dict = "") {
  return "<< /Length " + std::to_string(data.size()) + (dict.empty() ? "" : " ") + std::string(dict) +
         " >>\nstream\n" + std::string(data) + "\nendstream";
}

inline std::string deflate(std::string_view data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                9) != Z_OK) {
    throw std::runtime_error("compress2");
  }
  out.resize(size);
  return out;
}

// LZW as PDF writes it (early change): a clear code first, the table
// cleared again when it fills, the end code last.
inline std::string lzw(std::string_view data) {
  std::string out;
  unsigned long long bits = 0;
  int held = 0, width = 9;
  auto put = [&](unsigned code) {
    bits = (bits << width) | code;
    held += width;
    while (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  };
  std::map<std::string, unsigned> table;
  auto reset = [&] {
    table.clear();
    for (unsigned i = 0; i < 256; ++i) table[std::string(1, static_cast<char>(i))] = i;
    width = 9;
  };
  reset();
  put(256);
  std::string current;
  unsigned next = 258;
  for (char c : data) {
    std::string longer = current + c;
    if (table.count(longer)) {
      current = longer;
      continue;
    }
    put(table[current]);
    table[longer] = next++;
    // The reader adds each entry one code later than the writer, and grows
    // the width when its next entry and one reach a power of two.
    if (next >= 512) width = std::max(width, 10);
    if (next >= 1024) width = std::max(width, 11);
    if (next >= 2048) width = std::max(width, 12);
    if (next >= 4094) {
      put(256);
      reset();
      next = 258;
    }
    current = std::string(1, c);
  }
  if (!current.empty()) put(table[current]);
  put(257);
  if (held > 0) out.push_back(static_cast<char>((bits << (8 - held)) & 0xFF));
  return out;
}

// Run-length encoding in literal runs of up to 128 bytes and repeats.
inline std::string run_length(std::string_view data) {
  std::string out;
  for (std::size_t i = 0; i < data.size();) {
    std::size_t same = 1;
    while (i + same < data.size() && same < 128 && data[i + same] == data[i]) ++same;
    if (same > 1) {
      out.push_back(static_cast<char>(257 - same));
      out.push_back(data[i]);
      i += same;
    } else {
      std::size_t n = std::min<std::size_t>(128, data.size() - i);
      out.push_back(static_cast<char>(n - 1));
      out.append(data.substr(i, n));
      i += n;
    }
  }
  out.push_back(static_cast<char>(128));
  return out;
}

inline std::string flate_stream(std::string_view data, std::string_view dict = "") {
  return stream(deflate(data), std::string("/Filter /FlateDecode") + (dict.empty() ? "" : " ") + std::string(dict));
}

struct Document {
  std::vector<std::string> contents;  // one page each
  // The pages' shared resources (inherited from the page tree).
  std::string resources = "<< /Font << /F1 3 0 R >> >>";
  std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  // Objects 4, 5, ... for the resources to name; the pages and their content
  // streams follow them.
  std::vector<std::string> extra;
  std::string page_tree_extra;  // more entries of the page tree's dictionary
  bool shared_content = false;  // every page draws the first content stream
};

inline std::string file(const Document& d) {
  std::vector<std::string> objects;
  std::size_t first_page = 4 + d.extra.size();
  std::size_t n = d.contents.size();
  std::size_t first_content = first_page + n;
  std::string kids;
  for (std::size_t i = 0; i < n; ++i) {
    kids += std::to_string(first_page + i) + " 0 R ";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " /Resources " + d.resources +
                    " /MediaBox [0 0 612 792] " + d.page_tree_extra + " >>");
  objects.push_back(d.font);
  for (const auto& e : d.extra) {
    objects.push_back(e);
  }
  std::size_t streams = d.shared_content ? std::min<std::size_t>(n, 1) : n;
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /Contents " +
                      std::to_string(first_content + (d.shared_content ? 0 : i)) + " 0 R >>");
  }
  for (std::size_t i = 0; i < streams; ++i) {
    objects.push_back(stream(d.contents[i]));
  }
  return file(objects);
}

}  // namespace pdf_fixture
