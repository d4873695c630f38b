// Draws the tray's icons, the product's mark (a "P" of a stem and a round
// bowl), into the folder given as the only argument:
//   tray.png         64x64, the white mark on a teal rounded square, for the
//                    Linux and Windows notification area;
//   menubar@2x.png   44x44 (the 22-point menu bar at double resolution), the
//                    mark alone in black on transparent: a template image,
//                    which the system tints to suit the menu bar.
// Shapes are distance tests in unit coordinates, sampled 8x8 per pixel for
// smooth edges, so both sizes come from the one drawing.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Rgba {
  double r, g, b, a;
};

bool in_rounded_square(double x, double y, double half, double radius) {
  const double dx = std::max(std::fabs(x - 0.5) - (half - radius), 0.0);
  const double dy = std::max(std::fabs(y - 0.5) - (half - radius), 0.0);
  return dx * dx + dy * dy <= radius * radius;
}

// The mark: a stem and, right of the stem's middle, a ring for the bowl.
bool in_mark(double x, double y) {
  const double stem_left = 0.30, stem_right = 0.43;
  if (x >= stem_left && x <= stem_right && y >= 0.20 && y <= 0.80) return true;
  const double cx = 0.50, cy = 0.39, outer = 0.205, inner = 0.085;
  const double d = std::hypot(x - cx, y - cy);
  return x >= (stem_left + stem_right) / 2 && d <= outer && d >= inner;
}

using Shader = Rgba (*)(double x, double y);

Rgba tray_pixel(double x, double y) {
  if (!in_rounded_square(x, y, 0.47, 0.20)) return {0, 0, 0, 0};
  if (in_mark(x, y)) return {1, 1, 1, 1};
  return {0x0f / 255.0, 0x76 / 255.0, 0x6e / 255.0, 1};
}

Rgba template_pixel(double x, double y) { return in_mark(x, y) ? Rgba{0, 0, 0, 1} : Rgba{0, 0, 0, 0}; }

// Straight (not premultiplied) RGBA rows, averaged over the samples.
std::vector<std::uint8_t> draw(int size, Shader shader) {
  constexpr int kSamples = 8;
  std::vector<std::uint8_t> pixels;
  pixels.reserve(static_cast<std::size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Rgba c = shader((px + (sx + 0.5) / kSamples) / size, (py + (sy + 0.5) / kSamples) / size);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      const auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
      pixels.push_back(a > 0 ? byte(r / a) : 0);
      pixels.push_back(a > 0 ? byte(g / a) : 0);
      pixels.push_back(a > 0 ? byte(b / a) : 0);
      pixels.push_back(byte(a / (kSamples * kSamples)));
    }
  }
  return pixels;
}

void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

std::string png(int size, const std::vector<std::uint8_t>& pixels) {
  std::string raw;
  const std::size_t row = static_cast<std::size_t>(size) * 4;
  for (int y = 0; y < size; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(reinterpret_cast<const char*>(pixels.data()) + y * row, row);
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), 9) != Z_OK) {
    return {};
  }
  packed.resize(packed_size);
  std::string header;
  put32(header, static_cast<std::uint32_t>(size));
  put32(header, static_cast<std::uint32_t>(size));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

bool write(const std::string& path, int size, Shader shader) {
  const std::string bytes = png(size, draw(size, shader));
  if (bytes.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pelmora_tray_icons FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  if (!write(folder + "/tray.png", 64, tray_pixel) || !write(folder + "/menubar@2x.png", 44, template_pixel)) {
    std::fprintf(stderr, "pelmora_tray_icons: cannot write the icons into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
