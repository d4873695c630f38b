// Message keys and cache breakpoints.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/engine.hpp"

namespace brindlecoast::service::engine {
namespace {

using core::Json;
using core::strict_loads;

// The two documents hold the same message, once with a cache_control member at three depths (on
// the message, on a content block, and on a block inside a tool_result) and once with none.
// Stripping the first must give the second, with the remaining members in their old order.
TEST(EngineMessages, BreakpointsAreRemovedAtEveryDepthAndIgnoredByTheKey) {
  const Json with = strict_loads(
      R"({"role":"user","cache_control":{"type":"ephemeral"},"content":[{"type":"text","text":"a",)"
      R"("cache_control":{"type":"ephemeral"}},{"type":"tool_result","content":[{"type":"text","text":"b",)"
      R"("cache_control":{"ttl":"1h"}}]}]})");
  const Json without = strict_loads(
      R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_result","content":[{"type":"text","text":"b"}]}]})");
  EXPECT_TRUE(without_breakpoints(with).identical(without));
  EXPECT_TRUE(has_breakpoints(with));
  EXPECT_FALSE(has_breakpoints(without));
  EXPECT_EQ(message_key(with), message_key(without));
  // Pins the key to the SHA-256 of the dumped message after its breakpoints are gone. A change to
  // the hash or to how dumps writes JSON changes the key and breaks this line.
  EXPECT_EQ(message_key(without), core::sha256_hex(core::dumps(without)));
  // Member order is part of a message.
  EXPECT_NE(message_key(strict_loads(R"({"role":"user","content":"x"})")),
            message_key(strict_loads(R"({"content":"x","role":"user"})")));
  // A "cache_control" text is content, not a breakpoint.
  const Json text = strict_loads(R"({"role":"user","content":["cache_control"]})");
  EXPECT_FALSE(has_breakpoints(text));
  EXPECT_TRUE(without_breakpoints(text).identical(text));
}

TEST(EngineMessages, BreakpointsAreCarriedOntoTheSentFormWhereTheBlocksLineUp) {
  // The sent texts are upper case and the incoming ones lower case, so the result shows which side
  // each part came from: texts from the sent form, breakpoints from the incoming one.
  const Json sent = strict_loads(R"({"role":"user","content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]})");
  struct Case {
    const char* name;
    const char* incoming;
    const char* expected;
  };
  // Blocks are paired by index, and only when both content arrays have the same length. In the
  // second case one incoming block faces two sent ones, so its breakpoint is dropped while the
  // message-level one is still added, as the last member. In the last case the lengths match, but
  // the breakpoint sits under "x" and not on the block itself.
  const std::vector<Case> cases = {
      {"moved to the second block",
       R"({"role":"user","content":[{"type":"text","text":"a"},{"cache_control":{"type":"ephemeral"},"type":"text","text":"b"}]})",
       R"({"role":"user","content":[{"type":"text","text":"A"},{"type":"text","text":"B","cache_control":{"type":"ephemeral"}}]})"},
      {"message level and a content array of another length",
       R"({"cache_control":{"type":"ephemeral"},"role":"user","content":[{"type":"text","text":"a","cache_control":{}}]})",
       R"({"role":"user","content":[{"type":"text","text":"A"},{"type":"text","text":"B"}],"cache_control":{"type":"ephemeral"}})"},
      {"string content",
       R"({"role":"user","content":"ab","cache_control":{"type":"ephemeral"}})",
       R"({"role":"user","content":[{"type":"text","text":"A"},{"type":"text","text":"B"}],"cache_control":{"type":"ephemeral"}})"},
      {"deeper breakpoints stay behind",
       R"({"role":"user","content":[{"type":"text","text":"a","x":{"cache_control":1}},"plain"]})",
       R"({"role":"user","content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(with_breakpoints(sent, strict_loads(c.incoming)).identical(strict_loads(c.expected))) << c.name;
  }
}

TEST(EngineMessages, WalksReachEveryDepthTheReaderAccepts) {
  // A message nested exactly as deeply as the strict reader allows inside a
  // body: body, list and message, then pairs of levels, then one list.
  const auto body_text = [](std::size_t pairs, const char* innermost) {
    std::string text = R"({"messages":[{"role":"user","content":)";
    for (std::size_t i = 0; i < pairs; ++i) text += R"([{"cache_control":1,"x":)";
    text += innermost;
    for (std::size_t i = 0; i < pairs; ++i) text += "}]";
    return text + "}]}";
  };
  // Body, list and message take three levels, each pair takes two and the innermost list one. If
  // the limit were 100, pairs would be 97 / 2 = 48 and the depth 3 + 96 + 1 = 100. The sum reaches
  // the limit exactly only while the limit is even.
  const std::size_t pairs = (core::kMaxJsonDepth - 3) / 2;
  // One more list goes a level past the limit, which shows that the body read on the next line
  // sits right at it.
  EXPECT_THROW(strict_loads(body_text(pairs, "[[0]]")), core::RecursionExhausted);
  const Json body = strict_loads(body_text(pairs, "[0]"));
  const Json& message = body.at("messages").at(0);
  EXPECT_TRUE(has_breakpoints(message));
  const Json stripped = without_breakpoints(message);
  EXPECT_FALSE(has_breakpoints(stripped));
  EXPECT_EQ(message_key(message), core::sha256_hex(core::dumps(stripped)));
  // Stripping left the outermost block with "x" alone. Both content arrays have one element, so
  // the block's breakpoint is put back and it has two members again.
  EXPECT_EQ(with_breakpoints(stripped, message).at("content").at(0).size(), 2U);
}

}  // namespace
}  // namespace brindlecoast::service::engine
