// Request bodies as coding agents send them (bench/agent_bodies.hpp): the
// transform with the router and with the codec's own encoder, and the
// router's decision for every text, must come out exactly as the plain
// computation gives them (every text counted whole, nothing remembered),
// on one thread and on 32 at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent_bodies.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/router.hpp"
#include "brindlecoast/standalone/codec.hpp"

namespace brindlecoast::service::optimizer::router {
namespace {

namespace codec = standalone::codec;
using agent_bodies::Client;
using core::Json;

// What a body comes to: the rewritten bodies and change records of both
// transforms, then each text's decision record (without its time) and
// packed text, for both fidelities that do any work.
std::string outcome(const Json& body) {
  Options options;
  options.budget_ms = 1e9;  // the soft deadline must never decide here
  std::string out;
  const auto record = [&out](const codec::TransformResult& result) {
    out += result.body ? core::dumps(*result.body) : std::string("unchanged");
    for (const Json& change : result.changes) out += core::dumps(change);
    out += '\n';
  };
  record(codec::transform(body));
  codec::TransformOptions with_router;
  with_router.encoder = [&](std::string_view text) {
    Result result = optimize(text, options);
    return codec::Encoded{std::move(result.packed), std::move(result.kind)};
  };
  record(codec::transform(body, with_router));
  Json copy = body;
  codec::TextSlots slots = codec::text_slots(copy);
  while (auto slot = slots.next()) {
    for (const char* fidelity : {"value_preserving", "byte_exact"}) {
      options.fidelity = fidelity;
      Result result = optimize(slot->text(), options);
      result.decision.erase("optimizer_ms");
      out += core::dumps(Json(std::move(result.decision))) + (result.kind ? *result.kind : "-") + result.packed + '\n';
    }
  }
  return out;
}

// Where two outcomes part, with a little context (they are long).
std::string difference(const std::string& got, const std::string& expected) {
  if (got == expected) return "";
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  const std::size_t from = at < 80 ? 0 : at - 80;
  return "at byte " + std::to_string(at) + ": got ..." + got.substr(from, 200) + "... expected ..." +
         expected.substr(from, 200) + "...";
}

std::vector<Json> bodies(std::size_t bytes, std::size_t variants) {
  std::vector<Json> out;
  for (const Client client : {Client::claude_code, Client::codex, Client::opencode}) {
    for (std::size_t v = 0; v < variants; ++v) out.push_back(agent_bodies::body(client, bytes, v));
  }
  return out;
}

std::vector<std::string> plain_outcomes(const std::vector<Json>& list) {
  const codec::testing::PlainCounting plain;
  std::vector<std::string> out;
  for (const Json& body : list) out.push_back(outcome(body));
  return out;
}

TEST(RouterBodies, SameDecisionsAsThePlainComputation) {
  const std::vector<Json> list = bodies(60 << 10, 2);
  const std::vector<std::string> expected = plain_outcomes(list);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(difference(outcome(list[i]), expected[i]), "") << "body " << i;
    // Again, with the piece tables of this thread warm.
    EXPECT_EQ(difference(outcome(list[i]), expected[i]), "") << "body " << i;
  }
}

TEST(RouterBodies, ConcurrentCallsMakeTheSameDecisions) {
  const std::vector<Json> list = bodies(16 << 10, 1);
  const std::vector<std::string> expected = plain_outcomes(list);
  std::atomic<int> differences{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < list.size(); ++k) {
        const std::size_t i = (k + t) % list.size();
        if (outcome(list[i]) != expected[i]) ++differences;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(differences.load(), 0);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::router
