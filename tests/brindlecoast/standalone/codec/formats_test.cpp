#include "brindlecoast/standalone/codec/formats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/standalone/codec/codec_testing.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "support/messages.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using testing::J;

// A format of this test program: it answers with the limit it was handed, so
// the test sees that decode() passes the envelope and the limit unchanged.
Json echo_limit(const Json& envelope, const Json& max_output_chars) {
  return Json::object({{"envelope", envelope}, {"limit", max_output_chars}});
}
const FormatRegistration kEcho(FormatSelector::Member, "test.echo.v1", &echo_limit, 1000);
const FormatRegistration kEchoKey(FormatSelector::SoleKey, "test.echo", &echo_limit, 1001);

TEST(Formats, OptimizerFormatsRegisterInDispatchOrder) {
  std::vector<std::string> seen;
  for (const FormatEntry& entry : registered_formats()) {
    seen.push_back((entry.selector == FormatSelector::SoleKey ? "key:" : "") + std::string(entry.tag));
  }
  const std::vector<std::string> expected = {
      "pelmora.numbered_text.v1", "pelmora.log_transport.v1", "pelmora.logs.v1", "pelmora.structured.v1",
      "pelmora.structured.v2",    "key:pelmora.concat",       "pelmora.rows.v1", "pelmora.rows.v2",
      "test.echo.v1",             "key:test.echo",
  };
  EXPECT_EQ(seen, expected);
}

TEST(Formats, DecodeHandsOverEnvelopeAndLimitUnchanged) {
  const Json envelope = J(R"({"format":"test.echo.v1","x":[1]})");
  EXPECT_EQ(dumps(decode(envelope, J("\"any\""))), R"({"envelope":{"format":"test.echo.v1","x":[1]},"limit":"any"})");
  EXPECT_EQ(dumps(decode(J(R"({"test.echo":1})"), 7)), R"({"envelope":{"test.echo":1},"limit":7})");
}

TEST(Formats, OnlyTheRegisteredShapeSelectsAFormat) {
  struct Case {
    const char* envelope;
    const char* message;
  };
  const Case cases[] = {
      // A sole-key tag with company is not that format.
      {R"({"test.echo":1,"y":2})", "unknown encoding"},
      // A member tag must be the "format" member, and a text.
      {R"({"encoding":"test.echo.v1"})", "unknown encoding"},
      {R"({"format":["test.echo.v1"]})", "unknown encoding"},
      {R"({"format":"test.echo.v2"})", "unknown encoding"},
      {R"(["test.echo.v1"])", "expected encoding envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    EXPECT_EQ(test_support::failure_message([&] { decode(J(c.envelope)); }), c.message);
  }
}

}  // namespace
}  // namespace brindlecoast::standalone::codec
