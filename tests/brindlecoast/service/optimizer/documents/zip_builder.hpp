/*
 * Builds a ZIP archive in memory. For each entry the local header and body go to the output at
 * once, while the matching central header gathers in a second string that is appended after the
 * last body, just before the end record. One lambda writes both headers, so a false size,
 * checksum, method or flag reads the same in both places. The put functions append little-endian
 * fields to the string they are given.
 */
#pragma once
// ZIP archives written byte by byte for the workbook tests: honest ones, and
// ones whose directory lies (sizes, CRC-32, methods, flags, ZIP64 fields).

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace documents_testing {

struct ZipEntry {
  std::string name;
  std::string data;
  // Decides how the body is really stored. `method` changes only what the headers say, so true
  // here with method 0 gives deflated bytes labelled as stored.
  bool deflate = true;
  // What the directory claims, when it differs from the data.
  std::optional<std::uint64_t> declared_size;
  std::optional<std::uint32_t> crc;
  std::optional<std::uint16_t> method;
  std::uint16_t flags = 0;
  // Sizes in a ZIP64 extra field, the 32-bit fields all ones.
  bool zip64 = false;
};

// Low byte first, bits above the sixteenth dropped: 0x0403 becomes 03 04.
inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
inline void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

inline std::string raw_deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without zlib's header and trailer, as ZIP
  // members require.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the settings made by deflateInit2, so it is asked for afterwards; it
  // leaves room to finish in one call.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string zip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string directory;
  for (const ZipEntry& e : entries) {
    const std::string body = e.deflate ? raw_deflate(e.data) : e.data;
    const std::uint16_t method = e.method.value_or(e.deflate ? 8 : 0);
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const std::uint64_t size = e.declared_size.value_or(e.data.size());
    std::string extra;
    if (e.zip64) {
      put16(extra, 0x0001);
      put16(extra, 16);
      // The uncompressed size comes first here, while the 32-bit fields below put the compressed
      // size first.
      put64(extra, size);
      put64(extra, body.size());
    }
    auto header = [&](std::string& to, bool central, std::uint32_t offset) {
      put32(to, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(to, 45);
      put16(to, e.zip64 ? 45 : 20);
      put16(to, e.flags);
      put16(to, method);
      put16(to, 0);
      put16(to, 0x21);
      put32(to, crc);
      put32(to, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(body.size()));
      put32(to, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
      put16(to, static_cast<std::uint32_t>(e.name.size()));
      put16(to, static_cast<std::uint32_t>(extra.size()));
      if (central) {
        put16(to, 0);
        put16(to, 0);
        put16(to, 0);
        put32(to, 0);
        put32(to, offset);
      }
      to += e.name;
      to += extra;
    };
    // Taken before the header is appended, so that the directory points at the header's first
    // byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    header(out, false, 0);
    out += body;
    header(directory, true, offset);
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace documents_testing
