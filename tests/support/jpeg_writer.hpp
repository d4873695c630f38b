#pragma once
// JPEG images for tests and benchmarks of the image readers, written with
// libjpeg (link PkgConfig::JPEG): RGB pixels, optionally an APP1 segment (an
// EXIF block) right after the start, and optionally a progressive scan
// script of at least `scans` scans, one coefficient and one bit per scan.

#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

inline std::string jpeg_of(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                           std::string_view app1 = {}, int scans = 0) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  std::vector<jpeg_scan_info> script;
  if (scans > 0) {
    jpeg_scan_info dc{};
    dc.comps_in_scan = 3;
    for (int k = 0; k < 3; ++k) dc.component_index[k] = k;
    // Each round splits every coefficient of every component into one more
    // bit, until the script is long enough.
    for (int bits = 1; static_cast<int>(script.size()) < scans; ++bits) {
      script.assign(1, dc);
      for (int component = 0; component < 3; ++component) {
        for (int k = 1; k < 64; ++k) {
          for (int al = bits - 1; al >= 0; --al) {
            jpeg_scan_info scan{};
            scan.comps_in_scan = 1;
            scan.component_index[0] = component;
            scan.Ss = scan.Se = k;
            scan.Ah = al == bits - 1 ? 0 : al + 1;
            scan.Al = al;
            script.push_back(scan);
          }
        }
      }
    }
    cinfo.scan_info = script.data();
    cinfo.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  if (!app1.empty()) {
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()),
                      static_cast<unsigned>(app1.size()));
  }
  while (cinfo.next_scanline < height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + std::size_t{cinfo.next_scanline} * width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace test_support
