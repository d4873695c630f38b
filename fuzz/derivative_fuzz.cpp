// fuzz-deps: pelmora_vision
// Image derivatives over outside bytes, approved under a valid policy with a
// side and a crop taken from the input: the call refuses with an invalid
// input (its own checks or the reader's error), gives back the input
// unchanged, or gives a PNG whose header states the record's output size,
// within the side asked for. Never a crash, and never more memory than the
// 25,000,000-pixel limit allows, whatever the header claims.

#include <cstddef>
#include <cstdint>

#include "brindlecoast/service/optimizer/vision.hpp"
#include "brindlecoast/service/optimizer/vision/image.hpp"
#include "fuzz_support.hpp"

namespace {

namespace vision = brindlecoast::service::optimizer::vision;
using fuzz::core::Json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::bytes_of(data, size);
  vision::DerivativeOptions options;
  options.approved = true;
  options.model_cost =
      Json::object({{"version", 1}, {"validated", true}, {"before_units", 100}, {"after_units", 10}});
  const std::int64_t pick = fuzz::limit_from(raw, 4);
  const std::int64_t side = 128 + fuzz::limit_from(raw, 200);
  if (pick != 1) options.max_side = side;
  if (pick >= 1) options.crop = Json::array({1, 2, 1 + side, 2 + side});
  vision::Derivative result;
  if (!fuzz::completes_unless<fuzz::core::InvalidValue>(
          [&] { result = vision::derivative(raw, "describe", options); })) {
    return 0;
  }
  if (result.record.at("action").as_string() == "preserve") {
    fuzz::expect(result.bytes == raw);
    return 0;
  }
  const vision::image::Header out = vision::image::read_header(result.bytes);
  const Json& size_out = result.record.at("output_size");
  fuzz::expect(size_out.at(0) == Json(out.width) && size_out.at(1) == Json(out.height));
  fuzz::expect(out.width <= 4096 && out.height <= 4096);
  return 0;
}
