// devtool derivative end to end: the image as base64 inside the JSON
// arguments.

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/vision/image.hpp"
#include "support/process.hpp"

namespace {

using brindlecoast::core::Json;
namespace image = brindlecoast::service::optimizer::vision::image;

// Arguments go to the child on standard input, and the reply is parsed from its standard output.
// The exit status is not examined, so a refusal is compared as JSON in the same way as a success.
Json devtool(const std::string& arguments) {
  const test_support::ProcessResult r =
      test_support::run_process({test_support::built_executable("tests/devtool"), "derivative"}, arguments);
  return brindlecoast::core::strict_loads(r.out);
}

TEST(DerivativeDevtool, ShrinksUnderAnApprovedPolicy) {
  image::Pixels pixels{4000, 2000, 3, {}};
  pixels.data.assign(std::size_t{4000} * 2000 * 3, 50);
  const std::string png = image::encode_png(pixels);
  const Json out = devtool(R"({"bytes":")" + brindlecoast::core::base64_encode(png) +
                           R"(","task":"describe","max_side":1000,"approved":true,)"
                           R"("model_cost":{"version":1,"validated":true,"before_units":100,"after_units":0}})");
  // The longer side sets the factor: 4000 / 1000 = 4, so the height becomes 2000 / 4 = 500.
  // scale_x is 4.0 rather than 0.25 because it leads from output pixels back to input pixels.
  EXPECT_EQ(brindlecoast::core::dumps(out.at("output_size")), "[1000,500]");
  EXPECT_EQ(brindlecoast::core::dumps(out.at("coordinate_map").at("scale_x")), "4.0");
  // before_units 100 minus after_units 0.
  EXPECT_EQ(out.at("estimated_units_saved"), Json(100));
  const std::string derived = *brindlecoast::core::base64_decode(out.at("bytes").as_string());
  EXPECT_EQ(image::read_header(derived).width, 1000u);
}

TEST(DerivativeDevtool, OversizedInputIsRefusedUnapproved) {
  // Zero bytes carry no PNG signature, yet the expected error names the size, so the size check
  // has to come before any format check.
  const std::string raw(4000001, '\0');
  EXPECT_EQ(brindlecoast::core::dumps(devtool(R"({"bytes":")" + brindlecoast::core::base64_encode(raw) + R"("})")),
            R"({"error":{"kind":"InvalidValue","message":"image size"}})");
}

}  // namespace
