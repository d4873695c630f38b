/*
 * Builds small PNG and JPEG inputs in memory and checks when an image is passed through unchanged,
 * when it is cropped or shrunk, and what the accompanying record says. The helpers assemble
 * chunks, EXIF data and pixel blocks, while policy and approved supply options that get past the
 * gate, so each test can alter one thing. The tests follow the order of decisions in derivative:
 * input size, policy gate, header limits, crop and side arguments, cost estimate, then pixel work.
 * Output images are read back to confirm that the bytes agree with the record.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/vision.hpp"
#include "brindlecoast/service/optimizer/vision/image.hpp"
#include "support/jpeg_writer.hpp"

namespace brindlecoast::service::optimizer::vision {
namespace {

using core::Json;

// PNG stores its integers most significant byte first, so 300 becomes the bytes 00 00 01 2C.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length field counts the data alone, while the CRC covers type and data together. Mixing up
// the two ranges would give a chunk that readers reject.
std::string chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

// `png` with `extra` chunks put in right after its IHDR.
std::string with_chunks(const std::string& png, const std::string& extra) {
  // The offset is the 8-byte signature plus the whole IHDR chunk: 4 bytes of length, 4 of type, 13
  // of data and 4 of CRC, 33 in all. It fits any PNG whose IHDR comes first, as the format
  // requires.
  const std::size_t after_ihdr = 8 + 4 + 4 + 13 + 4;
  return png.substr(0, after_ihdr) + extra + png.substr(after_ihdr);
}

// A PNG of the size its IHDR declares and an image chunk that holds nothing:
// enough for everything that reads only the header.
std::string header_only_png(std::uint32_t width, std::uint32_t height) {
  // The explicit length 5 is needed because the literal contains zero bytes, which would otherwise
  // end the string early. The bytes mean 8 bits per sample, greyscale, and the default
  // compression, filter and interlace values.
  const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", "") + chunk("IEND", "");
}

image::Pixels solid(std::uint32_t width, std::uint32_t height, int channels, std::uint8_t value) {
  image::Pixels p{width, height, channels, {}};
  // Widening the first factor makes the whole product use size_t, so large test images cannot
  // overflow 32-bit arithmetic.
  p.data.assign(std::size_t{width} * height * channels, value);
  return p;
}

// EXIF data with Orientation in its first directory, in either byte order.
std::string exif(int orientation, bool big_endian = true) {
  auto u16 = [big_endian](unsigned v) {
    return big_endian ? std::string{static_cast<char>(v >> 8), static_cast<char>(v)}
                      : std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
  };
  auto u32 = [big_endian](std::uint32_t v) {
    std::string s = be32(v);
    return big_endian ? s : std::string(s.rbegin(), s.rend());
  };
  // This is a minimal TIFF block: byte order mark, 42, and the offset 8 at which the directory
  // starts. The directory holds one entry, tag 0x0112 of type 3 (a 16-bit number) with count 1.
  // Its value fills the first two bytes of a four-byte field, so two zero bytes follow, and the
  // last zero says that no further directory exists.
  return std::string(big_endian ? "MM" : "II") + u16(42) + u32(8) + u16(1) + u16(0x0112) + u16(3) + u32(1) +
         u16(static_cast<unsigned>(orientation)) + u16(0) + u32(0);
}

// A uniform grey JPEG, with EXIF Orientation when `orientation` is not 0.
std::string jpeg(std::uint32_t width, std::uint32_t height, int orientation = 0, int scans = 0) {
  const std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3, 90);
  // The length 6 keeps the two zero bytes of the EXIF prefix. Orientation 0 is not an EXIF value
  // and stands here for having no segment at all.
  const std::string app1 = orientation != 0 ? std::string("Exif\0\0", 6) + exif(orientation) : std::string();
  return test_support::jpeg_of(rgb.data(), width, height, app1, scans);
}

// The units are Json rather than integers so that tests can pass text, booleans or null. The
// defaults describe a saving of 100 units.
Json policy(Json before = 100, Json after = 0) {
  return Json::object({{"version", 1}, {"validated", true}, {"before_units", before}, {"after_units", after}});
}

// With the defaults the options pass the gate but ask for no change, so a readable image ends in
// "no_geometry_change".
DerivativeOptions approved(Json max_side = nullptr, Json crop = nullptr, Json cost = policy()) {
  DerivativeOptions o;
  o.approved = true;
  o.max_side = std::move(max_side);
  o.crop = std::move(crop);
  o.model_cost = std::move(cost);
  return o;
}

std::string reason(const Derivative& d) { return d.record.at("reason").as_string(); }

// Returns the message of an InvalidValue, or an empty string if the call succeeds. Exceptions
// outside that type pass through and fail the calling test.
std::string refusal(std::string_view raw, const DerivativeOptions& o, std::string_view task = "describe") {
  try {
    derivative(raw, task, o);
  } catch (const core::InvalidValue& e) {
    return e.what();
  }
  return "";
}

TEST(Derivative, PolicyGateKeepsTheInputUndecoded) {
  // Not an image at all: any decoding would fail.
  const std::string raw = "not an image";
  struct Case {
    const char* name;
    DerivativeOptions options;
    const char* task;
  };
  auto with_cost = [](Json cost) { return approved(nullptr, nullptr, std::move(cost)); };
  auto version = [](Json v) {
    return Json::object({{"version", std::move(v)}, {"validated", true}, {"before_units", 100}, {"after_units", 0}});
  };
  DerivativeOptions unapproved = approved();
  unapproved.approved = false;
  // validated must be the boolean true; 1 and "true" do not count. The version cases carry usable
  // units, so the empty or zero version alone closes the gate. Task names are compared exactly:
  // "ocr" is protected here, while "Ocr" further down gets past the gate and reaches the reader.
  const std::vector<Case> cases = {
      {"not approved", unapproved, "describe"},
      {"protected task", approved(), "ocr"},
      {"protected task, exact names only", approved(), "serial_number"},
      {"no policy", with_cost(nullptr), "describe"},
      {"policy not a map", with_cost(Json::array({1})), "describe"},
      {"validated 1", with_cost(Json::object({{"version", 1}, {"validated", 1}})), "describe"},
      {"validated as text", with_cost(Json::object({{"version", 1}, {"validated", "true"}})), "describe"},
      {"no version", with_cost(Json::object({{"validated", true}})), "describe"},
      {"version null", with_cost(version(nullptr)), "describe"},
      {"version false", with_cost(version(false)), "describe"},
      {"version 0", with_cost(version(0)), "describe"},
      {"version 0.0", with_cost(version(0.0)), "describe"},
      {"version empty text", with_cost(version("")), "describe"},
      {"version empty array", with_cost(version(Json::array())), "describe"},
      {"version empty map", with_cost(version(Json::object())), "describe"},
  };
  for (const Case& c : cases) {
    const Derivative d = derivative(raw, c.task, c.options);
    EXPECT_EQ(d.bytes, raw) << c.name;
    // Comparing the whole serialized record fixes the member order and shows that a preserved
    // image gets no size or billing members.
    EXPECT_EQ(core::dumps(Json(d.record)),
              R"({"source_sha256":")" + core::sha256_hex(raw) +
                  R"(","action":"preserve","reason":"no_validated_model_cost","estimated_savings":null})")
        << c.name;
  }
  // Past the gate the same bytes are the reader's failure.
  EXPECT_THROW(derivative(raw, "Ocr", approved()), ImageError);
}

TEST(Derivative, InputSizeComesFirst) {
  // The options are not approved, so a size error here proves that the length is checked before
  // the gate. Dropping one byte below gives exactly the maximum, which is accepted and then
  // stopped by the gate.
  const std::string raw(MAX_INPUT_BYTES + 1, 'x');
  EXPECT_EQ(refusal(raw, DerivativeOptions{}), "image size");
  EXPECT_EQ(reason(derivative(raw.substr(1), "describe", {})), "no_validated_model_cost");
}

TEST(Derivative, SizesAndFramesFromTheHeader) {
  // An acTL chunk holds the number of frames followed by the number of plays, so the first value
  // is the one that matters here.
  const std::string one_frame = chunk("acTL", be32(1) + be32(0));
  const std::string two_frames = chunk("acTL", be32(2) + be32(0));
  struct Case {
    const char* name;
    std::string raw;
    const char* reason;
  };
  // The PNG cases have no pixel data, so getting a reason back shows that these decisions need the
  // header alone. The limit applies to the area: 5000 x 5000 is exactly 25,000,000 and passes, as
  // does 25000000 x 1, while 5001 x 5000 is 25,005,000 and does not. An animation chunk matters
  // only if it declares more than one frame.
  const std::vector<Case> cases = {
      {"25,000,000 pixels", header_only_png(5000, 5000), "no_geometry_change"},
      {"one pixel more than that", header_only_png(5001, 5000), "multipage_or_size_limit"},
      {"long and thin", header_only_png(25000000, 1), "no_geometry_change"},
      {"two-frame animation", with_chunks(header_only_png(200, 200), two_frames), "multipage_or_size_limit"},
      {"one-frame animation", with_chunks(header_only_png(200, 200), one_frame), "no_geometry_change"},
      {"JPEG", jpeg(300, 200), "no_geometry_change"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason(derivative(c.raw, "describe", approved())), c.reason) << c.name;
}

TEST(Derivative, ArgumentChecksInOrder) {
  // Stored 300 x 100, upright 100 x 300.
  const std::string raw = with_chunks(header_only_png(300, 100), chunk("eXIf", exif(6)));
  struct Case {
    const char* name;
    DerivativeOptions options;
    const char* refusal;
  };
  // Crops are left, top, right, bottom in upright coordinates, so a right edge of 300 exceeds the
  // upright width of 100 although the stored image is that wide. Some cases carry two errors to
  // fix the order: a bad crop is reported before side 127, and side 127 before a policy that saves
  // nothing. Numbers must be integers, so 10.0, 128.0 and true are refused.
  const std::vector<Case> cases = {
      {"left equal to right", approved(nullptr, Json::array({10, 0, 10, 5})), "invalid crop"},
      {"three values", approved(nullptr, Json::array({0, 0, 10})), "invalid crop"},
      {"a boolean", approved(nullptr, Json::array({0, 0, true, 5})), "invalid crop"},
      {"a whole float", approved(nullptr, Json::array({0, 0, 10.0, 5})), "invalid crop"},
      {"negative", approved(nullptr, Json::array({-1, 0, 10, 5})), "invalid crop"},
      {"not a sequence", approved(nullptr, Json::object({{"left", 0}})), "invalid crop"},
      {"fits the stored image, not the upright one", approved(nullptr, Json::array({0, 0, 300, 100})),
       "invalid crop"},
      {"crop checked before the side", approved(127, Json::array({0, 0, 300, 100})), "invalid crop"},
      {"side 127", approved(127), "invalid image side"},
      {"side 4,097", approved(4097), "invalid image side"},
      {"side true", approved(true), "invalid image side"},
      {"side 128.0", approved(128.0), "invalid image side"},
      {"side checked before the cost estimate", approved(127, nullptr, policy(100, 100)), "invalid image side"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(raw, c.options), c.refusal) << c.name;
}

TEST(Derivative, CostEstimateMustBePositive) {
  const std::string raw = image::encode_png(solid(400, 200, 1, 7));
  struct Case {
    const char* name;
    Json before;
    Json after;
    const char* reason;
  };
  // Side 200 halves the 400 x 200 image, so the geometry does change and the estimate alone
  // decides. An after value of -1 would look like a saving of 101 but is refused, and false is not
  // accepted as 0.
  const std::vector<Case> cases = {
      {"no saving", 100, 100, "no_positive_cost_estimate"},
      {"negative after", 100, -1, "no_positive_cost_estimate"},
      {"text", "100", 0, "no_positive_cost_estimate"},
      {"boolean", 100, false, "no_positive_cost_estimate"},
      {"float", 100.0, 0, "no_positive_cost_estimate"},
      {"absent", nullptr, 0, "no_positive_cost_estimate"},
      {"saving", 100, 0, "explicit_validated_policy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason(derivative(raw, "describe", approved(200, nullptr, policy(c.before, c.after)))), c.reason)
        << c.name;
  }
  // A value beyond the 64-bit range must be subtracted exactly, giving thirty nines rather than a
  // rounded or wrapped result.
  const Json huge = core::strict_loads("1000000000000000000000000000000");
  const Derivative d = derivative(raw, "describe", approved(200, nullptr, policy(huge, 1)));
  EXPECT_EQ(core::dumps(d.record.at("estimated_units_saved")), "999999999999999999999999999999");
}

TEST(Derivative, ShrinkToMaxSide) {
  const std::string raw = image::encode_png(solid(4000, 2000, 3, 200));
  DerivativeOptions o = approved(1000);
  o.model_cost = core::strict_loads(R"({"version":1,"validated":true,"before_units":100,"after_units":0})");
  const Derivative d = derivative(raw, "describe", o);
  // The scales map output pixels back to the source: 4000 / 1000 and 2000 / 500 both give 4.0.
  // They are written as floats even when whole, while the offsets are integers.
  EXPECT_EQ(core::dumps(Json(d.record)),
            R"({"source_sha256":")" + core::sha256_hex(raw) +
                R"(","action":"derivative","reason":"explicit_validated_policy","estimated_savings":null,)"
                R"("billing_model_version":1,"source_size":[4000,2000],"output_size":[1000,500],)"
                R"("coordinate_map":{"scale_x":4.0,"scale_y":4.0,"offset_x":0,"offset_y":0,)"
                R"("source_orientation":"exif_normalized"},"estimated_units_saved":100,)"
                R"("provider_usage_measured":false})");
  // Reading the produced bytes back checks the real image, since the record could be right while
  // the pixels are not.
  const image::Header out = image::read_header(d.bytes);
  EXPECT_EQ(out.width, 1000u);
  EXPECT_EQ(out.height, 500u);
  EXPECT_EQ(image::decode(d.bytes, out).data, solid(1000, 500, 3, 200).data);
}

TEST(Derivative, GeometryChanges) {
  const std::string raw = image::encode_png(solid(300, 200, 4, 9));
  struct Case {
    const char* name;
    DerivativeOptions options;
    const char* reason;
    const char* output;
    const char* map;
  };
  // The crop from (20,10) to (276,138) is 256 x 128; side 128 halves it, and the offsets stay in
  // source pixels. Shrinking 300 x 200 to side 128 gives a height of 85.33, rounded to 85, so the
  // two scales differ slightly: 300 / 128 and 200 / 85. A crop of the whole image still counts as
  // a requested change, whereas a side limit that the image already meets does not.
  const std::vector<Case> cases = {
      {"fits already", approved(300), "no_geometry_change", nullptr, nullptr},
      {"whole-image crop", approved(nullptr, Json::array({0, 0, 300, 200})), "explicit_validated_policy",
       "[300,200]", R"({"scale_x":1.0,"scale_y":1.0,"offset_x":0,"offset_y":0,"source_orientation":"exif_normalized"})"},
      {"crop then shrink", approved(128, Json::array({20, 10, 276, 138})), "explicit_validated_policy", "[128,64]",
       R"({"scale_x":2.0,"scale_y":2.0,"offset_x":20,"offset_y":10,"source_orientation":"exif_normalized"})"},
      {"shrink with rounding", approved(128), "explicit_validated_policy", "[128,85]",
       R"({"scale_x":2.34375,"scale_y":2.3529411764705883,"offset_x":0,"offset_y":0,)"
       R"("source_orientation":"exif_normalized"})"},
  };
  for (const Case& c : cases) {
    const Derivative d = derivative(raw, "describe", c.options);
    EXPECT_EQ(reason(d), c.reason) << c.name;
    // A null output marks a case without a derivative: the input must come back byte for byte, and
    // the record is not asked for a size or map.
    if (c.output == nullptr) {
      EXPECT_EQ(d.bytes, raw) << c.name;
      continue;
    }
    EXPECT_EQ(core::dumps(d.record.at("output_size")), c.output) << c.name;
    EXPECT_EQ(core::dumps(d.record.at("coordinate_map")), c.map) << c.name;
    const image::Header out = image::read_header(d.bytes);
    EXPECT_EQ(core::dumps(Json::array({Json(out.width), Json(out.height)})), c.output) << c.name;
  }
}

TEST(Derivative, OrientationGivesTheUprightPixels) {
  // Stored 3 x 2: 1 2 3 / 4 5 6 (times 40); each row the upright image.
  struct Case {
    int orientation;
    std::uint32_t width;
    std::vector<std::uint8_t> upright;
  };
  // Orientations 5 to 8 swap the sides, so the width becomes 2 and the height, computed as 6 /
  // width, becomes 3. For orientation 6 the stored rows 1 2 3 and 4 5 6 turn clockwise into 4 1, 5
  // 2 and 6 3.
  const std::vector<Case> cases = {
      {1, 3, {1, 2, 3, 4, 5, 6}}, {2, 3, {3, 2, 1, 6, 5, 4}}, {3, 3, {6, 5, 4, 3, 2, 1}},
      {4, 3, {4, 5, 6, 1, 2, 3}}, {5, 2, {1, 4, 2, 5, 3, 6}}, {6, 2, {4, 1, 5, 2, 6, 3}},
      {7, 2, {6, 3, 5, 2, 4, 1}}, {8, 2, {3, 6, 2, 5, 1, 4}},
  };
  image::Pixels stored{3, 2, 1, {40, 80, 120, 160, 200, 240}};
  const std::string png = image::encode_png(stored);
  for (const Case& c : cases) {
    for (bool big_endian : {true, false}) {
      const std::string raw = with_chunks(png, chunk("eXIf", exif(c.orientation, big_endian)));
      // Cropping to the full upright size makes derivative write an image without scaling, so the
      // pixels can be compared one by one.
      const Json crop = Json::array({0, 0, c.width, 6 / c.width});
      const Derivative d = derivative(raw, "describe", approved(nullptr, crop));
      ASSERT_EQ(reason(d), "explicit_validated_policy") << c.orientation;
      EXPECT_EQ(core::dumps(d.record.at("source_size")),
                core::dumps(Json::array({Json(c.width), Json(6 / c.width)})))
          << c.orientation;
      const image::Pixels out = image::decode(d.bytes, image::read_header(d.bytes));
      std::vector<std::uint8_t> expected;
      for (std::uint8_t v : c.upright) expected.push_back(static_cast<std::uint8_t>(v * 40));
      EXPECT_EQ(out.data, expected) << c.orientation << (big_endian ? " MM" : " II");
    }
  }
  // A JPEG's orientation comes from its EXIF segment.
  const Derivative d = derivative(jpeg(400, 200, 6), "describe", approved(128));
  EXPECT_EQ(core::dumps(d.record.at("source_size")), "[200,400]");
  EXPECT_EQ(core::dumps(d.record.at("output_size")), "[64,128]");
}

TEST(Derivative, ShrinkAveragesTheCoveredArea) {
  // Columns alternating 0 and 200: every output pixel covers two of them.
  image::Pixels stripes = solid(256, 130, 2, 0);
  // Each pixel has two samples, grey at even positions and alpha at odd ones, so i / 2 is the
  // pixel number. The width of 256 is even, which makes odd pixel numbers fall in odd columns on
  // every row.
  for (std::size_t i = 0; i < stripes.data.size(); i += 2) stripes.data[i] = ((i / 2) % 2) ? 200 : 0;
  for (std::size_t i = 1; i < stripes.data.size(); i += 2) stripes.data[i] = 255;
  const Derivative d = derivative(image::encode_png(stripes), "describe", approved(128));
  const image::Pixels out = image::decode(d.bytes, image::read_header(d.bytes));
  ASSERT_EQ(out.width, 128u);
  ASSERT_EQ(out.height, 65u);
  for (std::size_t i = 0; i < out.data.size(); i += 2) {
    // Every output pixel covers a 2 x 2 block with two zeros and two 200s, so the mean is exactly
    // 100; picking a single source pixel would give 0 or 200.
    ASSERT_EQ(out.data[i], 100) << i;
    ASSERT_EQ(out.data[i + 1], 255) << i;
  }
  // A uniform image stays uniform whatever the fraction of the scale.
  const Derivative odd = derivative(image::encode_png(solid(997, 331, 3, 77)), "describe", approved(129));
  const image::Pixels uniform = image::decode(odd.bytes, image::read_header(odd.bytes));
  // The expected block takes its size from the output, so this check concerns the pixel values
  // alone and does not depend on how the height was rounded.
  EXPECT_EQ(uniform.data, solid(uniform.width, uniform.height, 3, 77).data);
}

TEST(Derivative, BytesTheReaderCannotTakeAreItsError) {
  const std::string png = image::encode_png(solid(400, 300, 3, 1));
  // The closing IEND chunk takes 12 bytes, so cutting 30 also removes part of what precedes it
  // while the header stays readable.
  const std::string truncated = png.substr(0, png.size() - 30);
  struct Case {
    const char* name;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"not an image", "GIF89a..."},
      {"bad PNG header", std::string("\x89PNG\r\n\x1a\n", 8) + "\0\0\0\x0dIHDR", },
      {"truncated PNG", truncated},
      {"image data missing", header_only_png(400, 300)},
      {"bad JPEG", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(20, '\0')},
      // Each scan is a pass over every block: the count is bounded.
      {"progressive JPEG of 1,135 scans", jpeg(130, 130, 0, 1001)},
  };
  for (const Case& c : cases) {
    // A try block is used instead of a throw assertion because the message is inspected too. A
    // call that returns normally is recorded as a failure, and the loop goes on with the next
    // case.
    try {
      derivative(c.raw, "describe", approved(128));
      ADD_FAILURE() << c.name;
    } catch (const ImageError& e) {
      EXPECT_NE(std::string(e.what()), "") << c.name;
      // The scan limit is the one case whose exact message is fixed; for the others any non-empty
      // text will do.
      if (std::string(c.name).find("scans") != std::string::npos) {
        EXPECT_STREQ(e.what(), "JPEG has more than 1000 scans");
      }
    }
  }
  // The same kind of image built with a scan argument of 500 must be processed, so the limit does
  // not shut out files with many scans altogether. Side 128 is below 130, which makes the call
  // decode the pixels.
  const Derivative fine = derivative(jpeg(130, 130, 0, 500), "describe", approved(128));
  EXPECT_EQ(reason(fine), "explicit_validated_policy");
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::vision
