#pragma once
// The search view run on many threads at once with one shared ranker, as
// the service runs it: how many threads got a record other than the one a
// single call gets.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/evidence_views.hpp"

namespace shared_runs {

inline int differing_records(const brindlecoast::core::Json& items, const brindlecoast::core::Json& query,
                             const brindlecoast::service::optimizer::evidence_views::SearchOptions& options,
                             int threads = 32) {
  namespace ev = brindlecoast::service::optimizer::evidence_views;
  using brindlecoast::core::Json;
  const std::string expected = brindlecoast::core::dumps(Json(ev::search_view(items, query, options)));
  std::atomic<int> differing{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      if (brindlecoast::core::dumps(Json(ev::search_view(items, query, options))) != expected) ++differing;
    });
  }
  for (std::thread& thread : running) thread.join();
  return differing.load();
}

}  // namespace shared_runs
