/*
 * Compares the computed wire length of sample JSON values with the code-point count of what dumps
 * writes for them, and checks that a malformed number is refused.
 */
#include "brindlecoast/service/optimizer/compact/detail.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::service::optimizer::detail {
namespace {

// The decoders charge by the wire length; it must be the length of what
// dumps writes, escapes included.
TEST(WireLength, EqualsTheLengthOfTheWireText) {
  std::string controls;
  // Characters 0x00 to 0x1f must be escaped inside a JSON string, so each one adds more than one
  // character to the wire length.
  for (char c = 0; c < 0x20; ++c) controls.push_back(c);
  const core::Json values[] = {
      core::Json(nullptr),
      core::Json(true),
      core::Json(false),
      core::Json(0),
      core::Json(-9223372036854775807LL - 1),
      core::Json(9223372036854775807LL),
      core::Json(core::JsonNumber{"1.50e+3"}),
      core::strict_loads("-0"),
      core::strict_loads("123456789012345678901234567890"),
      core::Json(controls + "\"\\/\x7f"),
      core::Json("é日本\u2028😀"),
      core::strict_loads(R"("\ud800 lone")"),
      core::strict_loads(R"({"a":[1,{"b":"c\n"},[]],"":{},"é":[null,true]})"),
      core::Json(core::JsonArray{}),
  };
  for (const auto& v : values) {
    EXPECT_EQ(wire_length(v), core::text::length(core::dumps(v))) << core::dumps(v);
  }
  // JSON allows no leading zero, so this number has no wire text to measure and must throw.
  EXPECT_THROW(wire_length(core::Json(core::JsonNumber{"01"})), core::InvalidValue);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::detail
