// The text of one expansion call's result.

#include "brindlecoast/service/tool_loop.hpp"

#include <gtest/gtest.h>

namespace brindlecoast::service::tool_loop {
namespace {

// Checks the exact text, since headers and separators are all that mark where one body ends and
// the next begins.
TEST(RenderBodies, HeadersTextsAndMissingHandlesInTheOrderAsked) {
  EXPECT_EQ(render_bodies({}, {{"a", "x"}}), "# pelmora_expand_code: no handles requested");
  EXPECT_EQ(render_bodies({"a", "b"}, {{"b", "body of b\n"}}),
            "# pelmora:body h=a \u2014 not found (expired or unknown)\n\n# pelmora:body h=b\nbody of b\n");
  // Request order wins over map order, and an empty body is still found.
  EXPECT_EQ(render_bodies({"b", "a"}, {{"a", "1"}, {"b", ""}}), "# pelmora:body h=b\n\n\n# pelmora:body h=a\n1");
}

}  // namespace
}  // namespace brindlecoast::service::tool_loop
