// The engine's part of the dump: Engine::apply over every body of the
// recorded agent corpus and over the benchmarks' agent bodies, under each
// fidelity contract. One engine serves a whole conversation, so the forms
// earlier requests sent are put back and sticky decisions are found again,
// as in a proxy that serves the conversation.
//
// Per request: the scope, the body that goes out (wire form), the change
// records, the answers from memory and the positions of the carried records;
// under "lossy_code", what the elision store holds for every handle the sent
// body names. The engine runs on a clock of its own that does not move (no
// cache entry expires during a run) and with a time budget no machine
// misses, so that no decision depends on how fast the run is.

#include <set>
#include <string>
#include <vector>

#include "agent_bodies.hpp"
#include "behaviour_dump/dump.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine/durable_testing.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "support/agent_corpus.hpp"

namespace behaviour_dump {
namespace {

using brindlecoast::core::dumps;
using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
namespace engine = brindlecoast::service::engine;
namespace testing = brindlecoast::service::engine::testing;

struct Contract {
  const char* name;
  std::string_view fidelity;
  bool lossy;
  // The economic rule of code elision (a skeleton must cost under half the
  // read less a fixed overhead) keeps the corpus's reads whole; without it the
  // plain rule decides, and the elision itself shows in the dump.
  bool economics;
};

const Contract kContracts[] = {
    {"value_preserving", engine::VALUE_PRESERVING, false, true},
    {"byte_exact", engine::BYTE_EXACT, false, true},
    {"verbatim", engine::VERBATIM, false, true},
    {"lossy_code", engine::LOSSY_CODE, true, true},
    {"lossy_code_plain_rule", engine::LOSSY_CODE, true, false},
};

// Every language code elision knows, brace languages included, enabled
// through the pattern table as a tenant's policy enables them.
Json elision_tables() {
  return Json::object({{"elision_languages", Json::object({{".py", "python"},
                                                           {".js", "javascript"},
                                                           {".mjs", "javascript"},
                                                           {".ts", "typescript"},
                                                           {".tsx", "tsx"},
                                                           {".go", "go"},
                                                           {".rs", "rust"}})}});
}

// One engine with its clock and elision store, under one contract.
class Run {
 public:
  explicit Run(const Contract& contract)
      : contract_(contract), engine_(engine::DEFAULT_CACHE_BYTES, 3600, clock_), store_(clock_) {
    brindlecoast::service::engine_hooks::install(engine_);
    options_.fidelity = std::string(contract.fidelity);
    options_.budget_ms = 600'000;
    if (contract.lossy) {
      options_.elision = engine::DurablePair{&store_, "t1"};
      options_.stale_reads = true;
      options_.elide_code = true;
      options_.elision_economics = contract.economics;
      options_.tables = elision_tables();
    }
  }

  void apply(Observations& out, const std::string& name, const Json& body, const std::string& scope) {
    out.add(name + "/scope", scope);
    engine::ApplyResult result;
    try {
      result = engine_.apply(body, scope, options_);
    } catch (const std::exception& error) {
      out.add(name + "/error", error.what());
      return;
    }
    const Json& sent = result.body ? *result.body : body;
    out.add(name + "/body", dumps(sent));
    out.add(name + "/changes", dumps(Json(JsonArray(result.changes.begin(), result.changes.end()))));
    out.add(name + "/hits", std::to_string(result.hits));
    std::string carried;
    for (const std::size_t at : result.carried_at) carried += std::to_string(at) + "\n";
    out.add(name + "/carried_at", carried);
    if (contract_.lossy) {
      const std::set<std::string> handles = testing::handles_in(sent);
      JsonArray stored;
      for (const auto& [handle, text] : store_.stored("t1", {handles.begin(), handles.end()})) {
        stored.push_back(Json::array({Json(handle), Json(text)}));
      }
      out.add(name + "/stored", dumps(Json(std::move(stored))));
    }
  }

 private:
  const Contract& contract_;
  testing::ManualClock clock_;
  engine::Engine engine_;
  testing::MemoryDurable store_;
  engine::ApplyOptions options_;
};

std::string provider_of(std::string_view target) {
  return target.find("/responses") != std::string_view::npos ? "openai" : "anthropic";
}

Unit corpus_unit(const std::string& client, const std::string& conversation, const Contract& contract) {
  return Unit{"engine/corpus/" + client + "/" + conversation + "/" + contract.name, [=, &contract](Observations& out) {
                const test_support::AgentConversation recorded = test_support::agent_conversation(client, conversation);
                Run run(contract);
                for (std::size_t n = 0; n < recorded.requests.size(); ++n) {
                  const test_support::AgentRequest& request = recorded.requests[n];
                  const Json body = brindlecoast::core::strict_loads(request.body);
                  const Json* model = body.find("model");
                  const std::string scope = engine::Engine::scope(Json("tenant"), Json(provider_of(request.target)),
                                                                  model ? *model : Json(""), request.headers);
                  run.apply(out, ordinal(n + 1), body, scope);
                }
              }};
}

// The benchmarks' sizes: a small body, a large one and one of 2 MB.
const std::size_t kBenchBytes[] = {20'000, 200'000, 2'000'000};

Unit bench_unit(agent_bodies::Client client, std::size_t bytes, const Contract& contract) {
  const std::string prefix =
      std::string("engine/bench/") + agent_bodies::name(client) + "/" + std::to_string(bytes) + "/" + contract.name;
  return Unit{prefix, [=, &contract](Observations& out) {
                const Json body = agent_bodies::body(client, bytes);
                const Json* model = body.find("model");
                const std::string provider = client == agent_bodies::Client::claude_code ? "anthropic" : "openai";
                const std::string scope =
                    engine::Engine::scope(Json("tenant"), Json(provider), model ? *model : Json(""), {});
                Run run(contract);
                // The same body again: what a conversation that resends it
                // meets, every decision answered from memory.
                run.apply(out, "first", body, scope);
                run.apply(out, "again", body, scope);
              }};
}

}  // namespace

std::vector<Unit> engine_units() {
  std::vector<Unit> units;
  for (const auto& [client, conversation] : test_support::agent_corpus_index()) {
    for (const Contract& contract : kContracts) units.push_back(corpus_unit(client, conversation, contract));
  }
  for (const agent_bodies::Client client :
       {agent_bodies::Client::claude_code, agent_bodies::Client::codex, agent_bodies::Client::opencode}) {
    for (const std::size_t bytes : kBenchBytes) {
      for (const Contract& contract : kContracts) units.push_back(bench_unit(client, bytes, contract));
    }
  }
  return units;
}

}  // namespace behaviour_dump
