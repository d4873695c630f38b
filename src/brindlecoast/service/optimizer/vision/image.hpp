#pragma once
// The image operations behind derivatives: the header of a PNG or JPEG (size,
// frames, EXIF Orientation) read without decoding pixels, the decoded pixels,
// the upright crop, the area-averaging shrink and the PNG encoder. Every
// failure of the libraries is an ImageError with their message.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecoast::service::optimizer::vision::image {

enum class Format { Png, Jpeg };

struct Header {
  Format format = Format::Png;
  std::uint32_t width = 0;   // as stored, before the orientation
  std::uint32_t height = 0;
  std::uint32_t frames = 1;
  int orientation = 1;       // EXIF Orientation, 1 to 8; 1 without the tag
};

// 8-bit samples, row after row, `channels` per pixel (1 grey, 2 grey and
// alpha, 3 RGB, 4 RGBA).
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  std::vector<std::uint8_t> data;
};

struct Box {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
};

Header read_header(std::string_view raw);

// The stored pixels; `header` is read_header's of the same bytes.
Pixels decode(std::string_view raw, const Header& header);

// The size once the orientation is applied: 5 to 8 swap the sides.
inline std::uint32_t upright_width(const Header& h) { return h.orientation >= 5 ? h.height : h.width; }
inline std::uint32_t upright_height(const Header& h) { return h.orientation >= 5 ? h.width : h.height; }

// The box of the upright image, taken from the stored pixels in one pass.
Pixels upright_crop(const Pixels& stored, int orientation, const Box& box);

// Each output pixel the mean of the source area it covers, fractions of
// pixels at its edges weighted by how much of them it covers.
Pixels shrink(Pixels source, std::uint32_t width, std::uint32_t height);

// The size that fits a `max_side` square with the aspect ratio kept (the
// shorter side rounded, at least 1); the size itself when it fits already.
void fit(std::uint32_t& width, std::uint32_t& height, std::uint32_t max_side);

std::string encode_png(const Pixels& pixels);

// The Orientation (1 to 8) of EXIF data, with or without its "Exif\0\0"
// header; 1 when absent or out of range.
int exif_orientation(std::string_view exif);

}  // namespace brindlecoast::service::optimizer::vision::image
