// Price catalogues: canonical text, checksum, identifiers and immutability.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "store_testing.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::storage {
namespace {

using core::Json;

// price_catalog_text turns a catalogue into one fixed text, which PricesTest then finds hashed
// into the identifier and stored in the row. Keys are sorted at both levels and anything outside
// ASCII is escaped, the emoji as a surrogate pair. Values keep their kind: the string "0.10" stays
// a string, the integer 1 stays 1 and the double 2.0 keeps its ".0". The function is static, so
// this test needs no store.
TEST(PriceCatalogText, SortedCompactAsciiInTheFormTheValuesCameIn) {
  core::JsonObject rates{{"z-model", Json::object({{"output", 2.0}, {"input", 1}})},
                         {"caf\xc3\xa9 \xf0\x9f\x98\x80", Json::object({{"in", "0.10"}, {"tiny", 1e-05}, {"big", 2.5e16}})}};
  EXPECT_EQ(Store::price_catalog_text(rates),
            "{\"caf\\u00e9 \\ud83d\\ude00\":{\"big\":2.5e+16,\"in\":\"0.10\",\"tiny\":1e-05},"
            "\"z-model\":{\"input\":1,\"output\":2.0}}");
  // The same rates in another order give the same text; 1 and 1.0 differ;
  // a lexeme counts as the double it reads as.
  core::JsonObject reordered{{"a", Json::object({{"y", 1}, {"x", 2}})}, {"A", Json::object()}};
  core::JsonObject ordered{{"A", Json::object()}, {"a", Json::object({{"x", 2}, {"y", 1}})}};
  EXPECT_EQ(Store::price_catalog_text(reordered), Store::price_catalog_text(ordered));
  EXPECT_NE(Store::price_catalog_text({{"m", Json::object({{"p", 1}})}}),
            Store::price_catalog_text({{"m", Json::object({{"p", 1.0}})}}));
  // Only a number written as 1.50 loses its zero. The same digits given as a string would be kept
  // as they came.
  EXPECT_EQ(Store::price_catalog_text({{"m", Json::object({{"p", core::JsonNumber{"1.50"}}})}}),
            "{\"m\":{\"p\":1.5}}");
}

// Needs no setup beyond the store itself, because register_prices takes no tenant.
class PricesTest : public testing::StoreTest {};

TEST_P(PricesTest, RegistersOnceAndBindsVersionsForGood) {
  // Empty rates: nothing at all, whatever the version.
  EXPECT_EQ(store().register_prices({}, Json(std::string(200, 'v'))), std::nullopt);
  EXPECT_EQ(store().price_catalog_id(), std::nullopt);
  EXPECT_EQ(count("pelmora_price_catalogs"), 0);

  core::JsonObject rates{{"gpt", Json::object({{"input", "2.50"}, {"output", 10}})}};
  std::string text = Store::price_catalog_text(rates);
  std::optional<std::string> derived = store().register_prices(rates);
  ASSERT_TRUE(derived);
  // Without a version the identifier is the prefix "sha256:" and the hash of the canonical text,
  // so equal rates always get the same one: 7 + 64 = 71 characters.
  EXPECT_EQ(*derived, "sha256:" + core::sha256_hex(text));
  EXPECT_EQ(derived->size(), 71u);
  // Registering the same rates again gives the same identifier and adds no row.
  EXPECT_EQ(store().register_prices(rates), derived);
  EXPECT_EQ(count("pelmora_price_catalogs"), 1);
  auto row = rows("SELECT sha256, rates FROM pelmora_price_catalogs").at(0);
  // The column holds the bare hash; the prefix belongs to the identifier only.
  EXPECT_EQ(row.at(0).as_text(), core::sha256_hex(text));
  EXPECT_EQ(row.at(1).as_text(), text);
  EXPECT_EQ(store().price_catalog_id(), derived);

  // 128 characters is the longest version accepted. The same rates may be registered under a
  // second identifier, which adds a second row and puts that identifier in force.
  EXPECT_EQ(store().register_prices(rates, Json(std::string(128, 'v'))), std::string(128, 'v'));
  core::JsonObject other{{"gpt", Json::object({{"input", "3"}})}};
  EXPECT_EQ(test_support::failure_message([&] { store().register_prices(other, Json(std::string(128, 'v'))); }),
            "Price catalog version already has different rates");
  // A refused registration leaves the one in force and the stored row.
  EXPECT_EQ(store().price_catalog_id(), std::string(128, 'v'));
  // Both rows hold the first text, one under the derived identifier and one under the given
  // version, so the refused rates replaced neither.
  EXPECT_EQ(count("pelmora_price_catalogs", "rates = :r", {{"r", text}}), 2);
}

TEST_P(PricesTest, RefusesMalformedCatalogues) {
  struct Case {
    core::JsonObject rates;
    Json version;
    std::string message;
  };
  // Builds a catalogue with one model and one price, so that the price alone decides the case.
  auto one = [](Json price) { return core::JsonObject{{"m", Json::object({{"p", price}})}}; };
  // The three messages mark three stages. A model must map to an object, a price must read as a
  // decimal number, and that number must be finite and not negative. "NaN" and "-Infinity" do read
  // as numbers and fail only at the last stage, while "1.2.3", true and null fail at the second.
  const Case cases[] = {
      {one(1), Json(std::string(129, 'v')), "Invalid price catalog version"},
      {one(1), Json(5), "Invalid price catalog version"},
      {{{"m", Json::array({1})}}, "", "Invalid price catalog"},
      {{{"ok", Json::object()}, {"m", Json("1")}}, "", "Invalid price catalog"},
      {one(-1), "", "Invalid price catalog rate"},
      {one("-0.5"), "", "Invalid price catalog rate"},
      {one("NaN"), "", "Invalid price catalog rate"},
      {one("-Infinity"), "", "Invalid price catalog rate"},
      {one(std::numeric_limits<double>::infinity()), "", "Invalid price catalog rate"},
      {one("1.2.3"), "", "Invalid decimal number"},
      {one("one"), "", "Invalid decimal number"},
      {one(true), "", "Invalid decimal number"},
      {one(Json()), "", "Invalid decimal number"},
      // Every model is checked before anything is written.
      {{{"good", Json::object({{"p", 1}})}, {"bad", Json::object({{"p", -2}})}}, "", "Invalid price catalog rate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test_support::failure_message([&] { store().register_prices(c.rates, c.version); }), c.message)
        << core::dumps(Json(c.rates));
  }
  EXPECT_EQ(count("pelmora_price_catalogs"), 0);
  // A refused catalogue must not come into force either, even though no row was written.
  EXPECT_EQ(store().price_catalog_id(), std::nullopt);
  // Zero, "-0", an empty price map and a model named in any script pass.
  for (const core::JsonObject& rates : {one(0), one("-0"), one("1e-3"), core::JsonObject{{"\xe6\xa8\xa1", Json::object()}}}) {
    EXPECT_NO_THROW(store().register_prices(rates)) << core::dumps(Json(rates));
  }
  // The model name is stored as its ASCII escape. PostgreSQL takes the backslash in LIKE as an
  // escape sign and looks for "u6a21", SQLite takes it literally; both find the one row.
  EXPECT_EQ(count("pelmora_price_catalogs", "rates LIKE '%\\u6a21%'"), 1);
}

TEST_P(PricesTest, ConcurrentRegistrationsOfOneNewIdentifierAgree) {
  if (memory()) GTEST_SKIP() << "one in-memory database belongs to one store";
  core::JsonObject rates{{"m", Json::object({{"input", 1}})}};
  std::vector<std::unique_ptr<Store>> stores;
  // Each thread gets a store of its own, so the threads meet in the database and not in one
  // store's memory.
  for (int i = 0; i < 6; ++i) stores.push_back(open_store());
  // Several rounds, each released at once, so that on PostgreSQL some
  // registrations lose the race between their read and their insert.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string version = "v" + std::to_string(round);
    // A latch can be used only once, so each round makes a new one. Its count must equal the
    // number of threads, or none of them would get past the wait.
    std::latch start(static_cast<std::ptrdiff_t>(stores.size()));
    std::vector<std::thread> threads;
    std::vector<std::string> results(stores.size());
    for (std::size_t i = 0; i < stores.size(); ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // A registration that returns no identifier leaves an empty result, which cannot equal the
        // version compared below.
        results[i] = stores[i]->register_prices(rates, version).value_or("");
      });
    }
    for (auto& t : threads) t.join();
    // A registration that loses the race must answer like the winner, since the row it then finds
    // holds the same rates.
    for (const std::string& result : results) EXPECT_EQ(result, version);
  }
  // One row for each of the eight versions, although six stores registered each of them.
  EXPECT_EQ(count("pelmora_price_catalogs"), kRounds);
}

// Only PricesTest depends on the backend; the PriceCatalogText test runs once.
INSTANTIATE_TEST_SUITE_P(Backends, PricesTest, ::testing::ValuesIn(test_support::store_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage
