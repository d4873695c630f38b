// The engine over the recorded traffic of real agent clients
// (tests/data/agents/): every body of every conversation, in order and in
// one engine per conversation, under every fidelity contract. Nothing fails,
// the caller's body is never changed, the same body goes out the same way
// again, "verbatim" sends the body as it came, every changed text decodes
// back to the client's text, and under "lossy_code" (an elision store, stale
// reads and code elision on) every handle in a sent body names an original
// the store holds and the text it stands in comes back byte for byte.
//
// kConversations names what each conversation must also show under
// "lossy_code": the change kinds the passes are expected to produce on that
// client's shapes. A conversation recorded later needs a row here.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "durable_testing.hpp"
#include "engine_testing.hpp"
#include "support/agent_corpus.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;
namespace codec = standalone::codec;
namespace code_elision = optimizer::code_elision;

struct Conversation {
  const char* client;
  const char* name;
  // Change kinds ("encoding" of the change records) that must appear over
  // the conversation under "lossy_code".
  std::set<std::string> lossy_kinds;
};

// A conversation that reads a file again sends its earlier read as a marker;
// one that reads the Python source (the shipped tables enable Python alone)
// sends it as a skeleton of body markers.
const std::vector<Conversation> kConversations = {
    {"claude", "cat_json", {}},
    {"claude", "long_output", {}},
    {"claude", "read_answer", {"code_elision_v1"}},
    {"claude", "read_edit_read", {"stale_read_v1"}},
    {"claude", "tail_log", {}},
    {"claude", "ten_turns", {"code_elision_v1", "stale_read_v1"}},
    {"codex", "cat_json", {}},
    {"codex", "long_output", {}},
    {"codex", "read_answer", {"code_elision_v1"}},
    {"codex", "read_edit_read", {"stale_read_v1"}},
    {"codex", "tail_log", {}},
    {"codex", "ten_turns", {"code_elision_v1", "stale_read_v1"}},
    {"opencode", "cat_json", {}},
    {"opencode", "long_output", {}},
    {"opencode", "read_answer", {"code_elision_v1"}},
    {"opencode", "read_edit_read", {"stale_read_v1"}},
    {"opencode", "tail_log", {}},
    {"opencode", "ten_turns", {"code_elision_v1", "stale_read_v1"}},
};

void PrintTo(const Conversation& row, std::ostream* out) { *out << row.client << "/" << row.name; }

const char* const kFidelities[] = {"value_preserving", "byte_exact", "verbatim", "lossy_code"};

TEST(AgentCorpus, EveryRecordedConversationHasARow) {
  using Names = std::set<std::pair<std::string, std::string>>;
  Names rows;
  for (const Conversation& row : kConversations) rows.emplace(row.client, row.name);
  const auto index = test_support::agent_corpus_index();
  EXPECT_EQ(rows, Names(index.begin(), index.end()));
}

// The provider family of a request, as the proxy would scope it.
std::string provider_of(const test_support::AgentRequest& request) {
  return request.target.find("/responses") != std::string::npos ? "openai" : "anthropic";
}

// The text a sent tool output stands for, put back from the store: the
// whole original of a stale-read marker, else the source with every elided
// body spliced in. Reports handles the store does not hold.
std::string recovered(const MemoryDurable& store, const std::string& sent, const std::string& what) {
  const std::set<std::string> handles = handles_in(Json(sent));
  const Elisions originals = store.stored("t1", {handles.begin(), handles.end()});
  EXPECT_EQ(originals.size(), handles.size()) << what << ": a handle names no stored original";
  if (sent.starts_with("[pelmora:stale-read h=") && originals.size() == 1) return originals[0].second;
  code_elision::Table table;
  for (const auto& [handle, text] : originals) table.push_back({handle, text, 0});
  return code_elision::recover(sent, table);
}

class AgentCorpusRun : public ::testing::TestWithParam<std::tuple<Conversation, const char*>> {};

TEST_P(AgentCorpusRun, SentBodiesComeBackToTheClientsBodies) {
  const auto& [row, fidelity] = GetParam();
  const test_support::AgentConversation conversation = test_support::agent_conversation(row.client, row.name);
  ManualClock clock;
  Engine engine(DEFAULT_CACHE_BYTES, 3600, clock);
  engine_hooks::install(engine);
  MemoryDurable store(clock);
  ApplyOptions options;
  options.fidelity = fidelity;
  // A budget no loaded machine misses: a deadline would make runs differ.
  options.budget_ms = 600'000;
  const bool lossy = options.fidelity == LOSSY_CODE;
  if (lossy) {
    options.elision = DurablePair{&store, "t1"};
    options.stale_reads = true;
    options.elide_code = true;
  }
  std::set<std::string> kinds;
  for (std::size_t n = 0; n < conversation.requests.size(); ++n) {
    const test_support::AgentRequest& request = conversation.requests[n];
    const std::string what = std::string(row.client) + "/" + row.name + " request " + std::to_string(n + 1) + " " +
                             options.fidelity;
    const Json body = core::strict_loads(request.body);
    const Json copy = body;
    const Json* model = body.find("model");
    const std::string scope = Engine::scope("tenant", Json(provider_of(request)), model ? *model : Json(""), {});
    ApplyResult result;
    try {
      result = engine.apply(body, scope, options);
    } catch (const core::Error& error) {
      ADD_FAILURE() << what << ": " << error.what();
      continue;
    }
    ASSERT_TRUE(body.identical(copy)) << what << ": the caller's body changed";
    for (const Json& change : result.changes) {
      if (const Json* kind = change.find("encoding"); kind && kind->is_string()) kinds.insert(kind->as_string());
    }
    const Json& sent = sent_body(result, body);
    if (options.fidelity == VERBATIM) {
      EXPECT_FALSE(result.body) << what;
      EXPECT_TRUE(result.changes.empty()) << what;
    }
    const std::vector<std::string> in = tool_texts(body);
    const std::vector<std::string> out = tool_texts(sent);
    ASSERT_EQ(in.size(), out.size()) << what;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == out[i]) continue;
      const std::string slot = what + " slot " + std::to_string(i);
      if (lossy && !handles_in(Json(out[i])).empty()) {
        EXPECT_EQ(recovered(store, out[i], slot), in[i]) << slot;
        continue;
      }
      const Json restored = codec::decode(core::strict_loads(out[i]), 8'000'000);
      if (restored.is_string()) {
        EXPECT_EQ(restored.as_string(), in[i]) << slot;
      } else {
        EXPECT_NE(options.fidelity, BYTE_EXACT) << slot << ": a value-preserving form under byte_exact";
        EXPECT_EQ(restored, core::strict_loads(in[i])) << slot;
      }
    }
    // Handles outside the tool outputs (a marker the client quoted back)
    // must still name stored originals.
    const std::set<std::string> quoted = handles_in(body);
    for (const std::string& handle : handles_in(sent)) {
      if (quoted.contains(handle)) continue;
      EXPECT_EQ(store.stored("t1", {handle}).size(), 1U) << what << ": handle " << handle;
    }
    const ApplyResult again = engine.apply(body, scope, options);
    EXPECT_EQ(core::dumps(sent_body(again, body)), core::dumps(sent)) << what << ": sent differently the second time";
  }
  if (lossy) {
    for (const std::string& kind : row.lossy_kinds) {
      EXPECT_TRUE(kinds.contains(kind)) << row.client << "/" << row.name << ": no " << kind << " change";
    }
  }
}

std::string run_name(const ::testing::TestParamInfo<std::tuple<Conversation, const char*>>& info) {
  const auto& [row, fidelity] = info.param;
  return std::string(row.client) + "_" + row.name + "_" + fidelity;
}

INSTANTIATE_TEST_SUITE_P(Recorded, AgentCorpusRun,
                         ::testing::Combine(::testing::ValuesIn(kConversations), ::testing::ValuesIn(kFidelities)),
                         run_name);

}  // namespace
}  // namespace brindlecoast::service::engine
