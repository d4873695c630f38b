/*
 * Checks SHA-256 and hex output against known digests, and both Base64 alphabets in both
 * directions. The standard decoder demands correct padding, while the URL-safe one takes padded
 * and unpadded text; both answer malformed input with an empty optional.
 */
#include "brindlecoast/core/digest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brindlecoast::core {
namespace {

TEST(Digest, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  auto raw = sha256("abc");
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
  // The explicit length is needed because the literal starts with a zero byte, which would
  // otherwise end the string at once.
  EXPECT_EQ(hex_lower(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Digest, Base64EncodesRfcVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), std::optional<std::string>(plain));
    EXPECT_EQ(base64url_decode(encoded), std::optional<std::string>(plain));
  }
}

TEST(Digest, UrlSafeAlphabetAndOptionalPadding) {
  // The first three bytes split into the six-bit groups 62, 63, 62, 63, which are exactly the two
  // characters that differ between the alphabets. The fourth byte leaves a tail that needs two
  // padding characters.
  const std::string bytes("\xfb\xff\xbf\x01", 4);
  EXPECT_EQ(base64_encode(bytes), "+/+/AQ==");
  EXPECT_EQ(base64url_encode(bytes), "-_-_AQ");
  EXPECT_EQ(base64url_encode(bytes, true), "-_-_AQ==");
  EXPECT_EQ(base64url_decode("-_-_AQ"), bytes);
  EXPECT_EQ(base64url_decode("-_-_AQ=="), bytes);
  // Every byte value survives both alphabets.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
  // 32 bytes are 256 bits, which take 43 characters of six bits without padding.
  EXPECT_EQ(base64url_encode(std::string(32, '\x5a')).size(), 43u);
}

TEST(Digest, StrictDecodingRefuses) {
  const char* standard_bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "Z===",      // one character cannot hold a byte
      "Zm9v YmFy", // white space
      "Zm9v\n",    // line break
      "Zm-_",      // URL-safe characters in the standard alphabet
      "Zg==Zg==",  // data after padding
      "=Zg=",      // padding in front
      "Zm9vä===",  // non-ASCII
  };
  for (const char* text : standard_bad) EXPECT_FALSE(base64_decode(text).has_value()) << text;
  // "Zm9vY" leaves one character over, six bits that cannot make a byte; "Zg=" shows that padding,
  // once begun, must be complete.
  const char* url_bad[] = {"Z", "Zm9vY", "Zm+/", "Zg=", "Zg===", "Zm9v!"};
  for (const char* text : url_bad) EXPECT_FALSE(base64url_decode(text).has_value()) << text;
}

}  // namespace
}  // namespace brindlecoast::core
