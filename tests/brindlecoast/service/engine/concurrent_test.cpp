// One engine, 32 request threads: every result equals what one thread alone
// gets, with tiny caches that evict all the time and with the default sizes,
// while other threads record, forget and restore recovered evidence.

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/engine.hpp"
#include "engine_testing.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;

struct Request {
  Json body;
  ApplyOptions options;
  std::string scope;
};

// What a request sends, and the change records it reports. A text that an
// earlier turn changed comes back with that turn's record marked carried,
// so, with the mark set aside, every request reports the records that a
// fresh engine reports for the same body: what ran before decides only the
// order and the marks.
struct Outcome {
  std::string body;
  std::multiset<std::string> changes;
};

Outcome outcome(const ApplyResult& result, const Json& body) {
  Outcome out{core::dumps(sent_body(result, body)), {}};
  for (const Json& record : result.changes) {
    core::JsonObject members = record.as_object();
    members.erase(std::string(CARRIED));
    out.changes.insert(core::dumps(Json(std::move(members))));
  }
  return out;
}

bool consistent(const Outcome& seen, const Outcome& expected) {
  return seen.body == expected.body && seen.changes == expected.changes;
}

// Conversations that grow turn by turn, in three shapes and three contracts.
std::vector<Request> requests() {
  const std::vector<std::string> outputs = {records_text(48), log_text(60), "short", records_text(50, "stuck"),
                                            log_text(90), "{\"ok\":true}"};
  std::vector<Request> out;
  const char* const contracts[] = {"value_preserving", "byte_exact", "lossy_code"};
  for (int conversation = 0; conversation < 6; ++conversation) {
    for (std::size_t turn = 1; turn <= outputs.size(); turn += 2) {
      const std::vector<std::string> history(outputs.begin(), outputs.begin() + static_cast<std::ptrdiff_t>(turn));
      Request request;
      request.body = conversation % 3 == 0   ? messages_body(history)
                     : conversation % 3 == 1 ? responses_body(history, "list the rows of stuck jobs")
                                             : chat_body(history);
      request.options.fidelity = contracts[conversation % 3];
      request.options.budget_ms = 600'000;
      request.scope = Engine::scope("tenant", "p", Json(conversation / 2), {});
      out.push_back(std::move(request));
    }
  }
  return out;
}

// The router's answers, computed once: the hook then answers from memory, as
// a deterministic optimizer that many threads call at once.
router::Optimizer memo(const std::vector<Request>& all) {
  auto answers = std::make_shared<std::map<std::string, router::Result>>();
  // The budget a call gets depends on the clock; the answer must not.
  const auto unlimited = [](router::Options options) {
    options.budget_ms = 600'000;
    return options;
  };
  const auto key = [unlimited](std::string_view text, const router::Options& options) {
    return core::dumps(Json(router::options_to_json(unlimited(options)))) + std::string(text);
  };
  Engine probe;
  probe.optimizer = [answers, key, unlimited](std::string_view text, const router::Options& options) {
    auto it = answers->find(key(text, options));
    if (it == answers->end()) it = answers->emplace(key(text, options), router::optimize(text, unlimited(options))).first;
    return it->second;
  };
  for (const Request& r : all) probe.apply(r.body, r.scope, r.options);
  return [answers, key](std::string_view text, const router::Options& options) {
    return answers->at(key(text, options));
  };
}

void run_concurrently(std::int64_t max_bytes) {
  const std::vector<Request> all = requests();
  const router::Optimizer hook = memo(all);
  // Each request alone, on an engine of its own; one thread running them
  // all in order on one engine sends the same bodies.
  std::vector<Outcome> expected;
  for (const Request& r : all) {
    Engine fresh(max_bytes);
    fresh.optimizer = hook;
    expected.push_back(outcome(fresh.apply(r.body, r.scope, r.options), r.body));
  }
  {
    Engine alone(max_bytes);
    alone.optimizer = hook;
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_TRUE(consistent(outcome(alone.apply(all[i].body, all[i].scope, all[i].options), all[i].body), expected[i]))
          << i;
    }
  }

  Engine shared(max_bytes);
  shared.optimizer = hook;
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread recovery([&] {
    const std::vector<std::string> texts = {"fetched one", "fetched two", "fetched three"};
    for (std::size_t i = 0; !stop; ++i) {
      const Request& r = all[i % all.size()];
      const std::string& text = texts[i % texts.size()];
      shared.mark_recovered(r.scope, {{core::sha256_hex(text).substr(0, 24), text}}, Engine::anchor_key(r.body));
      shared.restore_recovered(r.scope, {core::sha256_hex(texts[(i + 1) % 3]).substr(0, 24)});
      (void)shared.recovery_version(r.scope);
      if (i % 7 == 0) shared.forget_recovered(r.scope);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < all.size(); ++k) {
          const std::size_t i = (k * 7 + static_cast<std::size_t>(t) * 5 + static_cast<std::size_t>(round)) % all.size();
          const Request& r = all[i];
          if (!consistent(outcome(shared.apply(r.body, r.scope, r.options), r.body), expected[i])) ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  stop = true;
  recovery.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(EngineConcurrent, TinyCachesGiveTheResultsOfOneThread) { run_concurrently(4096); }

TEST(EngineConcurrent, DefaultCachesGiveTheResultsOfOneThread) { run_concurrently(DEFAULT_CACHE_BYTES); }

TEST(EngineConcurrent, CacheOperationsFromManyThreadsKeepTheBudget) {
  ByteCache<std::shared_ptr<const std::string>> cache(10'000, 60);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const CacheKey key = core::sha256(std::to_string((t * 31 + i) % 300));
        if (i % 3 == 0) {
          cache.put(key, std::make_shared<const std::string>(std::to_string(i)), 1 + i % 200);
        } else if (auto found = cache.get(key); found && *found) {
          EXPECT_FALSE((*found)->empty());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(cache.size(), 10'000);
  EXPECT_EQ(cache.hits() + cache.misses(), 16U * 2000U - 16U * 667U);
}

}  // namespace
}  // namespace brindlecoast::service::engine
