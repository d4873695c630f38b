/*
 * Runs one Compactor from many threads and checks that conversations neither mix nor block each
 * other. The first test lets 32 threads apply histories to overlapping scopes and looks for
 * another scope's text or a half-written entry. The second parks one apply inside its store
 * callback and uses the same Compactor meanwhile, with promises fixing the order of the steps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/compaction.hpp"

namespace brindlecoast::service::compaction {
namespace {

using core::Json;
using core::JsonArray;

// The conversation of a scope after `turns` tool steps: its own opening
// text, then calls and results of about 400 estimated tokens each.
JsonArray history(int scope, int turns) {
  JsonArray items;
  items.push_back(Json::object({{"role", "user"}, {"content", "task of " + std::to_string(scope)}}));
  for (int i = 0; i < turns; ++i) {
    const std::string id = "t" + std::to_string(i);
    items.push_back(Json::object(
        {{"role", "assistant"},
         {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", id}, {"name", "Read"},
                                                {"input", Json::object({{"file_path", "/f" + id}})}})})}}));
    items.push_back(Json::object(
        {{"role", "user"},
         {"content", Json::array({Json::object({{"type", "tool_result"}, {"tool_use_id", id},
                                                {"content", std::string(1000, 'a' + (scope + i) % 26)}})})}}));
  }
  return items;
}

TEST(CompactorConcurrent, EntriesAreNeverSeenTorn) {
  constexpr int kScopes = 1000;
  constexpr int kThreads = 32;
  Compactor compactor;
  const Store store = [](const Table& table) {
    std::vector<std::string> kept;
    for (const auto& row : table) kept.push_back(row.first);
    return kept;
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 40; ++k) {
        // Threads meet on the same scopes: thread 4 at k = 28 gets (524 + 476) % 1000 = 0, the
        // scope thread 0 starts with.
        const int scope = (t * 131 + k * 17) % kScopes;
        const int turns = 2 + (k % 6);
        const JsonArray items = history(scope, turns);
        ApplyOptions o;
        // Even the shortest history, two turns of about 400 tokens, is above this limit.
        o.soft = o.hard = 600;
        o.keep_recent = 300;
        o.min_drop = 300;
        o.now = 1000.0 + k;
        o.store = store;
        const Applied out = compactor.apply(Json::object({{"messages", Json(items)}}), std::to_string(scope), o);
        // Whatever went out opens with this scope's own task.
        const JsonArray& sent = out.body ? out.body->at("messages").as_array() : items;
        const Json& first = sent.front().at("content");
        // The opening is a plain string when sent as it came, and a list of text blocks once a
        // compacted head replaces it.
        const std::string opening = first.is_string() ? first.as_string() : first.at(0).at("text").as_string();
        if (opening != "task of " + std::to_string(scope)) ++failures;
        // An entry read at any time is whole: its head and its count agree.
        const auto entry = compactor._get(std::to_string((scope + 1) % kScopes), 1000.0 + k);
        if (entry && (entry->covered != 0) != (entry->head && !entry->head->empty())) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(compactor.size(), static_cast<std::size_t>(kScopes));
}

TEST(CompactorConcurrent, ASlowStoreHoldsUpNoOtherConversation) {
  Compactor compactor;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  ApplyOptions slow;
  slow.soft = slow.hard = 600;
  slow.keep_recent = 300;
  slow.min_drop = 300;
  slow.now = 10;
  slow.store = [&](const Table& table) {
    // Tells the test that the store is running. A promise can be set only once, so a second store
    // call would throw.
    entered.set_value();
    released.wait();
    std::vector<std::string> kept;
    for (const auto& row : table) kept.push_back(row.first);
    return kept;
  };
  std::future<Applied> waiting = std::async(std::launch::async, [&] {
    return compactor.apply(Json::object({{"messages", Json(history(1, 8))}}), "slow", slow);
  });
  entered.get_future().wait();
  // While that store waits, another conversation goes through, and the
  // waiting one's state is still readable.
  const Applied other = compactor.apply(Json::object({{"messages", Json(history(2, 1))}}), "other", {.now = 10});
  EXPECT_FALSE(other.body);
  // The new head counts only after the store has answered.
  EXPECT_FALSE(compactor.compacting("slow", 10));
  // Must come before waiting.get(), which otherwise would never return.
  release.set_value();
  EXPECT_TRUE(waiting.get().body);
  EXPECT_TRUE(compactor.compacting("slow", 10));
}

}  // namespace
}  // namespace brindlecoast::service::compaction
