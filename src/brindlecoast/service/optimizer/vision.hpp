#pragma once
// Opt-in image derivatives: a crop and/or shrink of an image, re-encoded as
// PNG, made only under an explicit, validated cost policy and never for tasks
// that depend on fine detail. Every other call gives back the input bytes
// unchanged with the reason why. Each derivative comes with a map from its
// pixels back to the upright source and with the caller's cost estimate,
// never a measured saving.
//
// PNG (APNG frames counted from its acTL chunk) and baseline or progressive
// JPEG are read, upright after their EXIF Orientation (1 to 8). Sizes come
// from the header; pixels are decoded only when a derivative is made, and
// the decoded source is released before the output is encoded.
//
// Pure: any thread may call it.

#include <array>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::vision {

// Tasks that never get a derivative, compared exactly.
inline constexpr std::array<std::string_view, 6> PROTECTED = {"ocr",          "fine_print", "ui_coordinates",
                                                              "chart",        "small_text", "serial_number"};

inline constexpr std::size_t MAX_INPUT_BYTES = 4000000;
inline constexpr unsigned long long MAX_PIXELS = 25000000;

// Bytes the image reader cannot open or decode, or an image it cannot encode,
// in its own words: an invalid input, like the derivative's own refusals.
class ImageError : public core::InvalidValue {
 public:
  using core::InvalidValue::InvalidValue;
};

struct DerivativeOptions {
  core::Json max_side;    // null: absent; else an integer from 128 to 4,096
  core::Json crop;        // null: absent; else [left, top, right, bottom] in the upright source
  bool approved = false;  // the caller's explicit opt-in
  core::Json model_cost;  // the cost policy: version, validated, before_units, after_units
};

struct Derivative {
  std::string bytes;        // the input, or the derivative's PNG
  core::JsonObject record;  // source_sha256, action, reason, estimated_savings, then the derivative's entries
};

// InvalidValue "image size" (more than 4,000,000 bytes, checked first),
// "invalid crop", "invalid image side"; ImageError for bytes the reader
// cannot take.
Derivative derivative(std::string_view raw, std::string_view task, const DerivativeOptions& options = {});

}  // namespace brindlecoast::service::optimizer::vision
