// PNG on libpng: the header with its frame count and EXIF chunk, the pixels,
// and the encoder.
//
// libpng reports errors by longjmp. Each function below sets its jump point
// only after every object it owns has been made, so a jump skips no
// destructor, and turns the jump into an ImageError at that point.

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <png.h>

#include "brindlecoast/service/optimizer/vision.hpp"
#include "brindlecoast/service/optimizer/vision/formats.hpp"
#include "brindlecoast/service/optimizer/vision/image.hpp"

namespace brindlecoast::service::optimizer::vision::image {

namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The frame count of an animated PNG: its acTL chunk, which must come
// before the image data. libpng does not know the chunk and passes over it.
std::uint32_t png_frames(std::string_view raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  std::size_t at = kSignature.size();
  while (raw.size() - at >= 12) {
    const std::uint32_t length = be32(p + at);
    const std::string_view type(raw.data() + at + 4, 4);
    if (type == "IDAT") break;
    if (length > raw.size() - at - 12) break;
    if (type == "acTL" && length >= 8) return be32(p + at + 8);
    at += 12 + std::size_t{length};
  }
  return 1;
}

struct Failure {
  char message[256] = "PNG error";
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<Failure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message != nullptr ? message : "PNG error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

struct Input {
  const unsigned char* data;
  std::size_t size;
  std::size_t at = 0;
};

void read_input(png_structp png, png_bytep out, png_size_t length) {
  auto* in = static_cast<Input*>(png_get_io_ptr(png));
  if (length > in->size - in->at) png_error(png, "truncated PNG");
  std::memcpy(out, in->data + in->at, length);
  in->at += length;
}

class Reader {
 public:
  explicit Reader(std::string_view raw)
      : input_{reinterpret_cast<const unsigned char*>(raw.data()), raw.size()} {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure_, on_error, on_warning);
    if (png_ == nullptr) throw ImageError("cannot start the PNG reader");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) {
      png_destroy_read_struct(&png_, nullptr, nullptr);
      throw ImageError("cannot start the PNG reader");
    }
    png_set_read_fn(png_, &input_, read_input);
    // The pixel limit is the caller's (25,000,000), checked on the header's
    // size; libpng's own default would refuse a long thin image below it.
    png_set_user_limits(png_, 0x7fffffff, 0x7fffffff);
  }
  ~Reader() { png_destroy_read_struct(&png_, &info_, nullptr); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  png_structp png() const { return png_; }
  png_infop info() const { return info_; }
  const char* message() const { return failure_.message; }

 private:
  Failure failure_;
  Input input_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

void write_output(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

void flush_output(png_structp) {}

}  // namespace

bool is_png(std::string_view raw) { return raw.substr(0, kSignature.size()) == kSignature; }

Header png_header(std::string_view raw) {
  Reader reader(raw);
  png_uint_32 width = 0, height = 0;
  png_uint_32 exif_length = 0;
  png_bytep exif = nullptr;
  if (setjmp(png_jmpbuf(reader.png())) != 0) throw ImageError(reader.message());
  png_read_info(reader.png(), reader.info());
  width = png_get_image_width(reader.png(), reader.info());
  height = png_get_image_height(reader.png(), reader.info());
  png_get_eXIf_1(reader.png(), reader.info(), &exif_length, &exif);
  Header header;
  header.format = Format::Png;
  header.width = width;
  header.height = height;
  header.frames = png_frames(raw);
  if (exif != nullptr && exif_length > 0) {
    header.orientation = exif_orientation(std::string_view(reinterpret_cast<const char*>(exif), exif_length));
  }
  return header;
}

Pixels png_decode(std::string_view raw) {
  Reader reader(raw);
  Pixels pixels;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(reader.png())) != 0) throw ImageError(reader.message());
  png_read_info(reader.png(), reader.info());
  // Every layout becomes 8-bit grey, grey and alpha, RGB or RGBA: palettes
  // and transparency chunks expand, 16-bit samples are scaled down.
  png_set_expand(reader.png());
  png_set_scale_16(reader.png());
  png_set_interlace_handling(reader.png());
  png_read_update_info(reader.png(), reader.info());
  pixels.width = png_get_image_width(reader.png(), reader.info());
  pixels.height = png_get_image_height(reader.png(), reader.info());
  pixels.channels = png_get_channels(reader.png(), reader.info());
  if (png_get_rowbytes(reader.png(), reader.info()) != std::size_t{pixels.width} * pixels.channels) {
    png_error(reader.png(), "unexpected PNG row layout");
  }
  // The buffers are made before the next jump point, so a failure while
  // the rows are read skips none of them.
  pixels.data.resize(std::size_t{pixels.width} * pixels.height * pixels.channels);
  rows.resize(pixels.height);
  for (std::uint32_t y = 0; y < pixels.height; ++y) {
    rows[y] = pixels.data.data() + std::size_t{y} * pixels.width * pixels.channels;
  }
  if (setjmp(png_jmpbuf(reader.png())) != 0) throw ImageError(reader.message());
  png_read_image(reader.png(), rows.data());
  return pixels;
}

std::string encode_png(const Pixels& pixels) {
  static constexpr int kColorTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                        PNG_COLOR_TYPE_RGB_ALPHA};
  if (pixels.channels < 1 || pixels.channels > 4) throw ImageError("cannot write mode as PNG");
  std::string out;
  std::vector<png_bytep> rows(pixels.height);
  for (std::uint32_t y = 0; y < pixels.height; ++y) {
    rows[y] = const_cast<png_bytep>(pixels.data.data() + std::size_t{y} * pixels.width * pixels.channels);
  }
  Failure failure;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_error, on_warning);
  if (png == nullptr) throw ImageError("cannot start the PNG writer");
  png_infop info = png_create_info_struct(png);
  struct Release {
    png_structp& png;
    png_infop& info;
    ~Release() { png_destroy_write_struct(&png, &info); }
  } release{png, info};
  if (info == nullptr) throw ImageError("cannot start the PNG writer");
  if (setjmp(png_jmpbuf(png)) != 0) throw ImageError(failure.message);
  png_set_write_fn(png, &out, write_output, flush_output);
  // A derivative of 25 megapixels is some 75 MB of samples: zlib's default
  // level and libpng's trial of all five filters took over 8 s on a
  // photograph's grain, the fastest level with the two cheap filters 1.4 s
  // for a file about 2% larger.
  png_set_compression_level(png, 1);
  png_set_filter(png, 0, PNG_FILTER_SUB | PNG_FILTER_UP);
  png_set_IHDR(png, info, pixels.width, pixels.height, 8, kColorTypes[pixels.channels], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return out;
}

}  // namespace brindlecoast::service::optimizer::vision::image
