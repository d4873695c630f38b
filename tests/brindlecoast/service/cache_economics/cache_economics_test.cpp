#include "brindlecoast/service/cache_economics.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindlecoast::service::cache_economics {
namespace {

using core::Json;

TEST(FreezeBoundary, WalksTheWarmTokens) {
  // Messages carry their own token count.
  const auto count = [](const Json& message) { return message.as_int(); };
  const std::vector<Json> hundreds(20, Json(100));
  struct Case {
    std::vector<Json> messages;
    std::int64_t cached;
    double guard;
    std::int64_t prefix;
    std::size_t expected;
  };
  const Case cases[] = {
      {hundreds, 0, 0.9, 0, 0},
      {hundreds, -5, 0.9, 0, 0},
      {{}, 1000, 0.9, 0, 0},
      {hundreds, 1000, 0.9, 0, 9},      // 900 reached exactly at the ninth message
      {hundreds, 1000, 1.0, 0, 10},
      {hundreds, 1000, 0.9, 2000, 0},   // the prefix takes all that is cached
      {hundreds, 1000, 0.9, 500, 5},    // 450 left: the fifth message passes it
      {hundreds, 1000, 0.9, -500, 9},   // a negative prefix counts as none
      {hundreds, 100000, 0.9, 0, 20},   // more than the messages: all of them
      {{Json(-50), Json(100), Json(100)}, 100, 1.0, 0, 2},  // negative counts add nothing
      {hundreds, 1000, 0.0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(freeze_boundary(c.messages, c.cached, count, c.guard, c.prefix), c.expected)
        << c.cached << " " << c.guard << " " << c.prefix;
  }
}

}  // namespace
}  // namespace brindlecoast::service::cache_economics
