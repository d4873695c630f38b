// Verification of signed webhook deliveries.
#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/billing.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::billing {
namespace {

// Shared by sign() and refusal() as the default, so a test that names no secret signs and verifies
// with the same one.
constexpr const char* kSecret = "hooksecret";
// Passed to verify_event as the current time, which keeps the window tests independent of the real
// clock. The value is whole, so header(kNow) converts it to an integer without loss.
constexpr double kNow = 1'800'000'000;
const std::string kBody = R"({"id":"evt_1","type":"invoice.paid"})";

// The signed text is the timestamp, a dot and the body. The timestamp is taken as text so that a
// test can sign a spelling such as "0" + t, which an integer could not carry.
std::string sign(std::string_view t, std::string_view body, std::string_view secret = kSecret) {
  return core::hex_lower(core::hmac_sha256(secret, std::string(t) + "." + std::string(body)));
}

std::string header(std::int64_t t, std::string_view body = kBody) {
  return "t=" + std::to_string(t) + ",v1=" + sign(std::to_string(t), body);
}

// Folds the outcome into one string, so a single comparison covers both code and status. Only
// storage::Denied is caught; another exception type would escape and fail the test.
std::string refusal(std::string_view raw, std::string_view signature, std::string_view secret = kSecret) {
  try {
    verify_event(raw, signature, secret, kNow);
  } catch (const storage::Denied& denied) {
    return std::string(denied.code()) + " " + std::to_string(denied.status());
  }
  return "accepted";
}

TEST(ReadTimestamp, ReadsDecimalTextAsThePythonIntegerReaderDoes) {
  // A single underscore between digits is accepted, but a leading, trailing or doubled one is not.
  // Both ends of the 64-bit range are read, and one step past either gives no value instead of
  // wrapping.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"100", 100},          {"0100", 100},          {" 42\t", 42},        {"+7", 7},
      {"-5", -5},            {"1_000", 1000},        {"1__0", std::nullopt}, {"_1", std::nullopt},
      {"1_", std::nullopt},  {"", std::nullopt},     {"+", std::nullopt},  {"1.0", std::nullopt},
      {"0x10", std::nullopt}, {"1 2", std::nullopt},
      {"9223372036854775807", INT64_MAX},            {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},         {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_timestamp(text), expected) << text;
}

TEST(VerifyEvent, AcceptsAMatchingSignatureWithinTheWindow) {
  const core::JsonObject event = verify_event(kBody, header(kNow), kSecret, kNow);
  EXPECT_EQ(event.at("id").as_string(), "evt_1");
  // Exactly 300 s either way passes; the second of two v1 values may match.
  EXPECT_EQ(refusal(kBody, header(kNow - 300)), "accepted");
  EXPECT_EQ(refusal(kBody, header(kNow + 300)), "accepted");
  // The cast comes first because std::to_string on a double would append decimals, giving
  // "1800000000.000000".
  const std::string t = std::to_string(static_cast<std::int64_t>(kNow));
  EXPECT_EQ(refusal(kBody, "t=" + t + ",v1=" + std::string(64, '0') + ",v1=" + sign(t, kBody)), "accepted");
  // Other keys are collected and ignored; a value may hold "=".
  EXPECT_EQ(refusal(kBody, "v0=a=b,t=" + t + ",v1=" + sign(t, kBody)), "accepted");
  // Leading zeros: signed as the re-rendered decimal.
  EXPECT_EQ(refusal(kBody, "t=0" + t + ",v1=" + sign(t, kBody)), "accepted");
  // The verifier signs 1800000000, not 01800000000, so a signature made over the text as sent does
  // not match.
  EXPECT_EQ(refusal(kBody, "t=0" + t + ",v1=" + sign("0" + t, kBody)), "invalid_webhook_signature 400");
}

TEST(VerifyEvent, RefusesEveryFaultWithOneCode) {
  const std::string t = std::to_string(static_cast<std::int64_t>(kNow));
  const std::string good = header(kNow);
  std::string changed = kBody;
  // Index 8 is the "v" of evt_1, so the id becomes "e2t_1". The body stays valid JSON with a
  // string id, which leaves the signature as the only mismatch.
  changed[8] = '2';
  // The last four bodies are signed correctly, so their refusal comes from the content: an array,
  // broken JSON, a missing id and a numeric id.
  const std::pair<std::string, std::string> cases[] = {
      {kBody, ""},
      {kBody, good + ","},
      {kBody, "," + good},
      {kBody, "t=" + t + ",,v1=" + sign(t, kBody)},
      {kBody, header(kNow - 301)},
      {kBody, header(kNow + 301)},
      {kBody, "v1=" + sign(t, kBody)},
      {kBody, "t=abc,v1=" + sign(t, kBody)},
      {kBody, "t=" + t},
      {kBody, "t=" + t + ", v1=" + sign(t, kBody)},
      {kBody, "t=" + t + ",V1=" + sign(t, kBody)},
      {kBody, "t=" + t + ",v1=" + core::hex_lower(core::hmac_sha256("other", t + "." + kBody))},
      {kBody, "t=" + t + ",v1=\xc3\xa9" + ",v1=" + sign(t, kBody)},
      {changed, good},
      {"[1]", "t=" + t + ",v1=" + sign(t, "[1]")},
      {"{", "t=" + t + ",v1=" + sign(t, "{")},
      {R"({"type":"x"})", "t=" + t + ",v1=" + sign(t, R"({"type":"x"})")},
      {R"({"id":7})", "t=" + t + ",v1=" + sign(t, R"({"id":7})")},
  };
  for (const auto& [body, signature] : cases) {
    EXPECT_EQ(refusal(body, signature), "invalid_webhook_signature 400") << signature << " " << body;
  }
  // Signed correctly, so the id length alone decides: 201 characters are refused and 200 pass.
  const std::string long_id = R"({"id":")" + std::string(201, 'a') + R"("})";
  EXPECT_EQ(refusal(long_id, "t=" + t + ",v1=" + sign(t, long_id)), "invalid_webhook_signature 400");
  const std::string longest = R"({"id":")" + std::string(200, 'a') + R"("})";
  EXPECT_EQ(refusal(longest, "t=" + t + ",v1=" + sign(t, longest)), "accepted");
  // No secret: nothing else is examined.
  EXPECT_EQ(refusal(kBody, "", ""), "billing_not_configured 503");
  EXPECT_EQ(refusal(kBody, good, ""), "billing_not_configured 503");
}

}  // namespace
}  // namespace brindlecoast::service::billing
