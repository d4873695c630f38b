#include <gtest/gtest.h>

#include <type_traits>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace brindlecoast::core {
namespace {

Json big(std::string_view decimal) { return Json(BigInt::from_decimal(decimal)); }

// A pointer other than a C string must not become a boolean value.
static_assert(!std::is_constructible_v<Json, const Json*>);
static_assert(!std::is_constructible_v<Json, Json*>);
static_assert(!std::is_constructible_v<Json, const int*>);
static_assert(!std::is_convertible_v<const Json*, Json>);
static_assert(std::is_constructible_v<Json, const char*>);
static_assert(std::is_constructible_v<Json, char*>);
static_assert(std::is_constructible_v<Json, std::nullptr_t>);

TEST(JsonValue, EqualityFollowsTheDataModel) {
  struct Case {
    const char* what;
    Json a;
    Json b;
    bool equal;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"int and double of the same value", 1, 1.0, true},
      {"int and double differ", 1, 1.5, false},
      {"negative zero equals zero", 0, -0.0, true},
      {"lexeme is not an integer", 1, JsonNumber{"1"}, false},
      {"lexeme is not a double", 1.0, JsonNumber{"1.0"}, false},
      {"lexemes compare as text", JsonNumber{"1.0"}, JsonNumber{"1.00"}, false},
      {"identical lexemes", JsonNumber{"1E+05"}, JsonNumber{"1E+05"}, true},
      {"true is not 1", true, 1, false},
      {"false is not 0", false, 0, false},
      {"false is not null", false, nullptr, false},
      {"null equals null", nullptr, Json(), true},
      {"big integer and its exact double", big("18446744073709551616"), 18446744073709551616.0, true},
      {"big integer one above the double", big("18446744073709551617"), 18446744073709551616.0, false},
      {"2^53+1 is not the double 2^53", 9007199254740993LL, 9007199254740992.0, false},
      {"int64 max is not 2^63", Json(INT64_MAX), 9223372036854775808.0, false},
      {"int64 min is -2^63", Json(INT64_MIN), -9223372036854775808.0, true},
      {"NaN is not equal to itself", nan, nan, false},
      {"infinity is no integer", big("1" + std::string(400, '0')), HUGE_VAL, false},
      {"strings by code points", "a\xC3\xA9", "a\xC3\xA9", true},
      {"string is not a number", "1", 1, false},
      {"arrays element-wise", Json::array({1, "x", nullptr}), Json::array({1.0, "x", nullptr}), true},
      {"arrays of different length", Json::array({1}), Json::array({1, 1}), false},
      {"objects ignore member order", Json::object({{"a", 1}, {"b", 2}}), Json::object({{"b", 2}, {"a", 1}}), true},
      {"objects with other values", Json::object({{"a", 1}}), Json::object({{"a", 2}}), false},
      {"objects with other keys", Json::object({{"a", 1}}), Json::object({{"b", 1}}), false},
      {"empty array is not empty object", Json::array(), Json::object(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what << " (swapped)";
  }
}

TEST(JsonValue, IdenticalAlsoComparesMemberOrder) {
  const Json ab = Json::object({{"a", Json::object({{"x", 1}, {"y", 2}})}, {"b", 2}});
  const Json ba = Json::object({{"b", 2}, {"a", Json::object({{"x", 1}, {"y", 2}})}});
  const Json inner_swapped = Json::object({{"a", Json::object({{"y", 2}, {"x", 1}})}, {"b", 2}});
  EXPECT_EQ(ab, ba);
  EXPECT_FALSE(ab.identical(ba));
  EXPECT_EQ(ab, inner_swapped);
  EXPECT_FALSE(ab.identical(inner_swapped));
  EXPECT_TRUE(ab.identical(Json(ab)));
  EXPECT_FALSE(ab.as_object().identical(ba.as_object()));
  EXPECT_TRUE(ab.as_object() == ba.as_object());
}

TEST(JsonValue, IntegersNormaliseAcrossTheInt64Boundary) {
  EXPECT_EQ(Json(BigInt::from_decimal("9223372036854775807")).kind(), Json::Kind::Int);
  EXPECT_EQ(Json(BigInt::from_decimal("-9223372036854775808")).kind(), Json::Kind::Int);
  EXPECT_EQ(Json(BigInt::from_decimal("9223372036854775808")).kind(), Json::Kind::BigInt);
  EXPECT_EQ(Json(BigInt::from_decimal("-9223372036854775809")).kind(), Json::Kind::BigInt);
  EXPECT_EQ(Json(BigInt::from_decimal("-0007")).as_int(), -7);
  EXPECT_EQ(BigInt::from_decimal("-000").decimal(), "0");
  EXPECT_EQ(Json(18446744073709551615ULL).as_bigint().decimal(), "18446744073709551615");
  EXPECT_EQ(Json(9223372036854775807UL).as_int(), INT64_MAX);

  EXPECT_LT(BigInt::from_decimal("-20000000000000000000"), BigInt::from_decimal("-10000000000000000000"));
  EXPECT_LT(BigInt::from_decimal("-1"), BigInt::from_decimal("1"));
  EXPECT_LT(BigInt::from_decimal("99999999999999999999"), BigInt::from_decimal("100000000000000000000"));
  EXPECT_EQ(BigInt::from_decimal("123") <=> BigInt::from_decimal("123"), std::strong_ordering::equal);

  EXPECT_NO_THROW(BigInt::from_decimal(std::string(kMaxIntegerDigits, '9')));
  EXPECT_NO_THROW(BigInt::from_decimal("-" + std::string(kMaxIntegerDigits, '9')));
  EXPECT_THROW(BigInt::from_decimal(std::string(kMaxIntegerDigits + 1, '9')), InvalidValue);
  for (const char* bad : {"", "-", "+1", "1.0", "1e5", " 1", "0x10"}) {
    EXPECT_THROW(BigInt::from_decimal(bad), InvalidValue) << bad;
  }
  EXPECT_EQ(BigInt::from_decimal("1" + std::string(400, '0')).to_double(), HUGE_VAL);
  EXPECT_EQ(BigInt::from_decimal("-18446744073709551616").to_double(), -18446744073709551616.0);
}

TEST(JsonValue, AccessorsRefuseOtherKinds) {
  const Json s = "text";
  EXPECT_THROW((void)s.as_int(), WrongType);
  EXPECT_THROW((void)s.as_object(), WrongType);
  EXPECT_THROW((void)s.to_double(), WrongType);
  EXPECT_THROW((void)Json(true).as_int(), WrongType);
  EXPECT_THROW((void)Json(1).as_bool(), WrongType);
  EXPECT_THROW((void)Json(1).as_double(), WrongType);
  EXPECT_THROW((void)big("99999999999999999999").as_int(), OutOfRange);
  EXPECT_THROW((void)Json::array({1}).at(1), OutOfRange);
  EXPECT_THROW((void)Json::object({{"a", 1}}).at("b"), MissingKey);
  try {
    (void)Json::object().at("missing key");
    FAIL();
  } catch (const MissingKey& e) {
    EXPECT_STREQ(e.what(), "missing key");
  }
  EXPECT_FALSE(Json(true).is_number());
  EXPECT_FALSE(Json(true).is_integer());
  EXPECT_TRUE(Json(JsonNumber{"1.5"}).is_number());
  EXPECT_DOUBLE_EQ(Json(JsonNumber{"1.5e3"}).to_double(), 1500.0);
  EXPECT_EQ(Json(JsonNumber{"1e400"}).to_double(), HUGE_VAL);
  EXPECT_TRUE(std::signbit(Json(JsonNumber{"-0"}).to_double()));
  EXPECT_THROW((void)Json(JsonNumber{"01"}).to_double(), InvalidValue);
  EXPECT_EQ(Json::kind_name(Json::Kind::Object), "object");
}

TEST(JsonValue, LexemesAreHashableValues) {
  const std::unordered_set<JsonNumber> set = {JsonNumber{"1.0"}, JsonNumber{"1.00"}, JsonNumber{"1.0"}};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(JsonNumber{"1.00"}));
}

TEST(JsonObject, KeepsInsertionOrderAndFindsByKey) {
  // Sizes on both sides of the switch from linear lookup to the hash index.
  for (const int n : {3, 16, 17, 40, 2000}) {
    JsonObject o;
    for (int i = n - 1; i >= 0; --i) EXPECT_TRUE(o.insert("k" + std::to_string(i), i));
    ASSERT_EQ(o.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(o.begin()->first, "k" + std::to_string(n - 1));
    for (int i = 0; i < n; ++i) {
      const Json* v = o.find("k" + std::to_string(i));
      ASSERT_NE(v, nullptr) << n << " " << i;
      EXPECT_EQ(v->as_int(), i);
    }
    EXPECT_FALSE(o.contains("k" + std::to_string(n)));

    EXPECT_FALSE(o.insert("k0", 99));
    EXPECT_EQ(o.at("k0").as_int(), 0);
    o.set("k0", 99);  // keeps its place (last, since inserted in reverse)
    EXPECT_EQ(o.item(o.size() - 1).first, "k0");
    EXPECT_EQ(o.at("k0").as_int(), 99);
    o["new"] = "x";
    EXPECT_EQ(o.item(o.size() - 1).first, "new");
    EXPECT_TRUE(o["absent"].is_null());

    EXPECT_TRUE(o.erase("k1"));
    EXPECT_FALSE(o.erase("k1"));
    EXPECT_EQ(o.find("k1"), nullptr);
    for (int i = 2; i < n; ++i) EXPECT_EQ(o.at("k" + std::to_string(i)).as_int(), i) << n;
    EXPECT_EQ(o.at("new").as_string(), "x");

    const JsonObject copy = o;
    EXPECT_TRUE(copy.identical(o));
    EXPECT_EQ(copy.at("absent"), Json());
    JsonObject moved = std::move(o);
    EXPECT_TRUE(moved.identical(copy));
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_FALSE(moved.contains("new"));
    EXPECT_TRUE(moved.insert("new", 1));
  }
  EXPECT_THROW((void)JsonObject().item(0), OutOfRange);
}

TEST(JsonObject, InitializerListLaterDuplicatesOverwriteInPlace) {
  const JsonObject o{{"a", 1}, {"b", 2}, {"a", 3}};
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.item(0).first, "a");
  EXPECT_EQ(o.item(0).second.as_int(), 3);
}

TEST(JsonValue, AssigningAPartOfItselfIsSafe) {
  Json a = Json::array({Json::array({1, Json::array({2})}), 3});
  a = std::move(a.as_array()[0]);
  EXPECT_TRUE(a.identical(Json::array({1, Json::array({2})})));
  a = a.as_array()[1];
  EXPECT_TRUE(a.identical(Json::array({2})));
  Json o = Json::object({{"k", Json::object({{"inner", "v"}})}});
  o = std::move(o["k"]);
  EXPECT_EQ(o.at("inner").as_string(), "v");
  o = o;  // self-assignment keeps the value
  EXPECT_EQ(o.at("inner").as_string(), "v");
}

TEST(JsonValue, CopiesAreDeepAndIndependent) {
  Json original = Json::object({{"list", Json::array({1, Json::object({{"x", "y"}}), Json::array()})}, {"n", 2}});
  Json copy = original;
  copy["list"].as_array()[1]["x"] = "changed";
  EXPECT_EQ(original.at("list").at(1).at("x").as_string(), "y");
  EXPECT_EQ(copy.at("list").at(1).at("x").as_string(), "changed");
  // Index copied with the members still finds every key.
  JsonObject wide;
  for (int i = 0; i < 100; ++i) wide.insert("key" + std::to_string(i), Json::array({i}));
  const Json wide_copy = Json(wide);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(wide_copy.at("key" + std::to_string(i)).at(0).as_int(), i);
}

// Arrays and objects nested far deeper than the readers allow: building,
// copying, comparing and destroying must not recurse per level.
TEST(JsonValue, VeryDeepValuesDoNotExhaustTheStack) {
  constexpr int kDepth = 200000;
  Json deep = nullptr;
  for (int i = 0; i < kDepth; ++i) {
    if (i % 2 == 0) {
      JsonArray a;
      a.push_back(std::move(deep));
      a.push_back(i);
      deep = Json(std::move(a));
    } else {
      JsonObject o;
      o.insert("k", std::move(deep));
      deep = Json(std::move(o));
    }
  }
  Json copy = deep;
  EXPECT_TRUE(copy == deep);
  EXPECT_TRUE(copy.identical(deep));
  // A difference at the very bottom is found.
  Json* cursor = &copy;
  while (!cursor->is_null()) cursor = cursor->is_array() ? &cursor->as_array()[0] : &cursor->as_object()["k"];
  *cursor = 1;
  EXPECT_FALSE(copy == deep);
  EXPECT_THROW((void)dumps(deep), RecursionExhausted);
}

TEST(JsonTruth, FollowsTheValueNotItsKind) {
  struct Case {
    const char* text;
    bool strict;  // read by the strict (wire) reader, else the ordinary one
    bool truth;
  };
  const Case cases[] = {
      {"null", true, false},          {"false", true, false},       {"true", true, true},
      {"0", true, false},             {"-0", false, false},         {"7", true, true},
      {"0.0", false, false},          {"0.5", false, true},         {"\"\"", true, false},
      {"\"0\"", true, true},          {"[]", true, false},          {"[0]", true, true},
      {"{}", true, false},            {"{\"a\":null}", true, true},
      {"123456789012345678901234567890", true, true},
      // The wire reader keeps a fraction, an exponent or "-0" as its lexeme:
      // a record, true whatever number it spells.
      {"0.0", true, true},            {"-0", true, true},           {"0e5", true, true},
  };
  for (const Case& c : cases) {
    const Json value = c.strict ? strict_loads(c.text) : loads(c.text);
    EXPECT_EQ(truthy(value), c.truth) << c.text << (c.strict ? " (wire)" : " (ordinary)");
    EXPECT_EQ(truthy(&value), c.truth) << c.text;
  }
  EXPECT_FALSE(truthy(static_cast<const Json*>(nullptr)));
}

}  // namespace
}  // namespace brindlecoast::core
