// Format dispatch, EXIF Orientation, the upright crop and the shrink.

#include "brindlecoast/service/optimizer/vision/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <libexif/exif-data.h>

#include "brindlecoast/service/optimizer/vision.hpp"
#include "brindlecoast/service/optimizer/vision/formats.hpp"

namespace brindlecoast::service::optimizer::vision::image {

// Picks a reader by the leading bytes, then turns stored pixels into an upright crop and an
// area-averaged reduction of it. The header is read first and passed back to decode, which holds
// the pixels to the size it promised, since callers compute their boxes from that size. Cropping
// and orientation happen together by mapping each output pixel back to its stored place. The
// reduction works one axis at a time from weights computed once per axis.
Header read_header(std::string_view raw) {
  if (is_png(raw)) return png_header(raw);
  if (is_jpeg(raw)) return jpeg_header(raw);
  throw ImageError("cannot identify image file");
}

Pixels decode(std::string_view raw, const Header& header) {
  Pixels pixels = header.format == Format::Png ? png_decode(raw) : jpeg_decode(raw);
  // The crop box was checked against the header's size, so a decoded buffer of another size could
  // be read out of bounds.
  if (pixels.width != header.width || pixels.height != header.height) throw ImageError("image size changed while decoding");
  return pixels;
}

int exif_orientation(std::string_view exif) {
  // The length is given because the literal holds NUL bytes; without it the view would end after
  // "Exif".
  static constexpr std::string_view kExif("Exif\0\0", 6);
  // libexif finds the TIFF structure behind the "Exif\0\0" header; a PNG's
  // eXIf chunk holds the structure alone.
  std::string framed;
  // The buffer is declared outside this block because exif views it until parsing is done.
  if (exif.substr(0, kExif.size()) != kExif) {
    framed.reserve(kExif.size() + exif.size());
    framed.append(kExif).append(exif);
    exif = framed;
  }
  // The entry read below belongs to this object, so the pointer must stay alive until the value
  // has been taken; it also releases the data on every return.
  std::unique_ptr<ExifData, void (*)(ExifData*)> data(
      exif_data_new_from_data(reinterpret_cast<const unsigned char*>(exif.data()), static_cast<unsigned>(exif.size())),
      exif_data_unref);
  if (data == nullptr) return 1;
  ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  // A SHORT takes two bytes, so the type, count and size are checked before exif_get_short reads
  // them.
  if (entry == nullptr || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || entry->size < 2) return 1;
  // The byte order comes from the data itself: bytes 00 06 mean 6 in big-endian order but 1536 in
  // little-endian.
  const int value = exif_get_short(entry->data, exif_data_get_byte_order(data.get()));
  return value >= 1 && value <= 8 ? value : 1;
}

// The box must lie within the upright image, whose sides are swapped against the stored ones for
// orientations 5 to 8; nothing here checks it.
Pixels upright_crop(const Pixels& stored, int orientation, const Box& box) {
  Pixels out;
  out.width = box.right - box.left;
  out.height = box.bottom - box.top;
  out.channels = stored.channels;
  const std::size_t ch = static_cast<std::size_t>(stored.channels);
  // Widening the first factor makes the whole product size_t, so it does not wrap at 32 bits.
  out.data.resize(std::size_t{out.width} * out.height * ch);
  const std::size_t w = stored.width, h = stored.height;
  const std::size_t stride = w * ch;
  std::uint8_t* dst = out.data.data();
  for (std::size_t uy = box.top; uy < box.bottom; ++uy) {
    // An upright source has its rows in output order, so each row is copied whole instead of pixel
    // by pixel.
    if (orientation == 1) {
      std::memcpy(dst, stored.data.data() + uy * stride + box.left * ch, std::size_t{out.width} * ch);
      dst += std::size_t{out.width} * ch;
      continue;
    }
    for (std::size_t ux = box.left; ux < box.right; ++ux) {
      // The stored pixel shown at (ux, uy) once the orientation is applied.
      std::size_t x = ux, y = uy;
      // Here w and h are the stored sides. For a stored 4 by 3 image with orientation 6, the
      // upright image is 3 by 4, and its top left (0, 0) comes from x = 0, y = 3 - 1 - 0 = 2, the
      // stored bottom left.
      switch (orientation) {
        case 2: x = w - 1 - ux; break;
        case 3: x = w - 1 - ux; y = h - 1 - uy; break;
        case 4: y = h - 1 - uy; break;
        case 5: x = uy; y = ux; break;
        case 6: x = uy; y = h - 1 - ux; break;
        case 7: x = w - 1 - uy; y = h - 1 - ux; break;
        case 8: x = w - 1 - uy; y = ux; break;
        default: break;
      }
      std::memcpy(dst, stored.data.data() + y * stride + x * ch, ch);
      dst += ch;
    }
  }
  return out;
}

namespace {

// The source pixels one output pixel covers along an axis, and how much of
// each (weights summing to 1).
struct Span {
  std::size_t first = 0;
  std::vector<float> weights;
};

// For 5 source pixels and 2 outputs the scale is 2.5. Output 0 covers 0 to 2.5 with weights 0.4,
// 0.4, 0.2; output 1 starts at pixel 2 with 0.2, 0.4, 0.4. The shared middle pixel is split
// between them.
std::vector<Span> spans(std::size_t source, std::size_t output) {
  std::vector<Span> out(output);
  const double scale = static_cast<double>(source) / static_cast<double>(output);
  for (std::size_t i = 0; i < output; ++i) {
    const double begin = static_cast<double>(i) * scale;
    const double end = std::min(static_cast<double>(i + 1) * scale, static_cast<double>(source));
    std::size_t j = static_cast<std::size_t>(begin);
    out[i].first = j;
    // The test against source keeps rounding in the scaled bounds from producing an index past the
    // last pixel.
    for (; static_cast<double>(j) < end && j < source; ++j) {
      const double cover = std::min(end, static_cast<double>(j + 1)) - std::max(begin, static_cast<double>(j));
      out[i].weights.push_back(static_cast<float>(cover / scale));
    }
  }
  return out;
}

}  // namespace

Pixels shrink(Pixels source, std::uint32_t width, std::uint32_t height) {
  if (width == source.width && height == source.height) return source;
  const std::size_t ch = static_cast<std::size_t>(source.channels);
  const std::vector<Span> across = spans(source.width, width);
  const std::vector<Span> down = spans(source.height, height);
  Pixels out;
  out.width = width;
  out.height = height;
  out.channels = source.channels;
  out.data.resize(std::size_t{width} * height * ch);
  const std::size_t row_out = std::size_t{width} * ch;
  // Sums stay in float until the output row is complete, so rounding to 8 bits happens once per
  // sample.
  std::vector<float> row(row_out), sum(row_out);
  for (std::size_t oy = 0; oy < height; ++oy) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    const Span& vertical = down[oy];
    // A source row that straddles two output rows is shrunk across again for each of them, with
    // its own share each time.
    for (std::size_t k = 0; k < vertical.weights.size(); ++k) {
      const std::uint8_t* src = source.data.data() + (vertical.first + k) * source.width * ch;
      // The source row shrunk across, then added with its share of the
      // output row.
      for (std::size_t ox = 0; ox < width; ++ox) {
        const Span& horizontal = across[ox];
        for (std::size_t c = 0; c < ch; ++c) {
          float v = 0.0f;
          // The pointer starts at one channel of the first covered pixel and steps by whole
          // pixels, so channels do not mix.
          const std::uint8_t* p = src + horizontal.first * ch + c;
          for (float weight : horizontal.weights) {
            v += weight * static_cast<float>(*p);
            p += ch;
          }
          row[ox * ch + c] = v;
        }
      }
      const float share = vertical.weights[k];
      for (std::size_t i = 0; i < row_out; ++i) sum[i] += share * row[i];
    }
    std::uint8_t* dst = out.data.data() + oy * row_out;
    for (std::size_t i = 0; i < row_out; ++i) {
      // The clamp catches float weights that sum to slightly more than 1 on a bright area, which
      // would otherwise wrap in the cast.
      dst[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[i]), 0L, 255L));
    }
  }
  return out;
}

void fit(std::uint32_t& width, std::uint32_t& height, std::uint32_t max_side) {
  if (width <= max_side && height <= max_side) return;
  auto scaled = [max_side](std::uint64_t side, std::uint64_t longest) {
    // Adding half the divisor rounds to nearest in integers: 4000 by 3001 fitted to 1000 gives
    // 6006000 / 8000 = 750. For 10000 by 2 the quotient is 0 and is raised to 1, so no side
    // vanishes.
    const std::uint64_t v = (2 * side * max_side + longest) / (2 * longest);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(v, 1));
  };
  if (width >= height) {
    // The shorter side is computed before the longer one is overwritten, because the ratio needs
    // the original length.
    height = scaled(height, width);
    width = max_side;
  } else {
    width = scaled(width, height);
    height = max_side;
  }
}

}  // namespace brindlecoast::service::optimizer::vision::image
