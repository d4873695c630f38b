// bench-deps: pelmora_vision PkgConfig::JPEG ZLIB::ZLIB
// Image derivatives up to the 25,000,000-pixel limit: a PNG and a JPEG of
// 6.25, 12.5 and 25 megapixels (smooth gradients, so that each stays under
// the 4,000,000-byte input limit) shrunk to fit 1,024 pixels, the PNG
// cropped to its middle quarter and to the whole image without a shrink,
// and a grainy JPEG (a photograph's noise in every pixel) shrunk and cropped
// whole, the hardest output to write; then a header that claims 10,000 x
// 10,000 pixels, refused before any decoding. Linear means each doubling of
// the pixels about doubles the time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/vision.hpp"
#include "brindlecoast/service/optimizer/vision/image.hpp"
#include "support/jpeg_writer.hpp"

namespace {

using brindlecoast::core::Json;
namespace vision = brindlecoast::service::optimizer::vision;
namespace image = vision::image;

// 5,000 x 5,000 at 4 (the whole), 5,000 x 2,500 at 2, 2,500 x 2,500 at 1.
std::uint32_t width_of(const benchmark::State& s) { return s.range(0) == 1 ? 2500 : 5000; }
std::uint32_t height_of(const benchmark::State& s) { return s.range(0) == 4 ? 5000 : 2500; }

image::Pixels gradient(std::uint32_t width, std::uint32_t height) {
  image::Pixels p{width, height, 3, {}};
  p.data.resize(std::size_t{width} * height * 3);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      p.data[i++] = static_cast<std::uint8_t>(x * 255 / width);
      p.data[i++] = static_cast<std::uint8_t>(y * 255 / height);
      p.data[i++] = 128;
    }
  }
  return p;
}

std::string jpeg_of(const image::Pixels& p) { return test_support::jpeg_of(p.data.data(), p.width, p.height); }

vision::DerivativeOptions approved(Json max_side, Json crop = nullptr) {
  vision::DerivativeOptions o;
  o.approved = true;
  o.max_side = std::move(max_side);
  o.crop = std::move(crop);
  o.model_cost = Json::object({{"version", 1}, {"validated", true}, {"before_units", 100}, {"after_units", 10}});
  return o;
}

void run(benchmark::State& state, const std::string& raw, const vision::DerivativeOptions& options) {
  if (raw.size() > vision::MAX_INPUT_BYTES) {
    state.SkipWithError("input over the size limit");
    return;
  }
  const std::size_t output = vision::derivative(raw, "describe", options).bytes.size();
  for (auto _ : state) benchmark::DoNotOptimize(vision::derivative(raw, "describe", options));
  state.counters["output_bytes"] = static_cast<double>(output);
  state.counters["megapixels"] = width_of(state) * static_cast<double>(height_of(state)) / 1e6;
  state.counters["input_bytes"] = static_cast<double>(raw.size());
}

void BM_ShrinkPng(benchmark::State& s) {
  run(s, image::encode_png(gradient(width_of(s), height_of(s))), approved(1024));
}
void BM_ShrinkJpeg(benchmark::State& s) { run(s, jpeg_of(gradient(width_of(s), height_of(s))), approved(1024)); }
void BM_CropPngQuarter(benchmark::State& s) {
  const auto w = static_cast<std::int64_t>(width_of(s)), h = static_cast<std::int64_t>(height_of(s));
  run(s, image::encode_png(gradient(width_of(s), height_of(s))),
      approved(nullptr, Json::array({w / 4, h / 4, w / 4 + w / 2, h / 4 + h / 2})));
}
// Gradients with a grain of noise in every pixel, as a photograph has: a
// JPEG of 25 megapixels stays near the input limit, and its pixels are what
// the PNG encoder finds hardest.
image::Pixels grainy(std::uint32_t width, std::uint32_t height) {
  image::Pixels p = gradient(width, height);
  std::uint32_t v = 12345;
  for (std::uint8_t& sample : p.data) {
    v = v * 1103515245u + 12345u;
    sample = static_cast<std::uint8_t>(std::min(255u, sample + ((v >> 16) & 31u)));
  }
  return p;
}

void BM_CropGrainyJpegWhole(benchmark::State& s) {
  const auto w = static_cast<std::int64_t>(width_of(s)), h = static_cast<std::int64_t>(height_of(s));
  run(s, jpeg_of(grainy(width_of(s), height_of(s))), approved(nullptr, Json::array({0, 0, w, h})));
}
void BM_ShrinkGrainyJpeg(benchmark::State& s) {
  run(s, jpeg_of(grainy(width_of(s), height_of(s))), approved(1024));
}
BENCHMARK(BM_CropGrainyJpegWhole)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShrinkGrainyJpeg)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// The largest output there is: the whole image cropped and written out again.
void BM_CropPngWhole(benchmark::State& s) {
  const auto w = static_cast<std::int64_t>(width_of(s)), h = static_cast<std::int64_t>(height_of(s));
  run(s, image::encode_png(gradient(width_of(s), height_of(s))), approved(nullptr, Json::array({0, 0, w, h})));
}
BENCHMARK(BM_ShrinkPng)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShrinkJpeg)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CropPngQuarter)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CropPngWhole)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// A header claiming 10^8 pixels: refused from the header alone.
void BM_OversizedHeader(benchmark::State& state) {
  std::string raw = image::encode_png(gradient(200, 200));
  const unsigned char big[8] = {0, 0, 0x27, 0x10, 0, 0, 0x27, 0x10};
  raw.replace(16, 8, reinterpret_cast<const char*>(big), 8);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(raw.data() + 12), 17);
  const unsigned char be[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                               static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  raw.replace(29, 4, reinterpret_cast<const char*>(be), 4);
  for (auto _ : state) benchmark::DoNotOptimize(vision::derivative(raw, "describe", approved(1024)));
}
BENCHMARK(BM_OversizedHeader)->Unit(benchmark::kMicrosecond);

}  // namespace
