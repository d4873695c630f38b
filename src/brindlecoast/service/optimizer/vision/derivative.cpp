// The derivative: the policy gate, the geometry from the header's sizes, and
// only then the pixels.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <gmpxx.h>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/optimizer/vision.hpp"
#include "brindlecoast/service/optimizer/vision/image.hpp"

namespace brindlecoast::service::optimizer::vision {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// Decides whether an image may be altered at all, works out the output geometry from the header,
// and only then decodes, crops, shrinks and encodes. The record begins as a "preserve" answer, and
// each gate that does not open returns the input through one shared lambda with its own reason.
// Malformed geometry and unreadable images throw instead. The order matters: cheap policy tests
// come before the header is read, and the cost and geometry tests come before the expensive pixel
// work.
bool is_protected(std::string_view task) {
  return std::find(PROTECTED.begin(), PROTECTED.end(), task) != PROTECTED.end();
}

// A policy's version counts when it would count as true in a condition:
// present, and not null, false, zero, an empty text, array or object.
bool counts_as_true(const Json* value) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case Json::Kind::Null:
      return false;
    case Json::Kind::Bool:
      return value->as_bool();
    case Json::Kind::Int:
      return value->as_int() != 0;
    case Json::Kind::BigInt:
      // A BigInt is taken as nonzero without reading its digits.
      return true;
    case Json::Kind::Double:
      return value->as_double() != 0.0;
    case Json::Kind::Number:
      return value->to_double() != 0.0;
    case Json::Kind::String:
    case Json::Kind::Array:
    case Json::Kind::Object:
      // Only emptiness counts here, so the text "0" is true and "" is false.
      return value->size() != 0;
  }
  return false;
}

// An integer of any size; booleans and floating-point numbers are not.
std::optional<mpz_class> integer(const Json* value) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  // Going through decimal text carries the full 64-bit range even where long is narrower, as
  // mpz_class has no constructor for long long.
  if (value->is_int64()) return mpz_class(std::to_string(value->as_int()));
  return mpz_class(value->as_bigint().decimal());
}

Json integer_json(const mpz_class& v) {
  // get_si gives the right value only when the number fits a signed long, so larger ones travel as
  // decimal text.
  if (v.fits_slong_p()) return Json(static_cast<long long>(v.get_si()));
  return Json(core::BigInt::from_decimal(v.get_str()));
}

// An integer in [low, high] given as JSON, or nothing.
std::optional<std::uint32_t> bounded(const Json& value, std::int64_t low, std::int64_t high) {
  if (!value.is_int64()) return std::nullopt;
  const std::int64_t v = value.as_int();
  // The range test precedes the narrowing cast, which is lossless for the limits passed in this
  // file.
  if (v < low || v > high) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

Json size_json(std::uint32_t width, std::uint32_t height) {
  return Json::array({Json(static_cast<long long>(width)), Json(static_cast<long long>(height))});
}

}  // namespace

Derivative derivative(std::string_view raw, std::string_view task, const DerivativeOptions& options) {
  // Tested before hashing, so oversized input costs no digest; exactly 4,000,000 bytes is
  // accepted.
  if (raw.size() > MAX_INPUT_BYTES) throw core::InvalidValue("image size");
  Derivative result;
  JsonObject& record = result.record;
  record.set("source_sha256", core::sha256_hex(raw));
  record.set("action", "preserve");
  record.set("reason", "no_validated_model_cost");
  record.set("estimated_savings", nullptr);
  // Moves the result out, so a call must be returned at once and result not used afterwards. The
  // digest, the "preserve" action and the null savings set above stay in place.
  auto preserve = [&](const char* reason) {
    record.set("reason", reason);
    result.bytes.assign(raw);
    return std::move(result);
  };

  const JsonObject* policy = options.model_cost.is_object() ? &options.model_cost.as_object() : nullptr;
  // The null test on the policy must come before the lookup in it. Because the header has not been
  // read yet, bytes that are no image at all also come back unchanged when this gate is closed.
  if (!options.approved || is_protected(task) || policy == nullptr || !counts_as_true(policy->find("version"))) {
    return preserve("no_validated_model_cost");
  }
  const Json* validated = policy->find("validated");
  // Only a JSON true opens the gate; 1 or "true" does not.
  if (validated == nullptr || !validated->is_bool() || !validated->as_bool()) return preserve("no_validated_model_cost");

  const image::Header header = image::read_header(raw);
  // The product is taken in 64 bits because 65536 by 65536 would wrap to 0 in 32 bits and slip
  // under the limit.
  if (std::uint64_t{header.width} * header.height > MAX_PIXELS || header.frames != 1) {
    return preserve("multipage_or_size_limit");
  }
  const std::uint32_t width = image::upright_width(header);
  const std::uint32_t height = image::upright_height(header);

  const bool cropped = !options.crop.is_null();
  image::Box box{0, 0, width, height};
  if (cropped) {
    const Json& crop = options.crop;
    if (!crop.is_array() || crop.size() != 4) throw core::InvalidValue("invalid crop");
    std::int64_t edge[4];
    for (std::size_t i = 0; i < 4; ++i) {
      if (!crop.at(i).is_int64()) throw core::InvalidValue("invalid crop");
      edge[i] = crop.at(i).as_int();
    }
    // Right and bottom are exclusive and may equal the image size, and an empty box is refused.
    // [10, 20, 110, 70] gives 100 by 50 pixels. These bounds also make the casts below lossless.
    if (!(0 <= edge[0] && edge[0] < edge[2] && edge[2] <= std::int64_t{width} && 0 <= edge[1] && edge[1] < edge[3] &&
          edge[3] <= std::int64_t{height})) {
      throw core::InvalidValue("invalid crop");
    }
    box = {static_cast<std::uint32_t>(edge[0]), static_cast<std::uint32_t>(edge[1]),
           static_cast<std::uint32_t>(edge[2]), static_cast<std::uint32_t>(edge[3])};
  }
  const std::uint32_t crop_width = box.right - box.left;
  const std::uint32_t crop_height = box.bottom - box.top;
  std::uint32_t out_width = crop_width, out_height = crop_height;
  // The limit applies to the crop, not to the source: a 3000 by 1500 crop with max_side 1024
  // becomes 1024 by 512. A bad side is refused even if no shrink would be needed.
  if (!options.max_side.is_null()) {
    const std::optional<std::uint32_t> side = bounded(options.max_side, 128, 4096);
    if (!side) throw core::InvalidValue("invalid image side");
    image::fit(out_width, out_height, *side);
  }

  const std::optional<mpz_class> before = integer(policy->find("before_units"));
  const std::optional<mpz_class> after = integer(policy->find("after_units"));
  // Equal costs are refused too, so the saving recorded at the end is at least 1: 1000 before and
  // 400 after give 600.
  if (!before || !after || *after < 0 || !(*after < *before)) return preserve("no_positive_cost_estimate");
  // A crop that spans the whole image still counts as a crop and is re-encoded; only a call
  // without one can end here.
  if (!cropped && out_width == width && out_height == height) return preserve("no_geometry_change");

  {
    // The decoded source lives only until the crop is taken from it.
    image::Pixels upright = image::upright_crop(image::decode(raw, header), header.orientation, box);
    // The crop is moved in, so when the size already fits, shrink hands back the same buffer
    // without copying pixels.
    result.bytes = image::encode_png(image::shrink(std::move(upright), out_width, out_height));
  }
  record.set("action", "derivative");
  record.set("reason", "explicit_validated_policy");
  record.set("billing_model_version", *policy->find("version"));
  record.set("source_size", size_json(width, height));
  record.set("output_size", size_json(out_width, out_height));
  JsonObject map;
  // A source position is the offset plus the output position times the scale: with left 200 and a
  // 3000 wide crop shrunk to 1024, output x 512 maps to 200 + 1500 = 1700. Each axis has its own
  // scale because the shorter side is rounded: 1000 by 333 fitted to 500 gives 500 by 167, so 2
  // across but about 1.994 down.
  map.set("scale_x", static_cast<double>(crop_width) / static_cast<double>(out_width));
  map.set("scale_y", static_cast<double>(crop_height) / static_cast<double>(out_height));
  map.set("offset_x", static_cast<long long>(box.left));
  map.set("offset_y", static_cast<long long>(box.top));
  map.set("source_orientation", "exif_normalized");
  record.set("coordinate_map", Json(std::move(map)));
  record.set("estimated_units_saved", integer_json(*before - *after));
  record.set("provider_usage_measured", false);
  return result;
}

}  // namespace brindlecoast::service::optimizer::vision
