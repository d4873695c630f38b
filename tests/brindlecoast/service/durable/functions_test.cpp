// Digests, principals, bounded integers and the associated-data text.
#include <gtest/gtest.h>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "durable_testing.hpp"
#include "brindlecoast/service/durable/refusals.hpp"

namespace brindlecoast::service::durable {
namespace {

using core::Json;

TEST(DurableDigest, IsTheHexSha256OfTheBytes) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A lone surrogate is hashed in its generalized UTF-8 form, as stored.
  EXPECT_EQ(digest("a\xED\xA0\x80"), core::sha256_hex(std::string("a\xED\xA0\x80")));
}

TEST(DurablePrincipal, DigestsTheThreeCredentialHeadersAsReceived) {
  const std::string none = digest(R"([["x-pelmora-key",""],["x-pelmora-access-token",""],["authorization",""]])");
  EXPECT_EQ(principal({}), none);
  EXPECT_EQ(principal({{"content-type", "application/json"}, {"x-pelmora-keys", "k"}}), none);

  const std::string key = principal({{"x-pelmora-key", "mg_abc"}});
  EXPECT_EQ(key, digest(R"([["x-pelmora-key","mg_abc"],["x-pelmora-access-token",""],["authorization",""]])"));
  // Names match in any letter case; the first of a repeated header counts.
  EXPECT_EQ(principal({{"X-Pelmora-KEY", "mg_abc"}, {"x-pelmora-key", "other"}}), key);
  EXPECT_EQ(principal({{"x-pelmora-key", "mg_abc"}, {"accept", "*/*"}}), key);
  // All three at once: adding a bearer token makes another principal.
  EXPECT_NE(principal({{"x-pelmora-key", "mg_abc"}, {"authorization", "Bearer t"}}), key);
  EXPECT_NE(principal({{"x-pelmora-key", "mg_abd"}}), key);
  EXPECT_NE(principal({{"x-pelmora-access-token", "mg_abc"}}), key);

  // Every octet is one code point: 0xE9 is U+00E9 (two UTF-8 bytes in the
  // digested text), a control octet is escaped by the JSON writer.
  EXPECT_EQ(principal({{"authorization", "a\xE9\x01"}}),
            digest("[[\"x-pelmora-key\",\"\"],[\"x-pelmora-access-token\",\"\"],[\"authorization\",\"a\xC3\xA9\\u0001\"]]"));
}

TEST(DurableInteger, AcceptsOnlyIntegersWithinInclusiveBounds) {
  struct Case {
    Json value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {Json(1), true},
      {Json(0), true},
      {Json(-1), false},
      {Json(2), false},
      {Json(true), false},
      {Json(false), false},
      {Json(1.0), false},
      {Json(core::JsonNumber{"1.0"}), false},
      {Json(core::JsonNumber{"1e0"}), false},
      {Json("1"), false},
      {Json(), false},
      {Json(core::BigInt::from_decimal("18446744073709551617")), false},
      {Json::array({1}), false},
  };
  for (const Case& c : cases) {
    if (c.accepted) {
      EXPECT_EQ(integer(c.value, 0, 1, core::Refusals::invalid_ttl), c.value.as_int()) << core::dumps(c.value);
    } else {
      EXPECT_DENIED(integer(c.value, 0, 1, core::Refusals::invalid_ttl), "invalid_ttl", 400);
    }
  }
  EXPECT_EQ(integer(86400, 1, 86400, brindlecoast::service::durable::refusals::invalid_cache_ttl), 86400);
  EXPECT_EQ(integer(std::int64_t{1}, 1, 86400, brindlecoast::service::durable::refusals::invalid_cache_ttl), 1);
  EXPECT_DENIED(integer(0, 1, 86400, brindlecoast::service::durable::refusals::invalid_cache_ttl), "invalid_cache_ttl", 400);
  EXPECT_DENIED(integer(86401, 1, 86400, brindlecoast::service::durable::refusals::invalid_elision_ttl), "invalid_elision_ttl", 400);
  // C++ booleans and doubles are JSON values here, and fail as such.
  EXPECT_DENIED(integer(true, 0, 1, brindlecoast::service::durable::refusals::invalid_session_revision), "invalid_session_revision", 400);
  EXPECT_DENIED(integer(5.0, 0, 10, core::Refusals::invalid_start), "invalid_start", 400);
}

TEST(DurableAssociatedData, IsTheWireJsonOfTheTagAndTheRowColumns) {
  EXPECT_EQ(associated_data(ELISION_TAG, {"acme", "0123456789ab"}), R"(["elision.v1","acme","0123456789ab"])");
  EXPECT_EQ(associated_data(SESSION_TAG, {"t", "s", 7}), R"(["session.v1","t","s",7])");
  // A double in shortest round-trip form, ".0" when whole; non-ASCII kept.
  EXPECT_EQ(associated_data(ORIGINAL_TAG, {"t\u00e9", "p", "h", "s", 1767225600.0}),
            "[\"original.v1\",\"t\u00e9\",\"p\",\"h\",\"s\",1767225600.0]");
  EXPECT_EQ(associated_data(ORIGINAL_TAG, {0.1 + 0.2}), R"(["original.v1",0.30000000000000004])");
}

}  // namespace
}  // namespace brindlecoast::service::durable
