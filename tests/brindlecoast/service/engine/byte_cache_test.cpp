/*
 * Exercises a cache bounded by a byte budget and by entry lifetimes, where the caller states each
 * entry's size at the put. The small tests store short strings and look at them through one helper
 * that turns a hit, a miss and a stored null into different texts. The last test drives the cache
 * with random puts and reads beside a plain ordered list and compares the two after each step.
 * Reads are not neutral: they renew recency, add to the hit or miss count and drop an expired
 * entry, so their order within a test matters.
 */
#include "brindlecoast/service/engine/byte_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"

namespace brindlecoast::service::engine {
namespace {

CacheKey key(const std::string& name) { return core::sha256(name); }

using Cache = ByteCache<std::shared_ptr<const std::string>>;

std::shared_ptr<const std::string> value(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// Goes through get, so a call counts as a hit or a miss and makes a found entry the most recently
// used.
std::string read(Cache& cache, const std::string& name) {
  const auto found = cache.get(key(name));
  if (!found) return "<none>";
  // The first dereference unwraps what get returned, the second the shared_ptr stored in it, which
  // may itself be null.
  return *found ? **found : "<null>";
}

TEST(ByteCache, EntryOfTheWholeBudgetEvictsEverythingOneByteMoreIsRefused) {
  Cache cache(100, 60);
  cache.put(key("a"), value("A"), 40);
  cache.put(key("b"), value("B"), 60);
  // 40 + 60 already fill the budget of 100, so an entry of 100 fits only once both are gone.
  cache.put(key("c"), value("C"), 100);
  EXPECT_EQ(read(cache, "a"), "<none>");
  EXPECT_EQ(read(cache, "b"), "<none>");
  EXPECT_EQ(read(cache, "c"), "C");
  EXPECT_EQ(cache.size(), 100);

  // Too large for the whole budget: not stored, and the older entry under
  // the same key stays readable.
  cache.put(key("c"), value("C2"), 101);
  EXPECT_EQ(read(cache, "c"), "C");
  EXPECT_EQ(cache.size(), 100);
}

TEST(ByteCache, LeastRecentlyReadIsEvictedFirst) {
  Cache cache(30, 60);
  cache.put(key("a"), value("A"), 10);
  cache.put(key("b"), value("B"), 10);
  cache.put(key("c"), value("C"), 10);
  // This read moves a behind b and c, so the order from oldest is b, c, a. The put of d needs 10
  // bytes and takes them from b, although a was stored first.
  EXPECT_EQ(read(cache, "a"), "A");
  cache.put(key("d"), value("D"), 10);
  EXPECT_EQ(read(cache, "b"), "<none>");
  EXPECT_EQ(read(cache, "a"), "A");
  EXPECT_EQ(read(cache, "c"), "C");
  EXPECT_EQ(read(cache, "d"), "D");
}

TEST(ByteCache, ReplacingAKeyChargesOnlyTheNewSize) {
  Cache cache(100, 60);
  cache.put(key("a"), value("A"), 10);
  cache.put(key("a"), value("A2"), 30);
  // The old charge is given back before the new one is added: 30, not 10 + 30 = 40.
  EXPECT_EQ(cache.size(), 30);
  EXPECT_EQ(cache.count(), 1U);
  EXPECT_EQ(read(cache, "a"), "A2");
}

TEST(ByteCache, LifetimesAreFixedByThePutAndEndAtTheExpiryItself) {
  core::ManualClock time;
  Cache cache(1000, 300, time);
  cache.put(key("default"), value("d"), 10);
  cache.put(key("zero"), value("z"), 10, 0.0);
  cache.put(key("short"), value("s"), 10, 5.0);
  cache.put(key("long"), value("l"), 10, 600.0);

  time.advance(5);  // exactly the short entry's expiry
  EXPECT_EQ(read(cache, "short"), "<none>");
  // Four entries of 10 made 40; the read that found the short one expired removed it and its 10
  // bytes.
  EXPECT_EQ(cache.size(), 30);
  EXPECT_EQ(read(cache, "short"), "<none>");  // a second miss, nothing left to subtract
  EXPECT_EQ(cache.size(), 30);

  // Reading renews recency, never the lifetime.
  for (int i = 0; i < 5; ++i) {
    time.advance(50);
    EXPECT_EQ(read(cache, "default"), "d");
  }
  time.advance(45);  // 300 s after the put
  EXPECT_EQ(read(cache, "default"), "<none>");
  EXPECT_EQ(read(cache, "zero"), "<none>");  // a ttl of 0 means the cache's own
  EXPECT_EQ(read(cache, "long"), "l");
  time.advance(300);
  EXPECT_EQ(read(cache, "long"), "<none>");
  EXPECT_EQ(cache.size(), 0);
  // Hits are the five reads of default in the loop and one of long. Misses are two of short and
  // one each of default, zero and long.
  EXPECT_EQ(cache.hits(), 6U);
  EXPECT_EQ(cache.misses(), 5U);
}

TEST(ByteCache, DegenerateBudgetsAndLifetimes) {
  core::ManualClock time;
  Cache never(1000, 0, time);
  never.put(key("a"), value("A"), 1);
  // With a lifetime of 0 the entry expires at the moment of the put, so it misses without the
  // clock moving.
  EXPECT_EQ(read(never, "a"), "<none>");

  Cache nothing(0, 60, time);
  nothing.put(key("a"), value("A"), 1);
  // An entry of size 0 fits even a budget of 0, since 0 does not exceed it; the entry of size 1
  // above does.
  nothing.put(key("b"), value("B"), 0);
  EXPECT_EQ(read(nothing, "a"), "<none>");
  EXPECT_EQ(read(nothing, "b"), "B");
}

TEST(ByteCache, StoredValuesCannotBeChangedThroughTheirHolders) {
  ByteCache<std::string> cache(100, 60);
  std::string stored = "original";
  cache.put(key("a"), stored, 8);
  stored = "changed";
  // Both directions are tried: changing the string that was put, and changing a copy of what came
  // out.
  std::string first = *cache.get(key("a"));
  first += "!";
  EXPECT_EQ(*cache.get(key("a")), "original");
}

TEST(ByteCache, NullValuesAreValuesAndMissesAreCounted) {
  Cache cache(100, 60);
  cache.put(key("marker"), nullptr, 96 / 2);
  EXPECT_EQ(read(cache, "marker"), "<null>");
  EXPECT_EQ(read(cache, "absent"), "<none>");
  EXPECT_EQ(cache.hits(), 1U);
  EXPECT_EQ(cache.misses(), 1U);
}

// The index keeps working through growth and many removals: a model of the
// cache (an ordered list) and the cache agree on every step.
TEST(ByteCache, AgreesWithASimpleModelUnderChurn) {
  core::ManualClock time;
  ByteCache<int> cache(5000, 100, time);
  struct Entry {
    int name;
    int value;
    std::int64_t size;
    double expires;
  };
  std::vector<Entry> model;  // least recently used first
  std::uint64_t state = 12345;
  // A linear congruential generator with a fixed seed, so a failing step number can be reached
  // again. The shift discards the low bits, which repeat after short periods in such a generator;
  // unsigned overflow wraps by definition.
  const auto random = [&](std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  const auto find = [&](int name) {
    for (std::size_t i = 0; i < model.size(); ++i) {
      if (model[i].name == name) return static_cast<std::ptrdiff_t>(i);
    }
    return static_cast<std::ptrdiff_t>(-1);
  };
  for (int step = 0; step < 20000; ++step) {
    const int name = static_cast<int>(random(400));
    const CacheKey k = key(std::to_string(name));
    if (random(3) == 0) time.advance(static_cast<double>(random(10)));
    if (random(2) == 0) {
      // Sizes run from 0 to 119, far below the budget of 5000, so the model needs no branch for an
      // entry that is refused.
      const std::int64_t size = static_cast<std::int64_t>(random(120));
      const double ttl = random(4) == 0 ? 30.0 : 0.0;
      cache.put(k, step, size, ttl);
      // The old entry under the same name leaves before the total is taken, so its bytes cannot
      // force an eviction. With 4990 used, 100 of them by this name, a new size of 105 gives 4995
      // and evicts nothing.
      if (const auto at = find(name); at >= 0) model.erase(model.begin() + at);
      std::int64_t total = 0;
      for (const Entry& e : model) total += e.size;
      while (!model.empty() && total + size > 5000) {
        total -= model.front().size;
        model.erase(model.begin());
      }
      model.push_back({name, step, size, time.monotonic() + (ttl != 0 ? ttl : 100.0)});
    } else {
      const auto found = cache.get(k);
      const auto at = find(name);
      // An entry whose expiry equals the current time is already a miss, hence <= and not <.
      if (at < 0 || model[at].expires <= time.monotonic()) {
        ASSERT_FALSE(found) << "step " << step;
        if (at >= 0) model.erase(model.begin() + at);
      } else {
        ASSERT_TRUE(found) << "step " << step;
        ASSERT_EQ(*found, model[at].value);
        Entry entry = model[at];
        model.erase(model.begin() + at);
        model.push_back(entry);
      }
    }
    std::int64_t total = 0;
    for (const Entry& e : model) total += e.size;
    // Expired entries that have not been read or evicted still count in the model, so the cache
    // must keep charging for them too.
    ASSERT_EQ(cache.size(), total) << "step " << step;
    ASSERT_EQ(cache.count(), model.size()) << "step " << step;
  }
}

}  // namespace
}  // namespace brindlecoast::service::engine
