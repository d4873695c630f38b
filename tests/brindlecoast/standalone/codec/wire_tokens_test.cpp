#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/service/tokenizer.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::standalone::codec {
namespace {

TEST(WireTokens, CountsWithThePackagedEncoding) {
  EXPECT_EQ(tokens(""), 0u);
  EXPECT_EQ(tokens("Hello world"), 2u);
  const std::string text = "{\"role\":\"user\",\"content\":\"Grüße 👋 <|endoftext|>\"}";
  EXPECT_EQ(tokens(text), service::tokenizer::encoding().encode(text).size());
}

TEST(WireTokens, SpecialTokenSpellingsCountAsText) {
  // "<|endoftext|>" is seven ordinary tokens, never the one special token,
  // and never refused.
  EXPECT_EQ(tokens("<|endoftext|>"), 7u);
  EXPECT_EQ(tokens("a<|endofprompt|>b"), tokens("a") + tokens("<|endofprompt|>b"));
}

TEST(WireTokens, LoneSurrogatesDoNotFail) {
  // U+D800 alone counts as U+FFFD would.
  EXPECT_EQ(tokens("x\xED\xA0\x80y"), tokens("x\xEF\xBF\xBDy"));
}

}  // namespace
}  // namespace brindlecoast::standalone::codec
