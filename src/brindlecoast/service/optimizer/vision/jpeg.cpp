// JPEG on libjpeg-turbo: the header with the EXIF segment, and the pixels.
//
// libjpeg reports errors through its error manager, which here jumps back
// with longjmp; as in png.cpp, each jump point is set only after every object
// the function owns has been made.

#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "brindlecoast/service/optimizer/vision.hpp"
#include "brindlecoast/service/optimizer/vision/formats.hpp"
#include "brindlecoast/service/optimizer/vision/image.hpp"

namespace brindlecoast::service::optimizer::vision::image {

namespace {

// A progressive JPEG of many tiny scans costs a pass over every block per
// scan: a few megabytes of them would take hours. libjpeg-turbo's own tools
// suggest a limit of this order.
constexpr int kMaxScans = 1000;

struct Errors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "JPEG error";
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<Errors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings (a missing end marker, a corrupt entropy segment that the
// decoder pads) are not failures.
void on_message(j_common_ptr, int) {}

void on_progress(j_common_ptr cinfo) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (decompress->input_scan_number > kMaxScans) {
    auto* errors = reinterpret_cast<Errors*>(cinfo->err);
    std::snprintf(errors->message, sizeof errors->message, "JPEG has more than %d scans", kMaxScans);
    std::longjmp(errors->jump, 1);
  }
}

class Reader {
 public:
  explicit Reader(std::string_view raw) {
    cinfo_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = on_error;
    errors_.manager.emit_message = on_message;
    progress_.progress_monitor = on_progress;
    // jpeg_create_decompress itself may fail (out of memory) by jumping.
    if (setjmp(errors_.jump) != 0) throw ImageError(errors_.message);
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    cinfo_.progress = &progress_;
    jpeg_mem_src(&cinfo_, reinterpret_cast<const unsigned char*>(raw.data()), static_cast<unsigned long>(raw.size()));
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xFFFF);
  }
  ~Reader() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  jpeg_decompress_struct& cinfo() { return cinfo_; }
  std::jmp_buf& jump() { return errors_.jump; }
  const char* message() const { return errors_.message; }

  // A failure of our own, reported the way libjpeg reports its failures.
  [[noreturn]] void fail(const char* message) {
    std::snprintf(errors_.message, sizeof errors_.message, "%s", message);
    std::longjmp(errors_.jump, 1);
  }

 private:
  Errors errors_;
  jpeg_progress_mgr progress_{};
  jpeg_decompress_struct cinfo_{};
  bool created_ = false;
};

int orientation_of(const jpeg_decompress_struct& cinfo) {
  static constexpr std::string_view kExif("Exif\0\0", 6);
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    const std::string_view data(reinterpret_cast<const char*>(m->data), m->data_length);
    if (m->marker == JPEG_APP0 + 1 && data.substr(0, kExif.size()) == kExif) return exif_orientation(data);
  }
  return 1;
}

}  // namespace

bool is_jpeg(std::string_view raw) { return raw.size() >= 3 && raw.substr(0, 3) == "\xFF\xD8\xFF"; }

Header jpeg_header(std::string_view raw) {
  Reader reader(raw);
  if (setjmp(reader.jump()) != 0) throw ImageError(reader.message());
  jpeg_read_header(&reader.cinfo(), TRUE);
  Header header;
  header.format = Format::Jpeg;
  header.width = reader.cinfo().image_width;
  header.height = reader.cinfo().image_height;
  header.orientation = orientation_of(reader.cinfo());
  return header;
}

Pixels jpeg_decode(std::string_view raw) {
  Reader reader(raw);
  Pixels pixels;
  if (setjmp(reader.jump()) != 0) throw ImageError(reader.message());
  jpeg_decompress_struct& cinfo = reader.cinfo();
  jpeg_read_header(&cinfo, TRUE);
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_YCbCr:
    case JCS_RGB:
      cinfo.out_color_space = JCS_RGB;
      break;
    default:
      // CMYK and YCCK: libjpeg has no conversion to RGB for them.
      reader.fail("unsupported JPEG color space");
  }
  jpeg_start_decompress(&cinfo);
  pixels.width = cinfo.output_width;
  pixels.height = cinfo.output_height;
  pixels.channels = cinfo.output_components;
  const std::size_t stride = std::size_t{pixels.width} * pixels.channels;
  pixels.data.resize(stride * pixels.height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels.data.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_abort_decompress(&cinfo);
  return pixels;
}

}  // namespace brindlecoast::service::optimizer::vision::image
